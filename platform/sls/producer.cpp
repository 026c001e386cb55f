/*
 * Collects log entries into batches per destination and posts them, compressed and signed, from
 * worker threads. Send reserves an entry's bytes and appends it to the open batch of its
 * destination; a batch moves to the ready queue when it is full, when the timer finds its linger
 * passed, or on Flush. A worker takes it and makes one attempt without the lock, then either parks
 * it for the timer to queue again or reports the result and gives its bytes back. One mutex guards
 * the queues and totals. Entries accepted before Start wait for the workers, and destruction
 * abandons whatever is still unsent.
 */
#include "platform/sls/producer.h"

#include <lz4.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "platform/base/format.h"
#include "platform/base/sync.h"
#include "platform/http/sender.h"
#include "platform/sls/endpoint.h"
#include "platform/sls/internal/diag.h"
#include "platform/sls/signature.h"

namespace sls {

using internal::Diag;
using internal::Level;
using Clock = std::chrono::steady_clock;

// Doubles `base` for each attempt after the first and stops at `max`. With base 100 ms and max
// 1000 ms, n = 1 gives 100, n = 4 gives 800 and n = 5 gives 1000. The loop ends once `max` is
// reached, so a large n does not keep doubling.
std::chrono::milliseconds RetryBackoff(int n, std::chrono::milliseconds base, std::chrono::milliseconds max) {
  if (n < 1) n = 1;
  std::chrono::milliseconds d = base;
  for (int i = 1; i < n && d < max; ++i) d *= 2;
  return std::min(d, max);
}

namespace {

// Owned by one place at a time: the open map, the ready queue, a worker, or the retry map. That is
// why a worker may read and change it without the mutex once it has taken it off the queue.
struct Batch {
  uint64_t id = 0;
  std::string key;
  std::string project, logstore, topic, source, hash_key;
  std::string logs;  // the encoded Log fields
  int count = 0;
  // Sum of the entries' encoded sizes; the Topic and Source tail counted by RawSize is not part of
  // it.
  int64_t held = 0;  // bytes reserved against the held total
  int attempts_made = 0;
  std::deque<AttemptRecord> attempts;
  std::vector<EntryDone> done;  // per entry, for those that asked

  size_t RawSize() const { return logs.size() + GroupTailSize(topic, source); }
};

// The project becomes part of the host name and the logstore part of the path, so dots, slashes
// and an empty name are refused.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The NUL separators keep neighbouring fields apart: project "ab" with logstore "c" and project
// "a" with logstore "bc" get different keys. The 4 in the reservation is for these separators.
std::string BatchKey(const Destination& to) {
  std::string key;
  key.reserve(to.project.size() + to.logstore.size() + to.topic.size() + to.source.size() + to.hash_key.size() + 4);
  key.append(to.project).push_back('\0');
  key.append(to.logstore).push_back('\0');
  key.append(to.topic).push_back('\0');
  key.append(to.source).push_back('\0');
  key.append(to.hash_key);
  return key;
}

// The outcome of one attempt, classified.
struct Outcome {
  AttemptRecord record;
  // False unless Attempt sets it, so an early return there means the batch is not tried again.
  bool retryable = false;
};

}  // namespace

struct Producer::Impl {
  // Set by Create before any thread exists and only read afterwards, as is the endpoint, so
  // neither needs the mutex.
  ProducerConfig cfg;
  Endpoint endpoint;

  mutable base::Mutex mu;
  base::CondVar room_cv;                         // held total went down, or closing
  base::CondVar idle_cv;                         // a batch finished
  base::CondVar work_cv;                         // a batch is ready to send
  base::CondVar timer_cv;                        // a linger or retry deadline was added
  uint64_t timer_generation GUARDED_BY(mu) = 0;  // counts those additions
  bool started GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;
  // Bytes from acceptance in Send until Finish is done with the batch, including batches waiting
  // for a retry. Send keeps it at or below total_size_in_bytes.
  int64_t held GUARDED_BY(mu) = 0;
  int64_t held_entries GUARDED_BY(mu) = 0;
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::unordered_map<std::string, std::unique_ptr<Batch>> open GUARDED_BY(mu);
  struct LingerMark {
    Clock::time_point deadline;
    std::string key;
    uint64_t id;
  };
  // The linger is the same for all batches, which is what makes creation order equal deadline
  // order. A mark stays here when its batch is sealed early; the id tells such a stale mark from
  // one that still applies.
  std::deque<LingerMark> linger_marks GUARDED_BY(mu);  // in creation order, so in deadline order
  std::deque<std::unique_ptr<Batch>> ready GUARDED_BY(mu);
  // Sorted by due time because backoffs differ in length; a multimap because two batches may be
  // due at the same instant.
  std::multimap<Clock::time_point, std::unique_ptr<Batch>> waiting_retry GUARDED_BY(mu);
  ProducerStats counters GUARDED_BY(mu);

