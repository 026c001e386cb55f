// The whole worker on the local stack against a raw loop of the same
// statements. The built worker consumes a stream of family-game events (70%
// CreateRoom, 20% Confirm, 10% Dissolve, over six partitions) fed while it
// runs; its rate is taken from the first event published to the moment the
// group's committed offsets cover every event. In the same run, against the
// same MariaDB server, one Connector/C connection runs the statements the
// handlers run for the same events, without Kafka, once before and once
// after the worker; each phase starts once the server has written back what
// the one before changed. Also printed: the
// worker's peak resident memory and the time from SIGINT to its exit.
//
// Needs TEST_MYSQL_*, TEST_SCHEMA, TEST_REDIS_AUTH_ADDR and
// TEST_REDIS_AUTH_PASSWORD (scripts/bench e2e starts the servers).
#include <librdkafka/rdkafka.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devkit/kafka/publisher.h"
#include "devkit/workerstack/stack.h"
#include "platform/base/testing/free_port.h"
#include "platform/metrics/listener/testing/http_get.h"
#include "internal/models/statements.h"
#include "lib/utils/convert.h"
#include "platform/base/format.h"
#include "platform/sql/testing/sqltest.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Event = std::unordered_map<std::string, std::string>;
namespace statements = models::statements;

// BENCH_E2E_EVENTS sets another count, for quick looks.
const int kEvents = [] {
  const char* v = std::getenv("BENCH_E2E_EVENTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200000;
}();
constexpr int kPartitions = 6;
// Events published but not yet committed; at most about 1.5 MiB a partition,
// well inside what the test cluster keeps, and several seconds of work.
constexpr int64_t kWindow = 60000;
constexpr int kClubs = 4;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_e2e: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// The stream: blocks of ten events, seven rooms created, the first two of
// them confirmed and the third dissolved, every event of a room on the
// room's partition so that it is handled after the room's creation. Every
// other dissolution is by the club's manager (a notice is published).

struct Planned {
  int32_t partition;
  std::string json;
  Event event;
};

std::string Json(const Event& e) {
  std::string out = "{";
  for (const auto& [k, v] : e) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":\"" + v + '"';
  }
  return out + "}";
}

std::string Uuid(int room) { return base::Sprintf("bench-room-%07d", room); }
int Club(int room) { return 1 + room % kClubs; }
int64_t Manager(int club) { return 1000 + club; }
int64_t Member(int club) { return 2000 + club; }

std::vector<Planned> Plan() {
  std::vector<Planned> plan;
  plan.reserve(kEvents);
  auto add = [&plan](int room, Event e) {
    std::string json = Json(e);
    plan.push_back({room % kPartitions, std::move(json), std::move(e)});
  };
  for (int block = 0; static_cast<int>(plan.size()) < kEvents; ++block) {
    const int first = block * 7;
    for (int r = first; r < first + 7; ++r) {
      add(r, {{"flag", "2"},       {"customer", "11"},     {"uuid", Uuid(r)},       {"switch", "1"},
              {"game_id", "301"},  {"room_id", std::to_string(4000 + r % 1000)},  {"region", "cn-east"},
              {"count", "4"},      {"app", "2"},           {"channel", "9"},        {"rounds", "8"},
              {"persons", "4"},    {"club_friends_id", std::to_string(Club(r))}, {"roomcode", "ABC123"},
              {"tag", "3"},        {"layer", "2"},         {"color", "5"},          {"room_index", "6"},
              {"game_name", "mahjong"}, {"time", "2020-06-01 08:30:00"}});
    }
    add(first, {{"flag", "1"}, {"uuid", Uuid(first)}});
    add(first + 1, {{"flag", "1"}, {"uuid", Uuid(first + 1)}});
    const int d = first + 2;
    const int64_t player = block % 2 == 0 ? Manager(Club(d)) : Member(Club(d));
    add(d, {{"flag", "3"},
            {"uuid", Uuid(d)},
            {"game_user_id", std::to_string(player)},
            {"reason", "1"},
            {"club_friends_id", std::to_string(Club(d))},
            {"offline_userid", "0"},
            {"offline_time", "0"},
            {"first_dissolution", "1"},
            {"room_number", std::to_string(100000 + d)}});
  }
  plan.resize(kEvents);
  return plan;
}

