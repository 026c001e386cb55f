// The worker's metrics and health endpoints as an operator meets them: the
// built worker on the local stack with roomsub_metrics_addr set, scraped
// every second by a real Prometheus server (Debian's `prometheus`, started
// here on loopback with a data directory of its own and the service's alert
// rules), and read back through Prometheus's HTTP API. Also the endpoint's
// output under `promtool check metrics`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devkit/workerstack/fixture.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"
#include "platform/http/requester.h"
#include "platform/metrics/listener/listener.h"
#include "platform/metrics/listener/testing/http_get.h"
#include "platform/metrics/testing/samples.h"

namespace roomsub::observe {
using namespace workerstack;
namespace {

using metrics::listener::testing::HttpGet;

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

bool Installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A Prometheus server on a loopback port, scraping one target every second
// as job "roomsub" and evaluating the service's alert rules.
class PrometheusServer {
 public:
  static base::Result<std::unique_ptr<PrometheusServer>> Start(const std::string& dir, const std::string& target) {
    auto port = base::FreeLoopbackPort();
    if (port.err) return port.err;
    auto p = std::unique_ptr<PrometheusServer>(new PrometheusServer());
    p->address_ = base::Sprintf("127.0.0.1:%d", port.value);
    std::filesystem::create_directories(dir + "/data");
    std::ofstream(dir + "/prometheus.yml") << base::Sprintf(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "rule_files:\n  - %s/deploy/prometheus/roomsub-rules.yml\n"
        "scrape_configs:\n  - job_name: roomsub\n    static_configs:\n      - targets: ['%s']\n",
        ROOMSUB_SOURCE_DIR, target);
    const std::string config = "--config.file=" + dir + "/prometheus.yml";
    const std::string data = "--storage.tsdb.path=" + dir + "/data";
    const std::string listen = "--web.listen-address=" + p->address_;
    const std::string log = dir + "/prometheus.log";
    p->pid_ = fork();
    if (p->pid_ == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      if (f != nullptr) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), "--log.level=warn",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (p->pid_ < 0) return base::Error::New("fork failed");
    if (!Eventually([&] { return HttpGet(static_cast<int>(port.value), "/-/ready").status == 200; }, 30s)) {
      return base::Error::New("prometheus did not become ready; see " + log);
    }
    return p;
  }
  ~PrometheusServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  // GET of an API path; the parsed JSON answer's "data", or null.
  nlohmann::json Api(const std::string& path_and_query) const {
    auto r = http_.Get("http://" + address_ + path_and_query);
    if (r.err || r.value.status != 200) return nullptr;
    nlohmann::json doc = nlohmann::json::parse(r.value.body, nullptr, false);
    if (doc.is_discarded() || doc.value("status", "") != "success") return nullptr;
    return doc["data"];
  }

  // The instant vector of `promql`: one value per label set (labels rendered
  // as `k=v,...` in name order), empty when the query fails.
  std::map<std::string, double> Query(const std::string& promql) const {
    std::map<std::string, double> out;
    nlohmann::json data = Api("/api/v1/query?query=" + QueryEscape(promql));
    if (!data.is_object() || !data["result"].is_array()) return out;
    for (const auto& r : data["result"]) {
      std::string key;
      for (const auto& [k, v] : r["metric"].items()) key += (key.empty() ? "" : ",") + k + "=" + v.get<std::string>();
      out[key] = std::stod(r["value"][1].get<std::string>());
    }
    return out;
  }
  // The single value of `promql`, or `absent` when it yields nothing.
  double Scalar(const std::string& promql, double absent = -1) const {
    auto v = Query(promql);
    return v.size() == 1 ? v.begin()->second : absent;
  }
  // Waits until the query's single value is `want`.
  bool WaitScalar(const std::string& promql, double want, std::chrono::milliseconds timeout = 30s) const {
    return Eventually([&] { return Scalar(promql) == want; }, timeout);
  }

