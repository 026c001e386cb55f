// The whole worker on the local stack against a raw loop of the same work.
// A stream of family-game events (70% CreateRoom, 20% Confirm, 10%
// Dissolve, half of those by the club's manager, over six partitions) is
// handled many times, against the same MariaDB server, each on a database
// of its own:
//   - by a raw loop: one Connector/C connection (a fresh one for each
//     segment) running the statements the handlers run, and the manager
//     dissolves' notices sent one at a time and awaited with a plain
//     producer (the handler's send is synchronous);
//   - by the same loop on 8 and 32 connections at once, rooms routed by
//     hash (and on 64 across the relay below: the database's own limit);
//   - by the built worker with 1, 2, 4, 8, 16 and 32 lanes, each on a local
//     stack of its own (and with one lane once more, its metrics scraped).
// With --rtt-ms X every database connection goes through a relay that
// holds each direction's bytes X/2 ms, as a database across a network; the
// relay alone is measured first (1, 32 and 64 clients exchanging small
// messages with an echo server through it), so that a ceiling of its own
// would show apart from the database's.
// The stream is split into segments, and the sides take turns segment by
// segment in a rotating order, so that the machine's load (shared with
// other work) and the server's state fall on all three alike. A worker's
// segment is published to its test cluster at once and timed from its
// first effect in the database to its last. After the last
// segment every event must be committed; then each worker's peak resident
// memory and its time from SIGINT to its exit are taken.
//
// Needs TEST_MYSQL_*, TEST_SCHEMA, TEST_REDIS_AUTH_ADDR and
// TEST_REDIS_AUTH_PASSWORD (scripts/bench e2e starts the servers).
#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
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

#include "devkit/kafka/mock_cluster.h"
#include "devkit/kafka/publisher.h"
#include "devkit/workerstack/echo.h"
#include "devkit/workerstack/relay.h"
#include "devkit/workerstack/stack.h"
#include "internal/models/statements.h"
#include "lib/utils/convert.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"
#include "platform/metrics/listener/testing/http_get.h"
#include "platform/sql/testing/sqltest.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Event = std::unordered_map<std::string, std::string>;
namespace statements = models::statements;

// The stream's length: 200,000 events against a local database, 30,000
// across the delaying relay (where one connection does a few hundred a
// second). BENCH_E2E_EVENTS sets another count, for quick looks.
int EventCount(bool remote) {
  const char* v = std::getenv("BENCH_E2E_EVENTS");
  if (v != nullptr && std::atoi(v) > 0) return std::atoi(v);
  return remote ? 30000 : 200000;
}
constexpr int kPartitions = 6;
// The stream is run in this many segments; a segment of the default stream
// is about 1.4 MiB a partition, well inside what the test cluster keeps.
constexpr size_t kSegments = 10;
constexpr int kClubs = 4;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_e2e: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// The relay alone: N clients at once, each exchanging a statement-sized
// message with an echo server through it, one in flight per client as a
// connection's statements are. What it does on its own bounds what the
// loops through it can show.

// Prints the exchanges a second and the round trip's median and 99th
// percentile with `clients` clients for about `seconds`.
void ProbeRelay(std::chrono::microseconds delay, int clients, double seconds) {
  workerstack::EchoServer echo;
  if (echo.port() == 0) Die("echo server: cannot listen");
  auto relay = workerstack::Relay::Start("127.0.0.1", echo.port(), delay);
  if (relay.err) Die("probe relay: " + relay.err.text());
  std::vector<std::vector<double>> rtts(static_cast<size_t>(clients));
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&, k] {
        const int fd = base::ConnectLoopback(relay.value->port());
        if (fd < 0) Die("probe: cannot connect");
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char msg[120], back[120];
        std::memset(msg, 'q', sizeof msg);
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          if (::send(fd, msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg)) Die("probe: send");
          for (size_t got = 0; got < sizeof back;) {
            const ssize_t n = ::recv(fd, back + got, sizeof back - got, 0);
            if (n <= 0) Die("probe: echo closed");
            got += static_cast<size_t>(n);
          }
          rtts[k].push_back(Seconds(Clock::now() - t0) * 1000);
        }
        ::close(fd);
      });
    }
  }
  std::vector<double> all;
  for (const auto& r : rtts) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  std::printf(
      "relay alone, %2d clients:  %.0f exchanges/s (%.2f of one in flight per client each round trip), round "
      "trip p50 %.3f / p99 %.3f ms\n",
      clients, all.size() / seconds, all.size() / seconds / (clients / (2 * delay.count() / 1e6)), all[all.size() / 2],
      all[all.size() * 99 / 100]);
  std::fflush(stdout);
}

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

