/*
 * Tests how dead letters are chosen, how offsets are parsed, and a whole replay against an
 * in-process mock Kafka cluster. The first two tests run tables of cases and need no broker. The
 * replay tests write dead letters with Put, call Replay, then read the source topic back to see
 * what arrived. Their dead-letter topic has a single partition and Put flushes after each record,
 * so offsets follow the order of the Put calls, and the expected values depend on that.
 */
#include "devkit/deadletters/deadletters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/reader.h"
#include "pkg/kafka/deadletter.h"

namespace devkit::deadletters {
namespace {

using namespace std::chrono_literals;

// Sets just what a Selection can match on, partition, offset and reason; key and value keep their
// defaults.
kafka::TopicMessage Letter(int32_t partition, int64_t offset, std::string reason) {
  kafka::TopicMessage m;
  m.partition = partition;
  m.offset = offset;
  m.headers = {{"roomsub.topic", "family_game"}, {"roomsub.reason", std::move(reason)}};
  return m;
}

TEST(DeadLettersSelection, ChoosesByOffsetOrReason) {
  // Each expected result is named after the letter it belongs to: its reason, then its partition
  // and offset.
  struct Case {
    Selection s;
    bool not_json_0_1, permanent_1_4;
  };
  // Offsets and reasons add up rather than narrow each other: {0, 1} with "permanent" picks both
  // letters, though each matches only one criterion. An empty selection picks nothing.
  const Case cases[] = {
      {{{{0, 1}}, {}, false}, true, false},
      {{{{1, 1}}, {}, false}, false, false},  // the offset of another partition
      {{{}, {"permanent"}, false}, false, true},
      {{{{0, 1}}, {"permanent"}, false}, true, true},
      {{{}, {"retry_limit"}, false}, false, false},
      {{{}, {}, true}, true, true},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Chosen(Letter(0, 1, "not_json"), c.s), c.not_json_0_1);
    EXPECT_EQ(Chosen(Letter(1, 4, "permanent"), c.s), c.permanent_1_4);
  }
}

TEST(DeadLettersSelection, ParsesOffsets) {
  struct Case {
    std::string text;
    bool ok;
    std::pair<int32_t, int64_t> at;
  };
  // Both halves around a colon must be present, and the partition must fit int32_t, which
  // 9999999999 does not (the maximum is 2147483647).
  const Case cases[] = {{"7", true, {0, 7}},  {"2:7", true, {2, 7}},      {"0:0", true, {0, 0}}, {"", false, {}},
                        {"x", false, {}},     {"-1", false, {}},          {"1:", false, {}},     {":3", false, {}},
                        {"1:2:3", false, {}}, {"9999999999:1", false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from values no case expects, so a success that leaves the output unwritten fails the
    // comparison below.
    std::pair<int32_t, int64_t> at{-9, -9};
    EXPECT_EQ(ParseOffset(c.text, &at), c.ok);
    if (c.ok) {
      EXPECT_EQ(at, c.at);
    }
  }
}

class DeadLettersReplay : public testing::Test {
 protected:
  void SetUp() override {
    auto [c, err] = kafka::MockCluster::Start();
    ASSERT_FALSE(err) << err.text();
    cluster_ = std::move(c);
    ASSERT_FALSE(cluster_->CreateTopic("source", 2));
    ASSERT_FALSE(cluster_->CreateTopic("source.dead", 1));
  }
  // Puts one dead letter of `source`[partition] on the dead-letter topic.
  void Put(std::optional<std::string> key, std::string value, std::string reason, int32_t partition,
           bool names_source = true) {
    ::kafka::DeadLetter d{std::move(key), std::move(value), {{"roomsub.reason", std::move(reason)}}};
    if (names_source) {
      d.headers.push_back({"roomsub.topic", "source"});
      d.headers.push_back({"roomsub.partition", std::to_string(partition)});
    }
    ASSERT_FALSE(producer_->Send(std::move(d), [] {}));
    ASSERT_EQ(producer_->Flush(10s), 0);
  }
  std::unique_ptr<kafka::MockCluster> cluster_;
  // Built with the fixture, before SetUp starts the cluster, so the address comes from a callback
  // that must not run while cluster_ is still null. Being declared after cluster_, the producer is
  // destroyed first.
  std::unique_ptr<::kafka::DeadLetterProducer> producer_ = std::make_unique<::kafka::DeadLetterProducer>(
      "source.dead", [this] { return std::vector<std::string>{cluster_->Bootstrap()}; });
};

// The chosen dead letters, and only they, go back to the source topic's
// partition they came from, each once, with their key and value bytes.
TEST_F(DeadLettersReplay, SendsTheChosenOnesBackToTheirSourcePartitionOnce) {
  // An ASSERT failing inside Put returns from Put alone; the wrapper makes the test stop too.
  ASSERT_NO_FATAL_FAILURE(Put("room-1", "not json", "not_json", 1));                         // offset 0
  ASSERT_NO_FATAL_FAILURE(Put(std::nullopt, R"({"flag":"2","uuid":"a"})", "permanent", 0));  // 1
  ASSERT_NO_FATAL_FAILURE(Put("room-3", R"({"flag":"1","uuid":"b"})", "retry_limit", 1));    // 2
  ASSERT_NO_FATAL_FAILURE(Put("room-4", R"({"flag":"2","uuid":"c"})", "permanent", 1));      // 3

  auto [listed, lerr] = List(cluster_->Bootstrap(), "source.dead");
  ASSERT_FALSE(lerr) << lerr.text();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(Describe(listed[0]),
            R"({"partition":0,"offset":0,"key":"room-1","value":"not json","headers":{"roomsub.reason":"not_json",)"
            R"("roomsub.topic":"source","roomsub.partition":"1"}})");
  EXPECT_EQ(Describe(listed[1]).find(R"("key":null)") != std::string::npos, true) << Describe(listed[1]);

  Selection s;
  // The reason matches offsets 1 and 3 and the explicit pair adds 2, giving three records; offset
  // 0 stays behind.
  s.reasons = {"permanent"};
  s.offsets = {{0, 2}};
  auto [replayed, err] = Replay(cluster_->Bootstrap(), "source.dead", s);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(replayed.size(), 3u);

  auto [back, rerr] = kafka::ReadTopic(cluster_->Bootstrap(), "source");
  ASSERT_FALSE(rerr) << rerr.text();
  ASSERT_EQ(back.size(), 3u);
  // Ordered by partition, then offset.
  EXPECT_EQ(back[0].partition, 0);
  EXPECT_EQ(back[0].value, R"({"flag":"2","uuid":"a"})");
  EXPECT_EQ(back[0].key, std::nullopt);
  EXPECT_EQ(back[1].partition, 1);
  EXPECT_EQ(back[1].value, R"({"flag":"1","uuid":"b"})");
  EXPECT_EQ(back[1].key, std::optional<std::string>("room-3"));
  EXPECT_EQ(back[2].value, R"({"flag":"2","uuid":"c"})");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Compares the whole list, so the dead letter's own headers must not be carried over. The
  // position is the one in the dead-letter topic, partition 0, not source partition 1.
  EXPECT_EQ(back[1].headers, (Headers{{"roomsub.replayed_from", "source.dead[0]@2"}}));
}

// A chosen record that names no source is refused before anything is sent.
TEST_F(DeadLettersReplay, ARecordWithoutItsSourceStopsTheReplayBeforeAnySend) {
  // The valid letter comes first, so a replay that sent records while still checking them would
  // leave "first" in the source topic.
  ASSERT_NO_FATAL_FAILURE(Put("k", "first", "permanent", 0));
  ASSERT_NO_FATAL_FAILURE(Put("k", "second", "permanent", 0, /*names_source=*/false));
  Selection s;
  s.all = true;
  auto [replayed, err] = Replay(cluster_->Bootstrap(), "source.dead", s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("source.dead[0]@1 names no source topic"), std::string::npos) << err.text();
  auto [back, rerr] = kafka::ReadTopic(cluster_->Bootstrap(), "source");
  ASSERT_FALSE(rerr) << rerr.text();
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace devkit::deadletters