 private:
  PrometheusServer() = default;
  pid_t pid_ = -1;
  std::string address_;
  http::Requester http_{http::Options{std::chrono::seconds(5)}};
};

class ObservedWorker : public WorkerTest {
 protected:
  // Starts a worker serving its endpoints on a free loopback port.
  void StartObservedWorker() {
    auto port = base::FreeLoopbackPort();
    ASSERT_FALSE(port.err) << port.err.text();
    port_ = static_cast<int>(port.value);
    WorkerOptions o;
    o.env = {base::Sprintf("roomsub_metrics_addr=127.0.0.1:%d", port_)};
    ASSERT_NO_FATAL_FAILURE(StartWorker(o, &worker_));
  }
  std::string Target() const { return base::Sprintf("127.0.0.1:%d", port_); }

  int port_ = 0;
};

// The five checks of the endpoint through Prometheus: events counted once per
// outcome, the lag back to 0, the database-wait gauge and /readyz through an
// outage, a configuration change counted once.
TEST_F(ObservedWorker, PrometheusSeesEventsLagOutageAndConfigurationChanges) {
  if (!Installed("prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/setup installs it)";
  ASSERT_NO_FATAL_FAILURE(StartStack({.family_game_partitions = 2, .private_mysql = true}));
  ASSERT_NO_FATAL_FAILURE(StartObservedWorker());
  auto prom = PrometheusServer::Start(stack_->work_dir() + "/prometheus", Target());
  ASSERT_FALSE(prom.err) << prom.err.text();
  const PrometheusServer& p = *prom.value;
  ASSERT_TRUE(p.WaitScalar("up{job=\"roomsub\"}", 1)) << "the worker was not scraped";
  ASSERT_TRUE(p.WaitScalar("roomsub_assigned_partitions", 2));
  // The service's rules are loaded, all of them, and evaluate without error
  // against what the worker serves.
  size_t defined = 0;
  {
    std::ifstream f(ROOMSUB_SOURCE_DIR "/deploy/prometheus/roomsub-rules.yml");
    for (std::string line; std::getline(f, line);) defined += line.find("- alert: ") != std::string::npos;
  }
  ASSERT_GT(defined, 0u);
  nlohmann::json rules;
  EXPECT_TRUE(Eventually(
      [&] {
        rules = p.Api("/api/v1/rules");
        if (!rules.is_object()) return false;
        size_t evaluated = 0;
        for (const auto& g : rules["groups"]) {
          for (const auto& r : g["rules"]) evaluated += r.value("health", "") == "ok";
        }
        return evaluated == defined;
      },
      30s))
      << rules.dump(1);

  // 1. Events by outcome: nine events, each counted once.
  const std::string long_uuid(300, 'u');  // longer than the column: the insert fails
  const std::vector<std::string> events = {
      Json({{"flag", "2"}, {"uuid", "obs-1"}, {"count", "2"}, {"club_friends_id", "5"}}),
      Json({{"flag", "4"}, {"uuid", "obs-1"}}),
      Json({{"flag", "99"}, {"uuid", "obs-1"}}),
      Json({{"flag", "2"}, {"uuid", long_uuid}, {"count", "2"}}),
      "not json",
      R"({"flag":"2","uuid":"bad","count":4})",
      Json({{"flag", "7"}, {"uuid", "obs-2"}}),
      Json({{"uuid", "obs-3"}}),
      Json({{"flag", "1"}}),
  };
  const std::map<std::string, double> want = {{"outcome=handled", 3},     {"outcome=handler_error", 1},
                                              {"outcome=no_uuid", 1},     {"outcome=not_json", 1},
                                              {"outcome=undecodable", 1}, {"outcome=unknown_flag", 2}};
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_FALSE(stack_->PublishEvent(events[i], static_cast<int32_t>(i % 2)));
  }
  const std::string by_outcome = "sum by (outcome) (roomsub_events_total)";
  EXPECT_TRUE(Eventually([&] { return p.Query(by_outcome) == want; }, 30s))
      << testing::PrintToString(p.Query(by_outcome)) << "\n"
      << Tail(worker_->Stdout());
  EXPECT_TRUE(p.WaitScalar("sum(roomsub_events_read_total)", 9));

  // 2. The lag of both partitions returns to 0.
  EXPECT_TRUE(p.WaitScalar("count(roomsub_consumer_lag)", 2));
  EXPECT_TRUE(p.WaitScalar("max(roomsub_consumer_lag)", 0));
  EXPECT_TRUE(p.WaitScalar("sum(roomsub_consumer_committed_offset)", 9));

  // 3 and 4. A database outage: the gauge is 1 and /readyz 503 while it
  // lasts, 0 and 200 after; the worker stays alive throughout.
  EXPECT_EQ(HttpGet(port_, "/readyz").status, 200);
  ASSERT_FALSE(stack_->private_server()->Stop());
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "obs-outage"}, {"count", "1"}}, 0));
  EXPECT_TRUE(p.WaitScalar("roomsub_events_waiting_database", 1)) << Tail(worker_->Stdout());
  auto ready = HttpGet(port_, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "not ready: database outage, 1 event waiting to be retried\n");
  auto alive = HttpGet(port_, "/healthz");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, "alive: waiting out a database failure (1 event to retry)\n");
  EXPECT_GT(p.Scalar("sum(roomsub_event_retries_total)"), 0);
  EXPECT_GT(p.Scalar("sum(roomsub_db_failures_total{class!=\"permanent\"})"), 0);
  ASSERT_FALSE(stack_->private_server()->Restart());
  EXPECT_TRUE(p.WaitScalar("roomsub_events_waiting_database", 0));
  EXPECT_TRUE(Eventually([&] { return !Preauth("obs-outage").empty(); }, kWait));
  EXPECT_TRUE(Eventually([&] { return HttpGet(port_, "/readyz").status == 200; }, kWait));
  EXPECT_EQ(HttpGet(port_, "/readyz").body, "ready: 2 partitions assigned\n");

  // 5. A configuration change counts once.
  const std::string applied = "roomsub_config_changes_total{outcome=\"applied\"}";
  const double applied_before = p.Scalar(applied, 0);
  ASSERT_NO_FATAL_FAILURE(ChangeConfig("brand", "id", "3", " Brand:{&{ID:3 "));
  EXPECT_TRUE(p.WaitScalar(applied, applied_before + 1));

  // Nothing counted twice: the figures hold after further scrapes. The
  // outage's event counts as handled once it succeeded, and each of its
  // failed attempts (each one a retry) as a handler error.
  const std::string scrapes = "count_over_time(up{job=\"roomsub\"}[1h])";
  const double scraped = p.Scalar(scrapes);
  EXPECT_TRUE(Eventually([&] { return p.Scalar(scrapes) >= scraped + 3; }, 30s));
  const double retries = p.Scalar("sum(roomsub_event_retries_total)");
  EXPECT_EQ(p.Query(by_outcome), (std::map<std::string, double>{{"outcome=handled", 4},
                                                                {"outcome=handler_error", 1 + retries},
                                                                {"outcome=no_uuid", 1},
                                                                {"outcome=not_json", 1},
                                                                {"outcome=undecodable", 1},
                                                                {"outcome=unknown_flag", 2}}));
  EXPECT_EQ(p.Scalar(applied), applied_before + 1);
  EXPECT_EQ(p.Scalar("roomsub_config_changes_total{outcome=\"rejected\"}", 0), 0);
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// One query of a dashboard panel: its title and PromQL text.
struct PanelQuery {
  std::string title;
  std::string expr;
};