std::vector<Planned> Plan(int events) {
  std::vector<Planned> plan;
  plan.reserve(events);
  auto add = [&plan](int room, Event e) {
    std::string json = Json(e);
    plan.push_back({room % kPartitions, std::move(json), std::move(e)});
  };
  for (int block = 0; static_cast<int>(plan.size()) < events; ++block) {
    const int first = block * 7;
    for (int r = first; r < first + 7; ++r) {
      add(r, {{"flag", "2"},
              {"customer", "11"},
              {"uuid", Uuid(r)},
              {"switch", "1"},
              {"game_id", "301"},
              {"room_id", std::to_string(4000 + r % 1000)},
              {"region", "cn-east"},
              {"count", "4"},
              {"app", "2"},
              {"channel", "9"},
              {"rounds", "8"},
              {"persons", "4"},
              {"club_friends_id", std::to_string(Club(r))},
              {"roomcode", "ABC123"},
              {"tag", "3"},
              {"layer", "2"},
              {"color", "5"},
              {"room_index", "6"},
              {"game_name", "mahjong"},
              {"time", "2020-06-01 08:30:00"}});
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
  plan.resize(events);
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
    for (MYSQL_STMT* s :
         {insert_author_, update_type_, select_preauth_, insert_reason_, select_manager_, select_member_}) {
      mysql_stmt_close(s);
    }
    mysql_close(m_);
  }

  void Handle(const Event& e) {
    const std::string& flag = Get(e, "flag");
    if (flag == "2") {
      Params p;
      for (const char* key :
           {"customer", "uuid", "switch", "game_id", "room_id", "region", "count", "app", "channel", "rounds",
            "persons", "club_friends_id", "roomcode", "tag", "layer", "color", "room_index", "game_name", "time"}) {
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

// The same notice text in size and form as the service's, for the raw
// loop's synchronous sends.
std::string RawNotice(const Event& e) {
  return base::Sprintf(
      R"({"content":"竞技场[club-%s]管理员(%s),解散了房间（%s）","ids":[%d],"title":"管理员解散房间"})",
      e.at("club_friends_id"), e.at("game_user_id"), e.at("room_number"),
      Manager(static_cast<int>(utils::Atoi(e.at("club_friends_id")))));
}

// A plain librdkafka producer that sends one message and waits for its
// delivery report, serving the reports itself: the least a synchronous
// send can do.
class RawNotifier {
 public:
  explicit RawNotifier(const std::string& bootstrap) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const std::pair<const char*, std::string> settings[] = {
        {"bootstrap.servers", bootstrap}, {"linger.ms", "0"}, {"acks", "1"}, {"log_level", "0"}};
    for (const auto& [k, v] : settings) {
      if (rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) Die(errstr);
    }
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
      *static_cast<int*>(m->_private) = m->err == RD_KAFKA_RESP_ERR_NO_ERROR ? 1 : -1;
    });
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (rk_ == nullptr) Die(errstr);
  }
  ~RawNotifier() { rd_kafka_destroy(rk_); }
  void Send(const char* topic, const std::string& text) {
    int done = 0;
    if (rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_VALUE(const_cast<char*>(text.data()), text.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&done),
                          RD_KAFKA_V_END) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      Die("raw notice: produce failed");
    }
    while (done == 0) rd_kafka_poll(rk_, 100);
    if (done < 0) Die("raw notice: not delivered");
  }

 private:
  rd_kafka_t* rk_ = nullptr;
};

// The raw loop: its database (on the same server as the workers'), its
// connection, and a Kafka cluster of its own for the notices it sends and
// awaits one by one, as the handler does. With more than one connection it
// runs that loop on each of them at once, on a thread of its own, each
// room's events going to connection hash(room) % N in their order (as the
// lanes route them), each thread with a notice producer of its own. With a
// delay, every connection goes through a relay that holds each direction's
// bytes that long.
class RawSide {
 public:
  explicit RawSide(int connections = 1) : connections_(connections) {}

  void Open(const sqltest::Env& env, std::chrono::microseconds delay) {
    auto db = sqltest::TempDatabase::Create(env.server, base::Sprintf("e2eraw%d", connections_), env.schema_file);
    if (db.err) Die("raw database: " + db.err.text());
    db_ = std::move(db.value);
    SeedClubs(db_->pool());
    config_ = db_->config();
    if (delay.count() > 0) {
      auto relay = workerstack::Relay::Start(config_.host, config_.port, delay);
      if (relay.err) Die("raw relay: " + relay.err.text());
      relay_ = std::move(relay.value);
      config_.host = "127.0.0.1";
      config_.port = relay_->port();
    }
    auto cluster = devkit::kafka::MockCluster::Start(1);
    if (cluster.err) Die("raw cluster: " + cluster.err.text());
    cluster_ = std::move(cluster.value);
    if (base::Error err = cluster_->CreateTopic(workerstack::Stack::kTopicMsg, 1)) Die(err.text());
    for (int c = 0; c < connections_; ++c) {
      notices_.push_back(std::make_unique<RawNotifier>(cluster_->Bootstrap()));
      notices_.back()->Send(workerstack::Stack::kTopicMsg, "{}");  // connected before the first timed send
    }
  }
  // Runs events [from, to) of the plan on a connection of its own; their
  // time in seconds. One server connection can be served faster or slower
  // than another for its whole life (their server threads land on other
  // cores): the raw loop is the yardstick of every ratio, so it takes a
  // fresh connection for each segment, and its figure is the mean over ten
  // of them rather than the luck of one. The connections are made before
  // the clock starts.
  double Run(const std::vector<Planned>& plan, size_t from, size_t to) {
    if (connections_ == 1) {
      club_ = std::make_unique<RawClub>(config_);
      const auto t0 = Clock::now();
      notices_sent_ += Loop(*club_, *notices_[0], plan, from, to, nullptr);
      return Seconds(Clock::now() - t0);
    }
    std::vector<std::vector<size_t>> routed(static_cast<size_t>(connections_));
    for (size_t i = from; i < to; ++i) {
      routed[std::hash<std::string>{}(plan[i].event.at("uuid")) % routed.size()].push_back(i);
    }
    std::vector<std::unique_ptr<RawClub>> clubs;
    for (int c = 0; c < connections_; ++c) clubs.push_back(std::make_unique<RawClub>(config_));
    std::atomic<int64_t> sent{0};
    Clock::time_point t0;
    {
      std::mutex mu;
      std::condition_variable cv;
      bool go = false;
      std::vector<std::jthread> threads;
      for (int c = 0; c < connections_; ++c) {
        threads.emplace_back([&, c] {
          {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return go; });
          }
          sent += Loop(*clubs[c], *notices_[c], plan, 0, routed[c].size(), &routed[c]);
        });
      }
      {
        std::lock_guard<std::mutex> l(mu);
        go = true;
        t0 = Clock::now();
      }
      cv.notify_all();
    }  // every thread joined
    const double s = Seconds(Clock::now() - t0);
    notices_sent_ += sent.load();
    return s;
  }
  int connections() const { return connections_; }
  sql::Pool& pool() { return db_->pool(); }
  int64_t notices_sent() const { return notices_sent_; }
  // Rows as the stream gives them: every event applied once.
  bool RowsMatch(int creates, int confirms, int dissolves) {
    return workerstack::QueryInt(db_->pool(), "SELECT COUNT(*) FROM pre_authorization_info") == creates &&
           workerstack::QueryInt(db_->pool(), "SELECT COUNT(*) FROM pre_authorization_info WHERE type = 1") ==
               confirms &&
           workerstack::QueryInt(db_->pool(), "SELECT COUNT(*) FROM game_dissolve_reason") == dissolves;
  }

 private:
  // Handles plan[i] for i in [from, to), or plan[(*which)[i]]; the notices sent.
  static int64_t Loop(RawClub& club, RawNotifier& notices, const std::vector<Planned>& plan, size_t from, size_t to,
                      const std::vector<size_t>* which) {
    int64_t sent = 0;
    for (size_t i = from; i < to; ++i) {
      const Event& e = plan[which != nullptr ? (*which)[i] : i].event;
      club.Handle(e);
      if (e.at("flag") == "3" &&
          utils::Atoi(e.at("game_user_id")) == Manager(static_cast<int>(utils::Atoi(e.at("club_friends_id"))))) {
        notices.Send(workerstack::Stack::kTopicMsg, RawNotice(e));
        ++sent;
      }
    }
    return sent;
  }

  const int connections_;
  std::unique_ptr<sqltest::TempDatabase> db_;
  sql::Config config_;
  std::unique_ptr<workerstack::Relay> relay_;
  std::unique_ptr<devkit::kafka::MockCluster> cluster_;
  std::vector<std::unique_ptr<RawNotifier>> notices_;
  std::unique_ptr<RawClub> club_;
  int64_t notices_sent_ = 0;
};

