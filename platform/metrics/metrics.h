// Process metrics in the Prometheus model: counters, gauges and histograms
// held in atomic cells, grouped in families by name with a few labels, and a
// registry that renders every family, plus what its collectors report, in the
// text exposition format.
//
// Cost: a cell is updated with relaxed atomic operations only, so the hot
// path takes no lock. Finding a cell by its label values (Family::With) takes
// the family's mutex: callers on a hot path look a cell up once and keep the
// reference; cells live as long as their family and never move.
//
// Thread safety: everything here may be used from any thread. A family or
// collector registered with a registry must outlive it or be removed first;
// the families of the service are process-wide statics that are never
// destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/sync.h"

namespace metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Counts observations into fixed buckets (upper bounds, ascending; the +Inf
// bucket is implied) and sums them.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Take() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for the handling of one event or one statement:
// 0.5 ms to 10 s.
std::span<const double> LatencyBuckets();

enum class Type { kCounter, kGauge, kHistogram };

// Receives the samples of one scrape. Samples of one name make one family;
// the first sample of a name fixes its help text and type.
class Writer {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  virtual ~Writer() = default;
  virtual void Sample(std::string_view name, std::string_view help, Type type, const Labels& labels, double value) = 0;
  virtual void HistogramSample(std::string_view name, std::string_view help, const Labels& labels,
                               const Histogram::Snapshot& h) = 0;
  void Counter(std::string_view name, std::string_view help, const Labels& labels, double value) {
    Sample(name, help, Type::kCounter, labels, value);
  }
  void Gauge(std::string_view name, std::string_view help, const Labels& labels, double value) {
    Sample(name, help, Type::kGauge, labels, value);
  }
};

// Something that reports samples at scrape time.
class Collectable {
 public:
  virtual ~Collectable() = default;
  virtual void Collect(Writer& w) const = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Add(const Collectable* c);
  void Remove(const Collectable* c);
  // A collector function; returns an id for RemoveCollector.
  int AddCollector(std::function<void(Writer&)> fn);
  void RemoveCollector(int id);

  // Every family in the text exposition format (version 0.0.4), ordered by
  // name.
  std::string Text() const;

 private:
  // Held across a scrape, so taken before any family's lock.
  mutable base::Mutex mu_;
  std::vector<const Collectable*> collectables_ GUARDED_BY(mu_);
  std::map<int, std::function<void(Writer&)>> collectors_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 1;
};

// The process-wide registry.
Registry& Default();

// A family of cells of one kind under one metric name, one cell per set of
// label values. Registers itself with `registry` for its lifetime.
template <class Cell>
class Family : public Collectable {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names, Registry& registry = Default())
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)), registry_(registry) {
    registry_.Add(this);
  }
  // For histograms: the bucket bounds of every cell.
  Family(std::string name, std::string help, std::vector<std::string> label_names, std::span<const double> bounds,
         Registry& registry = Default())
      : Family(std::move(name), std::move(help), std::move(label_names), registry) {
    bounds_.assign(bounds.begin(), bounds.end());
  }
  ~Family() override { registry_.Remove(this); }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The cell for these label values (one per label name, in order), made on
  // first use.
  Cell& With(std::initializer_list<std::string_view> values) {
    return With(std::vector<std::string>(values.begin(), values.end()));
  }
  Cell& With(std::vector<std::string> values) {
    base::MutexLock l(&mu_);
    auto it = cells_.find(values);
    if (it == cells_.end()) it = cells_.emplace(std::move(values), Make()).first;
    return *it->second;
  }
  // Drops the cell of these label values (a partition no longer held).
  void Remove(const std::vector<std::string>& values) {
    base::MutexLock l(&mu_);
    cells_.erase(values);
  }

  void Collect(Writer& w) const override;

 private:
  std::unique_ptr<Cell> Make() const {
    if constexpr (std::is_same_v<Cell, Histogram>) {
      return std::make_unique<Histogram>(bounds_);
    } else {
      return std::make_unique<Cell>();
    }
  }

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  std::vector<double> bounds_;
  Registry& registry_;
  mutable base::Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Cell>> cells_ GUARDED_BY(mu_);
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

template <class Cell>
void Family<Cell>::Collect(Writer& w) const {
  base::MutexLock l(&mu_);
  for (const auto& [values, cell] : cells_) {
    Writer::Labels labels;
    for (size_t i = 0; i < label_names_.size() && i < values.size(); ++i)
      labels.emplace_back(label_names_[i], values[i]);
    if constexpr (std::is_same_v<Cell, Counter>) {
      w.Counter(name_, help_, labels, static_cast<double>(cell->Value()));
    } else if constexpr (std::is_same_v<Cell, Gauge>) {
      w.Gauge(name_, help_, labels, cell->Value());
    } else {
      w.HistogramSample(name_, help_, labels, cell->Take());
    }
  }
}

// Reports the process's resident memory, CPU seconds, open file descriptors,
// descriptor limit and start time under the usual `process_` names, read from
// /proc at scrape time. Idempotent.
void RegisterProcessMetrics(Registry& registry = Default());

}  // namespace metrics