// Every query of every panel of a Grafana dashboard model, rows' panels
// included, in the order of the file. A panel with neither queries nor
// panels of its own (other than a row) is returned with an empty query, so
// that a query kept under another key is not passed over.
std::vector<PanelQuery> DashboardQueries(const nlohmann::json& dashboard) {
  std::vector<PanelQuery> out;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& panels) {
    if (!panels.is_array()) return;
    for (const auto& panel : panels) {
      const std::string title = panel.value("title", "");
      if (panel.value("type", "") == "row") {
        walk(panel.value("panels", nlohmann::json::array()));
        continue;
      }
      size_t found = 0;
      for (const auto& t : panel.value("targets", nlohmann::json::array())) {
        out.push_back({title, t.value("expr", "")});
        ++found;
      }
      if (found == 0) out.push_back({title, ""});
    }
  };
  walk(dashboard.value("panels", nlohmann::json::array()));
  return out;
}

// The dashboard's variables as Grafana fills them for one job and instance.
std::string FillVariables(std::string expr, const std::string& instance) {
  const std::pair<std::string, std::string> vars[] = {
      {"$__rate_interval", "1m"}, {"$instance", instance}, {"$job", "roomsub"}};
  for (const auto& [name, value] : vars) {
    for (size_t at = expr.find(name); at != std::string::npos; at = expr.find(name, at + value.size())) {
      expr.replace(at, name.size(), value);
    }
  }
  return expr;
}

