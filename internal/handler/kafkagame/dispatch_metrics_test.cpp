// The event counter and handling-time histogram of dispatch.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "internal/handler/kafkagame/attempt.h"
#include "internal/handler/kafkagame/kafkagame.h"
#include "platform/metrics/testing/samples.h"

namespace kafkagame {
namespace {

using metrics::testing::Now;

// Its result is fixed at construction, so a case's outcome depends only on the registration and
// the event text.
class Scripted : public FamilyGameHandler {
 public:
  Scripted(bool needs_uuid, base::Error err) : needs_uuid_(needs_uuid), err_(std::move(err)) {}
  std::pair<bool, base::Error> HandleMessage(Event&) override { return {true, err_}; }
  bool NeedsUuid() const override { return needs_uuid_; }

 private:
  bool needs_uuid_;
  base::Error err_;
};

std::string Events(const std::string& flag, const std::string& outcome) {
  return "roomsub_events_total{flag=\"" + flag + "\",outcome=\"" + outcome + "\"}";
}
std::string Handled(const std::string& flag) { return "roomsub_event_handling_seconds_count{flag=\"" + flag + "\"}"; }

TEST(DispatchMetricsTest, EachEventCountsOnceUnderItsFlagAndOutcome) {
  Registry registry;
  // Flag 1 needs a uuid and succeeds, flag 2 fails without needing one, and x is registered but
  // expected under the label "other". Flag 7 is left out on purpose for the unknown case.
  registry.Register("1", std::make_shared<Scripted>(true, base::Error()));
  registry.Register("2", std::make_shared<Scripted>(false, base::Error::New("insert failed")));
  registry.Register("x", std::make_shared<Scripted>(false, base::Error()));
  struct Case {
    std::string event;
    std::string series;   // the one series that rises by one
    std::string handled;  // the histogram series that rises by one, or ""
    PassedOver passed_over = PassedOver::kNone;
  };
  // The histogram is expected to rise for a registered flag even when the uuid is missing, but not
  // for unknown flags or events that fail to decode.
  const Case cases[] = {
      {R"({"flag":"1","uuid":"u1"})", Events("1", "handled"), Handled("1")},
      {R"({"flag":"1"})", Events("1", "no_uuid"), Handled("1"), PassedOver::kNoUuid},
      {R"({"flag":"2","uuid":"u2"})", Events("2", "handler_error"), Handled("2")},
      {R"({"flag":"x"})", Events("other", "handled"), Handled("other")},
      {R"({"flag":"7","uuid":"u3"})", Events("unknown", "unknown_flag"), ""},
      {R"({"uuid":"u4"})", Events("none", "unknown_flag"), ""},
      {"not json", Events("none", "not_json"), "", PassedOver::kNotJson},
      {R"({"flag":"1","uuid":"u5")", Events("none", "not_json"), "", PassedOver::kNotJson},
      {"", Events("none", "not_json"), "", PassedOver::kNotJson},
      // JSON, but not an object of texts: the wrong shape, not "not JSON",
      // also when the fault comes before a later syntax error is reached.
      {R"({"flag":"1","uuid":12345})", Events("none", "undecodable"), "", PassedOver::kUndecodable},
      {R"(["not","an","event"])", Events("none", "undecodable"), "", PassedOver::kUndecodable},
      {R"({"flag":"2","count":4,"uuid":"u6"})", Events("none", "undecodable"), "", PassedOver::kUndecodable},
      {R"({"flag":"2","count":4,"uuid":)", Events("none", "not_json"), "", PassedOver::kNotJson},
      {"null", Events("none", "unknown_flag"), ""},
      // A uuid value is never a label: the series is the flag's.
      {R"({"flag":"1","uuid":"secret-uuid"})", Events("1", "handled"), Handled("1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // The metrics are shared by the whole process and keep growing from case to case, so each case
    // compares two snapshots instead of absolute values.
    const std::string before = metrics::Default().Text();
    auto value = [](const std::string& text, const std::string& s) {
      // A series missing from the text reads as 0, so its first appearance with the value 1 still
      // counts as a rise of one.
      return metrics::testing::Value(text, s).value_or(0);
    };
    Attempt attempt;
    {
      // Within this scope CurrentAttempt() returns the local attempt, which can still be read
      // after the scope closes. Without it, the reason would land in the thread's fallback
      // attempt, which the next call resets.
      AttemptScope scope(&attempt);
      (void)FamilyGameStart(c.event, registry);
    }
    EXPECT_EQ(attempt.passed_over, c.passed_over);
    // The error must be present exactly when a reason is. Unknown flags and handler errors expect
    // neither, although their events were not handled successfully.
    EXPECT_EQ(static_cast<bool>(attempt.passed_over_error), c.passed_over != PassedOver::kNone);
    const std::string after = metrics::Default().Text();
    EXPECT_EQ(value(after, c.series) - value(before, c.series), 1);
    if (!c.handled.empty()) {
      EXPECT_EQ(value(after, c.handled) - value(before, c.handled), 1);
    }
    // Nothing else moved.
    double total_before = 0, total_after = 0;
    // Sums 8 flags times 6 outcomes, 48 series. The expected one has already risen by 1, so an
    // extra count under another listed pair would make the total 2.
    for (const char* f : {"1", "2", "3", "4", "99", "other", "unknown", "none"}) {
      for (const char* o : {"handled", "handler_error", "not_json", "undecodable", "unknown_flag", "no_uuid"}) {
        total_before += value(before, Events(f, o));
        total_after += value(after, Events(f, o));
      }
    }
    EXPECT_EQ(total_after - total_before, 1);
    // Searches the whole metrics text, so the uuid may not show up in a series of another metric
    // either.
    EXPECT_EQ(after.find("secret-uuid"), std::string::npos);
  }
  // Three of the cases are timed under flag 1, so their summed handling time must be above zero.
  EXPECT_GT(Now("roomsub_event_handling_seconds_sum{flag=\"1\"}"), 0);
}

}  // namespace
}  // namespace kafkagame
