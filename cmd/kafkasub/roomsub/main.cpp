// roomsub, the club service's family-game worker: a member of a Kafka
// consumer group that brings the club's MySQL database up to date for each
// event, publishes dissolve notices to a second topic and ships confirmed
// games to the log service, with its settings taken from the configuration
// service. This file is where the packages are wired together and the
// process-wide handles are made; with an argument (command_line.h) it does
// that command instead of starting.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kafkasub/roomsub/build_info.h"
#include "cmd/kafkasub/roomsub/command_line.h"
#include "cmd/kafkasub/roomsub/event_func.h"
#include "cmd/kafkasub/roomsub/knobs.h"
#include "cmd/kafkasub/roomsub/observe.h"
#include "config/config.h"
#include "docs/docs.h"
#include "internal/handler/kafkagame/handlers.h"
#include "internal/handler/kafkagame/process/process_edges.h"
#include "lib/db/db.h"
#include "lib/logs/logs.h"
#include "lib/tarnel/prop/prop.h"
#include "lib/tarnel/protocol/rpcdata.h"
#include "lib/utils/strip.h"
#include "pkg/ali/ali.h"
#include "pkg/dbx/dbx.h"
#include "pkg/kafka/client_env.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/deadletter.h"
#include "pkg/kafka/notifier.h"
#include "pkg/kafka/send.h"
#include "pkg/pb/user.h"
#include "pkg/redis/redis.h"
#include "platform/base/format.h"
#include "platform/base/number.h"
#include "platform/base/stdlog.h"
#include "platform/base/sync.h"
#include "tools/tools.h"
#include "types/constant/constant.h"

extern char** environ;

