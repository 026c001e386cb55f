// Insert rate of CreateAuthor through ClubDB against a raw Connector/C loop
// running the same prepared insert on one connection, in one run against
// the same server (TEST_MYSQL_* settings; scripts/bench db starts one).
// The two loops take turns in short rounds so that both see the same server
// state and the same load (see main for how noise is kept out).
#include <mysql.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/author.h"
#include "internal/models/statements.h"
#include "pkg/dbx/dbx.h"
#include "platform/base/format.h"
#include "platform/sql/testing/sqltest.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessions = 100;
constexpr int kRounds = 3;  // per session; the first one warms up and is not counted
constexpr int kRowsPerRound = 60;

constexpr std::string_view kInsert = models::statements::kInsertAuthor;

const models::EventRecord kEvent = {{"flag", "2"},
                                    {"customer", "11"},
                                    {"uuid", "bench-0123456789abcdef"},
                                    {"switch", "1"},
                                    {"game_id", "301"},
                                    {"room_id", "4567"},
                                    {"region", "cn-east"},
                                    {"count", "4"},
                                    {"app", "2"},
                                    {"channel", "9"},
                                    {"rounds", "8"},
                                    {"persons", "4"},
                                    {"club_friends_id", "77"},
                                    {"roomcode", "ABC123"},
                                    {"tag", "3"},
                                    {"layer", "2"},
                                    {"color", "5"},
                                    {"room_index", "6"},
                                    {"game_name", "mahjong"},
                                    {"time", "2020-06-01 08:30:00"}};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_db: %s\n", what.c_str());
  std::exit(1);
}

// The same statement with Connector/C alone: one connection, prepared once,
// parameters bound once and re-executed.
class RawInserter {
 public:
  explicit RawInserter(const sql::Config& c) {
    auto m = sqltest::RawConnect(c);
    if (m.err) Die(m.err.text());
    m_ = m.value;
    st_ = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(st_, kInsert.data(), kInsert.size()) != 0) Die(mysql_stmt_error(st_));
    // Column order: numbers as BIGINT, texts as strings, as the event gives them.
    const char* order[19] = {"customer", "uuid", "switch",  "game_id", "room_id",    "region",
                             "count",    "app",  "channel", "rounds",  "persons",    "club_friends_id",
                             "roomcode", "tag",  "layer",   "color",   "room_index", "game_name",
                             "time"};
    const bool is_text[19] = {false, true,  false, false, false, true,  false, false, false, true,
                              false, false, true,  false, false, false, false, true,  true};
    binds_.assign(19, MYSQL_BIND{});
    for (int i = 0; i < 19; ++i) {
      const std::string& v = kEvent.at(order[i]);
      if (is_text[i]) {
        texts_[i] = v;
        lengths_[i] = v.size();
        binds_[i].buffer_type = MYSQL_TYPE_STRING;
        binds_[i].buffer = texts_[i].data();
        binds_[i].buffer_length = v.size();
        binds_[i].length = &lengths_[i];
      } else {
        numbers_[i] = std::stoll(v);
        binds_[i].buffer_type = MYSQL_TYPE_LONGLONG;
        binds_[i].buffer = &numbers_[i];
      }
    }
    if (mysql_stmt_bind_param(st_, binds_.data()) != 0) Die(mysql_stmt_error(st_));
  }
  ~RawInserter() {
    mysql_stmt_close(st_);
    mysql_close(m_);
  }
  void Insert() {
    if (mysql_stmt_execute(st_) != 0) Die(std::string("raw insert: ") + mysql_stmt_error(st_));
  }

 private:
  MYSQL* m_ = nullptr;
  MYSQL_STMT* st_ = nullptr;
  std::vector<MYSQL_BIND> binds_;
  std::string texts_[19];
  long long numbers_[19] = {};
  unsigned long lengths_[19] = {};
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User-space CPU time of the calling thread: the client library's and our
// own work, apart from the kernel and the waiting.
double ThreadUserSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) * 1e-6;
}

}  // namespace

int main() {
  auto env = sqltest::FromEnv();
  if (env.err) Die(env.err.text());
  auto tmp = sqltest::TempDatabase::Create(env.value.server, "benchdb", env.value.schema_file);
  if (tmp.err) Die(tmp.err.text());
  const sql::Config c = tmp.value->config();
  const std::string host = c.host + ":" + std::to_string(c.port);

  // On a shared machine one server connection can be served several times
  // more slowly than another for its whole life (two identical raw
  // connections were seen to differ up to eightfold: their server threads
  // compete for busy cores). So both loops get fresh connections in each of
  // many short sessions, take turns within a session (alternating which one
  // goes first), and the ratio is the geometric mean of the sessions' ratios,
  // which a symmetric lottery of slow connections does not bias.
  Clock::duration raw_time{}, models_time{};
  double raw_user = 0, models_user = 0, log_ratio_sum = 0, log_ratio_sq = 0;
  for (int session = 0; session < kSessions; ++session) {
    // Which connection is opened first alternates too: the order was seen to
    // matter.
    std::optional<RawInserter> raw_first;
    if (session % 2 == 1) raw_first.emplace(c);
    if (dbx::ClubDB) dbx::ClubDB->Close();
    if (base::Error err = dbx::ConnMySQL(host, c.schema, c.user, c.password, 0, 0)) Die(err.text());
    std::optional<RawInserter> raw_second;
    if (session % 2 == 0) raw_second.emplace(c);
    RawInserter& raw = raw_first ? *raw_first : *raw_second;
    Clock::duration session_raw{}, session_models{};
    for (int round = 0; round < kRounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool raw_turn = (turn == 0) == (round % 2 == 0);
        double u0 = ThreadUserSeconds();
        auto t0 = Clock::now();
        for (int i = 0; i < kRowsPerRound; ++i) {
          if (raw_turn) {
            raw.Insert();
          } else if (auto r = models::CreateAuthor(kEvent); r.err) {
            Die("CreateAuthor: " + r.err.text());
          }
        }
        auto d = Clock::now() - t0;
        double user = ThreadUserSeconds() - u0;
        if (round == 0) continue;  // warm-up of the new connections
        (raw_turn ? session_raw : session_models) += d;
        (raw_turn ? raw_user : models_user) += user;
      }
    }
    raw_time += session_raw;
    models_time += session_models;
    double lr = std::log(Seconds(session_raw) / Seconds(session_models));
    log_ratio_sum += lr;
    log_ratio_sq += lr * lr;
  }
  const double rows = static_cast<double>(kRowsPerRound) * (kRounds - 1) * kSessions;
  base::Printf("raw Connector/C prepared insert, one connection: %.0f rows/s\n", rows / Seconds(raw_time));
  base::Printf("CreateAuthor through ClubDB: %.0f rows/s\n", rows / Seconds(models_time));
  base::Printf("client user CPU per insert: raw %.1f us, CreateAuthor %.1f us\n", raw_user / rows * 1e6,
               models_user / rows * 1e6);
  const double mean = log_ratio_sum / kSessions;
  const double spread = std::sqrt(std::max(0.0, log_ratio_sq / kSessions - mean * mean) / kSessions);
  base::Printf("sessions: %d, each %d rounds of %d rows per loop; ratio within x/%.3f (one standard error)\n",
               kSessions, kRounds - 1, kRowsPerRound, std::exp(spread));
  base::Printf("ratio: createauthor_vs_raw %.3f\n", std::exp(mean));
  dbx::ClubDB->Close();
  return 0;
}
