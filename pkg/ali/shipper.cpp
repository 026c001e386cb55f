/*
 * Builds a log-service producer from the section, publishes it through an atomic handle, and turns
 * records into entries for it. StartProducer fixes the endpoint and keys, while SendLog reads the
 * section again for project and topic. SendLog, Drain and ReportFigures load the handle first and
 * have a defined result when it is null. A refused entry ends the process.
 */
#include "pkg/ali/shipper.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "lib/logs/logs.h"
#include "platform/base/record.h"
#include "platform/base/stdlog.h"
#include "platform/metrics/metrics.h"

namespace ali {
namespace {

// The alilog section as it may be printed: every field but the secret.
struct aliLogShown {
  // A field added here appears in the start-up and error lines, so the secret must stay out.
  std::string Endpoint;
  std::string AccessKeyID;
  std::string Project;
  std::string Topic;
};
BASE_RECORD(aliLogShown, BASE_FIELD(Endpoint, R"(yaml:"endpoint")"), BASE_FIELD(AccessKeyID, R"(yaml:"accessKeyId")"),
            BASE_FIELD(Project, R"(yaml:"project")"), BASE_FIELD(Topic, R"(yaml:"topic")"))

aliLogShown Shown(const Settings& s) { return {s.Endpoint, s.AccessKeyID, s.Project, s.Topic}; }

}  // namespace

sls::ProducerConfig ProducerSettings(const Settings& section) {
  using namespace std::chrono_literals;
  sls::ProducerConfig c;
  c.endpoint = section.Endpoint;
  c.access_key_id = section.AccessKeyID;
  c.access_key_secret = section.AccessKeySecret;
  // 100 MiB (100 * 1024 * 1024) for all held entries together; an entry that finds no room in time
  // is refused, which SendLog treats as fatal.
  c.total_size_in_bytes = 104'857'600;
  c.max_block_time = 60s;
  c.block_check_interval = 1s;
  c.io_worker_count = 50;
  // 512 KiB (512 * 1024).
  c.max_batch_size = 524'288;
  c.max_batch_count = 4096;
  c.linger = 2000ms;
  c.retries = 10;
  // The first attempt plus the ten retries.
  c.max_reserved_attempts = 11;
  c.base_retry_backoff = 100ms;
  c.max_retry_backoff = 50'000ms;
  c.adjust_shard_hash = true;
  c.buckets = 64;
  // Batches answered with these codes fail at once; a 500, for instance, is tried again.
  c.no_retry_status_codes = {400, 404};
  return c;
}

Shipper::Shipper(SectionFn section, AdjustFn adjust) : section_(std::move(section)), adjust_(std::move(adjust)) {}

Shipper::~Shipper() = default;

void Shipper::StartProducer() {
  // A repeated call keeps the existing producer. Check and store are separate steps, so calls must
  // not overlap.
  if (producer() != nullptr) return;
  Settings section = section_();
  if (section.Endpoint.empty()) return;
  sls::ProducerConfig settings = ProducerSettings(section);
  // Runs after the defaults are set and before Create takes them, so an adjustment wins over
  // ProducerSettings.
  if (adjust_) adjust_(settings);
  base::Result<std::unique_ptr<sls::Producer>> made = sls::Producer::Create(std::move(settings));
  if (made.err) {
    // No producer: every record is then dropped with a warning.
    base::stdlog::Printf("Initializing alilog Producer failed err:%v alilog:%+v", made.err, Shown(section));
    return;
  }
  owned_ = std::move(made.value);
  // The release store pairs with the acquire load in producer(): a thread that sees the pointer
  // also sees the fully built producer.
  handle_.store(owned_.get(), std::memory_order_release);
  base::stdlog::Printf("Initializing alilog Producer .... %+v \n", Shown(section));
  owned_->Start();
}

bool Shipper::SendLog(const std::string& logstore, const std::string& source,
                      const std::unordered_map<std::string, std::string>& record, std::function<void(bool)> done) {
  sls::Producer* p = producer();
  if (p == nullptr) {
    logs::Waringf("SendLog table:%v no log producer, record dropped", logstore);
    // Counted here because no producer exists to do so; ReportFigures adds it to the producer's
    // own drops. Relaxed order suffices for a plain count.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<sls::LogContent> contents;
  contents.reserve(record.size());
  for (const auto& [k, v] : record) contents.push_back({k, v});
  // Read per entry, so a changed project or topic applies from the next record on.
  Settings section = section_();
  base::Error err = p->Send({section.Project, logstore, section.Topic, source, ""}, now, contents, std::move(done));
  if (err) {
    base::stdlog::Printf("SendLog table:%v err:%v alilog:%+v", logstore, err, Shown(section));
    // At once: no destructors run while the other threads still work.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return true;
}

int64_t Shipper::Drain(std::chrono::milliseconds bound) {
  sls::Producer* p = producer();
  if (p == nullptr) return 0;
  // True means everything was finished within the bound, so nothing is abandoned.
  if (p->Flush(bound)) return 0;
  // Read after the wait has ended, so entries finished in between are no longer counted.
  return p->stats().held_entries;
}

void ReportFigures(const Shipper& shipper, metrics::Writer& w) {
  sls::ProducerStats s;
  // Without a producer s keeps its initial values, so the series are still written and a scrape
  // does not lose them.
  if (sls::Producer* p = shipper.producer()) s = p->stats();
  auto d = [](int64_t v) { return static_cast<double>(v); };
  w.Counter("roomsub_log_entries_handed_over_total", "Log-service entries accepted by the producer.", {},
            d(s.entries_accepted));
  w.Counter("roomsub_log_entries_delivered_total", "Log-service entries the log service took (their batch was sent).",
            {}, d(s.entries_delivered));
  // Sums two sources: with 1 failed entry and 2 records that met no producer, the figure is 3.
  w.Counter("roomsub_log_entries_dropped_total",
            "Log-service entries lost: their batch failed for good, or no producer was there to take them.", {},
            d(s.entries_dropped + shipper.dropped()));
  w.Counter("roomsub_log_entries_refused_total", "Log-service entries the producer refused (no room in time).", {},
            d(s.entries_refused));
  w.Gauge("roomsub_log_held_bytes", "Bytes of log-service entries accepted and not yet finished.", {}, d(s.held_bytes));
  // The three calls below write one metric that differs by label, so they share this text.
  const char* help = "Log-service batches by outcome: sent, failed for good, or set to be tried again.";
  w.Counter("roomsub_log_batches_total", help, {{"outcome", "sent"}}, d(s.batches_sent));
  w.Counter("roomsub_log_batches_total", help, {{"outcome", "failed"}}, d(s.batches_failed));
  w.Counter("roomsub_log_batches_total", help, {{"outcome", "retried"}}, d(s.batches_retried));
}

}  // namespace ali
