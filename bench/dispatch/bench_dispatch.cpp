// Throughput of the event path and of the log writer, each beside
// baselines measured in the same run:
//   - dispatch (decode + registry lookup + a no-op handler, logging gated
//     off) of a 20-member event, beside a plain decode of the same bytes
//     into the same kind of map with simdjson's on-demand parser;
//   - log lines with savefile on, counted until they are in the file,
//     beside write(2) of the same pre-formatted lines, one call per line,
//     and beside spdlog writing the same lines (same pattern, same bytes)
//     through its async logger and through its synchronous basic file
//     sink; then the caller's cost per line (p50, p99) while the writer
//     thread is busy, and the same comparison with several producer
//     threads, whose lines must reach the file whole.
// spdlog writes through its thread-safe file sink in every run (the
// several-producer run needs it; alone, its lock is never contended).
// Rounds of each group alternate and the best round counts, so a busy
// machine hurts all sides alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/handler/kafkagame/kafkagame.h"
#include "lib/logs/logs.h"

namespace {

using Steady = std::chrono::steady_clock;

// A create-room event as the game servers send it: 20 members.
const std::string kEvent =
    R"({"flag":"2","uuid":"6f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24","customer":"1000123","switch":"1",)"
    R"("game_id":"2051","room_id":"887766","count":"4","app":"3","channel":"1002","persons":"4",)"
    R"("club_friends_id":"556677","tag":"0","layer":"2","color":"1","room_index":"12","region":"hangzhou",)"
    R"("rounds":"8","roomcode":"302145","game_name":"Hangzhou mahjong","time":"2021-01-05 14:15:35"})";

class NoOp : public kafkagame::FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(kafkagame::Event& data) override {
    members += data.size();
    return {true, base::Error()};
  }
  size_t members = 0;
};

double Seconds(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Events per second of one round of FamilyGameStart.
double DispatchRound(int n) {
  const auto t0 = Steady::now();
  size_t committed = 0;
  for (int i = 0; i < n; ++i) committed += kafkagame::FamilyGameStart(kEvent).first;
  const auto t1 = Steady::now();
  if (committed != static_cast<size_t>(n)) std::fprintf(stderr, "dispatch lost events\n");
  return n / Seconds(t0, t1);
}

// Events per second of one round of the simdjson on-demand decode.
double SimdjsonRound(int n, simdjson::ondemand::parser& parser, const simdjson::padded_string& padded,
                     size_t* members) {
  const auto t0 = Steady::now();
  for (int i = 0; i < n; ++i) {
    kafkagame::Event event;
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) continue;
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) continue;
    for (auto field : obj) {
      std::string_view key, value;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) break;
      auto v = field.value();
      if (v.is_null()) {
        value = {};
      } else if (v.get_string().get(value) != simdjson::SUCCESS) {
        break;
      }
      event.insert_or_assign(std::string(key), std::string(value));
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) continue;  // trailing content
    *members += event.size();
  }
  const auto t1 = Steady::now();
  return n / Seconds(t0, t1);
}

// 2021-01-05 06:15:35.123456 UTC.
std::chrono::system_clock::time_point FixedClock() {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(1609827335123456));
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

constexpr const char* kLogFormat = "consumer %s offset:%d partition:%d handled in %dus";

void LogLine(int i) { logs::Infof(kLogFormat, "roomsub-1", 100000 + i, 3, 250); }

// Where the writer names the caller, for spdlog's source location: spdlog is
// handed the qualified name and line that our writer derives itself.
struct CallSite {
  std::string function;
  int line = 0;
};

CallSite CallSiteOf(const std::string& sample) {
  const size_t open = sample.find("] ") + 2;
  const size_t close = sample.find("): ", open);
  const size_t paren = sample.rfind('(', close);
  return {sample.substr(open, paren - open), std::atoi(sample.c_str() + paren + 1)};
}

// The "%s" of the line as a spdlog pattern flag: the level tag.
class TagFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kTags[] = {"TRC", "DBG", "INF", "WRN", "ERR", "ERR", ""};
    const std::string_view t = kTags[msg.level];
    dest.append(t.data(), t.data() + t.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TagFlag>(); }
};

// "%s%-26s [%s] %s(%d): %s\n" with a six-digit fraction (always 26 wide).
void SetOurPattern(spdlog::logger& logger) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<TagFlag>('*').set_pattern("%Y/%m/%d %H:%M:%S.%f [%*] %!(%#): %v");
  logger.set_formatter(std::move(f));
}

void SpdLine(spdlog::logger& logger, const CallSite& site, int i) {
  logger.log(spdlog::source_loc{"bench_dispatch.cpp", site.line, site.function.c_str()}, spdlog::level::info,
             "consumer {} offset:{} partition:{} handled in {}us", "roomsub-1", 100000 + i, 3, 250);
}

void WaitForSize(const std::string& path, off_t total) {
  while (SizeOf(path) < total) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Calls f(i) for i in [0, n) on `threads` threads, thread t taking every
// t-th i; returns when all have returned.
void Produce(int n, int threads, const std::function<void(int)>& f) {
  if (threads == 1) {
    for (int i = 0; i < n; ++i) f(i);
    return;
  }
  std::vector<std::jthread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) f(i);
    });
  }
}