  // Atomic because workers and their HTTP senders look at it without holding the mutex.
  std::atomic<bool> abort{false};
  std::vector<std::jthread> workers;
  std::jthread timer;

  std::chrono::system_clock::time_point Now() const { return cfg.now ? cfg.now() : std::chrono::system_clock::now(); }

  // Moves an open batch to the send queue.
  void SealLocked(const std::string& key) REQUIRES(mu) {
    auto it = open.find(key);
    if (it == open.end()) return;
    // A batch sealed early (by its linger) gives back the room it did not use.
    std::string& logs = it->second->logs;
    if (logs.size() < logs.capacity() / 2) logs.shrink_to_fit();
    // Take the batch out of the map entry before erasing the entry, which would otherwise destroy
    // it.
    ready.push_back(std::move(it->second));
    open.erase(it);
    ++counters.batches_sealed;
    work_cv.Signal();
  }

  base::Error Send(const Destination& to, uint32_t time, std::span<const LogContent> contents, EntryDone done)
      EXCLUDES(mu) {
    if (contents.empty()) return base::Error::New("log entry has no contents");
    // Exactly what AppendLogField will add, computed before locking to keep the critical section
    // short.
    const int64_t size = static_cast<int64_t>(LogFieldSize(time, contents));
    base::MutexLock l(&mu);
    if (closing) return base::Error::New("log producer is closed");
    // Such an entry would not fit even into an empty producer, so it is refused at once instead of
    // after a useless wait.
    if (size > cfg.total_size_in_bytes) {
      ++counters.entries_refused;
      return base::Errorf("log entry of %d bytes exceeds the producer's total of %d bytes", size,
                          cfg.total_size_in_bytes);
    }
    // Closing counts as room so that waiting callers wake up during destruction; the check after
    // the loop then turns them away.
    auto has_room = [&]() REQUIRES(mu) { return closing || held + size <= cfg.total_size_in_bytes; };
    if (!has_room()) {
      ++counters.sends_waited;
      auto interval = cfg.block_check_interval.count() > 0 ? cfg.block_check_interval : cfg.max_block_time;
      // With a 200 ms limit and a 50 ms interval there are 4 checks, at 50, 100, 150 and 200 ms
      // from started_at; Finish can end a wait sooner. A zero interval gives one wait over the
      // whole limit, and a zero limit gives no checks, so a full producer refuses immediately.
      int64_t checks = interval.count() > 0 ? cfg.max_block_time.count() / interval.count() : 0;
      auto started_at = Clock::now();
      for (int64_t i = 0; i < checks && !has_room(); ++i) {
        room_cv.WaitUntil(&mu, started_at + interval * (i + 1), has_room);
      }
      if (closing) return base::Error::New("log producer is closed");
      if (!has_room()) {
        ++counters.entries_refused;
        return base::Errorf("log producer is full: %d bytes held of %d, waited %dms for room for %d bytes", held,
                            cfg.total_size_in_bytes, static_cast<int64_t>(cfg.max_block_time.count()), size);
      }
    }
    // The mutex has been held since has_room last answered, so no other Send can have taken the
    // same room.
    held += size;
    ++held_entries;
    ++counters.entries_accepted;

    std::string key = BatchKey(to);
    auto it = open.find(key);
    // Seal first if this entry would overflow the batch: at a limit of 1000, a batch of 900 and an
    // entry of 200 make 1100, so the entry opens a new batch. An entry larger than the limit thus
    // travels alone, sealed by the check at the end.
    if (it != open.end() && it->second->count > 0 &&
        static_cast<int64_t>(it->second->RawSize()) + size > cfg.max_batch_size) {
      SealLocked(key);
      it = open.end();
    }
    if (it == open.end()) {
      auto b = std::make_unique<Batch>();
      b->id = next_id++;
      b->key = key;
      b->project = std::string(to.project);
      b->logstore = std::string(to.logstore);
      b->topic = std::string(to.topic);
      b->source = std::string(to.source);
      b->hash_key = std::string(to.hash_key);
      // Room for a full batch at once: growing a large buffer would copy it
      // under the lock, in the middle of some caller's Send.
      b->logs.reserve(static_cast<size_t>(cfg.max_batch_size));
      bool was_empty = linger_marks.empty();
      linger_marks.push_back({Clock::now() + cfg.linger, key, b->id});
      // Wake the timer only if it had no linger deadline. Otherwise it already wakes for an
      // earlier mark and finds this one when it computes the next deadline.
      if (was_empty) {
        ++timer_generation;
        timer_cv.Signal();
      }
      it = open.emplace(key, std::move(b)).first;
    }
    Batch& b = *it->second;
    AppendLogField(b.logs, time, contents);
    ++b.count;
    if (done) b.done.push_back(std::move(done));
    b.held += size;
    // Sealing hands the batch to the ready queue, so `b` must not be touched after this.
    if (static_cast<int64_t>(b.RawSize()) >= cfg.max_batch_size || b.count >= cfg.max_batch_count) {
      SealLocked(key);
    }
    // Success means accepted, not delivered; the delivery result comes through `done`.
    return {};
  }