// One worker on a stack of its own, fed segment by segment.
class WorkerSide {
 public:
  // With `metrics`, the worker serves its metrics endpoint and a scraper
  // reads /metrics every second for the whole run, as Prometheus would.
  WorkerSide(std::string name, int lanes, bool metrics = false)
      : name_(std::move(name)), lanes_(lanes), metrics_(metrics) {}

  // With a delay the worker reaches its database through a relay that holds
  // each direction's bytes that long.
  void Start(std::chrono::microseconds delay) {
    auto started = workerstack::Stack::Start({.family_game_partitions = kPartitions, .mysql_delay = delay});
    if (started.err) Die("stack: " + started.err.text());
    stack_ = std::move(started.value);
    SeedClubs(stack_->db());
    workerstack::WorkerOptions options;
    options.env.push_back(base::Sprintf("roomsub_lanes=%d", lanes_));
    unsigned port = 0;
    if (metrics_) {
      auto p = base::FreeLoopbackPort();
      if (p.err) Die("metrics port: " + p.err.text());
      port = p.value;
      options.env.push_back(base::Sprintf("roomsub_metrics_addr=127.0.0.1:%d", port));
    }
    auto w = stack_->StartWorker(options);
    if (w.err) Die("worker: " + w.err.text());
    worker_ = std::move(w.value);
    if (!worker_->WaitStdout("kafka consumer rebalance: {assigned", 60s)) {
      Die(name_ + " did not join its group:\n" + worker_->Stdout() + worker_->Stderr());
    }
    idle_kib_ = StatusKiB(worker_->pid(), "VmRSS");
    auto pub = devkit::kafka::Publisher::Connect(stack_->bootstrap(), {{"linger.ms", "5"}});
    if (pub.err) Die("publisher: " + pub.err.text());
    publisher_ = std::move(pub.value);
    if (metrics_) {
      scraper_ = std::jthread([this, port](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        while (!st.stop_requested()) {
          auto got = metrics::listener::testing::HttpGet(static_cast<int>(port), "/metrics");
          if (got.status == 200 && got.body.find("roomsub_events_total") != std::string::npos) ++scrapes_;
          std::unique_lock<std::mutex> l(mu);
          cv.wait_for(l, st, 1s, [] { return false; });
        }
      });
    }
  }