// Caller ns per line of n calls of f, sorted; each includes two clock reads.
std::vector<double> CallerCosts(int n, const std::function<void(int)>& f) {
  std::vector<double> ns(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Steady::now();
    f(i);
    ns[static_cast<size_t>(i)] = std::chrono::duration<double, std::nano>(Steady::now() - t0).count();
  }
  std::sort(ns.begin(), ns.end());
  return ns;
}

double Pct(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

// True when the file holds exactly `n` lines, each `width` bytes long with
// the time, tag and caller in place and one message: no line torn or mixed.
bool LinesWhole(const std::string& path, size_t n, size_t width, const std::string& head) {
  std::ifstream in(path);
  std::string l;
  size_t count = 0;
  while (std::getline(in, l)) {
    if (l.size() + 1 != width || l.find(head) != 26 || l.compare(l.size() - 5, 5, "250us") != 0 ||
        l.find("consumer", 27) == std::string::npos ||
        l.find("consumer", l.find("consumer") + 1) != std::string::npos) {
      return false;
    }
    ++count;
  }
  return count == n;
}

}  // namespace

int main() {
  // --- dispatch beside simdjson ---
  auto handler = std::make_shared<NoOp>();
  kafkagame::Register("2", handler);  // the registration line goes to standard output
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(kEvent);
  size_t simd_members = 0;
  constexpr int kEvents = 10000;
  DispatchRound(kEvents / 10);  // warm-up
  SimdjsonRound(kEvents / 10, parser, padded, &simd_members);
  double best_dispatch = 0, best_simd = 0;
  for (int round = 0; round < 60; ++round) {
    best_dispatch = std::max(best_dispatch, DispatchRound(kEvents));
    best_simd = std::max(best_simd, SimdjsonRound(kEvents, parser, padded, &simd_members));
  }
  if (handler->members % 20 != 0 || simd_members % 20 != 0) std::fprintf(stderr, "decoded member counts differ\n");
  std::printf("event: %zu bytes, 20 members\n", kEvent.size());
  std::printf("dispatch events/s: %.0f\n", best_dispatch);
  std::printf("simdjson on-demand decode events/s: %.0f\n", best_simd);
  std::printf("ratio: dispatch_vs_simdjson_decode %.3f\n", best_dispatch / best_simd);

  // --- log writer beside raw write(2) and spdlog ---
  // A fixed clock gives every line of ours the same length (spdlog's six
  // fraction digits give it the same), so "all lines are in the file" is a
  // byte count. The clock is a writer option; the later Inits keep it.
  char tmpl[] = "/tmp/bench_dispatch.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  constexpr int kLines = 50000;
  std::string sample;
  {
    // One line as the writer formats it, captured from standard output.
    logs::Init(dir, "sample", 2, false, {}, logs::Options{.clock = &FixedClock});
    char path[] = "/tmp/bench_dispatch_line.XXXXXX";
    const int fd = mkstemp(path);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fd, 1);
    LogLine(0);
    dup2(saved, 1);
    close(saved);
    close(fd);
    FILE* f = std::fopen(path, "r");
    char buf[512];
    if (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) sample = buf;
    if (f != nullptr) std::fclose(f);
    unlink(path);
  }
  const CallSite site = CallSiteOf(sample);
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    std::string l = sample;
    const std::string from = "offset:100000", to = "offset:" + std::to_string(100000 + i);
    l.replace(l.find(from), from.size(), to);
    lines.push_back(std::move(l));
  }
  off_t total = 0;
  for (const auto& l : lines) total += static_cast<off_t>(l.size());
  const std::string head = sample.substr(26, sample.find("): ") + 3 - 26);  // " [INF] name(line): "

  spdlog::init_thread_pool(8192, 1);
  int files = 0;
  auto next_path = [&](const char* what) { return dir + "/" + what + std::to_string(files++) + ".log"; };

  // Each returns lines per second until every byte is in the file.
  auto ours = [&](int threads) {
    const std::string base_name = "ours" + std::to_string(files++);
    const std::string path = dir + "/" + base_name + "-2021-01-05.log";
    logs::Init(dir, base_name, 2, true);
    const auto t0 = Steady::now();
    Produce(kLines, threads, LogLine);
    WaitForSize(path, total);
    const double rate = kLines / Seconds(t0, Steady::now());
    return std::pair{rate, path};
  };
  auto raw = [&] {
    const std::string path = next_path("raw");
    const auto t0 = Steady::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
    for (const auto& l : lines) {
      if (::write(fd, l.data(), l.size()) < 0) break;
    }
    ::close(fd);
    const double rate = kLines / Seconds(t0, Steady::now());
    std::filesystem::remove(path);
    return rate;
  };
  auto spd_async = [&](int threads) {
    const std::string path = next_path("spdasync");
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
    auto logger = std::make_shared<spdlog::async_logger>("async", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    SetOurPattern(*logger);
    const auto t0 = Steady::now();
    Produce(kLines, threads, [&](int i) { SpdLine(*logger, site, i); });
    logger->flush();
    WaitForSize(path, total);
    const double rate = kLines / Seconds(t0, Steady::now());
    std::filesystem::remove(path);
    return rate;
  };
  auto spd_sync = [&](int threads) {
    const std::string path = next_path("spdsync");
    spdlog::logger logger("sync", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
    SetOurPattern(logger);
    const auto t0 = Steady::now();
    Produce(kLines, threads, [&](int i) { SpdLine(logger, site, i); });
    logger.flush();
    const double rate = kLines / Seconds(t0, Steady::now());
    if (SizeOf(path) != total)
      std::fprintf(stderr, "spdlog sync wrote %ld bytes, not %ld\n", long(SizeOf(path)), long(total));
    std::filesystem::remove(path);
    return rate;
  };

  double best_log = 0, best_raw = 0, best_async = 0, best_sync = 0;
  for (int round = 0; round < 12; ++round) {
    auto [rate, path] = ours(1);
    best_log = std::max(best_log, rate);
    std::filesystem::remove(path);
    best_raw = std::max(best_raw, raw());
    best_async = std::max(best_async, spd_async(1));
    best_sync = std::max(best_sync, spd_sync(1));
  }
  std::printf("line: %zu bytes\n", sample.size());
  std::printf("log lines/s (savefile on, until in the file): %.0f\n", best_log);
  std::printf("raw write(2) lines/s: %.0f\n", best_raw);
  std::printf("spdlog async lines/s (until in the file): %.0f\n", best_async);
  std::printf("spdlog sync basic file sink lines/s: %.0f\n", best_sync);
  std::printf("ratio: log_writer_vs_raw_write %.3f\n", best_log / best_raw);
  std::printf("ratio: log_writer_vs_spdlog_async %.3f\n", best_log / best_async);
  std::printf("ratio: log_writer_vs_spdlog_sync %.3f\n", best_log / best_sync);

  // The caller's cost per line while the writer thread is busy with the
  // lines before it: the best p50 and p99 over a few rounds.
  double ours_p50 = 1e30, ours_p99 = 1e30, async_p50 = 1e30, async_p99 = 1e30;
  for (int round = 0; round < 5; ++round) {
    {
      const std::string base_name = "cost" + std::to_string(files++);
      logs::Init(dir, base_name, 2, true);
      const std::vector<double> ns = CallerCosts(kLines, LogLine);
      WaitForSize(dir + "/" + base_name + "-2021-01-05.log", total);
      std::filesystem::remove(dir + "/" + base_name + "-2021-01-05.log");
      ours_p50 = std::min(ours_p50, Pct(ns, 0.50));
      ours_p99 = std::min(ours_p99, Pct(ns, 0.99));
    }
    {
      const std::string path = next_path("spdcost");
      auto logger =
          std::make_shared<spdlog::async_logger>("async", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path),
                                                 spdlog::thread_pool(), spdlog::async_overflow_policy::block);
      SetOurPattern(*logger);
      const std::vector<double> ns = CallerCosts(kLines, [&](int i) { SpdLine(*logger, site, i); });
      logger->flush();
      WaitForSize(path, total);
      std::filesystem::remove(path);
      async_p50 = std::min(async_p50, Pct(ns, 0.50));
      async_p99 = std::min(async_p99, Pct(ns, 0.99));
    }
  }
  // What the two clock reads around each call cost by themselves.
  volatile int sink = 0;
  const std::vector<double> empty = CallerCosts(kLines, [&](int i) { sink = i; });
  std::printf(
      "caller ns/line, writer busy: ours p50 %.0f p99 %.0f; spdlog async p50 %.0f p99 %.0f "
      "(timer alone p50 %.0f)\n",
      ours_p50, ours_p99, async_p50, async_p99, Pct(empty, 0.50));
  std::printf("ratio: caller_p50_vs_spdlog_async %.3f\n", ours_p50 / async_p50);
  std::printf("ratio: caller_p99_vs_spdlog_async %.3f\n", ours_p99 / async_p99);

  // Several producer threads at once (the parallel lanes): total lines/s,
  // and every line of ours whole in the file.
  constexpr int kThreads = 4;
  double mt_log = 0, mt_async = 0, mt_sync = 0;
  bool whole = true;
  for (int round = 0; round < 6; ++round) {
    auto [rate, path] = ours(kThreads);
    mt_log = std::max(mt_log, rate);
    whole = whole && LinesWhole(path, kLines, sample.size(), head);
    std::filesystem::remove(path);
    mt_async = std::max(mt_async, spd_async(kThreads));
    mt_sync = std::max(mt_sync, spd_sync(kThreads));
  }
  std::printf("%d producer threads: log lines/s %.0f, spdlog async %.0f, spdlog sync %.0f; our lines whole: %s\n",
              kThreads, mt_log, mt_async, mt_sync, whole ? "yes" : "NO");
  std::printf("ratio: log_writer_vs_spdlog_async_%d_threads %.3f\n", kThreads, mt_log / mt_async);
  std::printf("ratio: log_writer_vs_spdlog_sync_%d_threads %.3f\n", kThreads, mt_log / mt_sync);
  spdlog::shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
