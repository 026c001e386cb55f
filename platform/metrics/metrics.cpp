/*
 * Counts observations into histogram buckets and renders registered metrics as Prometheus text. A
 * scrape runs through Registry::Text, which hands one FamilyWriter to the registered objects and
 * then to the collector functions. The writer groups their samples into families by name, and the
 * Prometheus serializer turns those into text. Observations touch only atomics, while registration
 * and scraping share the registry's mutex.
 */
#include "platform/metrics/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cassert>
#include <sstream>

namespace metrics {

// There is one more counter than bounds, for values above the last bound. Bounds must be
// ascending, because Observe stops at the first one that is not below the value.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  assert(std::is_sorted(bounds_.begin(), bounds_.end()));
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// A value equal to a bound counts in that bound's bucket: with LatencyBuckets, 0.001 goes to index
// 1, and 20 passes all 14 bounds into the extra slot, index 14.
void Histogram::Observe(double v) {
  // A dozen bounds: a linear scan beats a binary search here.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: 2, 0, 3 become 2, 2, 5. The count is that last
// total rather than a separate counter, so it agrees with the buckets even while Observe runs; the
// sum is read separately and may differ by observations in flight.
Histogram::Snapshot Histogram::Take() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::span<const double> LatencyBuckets() {
  static constexpr double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBounds;
}

namespace {

prometheus::MetricType PromType(Type t) {
  switch (t) {
    case Type::kCounter: return prometheus::MetricType::Counter;
    case Type::kGauge: return prometheus::MetricType::Gauge;
    case Type::kHistogram: return prometheus::MetricType::Histogram;
  }
  return prometheus::MetricType::Untyped;
}

// Gathers samples into families by name.
class FamilyWriter : public Writer {
 public:
  void Sample(std::string_view name, std::string_view help, Type type, const Labels& labels, double value) override {
    prometheus::ClientMetric& m = Add(name, help, type, labels);
    if (type == Type::kCounter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
  }
  void HistogramSample(std::string_view name, std::string_view help, const Labels& labels,
                       const Histogram::Snapshot& h) override {
    prometheus::ClientMetric& m = Add(name, help, Type::kHistogram, labels);
    m.histogram.sample_count = h.count;
    m.histogram.sample_sum = h.sum;
    for (size_t i = 0; i < h.bounds.size(); ++i) m.histogram.bucket.push_back({h.cumulative[i], h.bounds[i]});
    // The loop above stops at the finite bounds; the overflow bucket's running total equals the
    // count.
    m.histogram.bucket.push_back({h.count, std::numeric_limits<double>::infinity()});
  }

  // Moves the families out, in name order, so call it once, after the last sample.
  std::vector<prometheus::MetricFamily> Take() {
    std::vector<prometheus::MetricFamily> out;
    out.reserve(families_.size());
    for (auto& [name, f] : families_) out.push_back(std::move(f));
    return out;
  }

 private:
  // The first sample of a name fixes the family's help and type. The returned reference holds only
  // until the next Add, which may reallocate the family's vector.
  prometheus::ClientMetric& Add(std::string_view name, std::string_view help, Type type, const Labels& labels) {
    auto it = families_.find(name);
    if (it == families_.end()) {
      prometheus::MetricFamily f;
      f.name = std::string(name);
      f.help = std::string(help);
      f.type = PromType(type);
      it = families_.emplace(std::string(name), std::move(f)).first;
    }
    prometheus::ClientMetric& m = it->second.metric.emplace_back();
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    return m;
  }

  std::map<std::string, prometheus::MetricFamily, std::less<>> families_;
};

}  // namespace

// Stores the bare pointer, so the object must be removed before it is destroyed.
void Registry::Add(const Collectable* c) {
  base::MutexLock l(&mu_);
  collectables_.push_back(c);
}

void Registry::Remove(const Collectable* c) {
  base::MutexLock l(&mu_);
  collectables_.erase(std::remove(collectables_.begin(), collectables_.end(), c), collectables_.end());
}

int Registry::AddCollector(std::function<void(Writer&)> fn) {
  base::MutexLock l(&mu_);
  int id = next_id_++;
  collectors_.emplace(id, std::move(fn));
  return id;
}

// Waits for a running scrape, so once this returns the function is no longer being called from
// Text.
void Registry::RemoveCollector(int id) {
  base::MutexLock l(&mu_);
  collectors_.erase(id);
}

std::string Registry::Text() const {
  FamilyWriter w;
  {
    // Held across the scrape, so a family or collector is not removed while
    // it reports.
    base::MutexLock l(&mu_);
    for (const Collectable* c : collectables_) c->Collect(w);
    for (const auto& [id, fn] : collectors_) fn(w);
  }
  std::ostringstream out;
  // Runs after the lock is released, since the writer holds its own copies.
  prometheus::TextSerializer().Serialize(out, w.Take());
  return out.str();
}

Registry& Default() {
  // Never deleted, so static objects can still unregister during process exit.
  static Registry* const r = new Registry();
  return *r;
}

}  // namespace metrics