void SeedClubs(sql::Pool& pool) {
  for (int c = 1; c <= kClubs; ++c) {
    auto a = pool.Exec("INSERT INTO club_friends (id, manage_game_user_id, `union`, name) VALUES (?, ?, ?, ?)",
                       {c, Manager(c), c % 2, base::Sprintf("club-%d", c)});
    if (a.err) Die("seed: " + a.err.text());
    auto b = pool.Exec(
        "INSERT INTO club_member_friends (club_friends_id, game_user_id, is_manage) VALUES (?, ?, 1), (?, ?, 0)",
        {c, Manager(c), c, Member(c)});
    if (b.err) Die("seed: " + b.err.text());
  }
}

// ---------------------------------------------------------------------------
// The raw loop: Connector/C alone on one connection, each statement
// prepared once, parameters bound per execution, result rows fetched into
// text buffers.

class RawClub {
 public:
  explicit RawClub(const sql::Config& c) {
    auto m = sqltest::RawConnect(c);
    if (m.err) Die(m.err.text());
    m_ = m.value;
    insert_author_ = Prepare(statements::kInsertAuthor);
    update_type_ = Prepare(statements::kUpdateType);
    select_preauth_ = Prepare(statements::kSelectPreauth);
    insert_reason_ = Prepare(statements::kInsertReason);
    select_manager_ = Prepare(statements::kSelectManager);
    select_member_ = Prepare(statements::kSelectMember);
    MYSQL_RES* meta = mysql_stmt_result_metadata(select_member_);
    const unsigned n = mysql_num_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
      if (std::string_view(mysql_fetch_field_direct(meta, i)->name) == "is_manage") is_manage_column_ = i;
    }
    mysql_free_result(meta);
    if (is_manage_column_ < 0) Die("club_member_friends has no is_manage column");
  }
  ~RawClub() {
    for (MYSQL_STMT* s : {insert_author_, update_type_, select_preauth_, insert_reason_, select_manager_,
                          select_member_}) {
      mysql_stmt_close(s);
    }
    mysql_close(m_);
  }

  void Handle(const Event& e) {
    const std::string& flag = Get(e, "flag");
    if (flag == "2") {
      Params p;
      for (const char* key : {"customer", "uuid", "switch", "game_id", "room_id", "region", "count", "app", "channel",
                              "rounds", "persons", "club_friends_id", "roomcode", "tag", "layer", "color",
                              "room_index", "game_name", "time"}) {
        if (IsText(key)) {
          p.Text(Get(e, key));
        } else {
          p.Int(utils::Atoi(Get(e, key)));
        }
      }
      Run(insert_author_, p);
    } else if (flag == "1") {
      const std::string& uuid = Get(e, "uuid");
      Params u;
      u.Int(1);
      u.Text(uuid);
      Run(update_type_, u);
      Params s;
      s.Text(uuid);
      Fetch(select_preauth_, s);
    } else if (flag == "3") {
      const int64_t player = utils::Atoi(Get(e, "game_user_id"));
      const int64_t club = utils::Atoi(Get(e, "club_friends_id"));
      if (player > 0) {
        Params m;
        m.Int(static_cast<uint32_t>(club));
        m.Int(static_cast<uint32_t>(player));
        const auto row = Fetch(select_member_, m);
        if (row.size() > static_cast<size_t>(is_manage_column_) && row[is_manage_column_] == "1") {
          Params c;
          c.Int(static_cast<uint32_t>(club));
          Fetch(select_manager_, c);
        }
      }
      Params r;
      r.Text(Get(e, "room_number"));
      r.Int(player);
      r.Int(static_cast<int8_t>(static_cast<uint8_t>(utils::Atoi(Get(e, "reason")) & 0xFF)));
      r.Text(Get(e, "uuid"));
      r.Int(club);
      r.Int(utils::Atoi(Get(e, "offline_userid")));
      r.Int(utils::Atoi(Get(e, "offline_time")));
      r.Int(utils::Atoi(Get(e, "first_dissolution")));
      Run(insert_reason_, r);
    }
  }

 private:
  // Parameters of one execution: integers as BIGINT, texts as strings.
  struct Params {
    std::vector<MYSQL_BIND> binds;
    std::vector<std::unique_ptr<long long>> ints;
    std::vector<unsigned long> lengths = std::vector<unsigned long>(32);
    void Int(int64_t v) {
      ints.push_back(std::make_unique<long long>(v));
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = ints.back().get();
      binds.push_back(b);
    }
    void Text(const std::string& v) {
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(v.data());
      b.buffer_length = v.size();
      lengths[binds.size()] = v.size();
      b.length = &lengths[binds.size()];
      binds.push_back(b);
    }
  };

  static const std::string& Get(const Event& e, const char* key) {
    static const std::string kEmpty;
    auto it = e.find(key);
    return it == e.end() ? kEmpty : it->second;
  }
  static bool IsText(std::string_view key) {
    return key == "uuid" || key == "region" || key == "rounds" || key == "roomcode" || key == "game_name" ||
           key == "time";
  }

  MYSQL_STMT* Prepare(std::string_view text) {
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(s, text.data(), text.size()) != 0) Die(mysql_stmt_error(s));
    return s;
  }

  void Run(MYSQL_STMT* s, Params& p) {
    if (mysql_stmt_bind_param(s, p.binds.data()) != 0 || mysql_stmt_execute(s) != 0) Die(mysql_stmt_error(s));
  }

  // Runs a query and returns the columns of its first row as texts.
  std::vector<std::string> Fetch(MYSQL_STMT* s, Params& p) {
    Run(s, p);
    const unsigned n = mysql_stmt_field_count(s);
    std::vector<std::array<char, 128>> buffers(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    std::vector<MYSQL_BIND> out(n);
    for (unsigned i = 0; i < n; ++i) {
      out[i] = MYSQL_BIND{};
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = buffers[i].data();
      out[i].buffer_length = buffers[i].size();
      out[i].length = &lengths[i];
      out[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(s, out.data()) != 0) Die(mysql_stmt_error(s));
    std::vector<std::string> first;
    for (;;) {
      const int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) Die(mysql_stmt_error(s));
      if (first.empty()) {
        for (unsigned i = 0; i < n; ++i) {
          first.emplace_back(buffers[i].data(), nulls[i] ? 0 : std::min<size_t>(lengths[i], buffers[i].size()));
        }
      }
    }
    mysql_stmt_free_result(s);
    return first;
  }

  MYSQL* m_ = nullptr;
  MYSQL_STMT* insert_author_ = nullptr;
  MYSQL_STMT* update_type_ = nullptr;
  MYSQL_STMT* select_preauth_ = nullptr;
  MYSQL_STMT* insert_reason_ = nullptr;
  MYSQL_STMT* select_manager_ = nullptr;
  MYSQL_STMT* select_member_ = nullptr;
  int is_manage_column_ = -1;
};

