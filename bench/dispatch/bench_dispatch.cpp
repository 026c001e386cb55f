// Throughput of the event path and of the log writer, each beside a
// baseline measured in the same run:
//   - dispatch (decode + registry lookup + a no-op handler, logging gated
//     off) of a 20-member event, beside a plain decode of the same bytes
//     into the same kind of map with simdjson's on-demand parser;
//   - log lines with savefile on, counted until they are in the file,
//     beside write(2) of the same pre-formatted lines, one call per line.
// Rounds of each pair alternate and the best round counts, so a busy
// machine hurts both sides alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

void LogLine(int i) {
  logs::Infof("consumer %s offset:%d partition:%d handled in %dus", "roomsub-1", 100000 + i, 3, 250);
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

  // --- log writer beside raw write(2) ---
  // A fixed clock gives every line the same length, so "all lines are in the
  // file" is a byte count.
  logs::SetClockForTest(&FixedClock);
  char tmpl[] = "/tmp/bench_dispatch.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  constexpr int kLines = 50000;
  std::string sample;
  {
    // One line as the writer formats it, captured from standard output.
    logs::Init(dir, "sample", 2, false);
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

  double best_log = 0, best_raw = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string base_name = "round" + std::to_string(round);
    const std::string log_path = dir + "/" + base_name + "-2021-01-05.log";
    logs::Init(dir, base_name, 2, true);
    const auto t0 = Steady::now();
    for (int i = 0; i < kLines; ++i) LogLine(i);
    while (SizeOf(log_path) < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t1 = Steady::now();
    best_log = std::max(best_log, kLines / Seconds(t0, t1));

    const std::string raw_path = dir + "/raw" + std::to_string(round) + ".log";
    const auto r0 = Steady::now();
    const int fd = ::open(raw_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
    for (const auto& l : lines) {
      if (::write(fd, l.data(), l.size()) < 0) break;
    }
    ::close(fd);
    const auto r1 = Steady::now();
    best_raw = std::max(best_raw, kLines / Seconds(r0, r1));
    std::filesystem::remove(log_path);
    std::filesystem::remove(raw_path);
  }
  std::printf("line: %zu bytes\n", sample.size());
  std::printf("log lines/s (savefile on, until in the file): %.0f\n", best_log);
  std::printf("raw write(2) lines/s: %.0f\n", best_raw);
  std::printf("ratio: log_writer_vs_raw_write %.3f\n", best_log / best_raw);
  std::filesystem::remove_all(dir);
  return 0;
}
