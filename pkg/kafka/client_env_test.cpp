/*
 * Pins down how environment variables become Kafka client properties, which values are masked when
 * printed, and how refused settings are reported. The first tests feed a made-up environment or a
 * ready map straight to the functions and compare exact names, values and error texts, so the
 * wording of the errors is part of what they hold fixed. The last test sends through real
 * producers on a test cluster to show that a given property takes effect over the producer's own.
 */
#include "pkg/kafka/client_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/kafka/producer.h"
#include "pkg/kafka/testing/cluster_test.h"

namespace kafka {
namespace {

using Map = std::map<std::string, std::string>;

// Builds an array laid out like the process's `environ`: mutable C strings ended by a null
// pointer. The pointers refer into `entries`, taken by value, so they hold until the return; the
// resulting map owns its strings.
base::Result<Map> FromEnv(std::vector<std::string> entries) {
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  return ClientSettingsFromEnv(env.data());
}

TEST(ClientSettingsFromEnv, FindsEachPropertyInTheClientsOwnList) {
  auto [got, err] = FromEnv({
      "PATH=/usr/bin",
      "roomsub_lanes=8",                           // not a client property variable
      "roomsub_kafka_security_protocol=sasl_ssl",  // dots as underscores
      "roomsub_kafka_ssl_ca_location=/etc/ca.pem",
      "roomsub_kafka_sasl_password=p=w",          // a value may hold '='
      "roomsub_kafka_log_level=7",                // a name with an underscore of its own
      "roomsub_kafka_request_required_acks=all",  // a topic-level property
      "roomsub_kafka_enable_ssl_certificate_verification=false",
      "roomsub_kafka_client_id=",  // empty: as if unset
  });
  ASSERT_FALSE(err) << err.text();
  // The whole map is compared, so a variable that should be skipped fails the test if it appears.
  // The expected names show why replacing each underscore with a dot is not enough:
  // security_protocol becomes security.protocol, but log_level stays log_level.
  EXPECT_EQ(got, (Map{{"security.protocol", "sasl_ssl"},
                      {"ssl.ca.location", "/etc/ca.pem"},
                      {"sasl.password", "p=w"},
                      {"log_level", "7"},
                      {"request.required.acks", "all"},
                      {"enable.ssl.certificate.verification", "false"}}));
}

TEST(ClientSettingsFromEnv, RefusesNamesItCannotPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"roomsub_kafka_ssl_ca_locaton=/x",
       "roomsub_kafka_ssl_ca_locaton: the Kafka client has no property ssl_ca_locaton"},
      {"roomsub_kafka_security.protocol=ssl",
       "roomsub_kafka_security.protocol: the Kafka client has no property security.protocol"},
      {"roomsub_kafka_SECURITY_PROTOCOL=ssl",
       "roomsub_kafka_SECURITY_PROTOCOL: the Kafka client has no property SECURITY_PROTOCOL"},
      {"roomsub_kafka_bootstrap_servers=b:9092",
       "roomsub_kafka_bootstrap_servers: bootstrap.servers comes from the kafka section of the configuration"},
      {"roomsub_kafka_metadata_broker_list=b:9092",
       "roomsub_kafka_metadata_broker_list: metadata.broker.list comes from the kafka section of the configuration"},
      {"roomsub_kafka_group_id=other",
       "roomsub_kafka_group_id: group.id comes from the kafka section of the configuration"},
  };
  // One entry per call, because an error names just the first variable that cannot be placed.
  for (const auto& [entry, want] : cases) {
    SCOPED_TRACE(entry);
    auto r = FromEnv({entry});
    EXPECT_EQ(r.err.text(), want);
  }
}

TEST(IsSecretProperty, CoversCredentialsAndKeys) {
  for (const char* name :
       {"sasl.password", "sasl.username", "sasl.oauthbearer.client.secret", "sasl.oauthbearer.config",
        "ssl.key.password", "ssl.keystore.password", "ssl.key.pem", "ssl.certificate.pem"}) {
    EXPECT_TRUE(IsSecretProperty(name)) << name;
    EXPECT_EQ(Shown(name, "x"), "******") << name;
  }
  // ssl.key.location is shown because its value is a path, whereas ssl.key.pem above holds the key
  // itself.
  for (const char* name : {"security.protocol", "ssl.ca.location", "ssl.key.location", "client.id"}) {
    EXPECT_FALSE(IsSecretProperty(name)) << name;
    EXPECT_EQ(Shown(name, "x"), "x") << name;
  }
}

TEST(CheckClientSettings, TakesGoodOnesAndNamesTheRefusedOneWithSecretsMasked) {
  EXPECT_FALSE(CheckClientSettings({}));
  EXPECT_FALSE(CheckClientSettings({{"security.protocol", "plaintext"}, {"client.id", "x"}, {"log_level", "3"}}));
  struct Case {
    Map settings;
    std::string want;
  };
  const Case cases[] = {
      {{{"log_level", "9"}},
       R"(roomsub_kafka_log_level="9": Configuration property "log_level" value 9 is outside allowed range 0..7)"},
      // Files are read when the client is made.
      {{{"security.protocol", "ssl"}, {"ssl.ca.location", "/nonexistent/ca.pem"}},
       "roomsub_kafka_ssl_ca_location: the Kafka consumer refuses it: ssl.ca.location failed: "},
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "NOPE-hunter2"}},
       "roomsub_kafka_*: the Kafka consumer refuses it: Unsupported SASL mechanism: ******"},
      // A producer-only value is refused by the producer.
      {{{"compression.codec", "brotli"}},
       R"(roomsub_kafka_compression_codec="brotli": Invalid value "brotli" for configuration property "compression.codec")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error err = CheckClientSettings(c.settings);
    // Just the start is compared, since what follows "ssl.ca.location failed: " is the client's
    // own text.
    EXPECT_TRUE(err.text().starts_with(c.want)) << err.text();
    // Searches the whole text, as the prefix check above would miss a secret further on.
    // sasl.mechanisms falls under sasl.*, so NOPE-hunter2 is masked whole.
    EXPECT_EQ(err.text().find("hunter2"), std::string::npos);
  }
}

class ClientSettingsOnTheCluster : public testing::ClusterTest {
 protected:
  void SetUp() override { StartCluster({}, /*with_publisher=*/false); }
};

// The producer's own message.max.bytes is 1,000,000; a property given
// after it wins.
TEST_F(ClientSettingsOnTheCluster, APropertyGivenWinsOverTheProducersOwn) {
  const std::string topic = NewTopic(1, "limits");
  // 5000 bytes lies between the two limits: well below the default 1,000,000, above the 1000 set
  // below. The same text must therefore pass one producer and fail the other.
  const std::string text(5000, 'n');
  ProducerOptions own;
  auto [plain, perr] = GetKafkaProducer({cluster_->Bootstrap()}, own);
  ASSERT_FALSE(perr) << perr.text();
  EXPECT_FALSE(plain->Send(topic, text));
  ProducerOptions limited;
  limited.client_settings = {{"message.max.bytes", "1000"}};
  auto [small, serr] = GetKafkaProducer({cluster_->Bootstrap()}, limited);
  ASSERT_FALSE(serr) << serr.text();
  base::Error err = small->Send(topic, text);
  EXPECT_TRUE(err);
  // Five bytes fit under the limit of 1000, which shows that the failure before came from the size
  // and not from a producer unable to send.
  EXPECT_FALSE(small->Send(topic, "short"));
}

}  // namespace
}  // namespace kafka
