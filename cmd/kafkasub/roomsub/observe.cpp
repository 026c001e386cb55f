/*
 * Turns a snapshot of the consumer loop's state into HTTP answers. StartObservability fixes the
 * start time and hands the listener a callback; each request then runs through Answer, which
 * renders the metrics registry or passes a fresh LoopState to a verdict function. Liveness and
 * Readiness work only on their arguments, the clock included, so fixed times can be fed to them.
 * Without a usable address, or when listening fails, the caller gets null.
 */
#include "cmd/kafkasub/roomsub/observe.h"

#include <cstdlib>

#include "cmd/kafkasub/roomsub/build_info.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/setting.h"
#include "platform/metrics/metrics.h"

namespace roomsub {
namespace {

// Wall-clock time, which can be set back between two readings; an age computed from it may
// therefore be negative.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Seconds(int64_t ms) { return base::Sprintf("%.1f", static_cast<double>(ms) / 1000.0); }

std::string Events(int n) { return base::Sprintf("%d event%s", n, n == 1 ? "" : "s"); }

metrics::listener::Response Answer(std::string_view path, int64_t started_ms) {
  using metrics::listener::Response;
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::Default().Text()};
  if (path == "/healthz" || path == "/readyz") {
    const kafka::LoopState s = kafka::CurrentLoopState();
    Probe p = path == "/healthz" ? Liveness(s, NowMs(), started_ms) : Readiness(s);
    return {p.status, "text/plain; charset=utf-8", p.body + "\n"};
  }
  return {404, "text/plain; charset=utf-8", "not found: /metrics, /healthz and /readyz are served\n"};
}

void RegisterBuildInfo() {
  // Made on the first call and never deleted, so no destructor at exit takes it away.
  static auto* f = new metrics::GaugeFamily("roomsub_build_info", "The running build: version and build time.",
                                            {"version", "build_time"});
  // The values must keep the order of the label names above; the gauge itself stays at 1.
  f->With({kVersion, kBuildTime}).Set(1);
}

}  // namespace

Probe Liveness(const kafka::LoopState& s, int64_t now_ms, int64_t started_ms) {
  const int64_t ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPollTtl).count();
  // Tested before the poll's age, so a wait outranks a stale poll: 540 s without one and 2 events
  // waiting still give 200.
  if (s.waiting > 0) {
    return {200, "alive: waiting out a database failure (" + Events(s.waiting) + " to retry)"};
  }
  if (s.last_poll_ms == 0) {
    const int64_t since = now_ms - started_ms;
    if (since <= ttl_ms) return {200, "alive: starting, the consumer has not polled yet"};
    return {503, "not alive: the consumer has not polled in the " + Seconds(since) + " s since start"};
  }
  const int64_t since = now_ms - s.last_poll_ms;
  // The limit is inclusive: 30000 ms is alive, 30001 ms is not. A negative age passes too and is
  // shown as 0.0.
  if (since <= ttl_ms) return {200, "alive: the consumer polled " + Seconds(std::max<int64_t>(since, 0)) + " s ago"};
  return {503, "not alive: the consumer last polled " + Seconds(since) + " s ago"};
}

Probe Readiness(const kafka::LoopState& s) {
  // An outage is reported first, even when no partition is assigned either.
  if (s.waiting > 0) return {503, "not ready: database outage, " + Events(s.waiting) + " waiting to be retried"};
  if (s.assigned <= 0) return {503, "not ready: no partition assigned"};
  return {200, base::Sprintf("ready: %d partition%s assigned", s.assigned, s.assigned == 1 ? "" : "s")};
}

base::Result<std::string> MetricsAddrSetting() {
  auto addr = base::Setting("roomsub_metrics_addr");
  if (!addr) return std::string();
  std::string host, port;
  if (base::Error err = metrics::listener::SplitHostPort(*addr, &host, &port)) {
    return {std::string(),
            base::BadSetting("roomsub_metrics_addr", *addr, "is not a host:port", "serving no metrics endpoint")};
  }
  return *addr;
}

std::unique_ptr<metrics::listener::Listener> StartObservability() {
  const std::string addr = MetricsAddrSetting().value;
  if (addr.empty()) return nullptr;
  const int64_t started = NowMs();
  auto [listener, err] =
      metrics::listener::Listener::Start(addr, [started](std::string_view path) { return Answer(path, started); });
  if (err) {
    logs::Waringf("metrics endpoint not started on %s: %v", addr, err);
    return nullptr;
  }
  // Reached only once the listener runs, so a failed start leaves the client's statistics interval
  // unchanged.
  RegisterBuildInfo();
  metrics::RegisterProcessMetrics();
  kafka::SetStatisticsInterval(std::chrono::seconds(1));
  logs::Infof("metrics endpoint on %s: /metrics /healthz /readyz", addr);
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(listener);
}

}  // namespace roomsub
