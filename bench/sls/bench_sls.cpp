// Ships records of the sixteen pre-authorisation members with SendLog, with
// the service's producer settings, to the local log sink over loopback HTTP.
// Phase 1 sends as fast as the caller can and prints the sustained rate
// (entries accepted by the sink per second, from the first call until the
// sink holds every entry) and the cost of each call under that load. Phase 2
// paces the calls at 20,000 per second, the situation of the service's
// consumer thread, and prints the cost of a call that does not block.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "devkit/logsink/sink.h"
#include "pkg/ali/shipper.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetEntriesPerSecond = 100'000;
constexpr double kTargetCallMicros = 5;

std::unordered_map<std::string, std::string> Record(int i) {
  return {{"uuid", "Orbly" + std::to_string(900000000 + i)},
          {"endtime", "2020-06-01 08:30:00"},
          {"time", "2020-06-01 08:30:00"},
          {"count", "4"},
          {"region", "cn-east"},
          {"channel", "3"},
          {"app", "7"},
          {"game_id", std::to_string(100 + i % 50)},
          {"type", "1"},
          {"club_friends_id", std::to_string(10000 + i % 997)},
          {"id", std::to_string(i)},
          {"rounds", "8"},
          {"persons", "4"},
          {"promoter", "0"},
          {"user_id", std::to_string(555000 + i % 7919)},
          {"switch", "1"}};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  logsink::SinkOptions so;
  so.access_key_id = "benchKeyId";
  so.access_key_secret = "benchKeySecret";
  so.keep_entries = false;
  auto sink = logsink::Sink::Start(so);
  if (sink.err) {
    std::fprintf(stderr, "bench_sls: %s\n", sink.err.text().c_str());
    return 1;
  }

  // The section behind a reader/writer lock, read on every call as the
  // configuration getter does.
  std::shared_mutex mu;
  ali::Settings section{sink.value->endpoint(), "benchKeyId", "benchKeySecret", "bench-project", "bench-topic"};
  ali::Shipper shipper([&] {
    std::shared_lock<std::shared_mutex> l(mu);
    return section;
  });
  shipper.StartProducer();

  std::vector<std::unordered_map<std::string, std::string>> records;
  records.reserve(1024);
  for (int i = 0; i < 1024; ++i) records.push_back(Record(i));

  std::vector<float> micros(static_cast<size_t>(n));
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    shipper.SendLog("promoter_game_room_logs", "127.0.0.1", records[static_cast<size_t>(i) & 1023]);
    micros[static_cast<size_t>(i)] = std::chrono::duration<float, std::micro>(Clock::now() - t0).count();
  }
  auto sent = Clock::now();
  // The last batch would wait for its linger; seal it now so the figure is the sending rate.
  shipper.producer()->Flush(std::chrono::minutes(5));
  bool all = sink.value->WaitForEntries(n, std::chrono::minutes(5));
  auto done = Clock::now();

  double seconds = std::chrono::duration<double>(done - start).count();
  double rate = n / seconds;
  double calls_seconds = std::chrono::duration<double>(sent - start).count();
  std::vector<float> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) { return sorted[static_cast<size_t>(p * (sorted.size() - 1))]; };
  double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / n;
  sls::ProducerStats st = shipper.producer()->stats();

  std::printf("entries: %d sent, %lld received by the sink%s\n", n, static_cast<long long>(sink.value->entry_count()),
              all ? "" : " (INCOMPLETE)");
  std::printf("batches: %lld sent, %lld failed, %lld attempts\n", static_cast<long long>(st.batches_sent),
              static_cast<long long>(st.batches_failed), static_cast<long long>(st.attempts));
  std::printf("calls took %.3f s; all entries at the sink after %.3f s\n", calls_seconds, seconds);
  std::printf("throughput: %.0f entries/s from SendLog to the local sink\n", rate);
  std::printf("SendLog cost at full load: mean %.2f us, p50 %.2f us, p99 %.2f us, p99.9 %.2f us, max %.1f us\n", mean,
              pct(0.5), pct(0.99), pct(0.999), sorted.back());

  // Phase 2: paced calls.
  const int paced = 100'000;
  const auto gap = std::chrono::microseconds(50);
  std::vector<float> paced_micros(paced);
  auto next = Clock::now();
  for (int i = 0; i < paced; ++i) {
    while (Clock::now() < next) {
    }
    next += gap;
    auto t0 = Clock::now();
    shipper.SendLog("promoter_game_room_logs", "127.0.0.1", records[static_cast<size_t>(i) & 1023]);
    paced_micros[static_cast<size_t>(i)] = std::chrono::duration<float, std::micro>(Clock::now() - t0).count();
  }
  shipper.producer()->Flush(std::chrono::minutes(5));
  all = all && sink.value->WaitForEntries(n + paced, std::chrono::minutes(5));
  std::vector<float> paced_sorted = paced_micros;
  std::sort(paced_sorted.begin(), paced_sorted.end());
  auto paced_pct = [&](double p) { return paced_sorted[static_cast<size_t>(p * (paced_sorted.size() - 1))]; };
  double paced_mean = std::accumulate(paced_micros.begin(), paced_micros.end(), 0.0) / paced;
  sls::ProducerStats after = shipper.producer()->stats();
  std::printf("paced SendLog cost (%d calls at 20000/s): mean %.2f us, p50 %.2f us, p99 %.2f us, max %.1f us\n", paced,
              paced_mean, paced_pct(0.5), paced_pct(0.99), paced_sorted.back());
  std::printf("calls that waited for room: %lld of %d\n", static_cast<long long>(after.sends_waited), n + paced);
  std::printf("ratio: entries_per_second/target_100000 %.2f\n", rate / kTargetEntriesPerSecond);
  std::printf("ratio: sendlog_mean_us_at_full_load/target_5us %.3f\n", mean / kTargetCallMicros);
  std::printf("ratio: sendlog_mean_us_paced/target_5us %.3f\n", paced_mean / kTargetCallMicros);
  std::printf("ratio: sendlog_p99_us_paced/target_5us %.3f\n", paced_pct(0.99) / kTargetCallMicros);
  return all ? 0 : 1;
}
