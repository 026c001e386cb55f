/*
 * Runs PublishJsonLines against a mock cluster on input that mixes valid, blank and broken lines,
 * then reads the topic back to compare the stored values.
 */
#include "devkit/kafka/publisher.h"

#include <gtest/gtest.h>

#include <sstream>

#include "devkit/kafka/mock_cluster.h"
#include "pkg/kafka/testing/kafka_fixture.h"

namespace devkit::kafka {
namespace {

TEST(PublishJsonLines, SendsEveryJsonLineAndReportsTheOthers) {
  auto [cluster, err] = MockCluster::Start();
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(cluster->CreateTopic("events", 1));
  auto [publisher, perr] = Publisher::Connect(cluster->Bootstrap());
  ASSERT_FALSE(perr) << perr.text();

  std::istringstream in(
      "{\"flag\":\"1\",\"uuid\":\"u1\"}\n"
      "\n"
      "{\"flag\":\"2\"\n"     // cut short: not sent
      "{\"flag\":\"3\"}\r\n"  // a CRLF file
      "   \n"
      "{\"flag\":\"4\",\"n\":\"\xe4\xba\xb2\"}");  // no final line feed
  std::ostringstream errors;
  auto [report, rerr] = PublishJsonLines(in, *publisher, "events", errors);
  ASSERT_FALSE(rerr) << rerr.text();
  EXPECT_EQ(report.sent, 3);
  EXPECT_EQ(report.rejected, 1);
  EXPECT_EQ(errors.str(), "line 3: not a JSON value, not sent: {\"flag\":\"2\"\n");

  ::kafka::testing::Member reader("events", ::kafka::testing::Fixed(cluster->Bootstrap(), "reader"));
  ASSERT_TRUE(reader.WaitForCount(3));
  std::vector<std::string> values;
  for (const auto& s : reader.SeenSoFar()) values.push_back(s.value);
  // The topic has one partition, so the values come back in sending order. The second has lost its
  // carriage return, and the non-ASCII bytes of the last are unchanged.
  EXPECT_EQ(values, (std::vector<std::string>{"{\"flag\":\"1\",\"uuid\":\"u1\"}", "{\"flag\":\"3\"}",
                                              "{\"flag\":\"4\",\"n\":\"\xe4\xba\xb2\"}"}));
}

}  // namespace
}  // namespace devkit::kafka