  // Publishes events [from, to) and waits until the worker has applied
  // every one of them: the last row keys of both tables and the rooms
  // marked used reach what the plan gives. Its time in seconds, from its
  // first effect to its last. The test cluster answers a fetch of a
  // member that has caught up only after the member's fetch wait (500 ms),
  // however soon data arrives, so the wait for the segment's first fetch is
  // the cluster's, not the worker's; every later fetch finds the segment
  // there already.
  double Run(const std::vector<Planned>& plan, size_t from, size_t to) {
    int64_t creates = 0, confirms = 0, dissolves = 0;
    for (size_t i = from; i < to; ++i) {
      const std::string& flag = plan[i].event.at("flag");
      creates += flag == "2";
      confirms += flag == "1";
      dissolves += flag == "3";
    }
    for (size_t i = from; i < to; ++i) {
      if (base::Error err = publisher_->Enqueue(workerstack::Stack::kFamilyGame, plan[i].json, plan[i].partition)) {
        Die("publish: " + err.text());
      }
    }
    if (base::Error err = publisher_->Flush()) Die("publish: " + err.text());
    const auto deadline = Clock::now() + 600s;
    // The first effect: a new row (every segment starts with CreateRooms).
    while (Count("SELECT COALESCE(MAX(id), 0) FROM pre_authorization_info") == creates_) {
      if (Clock::now() > deadline || !worker_->Running()) Die(name_ + " did not start on its segment");
      std::this_thread::sleep_for(1ms);
    }
    const auto t0 = Clock::now();
    for (;;) {
      // Point reads of the primary keys first; the count of rooms marked
      // used covers this segment's rows only.
      if (Count("SELECT COALESCE(MAX(id), 0) FROM pre_authorization_info") == creates_ + creates &&
          Count("SELECT COALESCE(MAX(id), 0) FROM game_dissolve_reason") == dissolves_ + dissolves &&
          workerstack::QueryInt(stack_->db(), "SELECT COUNT(*) FROM pre_authorization_info WHERE id > ? AND type = 1",
                                {creates_}) == confirms) {
        break;
      }
      if (Clock::now() > deadline || !worker_->Running()) {
        Die(name_ + " did not apply its events\n" + workerstack::Tail(worker_->Stdout()));
      }
      std::this_thread::sleep_for(2ms);
    }
    const double s = Seconds(Clock::now() - t0);
    creates_ += creates;
    confirms_ += confirms;
    dissolves_ += dissolves;
    published_ = static_cast<int64_t>(to);
    return s;
  }