namespace {

// The signal queue: a pipe with room for one pending interrupt. The handler
// writes one byte without blocking; a second interrupt while one is pending
// finds the byte already there and is absorbed.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signal_pending{false};

void OnStopSignal(int) {
  if (g_signal_pending.exchange(true)) return;
  int saved = errno;
  char b = 2;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// SIGTERM (what container runtimes and service managers send) starts the
// same orderly stop as SIGINT.
bool InstallStopSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

// How long the stop waits for the log-service entries still held.
constexpr std::chrono::seconds kDrainBound{30};

// The stop's budget from the signal to the exit (under the service
// manager's 45 s), shared by the events in hand (at most kInHandBound), the
// log-service drain and the consumer's close (kCloseReserve kept for it).
constexpr std::chrono::seconds kStopBudget{38};
constexpr std::chrono::seconds kInHandBound{20};
constexpr std::chrono::seconds kCutGrace{3};
constexpr std::chrono::seconds kCloseReserve{5};

// Whether the consumer's close failed or ran out of time (its last commit
// then did not happen); set on the consumer thread.
std::atomic<bool> g_close_cut{false};

// The stop's deadline, set when the signal comes; read by the consumer's
// close on its thread.
std::atomic<int64_t> g_stop_deadline_ns{0};
std::chrono::steady_clock::time_point StopDeadline() {
  const int64_t ns = g_stop_deadline_ns.load(std::memory_order_acquire);
  if (ns == 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

void WaitForSignal() {
  char b;
  while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

// Process-wide stop scopes and the in-flight counter.
base::StopScope& RootStop() {
  static base::StopScope root;
  return root;
}
base::StopScope& ConsumerStop() {
  static base::StopScope consumer(RootStop().Token());
  return consumer;
}
base::WaitGroup& InFlight() {
  static base::WaitGroup wg;
  return wg;
}

// The consumer thread's body, on `lanes` lanes routed by room. Its close
// waits for `drained` (the stop's delivery of held log-service entries), so
// that its commit covers the Confirms whose entries went out meanwhile.
void startKafkaSub(base::WaitGroup* closed, base::WaitGroup* drained, int lanes, size_t queue_max_bytes,
                   std::map<std::string, std::string> client_settings, const roomsub::DeadLetterRoute& route) {
  config::KafkaConfig kc = config::GetKafka();
  roomsub::EventFunc handler(&InFlight(), ConsumerStop().Token(), {}, {}, route);
  kafka::ConsumerOptions options;
  options.on_closed = [closed] { closed->Done(); };
  options.on_close_failed = [] { g_close_cut.store(true, std::memory_order_relaxed); };
  options.before_close = [drained] { drained->Wait(); };
  options.close_deadline = &StopDeadline;
  options.lanes = lanes;
  options.max_unfinished_bytes = queue_max_bytes;
  options.client_settings = std::move(client_settings);
  options.lane_key = &roomsub::RoomOf;
  if (lanes > 1) {
    options.lane_event_func = [route] {
      return kafka::EventFunc(roomsub::EventFunc(&InFlight(), ConsumerStop().Token(), {}, {}, route));
    };
    // A database outage holds the lanes; its probe runs as soon as the
    // server accepts connections again.
    options.lane_hold_check = [host = config::GetMysql().Host] {
      return roomsub::DatabaseListens(host, std::chrono::milliseconds(200));
    };
  }
  kafka::StartKafkaConsumer(
      ConsumerStop().Token(), [&handler](const kafka::Message& m) { return handler(m); }, kc.TopicFamilyGame,
      kafka::SettingsSource([] {
        config::KafkaConfig k = config::GetKafka();
        return kafka::Settings{std::move(k.Brokers), std::move(k.GroupID)};
      }),
      options);
}

// A few shared heap arenas and a fixed mmap threshold, so that the dozens
// of mostly idle client threads hand large buffers back to the system
// instead of each keeping its last batch resident in an arena of its own.
void TuneHeap() {
  mallopt(M_ARENA_MAX, 4);                // NOLINT(concurrency-mt-unsafe): no other thread yet
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe): no other thread yet
}

// Everything that runs before the banner.
void Initialise() {
  TuneHeap();
  tools::Init();
  (void)RootStop();
  (void)ConsumerStop();
  (void)InFlight();
  roomsub::InitDeadLetterMetrics();
  kafkagame::RegisterHandlers(kafkagame::process::ProcessEdges());
  constant::Init();
  (void)db::SharedQueue();
  protocol::Init();
  pb::Init();
  prop::Init();
  docs::Init();
  utils::InitTextTables();
}

}  // namespace

int main(int argc, char** argv) {
  const roomsub::Arguments args = roomsub::ParseArguments(argc, argv);
  if (args.command != roomsub::Command::kRun) return roomsub::RunCommand(args);
  Initialise();

  base::Printf("Version: %s\nBuildTime: %s\n\n", roomsub::kVersion, roomsub::kBuildTime);

  // A change of the redis section re-initialises Redis with it.
  config::SetRedisChangeHook(
      [](const config::EntityRedis& r) { return redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout); });
  // An address with a scheme would be put into the client's http:// URLs.
  if (base::Error err = roomsub::CheckKnob("corvel_ip")) {
    base::Println("err:", err);
    return 1;
  }
  config::Init();
  if (base::Error err = config::Validate()) {
    // A configuration without the sections the worker runs on cannot be
    // started from; say which one is missing and end with a failure status.
    base::Println("err:", err);
    return 1;
  }

  config::EntityLog lc = config::GetLog();
  logs::Init(lc.Dir, lc.File, lc.Level, lc.SaveFile);

  // Every knob by the one rule: a value that cannot be read is one error
  // line naming the variable, the value and what is used instead; a Kafka
  // client property the client refuses stops the start.
  bool refused = false;
  for (const roomsub::SettingProblem& p : roomsub::CheckKnobs()) {
    logs::Errorf("%s", p.err.text());
    refused = refused || p.stops_start;
  }
  if (refused) return 1;
  // Parallel lanes (roomsub_lanes); a bad value runs one.
  const int lanes = roomsub::LanesSetting(std::getenv("roomsub_lanes")).value;
  const size_t queue_max_bytes = roomsub::QueueMaxBytesSetting().value;
  // Client properties of the consumer and the producers (roomsub_kafka_*).
  std::map<std::string, std::string> kafka_settings = kafka::ClientSettingsFromEnv(environ).value;
  // Where the events passed over go (roomsub_dead_letter_topic) and how
  // long lock conflicts may last before an event is passed over
  // (roomsub_retry_limit_seconds, only with a dead-letter topic).
  const std::string dead_letter_topic = roomsub::DeadLetterTopicSetting(std::getenv("roomsub_dead_letter_topic")).value;
  const int64_t retry_limit = roomsub::RetryLimitSetting(std::getenv("roomsub_retry_limit_seconds")).value;
  if (retry_limit > 0 && dead_letter_topic.empty()) {
    logs::Waringf("roomsub_retry_limit_seconds applies only with roomsub_dead_letter_topic; retrying without a limit");
  }

  // The metrics and health endpoints, when roomsub_metrics_addr asks for them.
  auto observability = roomsub::StartObservability();

  config::EntityMysql mc = config::GetMysql();
  if (base::Error err =
          dbx::ConnMySQL(mc.Host, mc.DBName, mc.User, mc.Password, mc.MaxIdleConnection, mc.MaxConnection)) {
    logs::Errorf("server start failed when mysql init:%v", err);
    return 0;
  }
  if (lanes > 1) {
    // Every lane runs its statements on a connection of its own.
    if (base::Error err = dbx::KeepOpen(lanes)) logs::Errorf("mysql connections for %d lanes: %v", lanes, err);
  }

  config::EntityRedis rc = config::GetRedis();
  if (base::Error err = redis::Init(rc.Addr, rc.Password, rc.DB, rc.PoolSize, rc.PoolTimeout)) {
    logs::Errorf("server start failed when redis init:%v", err);
    dbx::Close();
    return 0;
  }

  if (!InstallStopSignals()) {
    logs::Errorf("server start failed when signal init:%v",
                 base::Error::New("cannot install the SIGINT and SIGTERM handlers"));
    dbx::Close();
    return 0;
  }

  // The notice sender behind SendMessage: its producer is made on the first
  // notice, from the brokers of the Kafka section; kept for the life of the
  // process. The stop cuts a creation in progress short.
  kafka::ProducerOptions producer_options;
  producer_options.client_settings = kafka_settings;
  kafka::SetNotifier(
      new kafka::Notifier([] { return config::GetKafka().Brokers; }, producer_options, RootStop().Token()));

  // The log-service shipper: its producer is made now from the alilog
  // section (or never, with an empty endpoint) and never closed; before the
  // consumer thread, so that a Confirm handled at once finds it.
  ali::SetShipper(new ali::Shipper([] {
    config::EntityAliLog a = config::GetAlilog();
    return ali::Settings{a.Endpoint, a.AccessKeyID, a.AccessKeySecret, a.Project, a.Topic};
  }));
  ali::StartProducer();

  // The dead-letter producer: its own producer on the brokers of the Kafka
  // section, made on the first dead letter and kept for the life of the
  // process; none without roomsub_dead_letter_topic.
  kafka::DeadLetterProducer* dead_letters = nullptr;
  roomsub::DeadLetterRoute route;
  if (!dead_letter_topic.empty()) {
    kafka::ProducerOptions dl_options;
    dl_options.client_settings = kafka_settings;
    dl_options.stop = RootStop().Token();
    dead_letters = new kafka::DeadLetterProducer(
        dead_letter_topic, [] { return config::GetKafka().Brokers; }, dl_options);
    route.topic = dead_letter_topic;
    route.send = [dead_letters](kafka::DeadLetter d, std::function<void()> acked) {
      return dead_letters->Send(std::move(d), std::move(acked));
    };
    route.retry_limit = std::chrono::seconds(retry_limit);
  }

  // The consumer thread is joined when its loop ended within the stop
  // sequence's bounded wait; otherwise it ends with the process.
  auto* consumer_closed = new base::WaitGroup;
  consumer_closed->Add(1);
  auto* drained = new base::WaitGroup;
  drained->Add(1);
  auto* consumer = new std::thread(startKafkaSub, consumer_closed, drained, lanes, queue_max_bytes,
                                   std::move(kafka_settings), route);

  WaitForSignal();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kStopBudget;
  g_stop_deadline_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
                           std::memory_order_release);
  auto left = [&](std::chrono::seconds reserve) {
    return std::max(Clock::duration::zero(), deadline - reserve - Clock::now());
  };
  std::vector<std::string> cut;  // the stages the budget cut short

  base::stdlog::Output("Received the signal to exit kafka server ");
  RootStop().Cancel();
  base::stdlog::Output("To send cancel signal");
  // The events in hand; a statement still running after their bound (one
  // waiting on a lock, say) is cut short and its event stays unmarked.
  if (!InFlight().WaitFor(std::min<Clock::duration>(kInHandBound, left(kCloseReserve)))) {
    dbx::Interrupt();
    if (!InFlight().WaitFor(std::min<Clock::duration>(kCutGrace, left(kCloseReserve)))) {
      cut.push_back("the events in hand (still running)");
    } else {
      cut.push_back("the events in hand (their statements interrupted)");
    }
  }
  base::stdlog::Output("Waitgroup all kafka done");
  // The entries held for the log service are delivered before the
  // consumer's close commits the Confirms they belong to; what is still
  // held when the bound passes stays uncommitted and comes again. The
  // dead letters not yet acknowledged share the same bound.
  const auto drain_start = Clock::now();
  const auto drain_bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(kDrainBound, left(kCloseReserve)));
  if (int64_t abandoned = ali::Drain(drain_bound); abandoned > 0) {
    base::stdlog::Printf("log service: %d entries abandoned, not delivered within %d s of the stop", abandoned,
                         static_cast<int64_t>((drain_bound.count() + 999) / 1000));
    cut.push_back(base::Sprintf("the log-service drain (%d entries not delivered)", abandoned));
  }
  if (dead_letters != nullptr) {
    const auto flush_bound = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(
        std::max<Clock::duration>(Clock::duration::zero(), drain_bound - (Clock::now() - drain_start)),
        left(kCloseReserve)));
    if (int64_t pending = dead_letters->Flush(flush_bound); pending > 0) {
      base::stdlog::Printf("dead-letter topic: %d dead letters not acknowledged within %d s of the stop", pending,
                           static_cast<int64_t>((drain_bound.count() + 999) / 1000));
      cut.push_back(base::Sprintf("the dead letters' acknowledgements (%d not acknowledged)", pending));
    }
  }
  drained->Done();
  // Offsets marked since the last periodic commit are committed by the
  // consumer's close, bounded by what is left of the budget (the close
  // reads the deadline itself); main returns only after the thread ended.
  const bool closed = consumer_closed->WaitFor(left(std::chrono::seconds(0)) + std::chrono::milliseconds(500));
  if (!closed || g_close_cut.load(std::memory_order_relaxed)) cut.push_back("the consumer's close");
  if (!cut.empty()) {
    std::string what;
    for (const std::string& c : cut) what += (what.empty() ? "" : ", ") + c;
    base::stdlog::Printf(
        "stop: cut short within %d s: %s; what they held is not marked and comes again after the "
        "restart",
        static_cast<int64_t>(kStopBudget.count()), what);
  }
  if (!closed) {
    // The consumer thread is still in a call that ignores the stop; the
    // process ends without running static destructors under it.
    dbx::Close();
    std::fflush(stdout);
    std::_Exit(0);
  }
  consumer->join();
  delete consumer;
  delete consumer_closed;
  delete drained;

  dbx::Close();
  return 0;
}
