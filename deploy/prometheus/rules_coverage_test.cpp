// The alert rules, their promtool tests and the runbook agree: every alert
// has a runbook_url to a section of deploy/RUNBOOK.md, at least one promtool
// case where it fires and one where it stays quiet, and the tests name no
// alert that does not exist (promtool passes a quiet case of an unknown
// alert, so a misspelt name would test nothing).
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace deploy {
namespace {

// This is an array and not a pointer, so that sizeof gives its length plus the closing NUL; Walk
// subtracts one to cut the prefix off and keep the bare anchor. The # belongs to it, so a link to
// the runbook as a whole fails the prefix test.
constexpr char kRunbookPrefix[] = "deploy/RUNBOOK.md#";

// The anchor a Markdown renderer gives a heading: lower case, blanks as
// dashes, other punctuation dropped.
std::string Anchor(const std::string& heading) {
  std::string out;
  // The unsigned type keeps bytes above 127 within the range that isalnum and tolower are defined
  // for.
  for (unsigned char c : heading) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (c == ' ' || c == '-') {
      // Each blank or dash gives its own dash and runs are not merged: "RoomsubA - late" becomes
      // "roomsuba---late".
      out += '-';
    }
  }
  return out;
}

// The anchors of the runbook's second-level headings.
std::set<std::string> Sections(const std::string& runbook) {
  std::set<std::string> out;
  std::istringstream in(runbook);
  for (std::string line; std::getline(in, line);) {
    // rfind from position 0 can match only at the start, so this is a prefix test. Deeper headings
    // fail it, since "###" has no blank as its third character.
    if (line.rfind("## ", 0) == 0) out.insert(Anchor(line.substr(3)));
  }
  return out;
}

// Gathers problems instead of stopping at the first. The order matters: the rules fill `alerts`,
// the test cases are then looked up in it, and only after both can missing cases and leftover
// sections be told. YAML exceptions pass through to Problems.
std::vector<std::string> Walk(const std::string& rules_yaml, const std::string& tests_yaml,
                              const std::string& runbook) {
  std::vector<std::string> problems;
  const YAML::Node rules = YAML::Load(rules_yaml);
  const YAML::Node tests = YAML::Load(tests_yaml);
  const std::set<std::string> sections = Sections(runbook);
  std::set<std::string> alerts;
  for (const auto& group : rules["groups"]) {
    for (const auto& rule : group["rules"]) {
      // Recording rules have no alert key and need neither a link nor test cases.
      if (!rule["alert"]) continue;
      const std::string name = rule["alert"].as<std::string>();
      if (!alerts.insert(name).second) problems.push_back(name + ": defined twice");
      const YAML::Node annotations = rule["annotations"];
      const YAML::Node url = annotations ? annotations["runbook_url"] : YAML::Node();
      // A default Node counts as defined, so the scalar test is what catches an alert without
      // annotations; it also catches a link written as a list or map.
      if (!url || !url.IsScalar()) {
        problems.push_back(name + ": no runbook_url");
        // The name is already in `alerts`, so its test cases are still required although the link
        // checks are skipped.
        continue;
      }
      const std::string u = url.as<std::string>();
      if (u.rfind(kRunbookPrefix, 0) != 0) {
        problems.push_back(name + ": runbook_url " + u + " is not a section of deploy/RUNBOOK.md");
      } else if (!sections.contains(u.substr(sizeof(kRunbookPrefix) - 1))) {
        problems.push_back(name + ": runbook_url " + u + " names no section of the runbook");
      }
    }
  }
  if (alerts.empty()) problems.push_back("no alert rules");

  std::map<std::string, std::pair<bool, bool>> cases;  // alert -> (fires, stays quiet)
  for (const auto& test : tests["tests"]) {
    for (const auto& c : test["alert_rule_test"]) {
      // The fallback turns a missing alertname into an empty name, which is then reported like an
      // unknown alert instead of throwing.
      const std::string name = c["alertname"].as<std::string>("");
      if (!alerts.contains(name)) {
        problems.push_back("a test case names no alert rule: \"" + name + "\"");
        continue;
      }
      // A case with an absent or empty exp_alerts expects silence and sets the second flag; one
      // with at least one entry sets the first.
      const YAML::Node exp = c["exp_alerts"];
      (exp && exp.size() > 0 ? cases[name].first : cases[name].second) = true;
    }
  }
  // operator[] creates a missing entry as {false, false}, so an alert without a single case gets
  // both messages.
  for (const auto& name : alerts) {
    if (!cases[name].first) problems.push_back(name + ": no test case where it fires");
    if (!cases[name].second) problems.push_back(name + ": no test case where it stays quiet");
  }
  for (const auto& section : sections) {
    bool named = false;
    // Names are compared as anchors, because `sections` holds only that form. Sections that do not
    // begin with "roomsub" may stand without an alert, which leaves room for general chapters.
    for (const auto& name : alerts) named = named || Anchor(name) == section;
    if (!named && section.rfind("roomsub", 0) == 0) problems.push_back("runbook section " + section + " has no alert");
  }
  return problems;
}

// Every problem found, one line each; empty when rules, tests and runbook
// agree. Malformed YAML, or YAML of another shape, is a problem too, never an
// exception.
std::vector<std::string> Problems(const std::string& rules_yaml, const std::string& tests_yaml,
                                  const std::string& runbook) {
  try {
    return Walk(rules_yaml, tests_yaml, runbook);
  } catch (const YAML::Exception& e) {
    return {std::string("not YAML of rules and their tests: ") + e.what()};
  }
}

// A file that cannot be opened gives an empty string and no error, so the caller has to test for
// empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(RulesCoverage, TheServiceRulesTestsAndRunbookAgree) {
  // The macro must expand to a string literal, since it is joined to "/deploy" by literal
  // concatenation.
  const std::string dir = ROOMSUB_SOURCE_DIR "/deploy";
  const std::string rules = ReadFile(dir + "/prometheus/roomsub-rules.yml");
  const std::string tests = ReadFile(dir + "/prometheus/roomsub-rules_test.yml");
  const std::string runbook = ReadFile(dir + "/RUNBOOK.md");
  ASSERT_FALSE(rules.empty());
  ASSERT_FALSE(tests.empty());
  ASSERT_FALSE(runbook.empty());
  EXPECT_EQ(Problems(rules, tests, runbook), std::vector<std::string>{});
}