// Every panel of deploy/grafana/roomsub.json returns data from the real
// Prometheus scraping a worker that has reset a partition's offset past
// messages the log no longer keeps, handled the events of each kind, sent a
// notice, shipped a game, met a database failure, applied a configuration
// change and failed a configuration poll; and of the alerts only the offset
// reset's fires on that worker.
TEST_F(ObservedWorker, EveryDashboardPanelReturnsDataAndOnlyTheOffsetResetAlertFires) {
  if (!Installed("prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/setup installs it)";
  // Panels whose metric appears only after an event this stack cannot make
  // yet. Their queries must still be valid. The dead letters are shown at
  // 0 from the start, and this stack resets an offset, so none is left.
  const std::set<std::string> may_be_empty = {};

  std::ifstream f(ROOMSUB_SOURCE_DIR "/deploy/grafana/roomsub.json");
  const nlohmann::json dashboard = nlohmann::json::parse(f, nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded()) << "deploy/grafana/roomsub.json is not JSON";
  const std::vector<PanelQuery> queries = DashboardQueries(dashboard);
  ASSERT_FALSE(queries.empty());
  bool datasource_variable = false;
  for (const auto& v : dashboard["templating"].value("list", nlohmann::json::array())) {
    datasource_variable =
        datasource_variable || (v.value("name", "") == "datasource" && v.value("type", "") == "datasource");
  }
  EXPECT_TRUE(datasource_variable) << "the data source is not a template variable";
  // Every panel and query takes the data source from that variable (one
  // copied from a Grafana with its own data-source uid would show nothing
  // elsewhere), and panel ids are unique.
  std::set<int> ids;
  auto uid = [](const nlohmann::json& owner) {
    const auto ds = owner.find("datasource");
    return ds != owner.end() && ds->is_object() ? ds->value("uid", "") : std::string();
  };
  std::function<void(const nlohmann::json&)> check = [&](const nlohmann::json& panels) {
    for (const auto& panel : panels) {
      const std::string title = panel.value("title", "");
      EXPECT_TRUE(ids.insert(panel.value("id", -1)).second) << "panel \"" << title << "\": its id is taken";
      if (panel.value("type", "") == "row") {
        check(panel.value("panels", nlohmann::json::array()));
        continue;
      }
      EXPECT_EQ(uid(panel), "${datasource}") << title;
      for (const auto& t : panel.value("targets", nlohmann::json::array())) {
        EXPECT_EQ(uid(t), "${datasource}") << title;
      }
    }
  };
  check(dashboard.value("panels", nlohmann::json::array()));
  for (const std::string& title : may_be_empty) {
    EXPECT_TRUE(std::any_of(queries.begin(), queries.end(), [&](const PanelQuery& q) { return q.title == title; }))
        << "no panel \"" << title << "\": take it off the list";
  }

  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  // The group's committed offset 3 falls out of the log before the worker
  // starts: rooms of 900 KiB each push the log's start past it (the test
  // cluster keeps about 5 MiB), so the start resets the position forward.
  for (int i = 0; i < 15; ++i) {
    Event e{{"flag", "2"}, {"uuid", base::Sprintf("dash-big-%02d", i)}, {"count", "1"}, {"club_friends_id", "5"}};
    if (i >= 3) e["pad"] = std::string(900 * 1024, 'p');
    ASSERT_NO_FATAL_FAILURE(Publish(e, 0));
  }
  auto marks = Watermarks(stack_->bootstrap(), Stack::kFamilyGame, 0);
  ASSERT_FALSE(marks.err) << marks.err.text();
  ASSERT_GT(marks.value.first, 3) << "the test cluster kept the whole log";
  base::Error committed = CommitOffset(stack_->bootstrap(), "roomsub", Stack::kFamilyGame, 0, 3);
  ASSERT_FALSE(committed) << committed.text();

  ASSERT_NO_FATAL_FAILURE(StartObservedWorker());
  auto prom = PrometheusServer::Start(stack_->work_dir() + "/prometheus", Target());
  ASSERT_FALSE(prom.err) << prom.err.text();
  const PrometheusServer& p = *prom.value;
  ASSERT_TRUE(p.WaitScalar("up{job=\"roomsub\"}", 1)) << "the worker was not scraped";
  ASSERT_TRUE(p.WaitScalar("sum(roomsub_offsets_skipped_total)", static_cast<double>(marks.value.first - 3)))
      << Tail(worker_->Stdout());

  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "dash-1"}, {"count", "2"}, {"club_friends_id", "5"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "dash-1"}}));
  ASSERT_NO_FATAL_FAILURE(Publish(
      {{"flag", "3"}, {"uuid", "dash-1"}, {"game_user_id", "7"}, {"club_friends_id", "5"}, {"room_number", "1"}}));
  ASSERT_NO_FATAL_FAILURE(
      Publish({{"flag", "2"}, {"uuid", std::string(300, 'u')}, {"count", "2"}}));  // too long: fails
  ASSERT_FALSE(stack_->PublishEvent("not json"));
  ASSERT_TRUE(Eventually([&] { return HasDissolveRow("dash-1"); }, kWait)) << Tail(worker_->Stdout());
  ASSERT_TRUE(stack_->sink().WaitForEntries(1, kWait));
  const double kept = static_cast<double>(marks.value.second - marks.value.first);
  ASSERT_TRUE(p.WaitScalar("sum(roomsub_events_total)", kept + 5)) << Tail(worker_->Stdout());
  // The next long polls are cut off unanswered (two: the HTTP client sends a
  // request again once when a kept-alive connection closes without an
  // answer); the change's publication ends the one in flight.
  stack_->config_server().http().DropNext(2, "/notifications");
  ASSERT_NO_FATAL_FAILURE(ChangeConfig("brand", "id", "3", " Brand:{&{ID:3 "));
  ASSERT_TRUE(Eventually([&] { return p.Scalar("sum(roomsub_config_poll_errors_total)") >= 1; }, 30s))
      << p.Scalar("sum(roomsub_config_poll_errors_total)") << "\n"
      << Tail(worker_->Stdout());
  ASSERT_TRUE(p.WaitScalar("sum(roomsub_config_changes_total)", 1));

  for (const PanelQuery& q : queries) {
    SCOPED_TRACE(q.title + ": " + q.expr);
    ASSERT_FALSE(q.expr.empty()) << "a panel without a query";
    const std::string promql = FillVariables(q.expr, Target());
    ASSERT_EQ(promql.find('$'), std::string::npos) << "a variable the dashboard does not define: " << promql;
    nlohmann::json data;
    size_t results = 0;
    const bool answered = Eventually(
        [&] {
          data = p.Api("/api/v1/query?query=" + QueryEscape(promql));
          results = data.is_object() && data["result"].is_array() ? data["result"].size() : 0;
          return data.is_object() && (results > 0 || may_be_empty.contains(q.title));
        },
        30s);
    if (may_be_empty.contains(q.title)) {
      EXPECT_TRUE(data.is_object()) << "the query fails: " << promql;
      EXPECT_EQ(results, 0u) << "it returns data now: take \"" << q.title
                             << "\" off the list of panels that may be empty";
    } else {
      EXPECT_TRUE(answered) << (data.is_object() ? "no data: " : "the query fails: ") << promql;
    }
  }

  // Of the alerts that fire at once (the rest need minutes) only the offset
  // reset's fires, for its partition; and the start time that the
  // crash-loop alert counts changes holds still from scrape to scrape.
  const std::string scrapes = "count_over_time(up{job=\"roomsub\"}[1h])";
  const double scraped = p.Scalar(scrapes);
  EXPECT_TRUE(Eventually([&] { return p.Scalar(scrapes) >= scraped + 3; }, 30s));
  EXPECT_EQ(p.Scalar("changes(process_start_time_seconds{job=\"roomsub\"}[1h])"), 0);
  const std::string reset_alert =
      "__name__=ALERTS,alertname=RoomsubOffsetReset,alertstate=firing,instance=" + Target() +
      ",job=roomsub,partition=0,severity=critical";
  EXPECT_EQ(p.Query("ALERTS{alertstate=\"firing\"}"), (std::map<std::string, double>{{reset_alert, 1}}));
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// promtool's linter has nothing to say about what the endpoint serves once
// every family has samples.
TEST_F(ObservedWorker, EndpointOutputPassesPromtoolCheckMetrics) {
  if (!Installed("promtool")) GTEST_SKIP() << "promtool is not installed (scripts/setup installs it)";
  ASSERT_NO_FATAL_FAILURE(StartStack());
  ASSERT_NO_FATAL_FAILURE(SeedClubs());
  ASSERT_NO_FATAL_FAILURE(StartObservedWorker());
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "lint-1"}, {"count", "2"}, {"club_friends_id", "5"}}));
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "1"}, {"uuid", "lint-1"}}));
  ASSERT_NO_FATAL_FAILURE(Publish(
      {{"flag", "3"}, {"uuid", "lint-1"}, {"game_user_id", "7"}, {"club_friends_id", "5"}, {"room_number", "1"}}));
  ASSERT_TRUE(Eventually([&] { return HasDissolveRow("lint-1"); }, kWait));
  ASSERT_TRUE(stack_->sink().WaitForEntries(1, kWait));
  std::string text;
  ASSERT_TRUE(Eventually(
      [&] {
        text = HttpGet(port_, "/metrics").body;
        return text.find("roomsub_log_entries_delivered_total 1") != std::string::npos &&
               text.find("roomsub_consumer_lag{") != std::string::npos;
      },
      kWait))
      << text;
  for (const char* family : {"roomsub_build_info{",
                             "roomsub_events_read_total{",
                             "roomsub_events_total{",
                             "roomsub_event_handling_seconds_bucket{",
                             "roomsub_consumer_committed_offset{",
                             "roomsub_assigned_partitions ",
                             "roomsub_rebalances_total{",
                             "roomsub_events_waiting_database ",
                             "roomsub_event_retries_total ",
                             "roomsub_db_connections_open ",
                             "roomsub_db_connections{",
                             "roomsub_db_connection_waits_total ",
                             "roomsub_db_failures_total{",
                             "roomsub_db_sessions_ended_total ",
                             "roomsub_db_statement_duration_seconds_bucket{",
                             "roomsub_notices_total{outcome=\"sent\"} 1",
                             "roomsub_log_entries_handed_over_total ",
                             "roomsub_log_entries_dropped_total ",
                             "roomsub_log_entries_refused_total ",
                             "roomsub_log_held_bytes ",
                             "roomsub_log_batches_total{",
                             "roomsub_config_changes_total{",
                             "roomsub_config_poll_errors_total{",
                             "process_resident_memory_bytes ",
                             "process_cpu_seconds_total ",
                             "process_open_fds ",
                             "process_start_time_seconds "}) {
    EXPECT_NE(text.find(std::string("\n") + family), std::string::npos) << family;
  }
  const auto lint = metrics::testing::PromtoolCheckMetrics(text, stack_->work_dir() + "/metrics.txt");
  EXPECT_EQ(lint.status, 0) << lint.said;
  EXPECT_EQ(lint.said, "");
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