// ---------------------------------------------------------------------------
// The group's committed offsets, asked of the brokers through one handle
// that never joins the group.

class CommitWatch {
 public:
  CommitWatch(const std::string& bootstrap, const std::string& group, const std::string& topic, int partitions)
      : topic_(topic), partitions_(partitions) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
        rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
        rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      Die(errstr);
    }
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    if (rk_ == nullptr) Die(errstr);
  }
  ~CommitWatch() { rd_kafka_destroy(rk_); }

  // The events committed so far over all partitions.
  int64_t Committed() {
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(partitions_);
    for (int p = 0; p < partitions_; ++p) rd_kafka_topic_partition_list_add(parts, topic_.c_str(), p);
    int64_t sum = 0;
    if (rd_kafka_committed(rk_, parts, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      for (int i = 0; i < parts->cnt; ++i) {
        if (parts->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR && parts->elems[i].offset > 0) {
          sum += parts->elems[i].offset;
        }
      }
    }
    rd_kafka_topic_partition_list_destroy(parts);
    return sum;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  std::string topic_;
  int partitions_;
};

// A memory figure of a running process in KiB: "VmHWM" (the peak resident
// set) or "VmRSS" (the resident set now).
long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

int64_t Count(sql::Pool& pool, const char* query) { return workerstack::QueryInt(pool, query); }

// Waits (up to a minute) until the server has written back the pages the
// last phase changed, so that no phase pays for the one before it.
void Settle(sql::Pool& pool) {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    int64_t dirty = -1;
    auto rows = pool.Query("SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'", {});
    if (rows.err) return;
    if (rows.value.Next()) {
      auto values = rows.value.Values();
      if (values.size() == 2) dirty = utils::Atoi(values[1].Text());
    }
    (void)rows.value.Close();
    if (dirty >= 0 && dirty < 50) return;
    std::this_thread::sleep_for(200ms);
  }
}

// One raw run over the whole plan on a database of its own on the same
// server (kept until the end, so that dropping it does not load the next
// phase); its time in seconds, the rows it wrote into *rows.
double RawRun(const std::vector<Planned>& plan, std::vector<std::unique_ptr<sqltest::TempDatabase>>* keep,
              int64_t* rows) {
  auto env = sqltest::FromEnv();
  if (env.err) Die(env.err.text());
  auto db = sqltest::TempDatabase::Create(env.value.server, "e2eraw", env.value.schema_file);
  if (db.err) Die("raw database: " + db.err.text());
  SeedClubs(db.value->pool());
  Settle(db.value->pool());
  double s = 0;
  {
    RawClub raw(db.value->config());
    const auto t0 = Clock::now();
    for (const Planned& p : plan) raw.Handle(p.event);
    s = Seconds(Clock::now() - t0);
  }
  *rows = Count(db.value->pool(), "SELECT COUNT(*) FROM pre_authorization_info");
  Settle(db.value->pool());
  keep->push_back(std::move(db.value));
  return s;
}

