// A producer client for the log service's PutLogs API. Send() places an entry
// in an open batch, keyed by project, logstore, topic, source and hash key;
// a batch is sealed when it reaches its byte or entry limit or when its
// linger expires, and a pool of sending workers posts sealed batches, each
// as one LogGroup, lz4-compressed and signed afresh on every attempt.
// Retryable outcomes (transport errors, 5xx, 429, quota 403s) are retried
// with exponential back-off; a batch waiting for its retry holds no worker.
// Final failures go to the client's diagnostics (key=value lines on standard
// output) and to the optional completion callback.
//
// Thread-safe: Send, Flush and stats may be called from any thread while the
// workers run. The destructor stops the workers (aborting requests in
// flight) and drops what is still held; no call may run concurrently with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sls/log_group.h"

namespace sls {

// One attempt at posting a batch, kept for reporting.
struct AttemptRecord {
  std::chrono::system_clock::time_point time;
  bool ok = false;
  long status = 0;         // 0 when no response was read
  std::string error_code;  // errorCode of the answer, or "NetworkError" / "ClientError"
  std::string error_message;
  std::string request_id;
};

// What became of one batch, given to ProducerConfig::on_batch_done.
struct BatchResult {
  bool ok = false;
  std::string project, logstore, topic, source, hash_key;
  int entries = 0;
  int attempts_made = 0;
  std::vector<AttemptRecord> attempts;  // the last max_reserved_attempts, oldest first
};

struct ProducerConfig {
  std::string endpoint;
  std::string access_key_id;
  std::string access_key_secret;

  int64_t total_size_in_bytes = int64_t{100} * 1024 * 1024;  // held by accepted, unfinished entries
  std::chrono::milliseconds max_block_time{60'000};          // longest wait of Send while full
  std::chrono::milliseconds block_check_interval{1'000};     // one check of room per interval
  int io_worker_count = 50;
  int64_t max_batch_size = int64_t{512} * 1024;
  int max_batch_count = 4096;
  std::chrono::milliseconds linger{2'000};
  int retries = 10;
  int max_reserved_attempts = 11;
  std::chrono::milliseconds base_retry_backoff{100};
  std::chrono::milliseconds max_retry_backoff{50'000};
  bool adjust_shard_hash = true;
  int buckets = 64;
  std::vector<long> no_retry_status_codes{400, 404};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};

  // Wall clock for the Date header; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Called on a worker thread when a batch is delivered or finally fails.
  std::function<void(const BatchResult&)> on_batch_done;
};

// Where an entry goes. An empty hash_key sends to any shard.
struct Destination {
  std::string_view project;
  std::string_view logstore;
  std::string_view topic;
  std::string_view source;
  std::string_view hash_key;
};

struct ProducerStats {
  int64_t entries_accepted = 0;
  int64_t entries_refused = 0;
  int64_t sends_waited = 0;  // Send calls that had to wait for room
  int64_t batches_sealed = 0;
  int64_t batches_sent = 0;
  int64_t batches_failed = 0;
  int64_t batches_retried = 0;    // failed attempts set to be tried again
  int64_t entries_delivered = 0;  // entries of sent batches
  int64_t entries_dropped = 0;    // entries of batches that finally failed
  int64_t attempts = 0;
  int64_t held_bytes = 0;
  int64_t held_entries = 0;  // accepted and neither delivered nor given up
};

// Told what became of one entry, on a worker thread: true once its batch
// was delivered, false once the batch was finally given up. An entry still
// held when the producer is destroyed is not told anything.
using EntryDone = std::function<void(bool delivered)>;

// The wait before retry `n` (1 for the first): base * 2^(n-1), at most max.
std::chrono::milliseconds RetryBackoff(int n, std::chrono::milliseconds base, std::chrono::milliseconds max);

class Producer {
 public:
  // Checks the settings and the endpoint; workers do not run until Start.
  static base::Result<std::unique_ptr<Producer>> Create(ProducerConfig config);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Starts the workers and the batch timer. Later calls do nothing.
  void Start();

  // Accepts one entry. Returns at once while the held total leaves room for
  // it; otherwise checks once per block_check_interval until max_block_time
  // has passed, then refuses with an error. An entry without contents, or
  // larger than the whole held total, is refused at once. `done`, when
  // given, is called once for an accepted entry (never for a refused one).
  base::Error Send(const Destination& to, uint32_t time, std::span<const LogContent> contents, EntryDone done = {});

  // Seals every open batch and waits until nothing is held; false when
  // `timeout` passed first.
  bool Flush(std::chrono::milliseconds timeout);

  ProducerStats stats() const;

 private:
  struct Impl;
  explicit Producer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sls