  // Seals batches whose linger passed and queues retries that are due; waits
  // for the next deadline.
  void TimerLoop(std::stop_token st) EXCLUDES(mu) {
    base::MutexLock l(&mu);
    while (!st.stop_requested()) {
      auto now = Clock::now();
      while (!linger_marks.empty() && linger_marks.front().deadline <= now) {
        LingerMark m = std::move(linger_marks.front());
        linger_marks.pop_front();
        auto it = open.find(m.key);
        // The key may have been reused: if batch 7 was sealed when full and batch 8 opened under
        // the same key, the mark of 7 must not cut the linger of 8 short.
        if (it != open.end() && it->second->id == m.id) SealLocked(m.key);
      }
      while (!waiting_retry.empty() && waiting_retry.begin()->first <= now) {
        ready.push_back(std::move(waiting_retry.begin()->second));
        waiting_retry.erase(waiting_retry.begin());
        work_cv.Signal();
      }
      // The maximum stands for "no deadline" and selects the wait without a time limit below.
      auto next = Clock::time_point::max();
      if (!linger_marks.empty()) next = linger_marks.front().deadline;
      if (!waiting_retry.empty()) next = std::min(next, waiting_retry.begin()->first);
      // Read under the mutex that every addition takes, so an addition made once the wait has
      // released it changes the number and ends the wait. A wakeup without an addition does not.
      uint64_t seen = timer_generation;
      auto changed = [&]() REQUIRES(mu) { return timer_generation != seen; };
      if (next == Clock::time_point::max()) {
        timer_cv.Wait(&mu, st, changed);
      } else {
        timer_cv.WaitUntil(&mu, st, next, changed);
      }
    }
  }

  void WorkerLoop(std::stop_token st) EXCLUDES(mu) {
    // One sender per worker; the flag it is given lets the destructor interrupt a request in
    // progress.
    http::HttpSender sender(&abort);
    while (true) {
      std::unique_ptr<Batch> b;
      {
        base::MutexLock l(&mu);
        // A false result means a stop was requested with nothing ready, and ends the worker.
        if (!work_cv.Wait(&mu, st, [this]() REQUIRES(mu) { return !ready.empty(); })) return;
        b = std::move(ready.front());
        ready.pop_front();
        ++counters.attempts;
      }
      // Runs without the mutex, so callers of Send are not held up by network time.
      Outcome out = Attempt(sender, *b);
      if (abort.load()) {
        // Closing: the batch is dropped with everything else still held.
        base::MutexLock l(&mu);
        held -= b->held;
        return;
      }
      Finish(std::move(b), out);
    }
  }