  // After the last segment: every event committed, the peak memory, the
  // orderly stop; the rows and lines checked against the plan.
  struct End {
    long peak_kib = 0;
    double stop_ms = 0;
    int status = -1;
    bool rows_match = false;
    int64_t notices = -1;
    size_t errors = 0;
    int64_t scrapes = 0;  // answered scrapes of /metrics
  };
  End Finish() {
    End end;
    CommitWatch watch(stack_->bootstrap(), "roomsub", workerstack::Stack::kFamilyGame, kPartitions);
    const auto deadline = Clock::now() + 120s;
    while (watch.Committed() < published_) {
      if (Clock::now() > deadline) Die(name_ + ": not every event was committed");
      std::this_thread::sleep_for(20ms);
    }
    end.peak_kib = StatusKiB(worker_->pid(), "VmHWM");
    if (scraper_.joinable()) {
      scraper_.request_stop();
      scraper_.join();
    }
    end.scrapes = scrapes_.load();
    const auto sig = Clock::now();
    worker_->Signal(SIGINT);
    auto status = worker_->WaitExit(30s);
    end.stop_ms = Seconds(Clock::now() - sig) * 1000;
    if (!status) Die(name_ + " did not stop after SIGINT");
    end.status = *status;
    end.errors = workerstack::Count(worker_->Stdout(), "[ERR]");
    auto notices = stack_->notices().Published();
    end.notices = notices.err ? -1 : notices.value;
    end.rows_match = Count("SELECT COUNT(*) FROM pre_authorization_info") == creates_ &&
                     Count("SELECT COUNT(*) FROM pre_authorization_info WHERE type = 1") == confirms_ &&
                     Count("SELECT COUNT(*) FROM game_dissolve_reason") == dissolves_;
    return end;
  }

