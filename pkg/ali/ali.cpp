/*
 * Forwards each call to one shipper held in an atomic pointer that this code does not own. Until
 * SetShipper stores one, StartProducer does nothing, SendLog warns and returns false, and Drain
 * returns 0. The metrics collector reads the same pointer.
 */
#include "pkg/ali/ali.h"

#include <atomic>

#include "lib/logs/logs.h"
#include "pkg/ali/shipper.h"
#include "platform/metrics/metrics.h"

namespace ali {
namespace {

std::atomic<Shipper*> g_shipper{nullptr};

// The process-wide shipper's figures, at every scrape once one is set.
void CollectShipper(metrics::Writer& w) {
  if (Shipper* s = g_shipper.load(std::memory_order_acquire)) ReportFigures(*s, w);
}

}  // namespace

void SetShipper(Shipper* shipper) {
  // The static is initialized once, so a later call replaces the shipper without adding a second
  // collector.
  static const bool registered = [] {
    metrics::Default().AddCollector(&CollectShipper);
    return true;
  }();
  (void)registered;
  // Pairs with the acquire loads: a thread that sees the pointer also sees the constructed
  // shipper.
  g_shipper.store(shipper, std::memory_order_release);
}

void StartProducer() {
  if (Shipper* s = g_shipper.load(std::memory_order_acquire)) s->StartProducer();
}

bool SendLog(const std::string& logstore, const std::string& source,
             const std::unordered_map<std::string, std::string>& record, std::function<void(bool)> done) {
  Shipper* s = g_shipper.load(std::memory_order_acquire);
  if (s == nullptr) {
    // As a record that meets no producer: dropped with a warning.
    logs::Waringf("SendLog table:%v no log producer, record dropped", logstore);
    return false;
  }
  return s->SendLog(logstore, source, record, std::move(done));
}

int64_t Drain(std::chrono::milliseconds bound) {
  Shipper* s = g_shipper.load(std::memory_order_acquire);
  return s == nullptr ? 0 : s->Drain(bound);
}

}  // namespace ali