// One run of the worker on a stack of its own over the whole plan, with its
// metrics endpoint off or on.
struct WorkerRun {
  double seconds = 0;  // first event to last offset committed
  long idle_kib = 0, peak_kib = 0;
  double stop_ms = 0;
  int status = 0;
  int64_t rows = 0, used = 0, reasons = 0, notices = 0;
  size_t errors = 0;
  int64_t scrapes = 0;  // answered scrapes of /metrics
};

WorkerRun RunWorker(const std::vector<Planned>& plan, bool metrics_on) {
  WorkerRun r;
  auto started = workerstack::Stack::Start({.family_game_partitions = kPartitions});
  if (started.err) Die("stack: " + started.err.text());
  std::unique_ptr<workerstack::Stack> stack = std::move(started.value);
  SeedClubs(stack->db());

  Settle(stack->db());
  workerstack::WorkerOptions options;
  unsigned port = 0;
  if (metrics_on) {
    auto p = base::FreeLoopbackPort();
    if (p.err) Die("metrics port: " + p.err.text());
    port = p.value;
    options.env = {base::Sprintf("roomsub_metrics_addr=127.0.0.1:%d", port)};
  }
  auto w = stack->StartWorker(options);
  if (w.err) Die("worker: " + w.err.text());
  std::unique_ptr<workerstack::Worker> worker = std::move(w.value);
  if (!worker->WaitStdout("kafka consumer rebalance: {assigned", 60s)) {
    Die("the worker did not join its group:\n" + worker->Stdout() + worker->Stderr());
  }

  r.idle_kib = StatusKiB(worker->pid(), "VmRSS");
  auto pub = devkit::kafka::Publisher::Connect(stack->bootstrap(), {{"linger.ms", "5"}});
  if (pub.err) Die("publisher: " + pub.err.text());
  CommitWatch watch(stack->bootstrap(), "roomsub", workerstack::Stack::kFamilyGame, kPartitions);

  // With the endpoint on, it is scraped every second for the whole run, as
  // Prometheus would.
  std::atomic<int64_t> scrapes{0};
  std::jthread scraper;
  if (metrics_on) {
    scraper = std::jthread([&scrapes, port](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      while (!st.stop_requested()) {
        auto got = metrics::listener::testing::HttpGet(static_cast<int>(port), "/metrics");
        if (got.status == 200 && got.body.find("roomsub_events_total") != std::string::npos) ++scrapes;
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, st, 1s, [] { return false; });
      }
    });
  }

  // Worker run: feed within the window, then wait for the last commit.
  const auto t0 = Clock::now();
  int64_t committed = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (i % 1000 == 0) {
      while (static_cast<int64_t>(i) - committed >= kWindow) {
        std::this_thread::sleep_for(20ms);
        committed = watch.Committed();
      }
    }
    if (base::Error err = pub.value->Enqueue(workerstack::Stack::kFamilyGame, plan[i].json, plan[i].partition)) {
      Die("publish: " + err.text());
    }
  }
  if (base::Error err = pub.value->Flush()) Die("publish: " + err.text());
  const auto deadline = Clock::now() + 600s;
  while ((committed = watch.Committed()) < kEvents) {
    if (Clock::now() > deadline || !worker->Running()) {
      Die(base::Sprintf("only %d of %d events committed\n%s", committed, kEvents, worker->Stdout()));
    }
    std::this_thread::sleep_for(5ms);
  }
  r.seconds = Seconds(Clock::now() - t0);
  r.peak_kib = StatusKiB(worker->pid(), "VmHWM");
  if (scraper.joinable()) {
    scraper.request_stop();
    scraper.join();
  }
  r.scrapes = scrapes;

  // Nothing is in hand now: the time from SIGINT to the process's end.
  const auto sig = Clock::now();
  worker->Signal(SIGINT);
  auto status = worker->WaitExit(30s);
  r.stop_ms = Seconds(Clock::now() - sig) * 1000;
  if (!status) Die("the worker did not stop after SIGINT");
  r.status = *status;

  r.rows = Count(stack->db(), "SELECT COUNT(*) FROM pre_authorization_info");
  r.used = Count(stack->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE type = 1");
  r.reasons = Count(stack->db(), "SELECT COUNT(*) FROM game_dissolve_reason");
  r.errors = workerstack::Count(worker->Stdout(), "[ERR]");
  auto notices = stack->notices().Published();
  r.notices = notices.err ? -1 : notices.value;
  Settle(stack->db());
  return r;

}

}  // namespace

