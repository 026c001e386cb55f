// The worker's metrics and health endpoints on roomsub_metrics_addr
// ("host:port"; unset: none). /metrics: every metric in Prometheus text form;
// /healthz: 200 while the consumer loop polled within 30 s or knowingly waits
// out a database failure, else 503; /readyz: 200 while partitions are
// assigned and no database outage is in progress, else 503; the bodies say
// why. They read only the loop's atomics, never the database or Kafka.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/kafka/consumer_metrics.h"
#include "platform/metrics/listener/listener.h"

namespace roomsub {

// A loop that has not polled for this long counts as hung.
constexpr std::chrono::seconds kPollTtl{30};

struct Probe {
  int status = 200;
  std::string body;
};

// The liveness verdict on `s` at `now_ms` (milliseconds since the epoch) for
// a process whose endpoint started at `started_ms`: before the first poll
// the loop counts as polled at the start, so start-up has the same grace.
Probe Liveness(const kafka::LoopState& s, int64_t now_ms, int64_t started_ms);
// The readiness verdict on `s`.
Probe Readiness(const kafka::LoopState& s);

// roomsub_metrics_addr: "host:port", or empty when unset; a value that is
// not one gives empty and the one rule's error line.
base::Result<std::string> MetricsAddrSetting();

// Registers the build and process metrics, turns on the client's
// per-partition figures and serves the endpoints; null when the variable is
// unset or unreadable, or (after one warning line) cannot be served.
std::unique_ptr<metrics::listener::Listener> StartObservability();

}  // namespace roomsub