// The check itself: a small set of rules, tests and runbook that agree,
// and each way of breaking them, named by the problem it must report.
TEST(RulesCoverage, EachDisagreementIsReported) {
  const std::string rules = R"(groups:
  - name: g
    rules:
      - alert: RoomsubA
        expr: a > 0
        annotations: {runbook_url: "deploy/RUNBOOK.md#roomsuba"}
      - alert: RoomsubB
        expr: b > 0
        annotations: {runbook_url: "deploy/RUNBOOK.md#roomsubb"}
)";
  const std::string tests = R"(tests:
  - alert_rule_test:
      - {alertname: RoomsubA, exp_alerts: [{exp_labels: {x: "1"}}]}
      - {alertname: RoomsubA, exp_alerts: []}
      - {alertname: RoomsubB, exp_alerts: [{exp_labels: {x: "1"}}]}
      - {alertname: RoomsubB, exp_alerts: []}
)";
  const std::string runbook = "# Runbook\n\n## RoomsubA\n\ntext\n\n## RoomsubB\n\ntext\n";
  // The unbroken set has to be free of problems first; otherwise a case below could find its
  // message without its own edit having caused it.
  ASSERT_EQ(Problems(rules, tests, runbook), std::vector<std::string>{});

  // Works on a copy and replaces the first match only. A `from` that no longer occurs fails the
  // test, because the case would otherwise run on unbroken text.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string rules, tests, runbook;
    std::string want;
  };
  const Case cases[] = {
      {"no runbook_url", replaced(rules, R"(annotations: {runbook_url: "deploy/RUNBOOK.md#roomsubb"})", "labels: {}"),
       tests, runbook, "RoomsubB: no runbook_url"},
      {"link elsewhere", replaced(rules, "deploy/RUNBOOK.md#roomsubb", "https://example.org/b"), tests, runbook,
       "RoomsubB: runbook_url https://example.org/b is not a section of deploy/RUNBOOK.md"},
      {"no such section", rules, tests, replaced(runbook, "## RoomsubB", "## RoomsubC"),
       "RoomsubB: runbook_url deploy/RUNBOOK.md#roomsubb names no section of the runbook"},
      {"section of no alert", rules, tests, runbook + "\n## RoomsubGone\n", "runbook section roomsubgone has no alert"},
      {"never fires", rules,
       replaced(tests, R"({alertname: RoomsubB, exp_alerts: [{exp_labels: {x: "1"}}]})",
                "{alertname: RoomsubB, exp_alerts: []}"),
       runbook, "RoomsubB: no test case where it fires"},
      {"never quiet", rules,
       replaced(tests, "{alertname: RoomsubA, exp_alerts: []}", "{alertname: RoomsubB, exp_alerts: []}"), runbook,
       "RoomsubA: no test case where it stays quiet"},
      {"misspelt alert in a test", rules,
       replaced(tests, "{alertname: RoomsubA, exp_alerts: []}", "{alertname: RoomsubAA, exp_alerts: []}"), runbook,
       "a test case names no alert rule: \"RoomsubAA\""},
      {"defined twice", replaced(rules, "alert: RoomsubB", "alert: RoomsubA"), tests, runbook,
       "RoomsubA: defined twice"},
      {"not YAML", "groups: [", tests, runbook, "not YAML of rules and their tests: "},
      {"rules of another shape", "groups: {g: 1}", tests, runbook, "not YAML of rules and their tests: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> got = Problems(c.rules, c.tests, c.runbook);
    bool found = false;
    // One edit may cause several problems, so the wanted one only has to be among them: renaming
    // the RoomsubB section also reports that roomsubc has no alert. Matching by prefix leaves out
    // the YAML library's own wording.
    for (const auto& p : got) found = found || p.rfind(c.want, 0) == 0;
    EXPECT_TRUE(found) << testing::PrintToString(got);
  }
}

}  // namespace
}  // namespace deploy