int main() {
  const std::vector<Planned> plan = Plan();
  int creates = 0, confirms = 0, dissolves = 0;
  for (const Planned& p : plan) {
    const std::string& flag = p.event.at("flag");
    creates += flag == "2";
    confirms += flag == "1";
    dissolves += flag == "3";
  }

  // The raw loop runs once before and once after the worker, each time on
  // a fresh database, and its rate is taken from the mean of both times, so
  // that a change of the machine's load during the run falls on both sides.
  int64_t raw_rows = 0;
  std::vector<std::unique_ptr<sqltest::TempDatabase>> raw_databases;
  const double raw_before_s = RawRun(plan, &raw_databases, &raw_rows);

  // Off, on, on, off: a drift of the machine's load falls on both sides.
  WorkerRun off = RunWorker(plan, false);
  WorkerRun on = RunWorker(plan, true);
  WorkerRun on_again = RunWorker(plan, true);
  WorkerRun off_again = RunWorker(plan, false);

  const double raw_after_s = RawRun(plan, &raw_databases, &raw_rows);
  const double raw_s = (raw_before_s + raw_after_s) / 2;

  const double worker_rate = kEvents / ((off.seconds + off_again.seconds) / 2);
  const double metrics_rate = kEvents / ((on.seconds + on_again.seconds) / 2);
  const double raw_rate = kEvents / raw_s;
  std::printf("cores (online):        %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("events:                %d (%d CreateRoom, %d Confirm, %d Dissolve; %d partitions)\n", kEvents, creates,
              confirms, dissolves, kPartitions);
  std::printf("worker:                %.0f events/s (%.2f s and %.2f s, first event to last offset committed)\n",
              worker_rate, off.seconds, off_again.seconds);
  std::printf("  rows:                %lld pre-authorisations (%lld used), %lld dissolve reasons, %lld notices, "
              "%zu error lines\n",
              static_cast<long long>(off.rows), static_cast<long long>(off.used), static_cast<long long>(off.reasons),
              static_cast<long long>(off.notices), off.errors);
  std::printf("worker, metrics on:    %.0f events/s (%.2f s and %.2f s; /metrics scraped every second, %lld scrapes "
              "answered)\n",
              metrics_rate, on.seconds, on_again.seconds, static_cast<long long>(on.scrapes + on_again.scrapes));
  std::printf("raw loop:              %.0f events/s (%.2f s before the worker, %.2f s after; same statements, one "
              "connection, no Kafka; %lld rows)\n",
              raw_rate, raw_before_s, raw_after_s, static_cast<long long>(raw_rows));
  std::printf("worker peak RSS:       %.1f MiB (target < 64; %.1f MiB once started, before any event); "
              "metrics on: %.1f MiB\n",
              off.peak_kib / 1024.0, off.idle_kib / 1024.0, on.peak_kib / 1024.0);
  std::printf("stop after SIGINT:     %.0f ms, exit status %d (target < 1000 ms); metrics on: %.0f ms, status %d\n",
              off.stop_ms, off.status, on.stop_ms, on.status);
  std::printf("ratio: worker_vs_raw %.3f (target >= 0.85)\n", worker_rate / raw_rate);
  std::printf("ratio: worker_metrics_on_vs_raw %.3f (beside the ratio with it off)\n", metrics_rate / raw_rate);
  std::printf("ratio: metrics_on_vs_off %.3f (target >= 0.98)\n", metrics_rate / worker_rate);
  for (const WorkerRun* r : {&off, &on, &on_again, &off_again}) {
    if (r->rows != creates || r->used != confirms || r->reasons != dissolves || r->errors != 0 || raw_rows != creates) {
      std::printf("MISMATCH: the worker's rows do not match the stream\n");
      return 1;
    }
  }
  for (const WorkerRun* r : {&on, &on_again}) {
    if (r->scrapes < static_cast<int64_t>(r->seconds) / 2) {
      std::printf("MISMATCH: the metrics endpoint answered only %lld scrapes\n", static_cast<long long>(r->scrapes));
      return 1;
    }
  }
  return 0;
}