  // Makes one request and classifies the answer. It leaves the encoded entries in the batch
  // unchanged, so a retry can start from them again.
  Outcome Attempt(http::HttpSender& sender, Batch& b) {
    Outcome out;
    out.record.time = Now();
    if (!ValidName(b.project) || !ValidName(b.logstore)) {
      out.record.error_code = "ClientError";
      out.record.error_message = "project and logstore must be letters, digits, '-' or '_'";
      return out;
    }
    // Built afresh for every attempt: body, digest, date and signature.
    std::string raw;
    raw.reserve(b.RawSize());
    raw.append(b.logs);
    AppendGroupTail(raw, b.topic, b.source);
    // compressBound is the worst case for this input, so the output buffer is large enough even
    // for data that does not compress.
    std::string body(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
    int n = LZ4_compress_default(raw.data(), body.data(), static_cast<int>(raw.size()), static_cast<int>(body.size()));
    if (n <= 0) {
      out.record.error_code = "ClientError";
      out.record.error_message = "lz4 compression failed";
      return out;
    }
    // Cut to the compressed length before hashing, so that the digest covers exactly the bytes
    // posted.
    body.resize(static_cast<size_t>(n));

    std::string path = "/logstores/" + b.logstore + "/shards/";
    HeaderList query;
    // Without a hash key the request goes to the "lb" path; with one it goes to "route" and
    // carries the key as a query parameter.
    if (b.hash_key.empty()) {
      path += "lb";
    } else {
      path += "route";
      query.emplace_back("key",
                         cfg.adjust_shard_hash ? AdjustHashKey(b.hash_key, cfg.buckets) : AdjustHashKey(b.hash_key, 1));
    }
    std::string md5 = ContentMd5(body);
    std::string date = HttpDate(out.record.time);
    HeaderList headers = {
        {"Content-Type", "application/x-protobuf"},
        {"Content-MD5", md5},
        {"Date", date},
        {"x-log-apiversion", "0.6.0"},
        {"x-log-signaturemethod", "hmac-sha1"},
        {"x-log-bodyrawsize", std::to_string(raw.size())},
        {"x-log-compresstype", "lz4"},
    };
    // The signature is computed before Authorization and Host are appended, so it covers neither.
    // A header that must be signed belongs in the list above.
    SignInput in{"POST", md5, "application/x-protobuf", date, headers, path, query};
    headers.emplace_back("Authorization", AuthorizationValue(cfg.access_key_id, Sign(cfg.access_key_secret, in)));
    // The URL of a direct endpoint names only the address, so the project has to travel in the
    // Host header.
    if (endpoint.direct) headers.emplace_back("Host", endpoint.HostHeader(b.project));
    std::string path_and_query = path;
    // The value can go in unescaped because AdjustHashKey yields hex digits only.
    if (!query.empty()) path_and_query += "?key=" + query.front().second;

    http::HttpResult r =
        sender.Post(endpoint.Url(b.project, path_and_query), headers, body, cfg.connect_timeout, cfg.request_timeout);
    out.record.request_id = r.request_id;
    // No usable response came back. The service may still have received the request, so a retry
    // can deliver the same entries twice.
    if (!r.transport_ok) {
      out.record.error_code = "NetworkError";
      out.record.error_message = r.transport_error;
      out.retryable = true;
      return out;
    }
    out.record.status = r.status;
    if (r.status >= 200 && r.status < 300) {
      out.record.ok = true;
      return out;
    }
    // Parsing without exceptions: a body that is not JSON gives a value that is no object, and the
    // message falls back to the status, such as "HTTP status 502".
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object()) {
      if (auto c = j.find("errorCode"); c != j.end() && c->is_string()) out.record.error_code = c->get<std::string>();
      if (auto m = j.find("errorMessage"); m != j.end() && m->is_string()) {
        out.record.error_message = m->get<std::string>();
      }
    }
    if (out.record.error_message.empty()) out.record.error_message = base::Sprintf("HTTP status %d", r.status);
    const auto& no_retry = cfg.no_retry_status_codes;
    // The configured list comes before the rules below: a 500 listed there is final.
    if (std::find(no_retry.begin(), no_retry.end(), r.status) != no_retry.end()) return out;
    bool quota = r.status == 403 &&
                 (out.record.error_code == "WriteQuotaExceed" || out.record.error_code == "ShardWriteQuotaExceed" ||
                  out.record.error_message.find("Quota") != std::string::npos);
    // So 503 and 429 are tried again while 400 and 404 are not; a 403 is retried only when it
    // reports an exceeded quota.
    out.retryable = r.status >= 500 || r.status == 429 || quota;
    return out;
  }

