// The built worker's environment settings on the whole local stack: a value
// that cannot be read is one error line and the worker runs on with what
// the line names; a Kafka client property given as roomsub_kafka_* reaches
// the consumer, and one the client refuses stops the start with its error
// and no secret in sight; an address with a scheme stops it too.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"

namespace roomsub {
namespace {

using namespace workerstack;

class SettingsTest : public WorkerTest {
 protected:
  // Starts a worker that is expected to end at once; returns its status.
  int StartAndEnd(WorkerOptions options) {
    auto w = stack_->StartWorker(options);
    EXPECT_FALSE(w.err) << w.err.text();
    if (w.err) return -100;
    worker_ = std::move(w.value);
    auto status = worker_->WaitExit(kWait);
    EXPECT_TRUE(status.has_value()) << "the worker did not end:\n" << worker_->Stdout();
    return status.value_or(-100);
  }
};

TEST_F(SettingsTest, AnUnreadableValueIsOneLineAndTheWorkerRunsOn) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  WorkerOptions options;
  options.env = {"roomsub_db_timeout_seconds=abc", "roomsub_lanes=many", "roomsub_metrics_addr=nowhere"};
  ASSERT_NO_FATAL_FAILURE(StartWorker(options, &worker_));
  const std::string out = worker_->Stdout();
  for (const char* line :
       {R"(roomsub_db_timeout_seconds "abc" is not a whole number of seconds from 0 to 86400; using 30)",
        R"(roomsub_lanes "many" is not a number of lanes from 1 to 64; running with 1 lane)",
        R"(roomsub_metrics_addr "nowhere" is not a host:port; serving no metrics endpoint)"}) {
    SCOPED_TRACE(line);
    const auto lines = LinesWith(out, line);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_NE(lines[0].find("ERR"), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(LinesWith(out, "metrics endpoint not started").empty()) << "a second line about it";
  EXPECT_TRUE(LinesWith(out, "metrics endpoint on").empty()) << "an endpoint was started";
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "settings-runs-on"}}));
  ASSERT_TRUE(Eventually([&] { return !Preauth("settings-runs-on").empty(); }, kWait)) << worker_->Stdout();
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

TEST_F(SettingsTest, AKafkaPropertyFromTheEnvironmentReachesTheConsumer) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  // Before the group exists: the worker's own setting would start at the
  // oldest message and handle it; the property makes it start at the end.
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "settings-before"}}));
  WorkerOptions options;
  options.env = {"roomsub_kafka_auto_offset_reset=latest", "roomsub_kafka_client_id=roomsub-settings-test"};
  ASSERT_NO_FATAL_FAILURE(StartWorker(options, &worker_));
  // The start position is taken once the partition is fetched, a moment
  // after the assignment: publish until an event gets through.
  std::string through;
  for (int i = 0; i < 30 && through.empty(); ++i) {
    const std::string uuid = "settings-after-" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", uuid}}));
    if (Eventually([&] { return !Preauth(uuid).empty(); }, 2s)) through = uuid;
  }
  ASSERT_FALSE(through.empty()) << worker_->Stdout();
  EXPECT_TRUE(Preauth("settings-before").empty()) << "the consumer started at the oldest message";
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// The notice producer's own message.max.bytes is 1,000,000; the property
// given in the environment makes a notice of about 1,300 bytes too large.
TEST_F(SettingsTest, AKafkaPropertyFromTheEnvironmentReachesTheNoticeProducer) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  WorkerOptions options;
  options.env = {"roomsub_kafka_message_max_bytes=1000"};
  ASSERT_NO_FATAL_FAILURE(StartWorker(options, &worker_));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "3"},
                                   {"uuid", "settings-notice"},
                                   {"game_user_id", "7"},
                                   {"club_friends_id", std::to_string(kClub)},
                                   {"room_number", std::string(1200, '9')}}));
  ASSERT_TRUE(worker_->WaitFor(
      [](const std::string&, const std::string& err) {
        for (const std::string& line : LinesWith(err, "kafka SendMessage .... ")) {
          if (line.find("too large") != std::string::npos) return true;
        }
        return false;
      },
      kWait))
      << worker_->Stderr();
  auto published = stack_->notices().Published();
  ASSERT_FALSE(published.err) << published.err.text();
  EXPECT_EQ(published.value, 0);
  EXPECT_FALSE(HasDissolveRow("settings-notice")) << "the row came before its notice";
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

TEST_F(SettingsTest, ARefusedKafkaPropertyStopsTheStartWithoutShowingSecrets) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  const std::string secret = "k4fka-" + std::to_string(getpid());
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"roomsub_kafka_security_protocol=tls", "roomsub_kafka_sasl_password=" + secret},
       R"(roomsub_kafka_security_protocol="tls": Invalid value "tls" for configuration property "security.protocol")"},
      {{"roomsub_kafka_security_protocol=sasl_plaintext", "roomsub_kafka_sasl_mechanisms=NOPE-" + secret,
        "roomsub_kafka_sasl_username=" + secret, "roomsub_kafka_sasl_password=" + secret},
       "roomsub_kafka_*: the Kafka consumer refuses it: Unsupported SASL mechanism: ******"},
      {{"roomsub_kafka_bootstrap_servers=127.0.0.1:1"},
       "roomsub_kafka_bootstrap_servers: bootstrap.servers comes from the kafka section of the configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WorkerOptions options;
    options.env = c.env;
    EXPECT_EQ(StartAndEnd(options), 1);
    const std::string out = worker_->Stdout(), err = worker_->Stderr();
    EXPECT_EQ(LinesWith(out, c.line).size(), 1u) << out;
    EXPECT_TRUE(LinesWith(out, "starts up kafka consumer").empty()) << "the consumer started";
    EXPECT_FALSE(out.ends_with("db close success!")) << "MySQL was connected";
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
}

TEST_F(SettingsTest, AConfigurationAddressWithASchemeStopsTheStartWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  const std::string ip = stack_->config_server().address();
  auto w = Worker::Start(ROOMSUB_BINARY, stack_->work_dir(),
                         {"PATH=/usr/bin:/bin", "corvel_appid=roomsub", "corvel_namespaces=roomsub.yaml",
                          "corvel_ip=http://" + ip, "corvel_tagname=yaml", "corvel_onenamespacemode=1"});
  ASSERT_FALSE(w.err) << w.err.text();
  worker_ = std::move(w.value);
  EXPECT_EQ(worker_->WaitExit(kWait), std::optional<int>(1));
  const std::string out = worker_->Stdout();
  EXPECT_EQ(LinesWith(out, base::Sprintf("err: corvel_ip \"http://%s\" must be host:port without a scheme", ip)).size(),
            1u)
      << out;
  EXPECT_EQ(out.find("<nil>"), std::string::npos) << out;
  EXPECT_EQ(out.find("http://http://"), std::string::npos) << out;
}

}  // namespace
}  // namespace roomsub