// A taken port: one warning line, and the worker runs on.
TEST_F(ObservedWorker, ATakenPortGivesOneWarningAndTheWorkerRunsOn) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  auto blocker = metrics::listener::Listener::Start("127.0.0.1:0", [](std::string_view) {
    return metrics::listener::Response{200, "text/plain", "someone else\n"};
  });
  ASSERT_FALSE(blocker.err) << blocker.err.text();
  WorkerOptions o;
  o.env = {base::Sprintf("roomsub_metrics_addr=127.0.0.1:%d", blocker.value->port())};
  ASSERT_NO_FATAL_FAILURE(StartWorker(o, &worker_));
  const std::vector<std::string> warned = LinesWith(worker_->Stdout(), "metrics endpoint not started on 127.0.0.1:");
  ASSERT_EQ(warned.size(), 1u) << worker_->Stdout();
  EXPECT_NE(warned[0].find("[WRN]"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("Address already in use"), std::string::npos) << warned[0];
  ASSERT_NO_FATAL_FAILURE(Publish({{"flag", "2"}, {"uuid", "port-1"}, {"count", "1"}}));
  EXPECT_TRUE(Eventually([&] { return !Preauth("port-1").empty(); }, kWait));
  EXPECT_EQ(HttpGet(blocker.value->port(), "/metrics").body, "someone else\n");
  ASSERT_NO_FATAL_FAILURE(StopInOrder());
}

}  // namespace
}  // namespace roomsub::observe
