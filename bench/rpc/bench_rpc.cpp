// ns per Marshal and Unmarshal of FromHall, ArgOpData and ReplyOpData with
// realistic contents: our codec beside the runtime's generated code for the
// same schema, in the same run. Each figure is the best of 15 alternating rounds;
// every operation makes a new buffer or a new message, for both codecs.
// Arguments, when given, name the messages to run (for profiling one row).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "lib/tarnel/protocol/rpcdata.h"
#include "rpcdata.pb.h"

namespace {

template <class T>
inline void Keep(T&& v) {
  asm volatile("" : : "r,m"(v) : "memory");
}

using Clock = std::chrono::steady_clock;

// Calls per round so that one round of f takes about 50 ms.
size_t Calibrate(const std::function<void()>& f) {
  size_t n = 1;
  for (;;) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) f();
    auto dt = std::chrono::duration<double>(Clock::now() - t0).count();
    if (dt > 0.02) return static_cast<size_t>(static_cast<double>(n) * 0.05 / dt) + 1;
    n *= 4;
  }
}

double RoundNs(const std::function<void()>& f, size_t n) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

// Rounds of the two sides alternate and the best round of each counts, so a
// busy machine hurts both alike.
void Row(const char* message, const char* op, const std::function<void()>& ours,
         const std::function<void()>& generated) {
  const size_t n_ours = Calibrate(ours);
  const size_t n_generated = Calibrate(generated);
  double a = 1e30, b = 1e30;
  for (int round = 0; round < 15; ++round) {
    a = std::min(a, RoundNs(ours, n_ours));
    b = std::min(b, RoundNs(generated, n_generated));
  }
  std::printf("%-12s %-9s ours %8.1f ns/op   generated %8.1f ns/op\n", message, op, a, b);
  std::printf("ratio: %s %s ours/generated %.3f\n", message, op, a / b);
}

std::string Fill(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
  return s;
}

protocol::FromHall MakeFromHall() {
  protocol::FromHall m;
  m.UserID = 10086321;
  m.HallID = 3;
  m.Version = 20210501;
  m.Session = "9f86d081884c7d659a2feaa0c55ad015";
  m.AppID = 1001;
  m.ChannelID = 12;
  m.Region = 86;
  m.OpType = 2;
  m.GUID = Fill(16, 7);
  m.IP = "192.168.10.23";
  m.HallOperatedProps = {{1001, 20}, {1002, -5}, {1003, 1}, {2001, 300}, {2002, 0}, {3001, 12}};
  m.FromClientData = Fill(120, 3);
  m.FromHallData = Fill(64, 9);
  return m;
}

protocol::ArgOpData MakeArgOpData() {
  protocol::ArgOpData m;
  m.UserID = 10086321;
  m.Options = 1;
  m.OpType = "game_settle";
  m.Ext = {"room:483921", "round:8", "club:7788", "order:20210501123456789"};
  m.Data = {{1001, -2},   {1002, 150000}, {1003, 1},  {2001, -30000},
            {2002, 8800}, {3001, 12},     {3002, -1}, {4001, 1234567890123}};
  return m;
}

protocol::ReplyOpData MakeReplyOpData() {
  protocol::ReplyOpData m;
  int64_t before = 1000000;
  for (int32_t id : {1001, 1002, 1003, 2001, 2002, 3001, 3002, 4001}) {
    int64_t value = (id % 7) * 1000 - 3000;
    m.Data[id] = protocol::DataValue{.Value = value, .Before = before, .After = before + value};
    before += 777777;
  }
  return m;
}

bool Wanted(int argc, char** argv, std::string_view name) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    if (name == argv[i]) return true;
  }
  return false;
}

template <class Ours, class Generated>
void Compare(const char* name, const Ours& ours) {
  std::string bytes = ours.Marshal().value;
  Generated generated;
  if (!generated.ParseFromString(bytes)) {
    std::printf("%s: generated code cannot parse our encoding\n", name);
    return;
  }
  if (generated.ByteSizeLong() != bytes.size()) std::printf("%s: encodings differ in size\n", name);
  Row(
      name, "Marshal",
      [&] {
        std::string s = ours.Marshal().value;
        Keep(s);
      },
      [&] {
        std::string s = generated.SerializeAsString();
        Keep(s);
      });
  Row(
      name, "Unmarshal",
      [&] {
        Ours m;
        base::Error err = m.Unmarshal(bytes);
        Keep(err);
        Keep(m);
      },
      [&] {
        Generated m;
        bool ok = m.ParseFromString(bytes);
        Keep(ok);
        Keep(m);
      });
}

}  // namespace

int main(int argc, char** argv) {
  protocol::Init();
  if (Wanted(argc, argv, "FromHall")) Compare<protocol::FromHall, rpcbench::FromHall>("FromHall", MakeFromHall());
  if (Wanted(argc, argv, "ArgOpData")) Compare<protocol::ArgOpData, rpcbench::ArgOpData>("ArgOpData", MakeArgOpData());
  if (Wanted(argc, argv, "ReplyOpData")) {
    Compare<protocol::ReplyOpData, rpcbench::ReplyOpData>("ReplyOpData", MakeReplyOpData());
  }
  return 0;
}