  const std::string& name() const { return name_; }
  int lanes() const { return lanes_; }
  long idle_kib() const { return idle_kib_; }
  sql::Pool& db() { return stack_->db(); }

 private:
  int64_t Count(const char* query) { return workerstack::QueryInt(stack_->db(), query); }

  const std::string name_;
  const int lanes_;
  const bool metrics_;
  std::atomic<int64_t> scrapes_{0};
  std::jthread scraper_;
  std::unique_ptr<workerstack::Stack> stack_;
  std::unique_ptr<workerstack::Worker> worker_;
  std::unique_ptr<devkit::kafka::Publisher> publisher_;
  long idle_kib_ = 0;
  int64_t creates_ = 0, confirms_ = 0, dissolves_ = 0, published_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // --rtt-ms X: every database connection, the raw loops' and the workers',
  // goes through a relay that holds each direction's bytes X/2 ms.
  double rtt_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    char* end = nullptr;
    if (a == "--rtt-ms" && i + 1 < argc) {
      rtt_ms = std::strtod(argv[++i], &end);
    } else {
      std::fprintf(stderr, "usage: bench_e2e [--rtt-ms MILLISECONDS]\n");
      return 2;
    }
    if (end == nullptr || *end != '\0' || !(rtt_ms >= 0 && rtt_ms <= 1000)) {
      std::fprintf(stderr, "bench_e2e: --rtt-ms takes a number of milliseconds from 0 to 1000, not \"%s\"\n", argv[i]);
      return 2;
    }
  }
  const bool remote = rtt_ms > 0;
  const auto delay = std::chrono::microseconds(std::llround(rtt_ms * 500));
  const std::vector<Planned> plan = Plan(EventCount(remote));
  int creates = 0, confirms = 0, dissolves = 0, manager_dissolves = 0;
  for (const Planned& p : plan) {
    const std::string& flag = p.event.at("flag");
    creates += flag == "2";
    confirms += flag == "1";
    dissolves += flag == "3";
  }

  auto env = sqltest::FromEnv();
  if (env.err) Die(env.err.text());
  if (remote) {
    for (int clients : {1, 32, 64}) ProbeRelay(delay, clients, 2.0);
  }
  // The raw loops on 1, 8 and 32 connections (and 64 across the relay: what
  // the database itself does there), the worker with 1 to 32 lanes, and,
  // against a local database, the one-lane worker once more with its
  // metrics endpoint on and scraped.
  std::vector<std::unique_ptr<RawSide>> raws;
  for (int n : {1, 8, 32}) raws.push_back(std::make_unique<RawSide>(n));
  if (remote) raws.push_back(std::make_unique<RawSide>(64));
  for (auto& r : raws) r->Open(env.value, delay);
  std::vector<std::unique_ptr<WorkerSide>> workers;
  for (int lanes : {1, 2, 4, 8, 16, 32}) {
    workers.push_back(std::make_unique<WorkerSide>(lanes == 1 ? "one lane" : base::Sprintf("%d lanes", lanes), lanes));
  }
  if (!remote) workers.push_back(std::make_unique<WorkerSide>("one lane, metrics on", 1, true));
  for (auto& w : workers) w->Start(delay);
  Settle(raws[0]->pool());
  RawSide& raw = *raws[0];
  auto worker_of = [&](int lanes) -> size_t {
    for (size_t i = 0; i < workers.size(); ++i) {
      if (workers[i]->lanes() == lanes) return raws.size() + i;
    }
    return 0;
  };
  auto raw_of = [&](int connections) -> size_t {
    for (size_t i = 0; i < raws.size(); ++i) {
      if (raws[i]->connections() == connections) return i;
    }
    return 0;
  };
  const size_t sides = raws.size() + workers.size();
  const size_t one_side = raws.size(), observed_side = remote ? sides : sides - 1;

  // The sides take turns segment by segment, in a rotating order, so that
  // a change of the machine's load or of the server's state during the run
  // falls on all of them alike. Each worker finds its segment on the test
  // cluster at once (filled while it waits) and is timed until its last
  // effect is in the database.
  const size_t segments = std::max<size_t>(1, std::min<size_t>(kSegments, plan.size() / 1000));
  // Each side's time for each segment: the raw loops, then the workers.
  std::vector<std::vector<double>> times(segments, std::vector<double>(sides));
  for (size_t k = 0; k < segments; ++k) {
    const size_t from = plan.size() * k / segments, to = plan.size() * (k + 1) / segments;
    for (size_t turn = 0; turn < sides; ++turn) {
      const size_t side = (k + turn) % sides;
      times[k][side] =
          side < raws.size() ? raws[side]->Run(plan, from, to) : workers[side - raws.size()]->Run(plan, from, to);
    }
  }
  std::vector<double> total(sides, 0.0);
  for (const auto& t : times) {
    for (size_t i = 0; i < sides; ++i) total[i] += t[i];
  }
  // The lowest, highest and median of `side`'s rate over `against`'s, one
  // figure per segment: how far one segment strays from another, the noise
  // within which the whole run's ratio lies.
  auto spread = [&times](size_t side, size_t against) {
    std::vector<double> r;
    for (const auto& t : times) r.push_back(t[against] / t[side]);
    std::sort(r.begin(), r.end());
    return base::Sprintf("%.3f to %.3f, median %.3f", r.front(), r.back(),
                         r.size() % 2 == 1 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2);
  };
  std::vector<WorkerSide::End> ends;
  for (auto& w : workers) ends.push_back(w->Finish());
  manager_dissolves = static_cast<int>(raw.notices_sent());

  const double n = static_cast<double>(plan.size());
  auto rate = [&](size_t side) { return n / total[side]; };
  std::printf("cores (online):        %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "events:                %zu (%d CreateRoom, %d Confirm, %d Dissolve of which %d by a manager; %d "
      "partitions), in %zu segments\n",
      plan.size(), creates, confirms, dissolves, manager_dissolves, kPartitions, segments);
  if (remote) {
    std::printf(
        "database:              across a relay holding each direction's bytes %.3f ms (a %.3f ms round "
        "trip), for the raw loops and the workers alike\n",
        delay.count() / 1000.0, 2 * delay.count() / 1000.0);
  } else {
    std::printf("database:              local\n");
  }
  std::printf(
      "raw loop:              %.0f events/s (%.2f s; the same statements on one connection, and the same "
      "notices sent one by one and awaited)\n",
      rate(0), total[0]);
  for (size_t i = 1; i < raws.size(); ++i) {
    std::printf("raw loop, %2d connections: %.0f events/s (%.2f s; the same loop on each, rooms routed by hash)\n",
                raws[i]->connections(), rate(i), total[i]);
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    const WorkerSide& w = *workers[i];
    const WorkerSide::End& e = ends[i];
    const size_t side = raws.size() + i;
    const double target_mib = w.lanes() <= 8 ? 64 : 96;
    std::printf(
        "worker, %-8s       %.0f events/s (%.2f s, each segment from its first effect in the database to its "
        "last)\n",
        (w.name() + ":").c_str(), rate(side), total[side]);
    std::printf("  rows:                %s, %lld notices, %zu error lines\n",
                e.rows_match ? "as the stream gives" : "NOT as the stream gives", static_cast<long long>(e.notices),
                e.errors);
    std::printf("  peak RSS:            %.1f MiB (target < %.0f; %.1f MiB once started, before any event)\n",
                e.peak_kib / 1024.0, target_mib, w.idle_kib() / 1024.0);
    std::printf("  stop after SIGINT:   %.0f ms, exit status %d (target < 1000 ms)\n", e.stop_ms, e.status);
    if (side == observed_side) {
      std::printf("  /metrics scraped:    %lld times, once a second\n", static_cast<long long>(e.scrapes));
    }
  }
  std::printf("lanes | events/s | against one lane | peak RSS MiB\n");
  for (size_t i = 0; i < workers.size(); ++i) {
    if (raws.size() + i == observed_side) continue;
    std::printf("%5d | %8.0f | %16.2f | %.1f\n", workers[i]->lanes(), rate(raws.size() + i),
                rate(raws.size() + i) / rate(one_side), ends[i].peak_kib / 1024.0);
  }
  std::printf("one lane / raw loop, segment by segment: %s\n", spread(one_side, 0).c_str());
  if (!remote) {
    std::printf("one lane, metrics on / off, segment by segment: %s\n", spread(observed_side, one_side).c_str());
  }
  const size_t l8 = worker_of(8), l32 = worker_of(32), r8 = raw_of(8), r32 = raw_of(32);
  std::printf("ratio: worker_vs_raw %.3f (one lane; target >= 0.9)\n", rate(one_side) / rate(0));
  std::printf("ratio: lanes8_vs_raw %.3f (8 lanes against the one-connection loop%s)\n", rate(l8) / rate(0),
              remote ? "" : "; target >= 3.0");
  std::printf("ratio: lanes8_vs_raw8 %.3f (8 lanes against the loop on 8 connections; target >= %s)\n",
              rate(l8) / rate(r8), remote ? "0.9" : "0.85");
  std::printf("ratio: lanes32_vs_raw32 %.3f (32 lanes against the loop on 32 connections; target >= %s)\n",
              rate(l32) / rate(r32), remote ? "0.85" : "0.8");
  std::printf("ratio: lanes32_vs_one_lane %.3f (%s)\n", rate(l32) / rate(one_side),
              remote ? "target >= 20" : "a local database's limit, not the round trip's");
  if (remote) {
    std::printf("ratio: raw64_vs_raw1 %.3f (the database across the relay on 64 connections: %.0f events/s)\n",
                rate(raw_of(64)) / rate(0), rate(raw_of(64)));
  } else {
    std::printf("ratio: metrics_on_vs_off %.3f (one lane, endpoint on and scraped against off; target >= 0.98)\n",
                rate(observed_side) / rate(one_side));
    if (ends[observed_side - raws.size()].scrapes < static_cast<int64_t>(total[observed_side]) / 2) {
      std::printf("MISMATCH: the metrics endpoint answered only %lld scrapes\n",
                  static_cast<long long>(ends[observed_side - raws.size()].scrapes));
      return 1;
    }
  }
  for (const WorkerSide::End& e : ends) {
    if (!e.rows_match || e.errors != 0 || e.notices != manager_dissolves || e.status != 0) {
      std::printf("MISMATCH: a worker's rows, notices, error lines or exit status do not match the stream\n");
      return 1;
    }
  }
  for (auto& r : raws) {
    if (!r->RowsMatch(creates, confirms, dissolves) || r->notices_sent() != manager_dissolves) {
      std::printf("MISMATCH: the raw loop on %d connections did not apply the stream once\n", r->connections());
      return 1;
    }
  }
  return 0;
}