  void Finish(std::unique_ptr<Batch> b, const Outcome& out) EXCLUDES(mu) {
    ++b->attempts_made;
    // Only the latest records are kept, at least one even if the setting is lower; attempts_made
    // goes on counting all of them.
    b->attempts.push_back(out.record);
    while (static_cast<int>(b->attempts.size()) > std::max(cfg.max_reserved_attempts, 1)) b->attempts.pop_front();
    const AttemptRecord& rec = out.record;
    // `retries` counts the sends after the first: with 3, attempts 1 to 3 can lead to another and
    // the fourth is final.
    if (!rec.ok && out.retryable && b->attempts_made <= cfg.retries) {
      auto delay = RetryBackoff(b->attempts_made, cfg.base_retry_backoff, cfg.max_retry_backoff);
      Diag(Level::kWarn, "send failed, retrying",
           {{"project", b->project},
            {"logstore", b->logstore},
            {"status", std::to_string(rec.status)},
            {"error_code", rec.error_code},
            {"error_message", rec.error_message},
            {"request_id", rec.request_id},
            {"attempt", std::to_string(b->attempts_made)},
            {"backoff_ms", std::to_string(delay.count())}});
      base::MutexLock l(&mu);
      ++counters.batches_retried;
      // The batch keeps its reserved bytes during the backoff, so a failing service eventually
      // makes Send wait. The timer is signalled each time because this retry may be due before its
      // current deadline.
      waiting_retry.emplace(Clock::now() + delay, std::move(b));
      ++timer_generation;
      timer_cv.Signal();
      return;
    }
    if (!rec.ok) {
      Diag(Level::kError, "send failed, batch dropped",
           {{"project", b->project},
            {"logstore", b->logstore},
            {"topic", b->topic},
            {"source", b->source},
            {"entries", std::to_string(b->count)},
            {"attempts", std::to_string(b->attempts_made)},
            {"status", std::to_string(rec.status)},
            {"error_code", rec.error_code},
            {"error_message", rec.error_message},
            {"request_id", rec.request_id}});
    }
    // Callbacks run on the worker thread without the mutex, and before the bytes are given back.
    // Flush therefore cannot report success until they have returned, and a callback that calls
    // Flush waits for its own batch until the timeout.
    if (cfg.on_batch_done) {
      BatchResult res;
      res.ok = rec.ok;
      res.project = b->project;
      res.logstore = b->logstore;
      res.topic = b->topic;
      res.source = b->source;
      res.hash_key = b->hash_key;
      res.entries = b->count;
      res.attempts_made = b->attempts_made;
      res.attempts.assign(b->attempts.begin(), b->attempts.end());
      cfg.on_batch_done(res);
    }
    for (auto& done : b->done) done(rec.ok);
    base::MutexLock l(&mu);
    held -= b->held;
    held_entries -= b->count;
    if (rec.ok) {
      ++counters.batches_sent;
      counters.entries_delivered += b->count;
    } else {
      ++counters.batches_failed;
      counters.entries_dropped += b->count;
    }
    // Wake every waiter: their entries differ in size, and a single signal could reach one that
    // still does not fit.
    room_cv.SignalAll();
    idle_cv.SignalAll();
  }
};

Producer::Producer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Producer>> Producer::Create(ProducerConfig config) {
  base::Result<Endpoint> ep = ParseEndpoint(config.endpoint);
  if (ep.err) return ep.err;
  if (config.io_worker_count < 1) return base::Error::New("log producer needs at least one sending worker");
  if (config.max_batch_count < 1 || config.max_batch_count > 40960) {
    return base::Error::New("log producer batch count must be 1 to 40960");
  }
  if (config.max_batch_size < 1 || config.max_batch_size > int64_t{5} * 1024 * 1024) {
    return base::Error::New("log producer batch size must be 1 byte to 5 MiB");
  }
  if (config.total_size_in_bytes < 1) return base::Error::New("log producer total size must be positive");
  if (config.retries < 0) return base::Error::New("log producer retries must not be negative");
  // A power of two has one bit set, so n & (n - 1) is zero: 8 & 7 is 0 and passes, 6 & 5 is 4 and
  // is refused.
  if (config.buckets < 1 || config.buckets > 256 || (config.buckets & (config.buckets - 1)) != 0) {
    return base::Error::New("log producer buckets must be a power of two from 1 to 256");
  }
  if (config.linger.count() < 0 || config.max_block_time.count() < 0 || config.base_retry_backoff.count() < 0 ||
      config.max_retry_backoff.count() < 0) {
    return base::Error::New("log producer durations must not be negative");
  }
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  impl->endpoint = std::move(ep.value);
  // Done here, before Start can create the worker threads that use HTTP.
  http::GlobalInitCurl();
  return std::unique_ptr<Producer>(new Producer(std::move(impl)));
}

void Producer::Start() {
  Impl& m = *impl_;
  {
    base::MutexLock l(&m.mu);
    // A repeated call does nothing; setting the flag under the lock lets only one of several
    // concurrent callers start the threads.
    if (m.started || m.closing) return;
    m.started = true;
  }
  m.timer = std::jthread([&m](std::stop_token st) { m.TimerLoop(st); });
  m.workers.reserve(static_cast<size_t>(m.cfg.io_worker_count));
  for (int i = 0; i < m.cfg.io_worker_count; ++i) {
    m.workers.emplace_back([&m](std::stop_token st) { m.WorkerLoop(st); });
  }
  Diag(Level::kInfo, "log producer started",
       {{"endpoint", m.cfg.endpoint},
        {"access_key_id", m.cfg.access_key_id},
        {"io_workers", std::to_string(m.cfg.io_worker_count)},
        {"total_size_in_bytes", std::to_string(m.cfg.total_size_in_bytes)},
        {"max_batch_size", std::to_string(m.cfg.max_batch_size)},
        {"max_batch_count", std::to_string(m.cfg.max_batch_count)},
        {"linger_ms", std::to_string(m.cfg.linger.count())},
        {"retries", std::to_string(m.cfg.retries)}});
}

// Does not wait for delivery; a caller that wants it calls Flush first. Closing is set under the
// mutex before the signal, so a blocked Send sees it and returns an error, and `abort` is set
// before the joins so that they need not sit out a request timeout.
Producer::~Producer() {
  Impl& m = *impl_;
  {
    base::MutexLock l(&m.mu);
    m.closing = true;
  }
  m.abort.store(true);
  m.room_cv.SignalAll();
  for (auto& w : m.workers) w.request_stop();
  m.timer.request_stop();
  // The threads hold a reference to the Impl, so they must be joined before it is destroyed.
  m.workers.clear();  // joins
  if (m.timer.joinable()) m.timer.join();
  int64_t held = 0;
  {
    base::MutexLock l(&m.mu);
    held = m.held;
  }
  if (held > 0) {
    Diag(Level::kWarn, "log producer closed with entries not delivered", {{"held_bytes", std::to_string(held)}});
  }
}

base::Error Producer::Send(const Destination& to, uint32_t time, std::span<const LogContent> contents, EntryDone done) {
  return impl_->Send(to, time, contents, std::move(done));
}

bool Producer::Flush(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  base::MutexLock l(&m.mu);
  // The keys are copied first because SealLocked erases from the map being walked.
  std::vector<std::string> keys;
  for (const auto& [k, b] : m.open) keys.push_back(k);
  for (const auto& k : keys) m.SealLocked(k);
  // Waits for the whole producer to be empty, not just for the batches sealed here: entries other
  // threads add meanwhile also count. Returns false on timeout, which is also the outcome before
  // Start if anything is held.
  return m.idle_cv.WaitFor(&m.mu, timeout, [&m]() REQUIRES(m.mu) { return m.held == 0; });
}

ProducerStats Producer::stats() const {
  base::MutexLock l(&impl_->mu);
  // Copied under one lock, so the counters and the held figures belong to the same moment.
  ProducerStats s = impl_->counters;
  s.held_bytes = impl_->held;
  s.held_entries = impl_->held_entries;
  return s;
}

}  // namespace sls
