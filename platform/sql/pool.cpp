// The connection pool.
#include <algorithm>
#include <array>
#include <chrono>

#include "platform/base/format.h"
#include "platform/metrics/metrics.h"
#include "platform/sql/internal/conn.h"
#include "platform/sql/sql.h"

namespace sql {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
const base::Error ErrClosed = base::Error::New("sql: database is closed");

namespace {

// Stands in for a max_idle_ of 0, the unset value; a negative max_idle_ is what asks for no idle
// connections.
constexpr int kDefaultMaxIdle = 2;
// Attempts of one operation when failures allow a retry (see sql.h).
constexpr int kMaxAttempts = 3;

// MySQL's connect call takes NUL-terminated strings, so a host such as "db\0x" would be cut to
// "db" without notice.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Process-wide figures of every pool: statement time and failures by class.
metrics::Histogram& StatementTime() {
  // The family is allocated and left alive for the life of the process, so a statement that
  // finishes during static destruction can still record its time.
  static auto* f =
      new metrics::HistogramFamily("roomsub_db_statement_duration_seconds",
                                   "Time of one statement on the pool, waiting for a connection and retries included.",
                                   {}, metrics::LatencyBuckets());
  static metrics::Histogram& h = f->With({});
  return h;
}

metrics::Counter& Failures(base::FailureClass c) {
  // Looks up the three label cells once, on first use, and later calls just index the array by
  // class. The slot of kNone stays null, which is why the lookup below maps kNone to kPermanent.
  static const auto cells = [] {
    static auto& family = *new metrics::CounterFamily(
        "roomsub_db_failures_total", "Failed database operations that reached a caller, by failure class.", {"class"});
    std::array<metrics::Counter*, 4> out{};
    for (base::FailureClass k :
         {base::FailureClass::kConnection, base::FailureClass::kTransient, base::FailureClass::kPermanent}) {
      out[static_cast<size_t>(k)] = &family.With({base::FailureClassName(k)});
    }
    return out;
  }();
  return *cells[static_cast<size_t>(c == base::FailureClass::kNone ? base::FailureClass::kPermanent : c)];
}

metrics::Counter& SessionsEnded() {
  static auto* f = new metrics::CounterFamily(
      "roomsub_db_sessions_ended_total",
      "Sessions of broken connections that the pool ended on the server before it ran anything else.", {});
  static metrics::Counter& c = f->With({});
  return c;
}

// Times one statement into StatementTime when it goes out of scope.
class StatementTimer {
 public:
  // The steady clock keeps a change of the system time from distorting a measurement.
  StatementTimer() : start_(std::chrono::steady_clock::now()) {}
  ~StatementTimer() {
    StatementTime().Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// ---- Pool ----------------------------------------------------------------

// A caller waiting for a connection. Release hands a connection straight to
// the oldest waiter; when a connection closes instead, the oldest waiter is
// woken without one so that it may open a new connection.
struct Pool::Waiter {
  std::unique_ptr<internal::Conn> conn;
  bool woken = false;
};

// Checks the settings and builds the pool without connecting. A wrong password or an unreachable
// host therefore shows up at the first operation that needs a connection.
base::Result<std::shared_ptr<Pool>> Pool::Open(Config config) {
  // The figures are shown from the first scrape on, zero until they move.
  (void)Failures(base::FailureClass::kPermanent);
  (void)StatementTime();
  (void)SessionsEnded();
  if (config.host.empty()) return base::Error::New("sql: no host given");
  if (config.port == 0 || config.port > 65535) return base::Errorf("sql: invalid port %d", config.port);
  if (HasNul(config.host) || HasNul(config.user) || HasNul(config.password) || HasNul(config.schema) ||
      HasNul(config.charset)) {
    return base::Error::New("sql: a connection setting holds a NUL byte");
  }
  return std::shared_ptr<Pool>(new Pool(std::move(config)));
}

Pool::Pool(Config config) : config_(std::move(config)) {}

Pool::~Pool() { (void)Close(); }

// The idle limit in force: 0 means the default, a negative number means none, and a set max_open_
// caps the result. With max_idle_ 0 and max_open_ 1, the default 2 becomes 1. Needs mu_ held.
int Pool::MaxIdleLocked() const {
  int n = max_idle_ == 0 ? kDefaultMaxIdle : (max_idle_ < 0 ? 0 : max_idle_);
  if (max_open_ > 0 && n > max_open_) n = max_open_;
  return n;
}

// Moves surplus idle connections into *drop rather than closing them here. Callers declare that
// vector outside the lock's scope, so the sockets close after mu_ is released.
void Pool::TrimIdleLocked(std::vector<std::unique_ptr<internal::Conn>>* drop) {
  size_t keep = static_cast<size_t>(MaxIdleLocked());
  while (idle_.size() > keep) {
    // Drop the least recently used first.
    drop->push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

// Marks the oldest waiter not yet marked, so two calls in a row wake two different waiters. All
// waiters share one condition variable, hence SignalAll; those whose own flag and conn are unset
// go back to sleep.
void Pool::WakeOneLocked() {
  for (Waiter* w : waiters_) {
    if (!w->woken) {
      w->woken = true;
      cv_.SignalAll();
      return;
    }
  }
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<internal::Conn>> drop;
  {
    base::MutexLock l(&mu_);
    max_idle_ = n;
    TrimIdleLocked(&drop);
    // One wake per dropped connection, as each one freed a place under max_open_.
    for (size_t i = 0; i < drop.size(); ++i) WakeOneLocked();
  }
}

void Pool::SetMaxOpen(int n) {
  std::vector<std::unique_ptr<internal::Conn>> drop;
  {
    base::MutexLock l(&mu_);
    // 0 stands for no limit, and negative numbers are folded into it. Lowering the limit closes
    // idle connections at most; those in use stay with their callers.
    max_open_ = n > 0 ? n : 0;
    TrimIdleLocked(&drop);
    // A higher limit may let waiters open connections now.
    for (Waiter* w : waiters_) w->woken = true;
    cv_.SignalAll();
  }
}

// How long a broken connection's session may take to end once it is
// killed (a statement rolling back, say) before statements fail for now.
constexpr std::chrono::milliseconds kEndSessionBound{5000};

// Gets a connection, registers it in busy_ so that Interrupt can reach it, and first ends the
// sessions that broken connections left on the server. If that fails, the connection goes back and
// the caller gets the error, so no statement runs beside a leftover one.
base::Result<std::unique_ptr<internal::Conn>> Pool::Acquire() {
  auto c = AcquireConn();
  if (c.err) return c;
  {
    base::MutexLock l(&mu_);
    busy_.push_back(c.value.get());
  }
  if (!have_unended_.load(std::memory_order_acquire)) return c;
  if (base::Error err = EndBrokenSessions(*c.value)) {
    Release(std::move(c.value));
    return Note(err);
  }
  return c;
}

void Pool::Interrupt() {
  base::MutexLock l(&mu_);
  // Holding mu_ throughout keeps the raw pointers valid: Release has to take the same lock in
  // Unbusy before it can pass on or destroy a connection.
  for (internal::Conn* c : busy_) c->Interrupt();
}

void Pool::Unbusy(internal::Conn* conn) {
  base::MutexLock l(&mu_);
  auto it = std::find(busy_.begin(), busy_.end(), conn);
  if (it != busy_.end()) busy_.erase(it);
}

base::Error Pool::EndBrokenSessions(internal::Conn& conn) {
  std::vector<internal::Session> todo;
  {
    base::MutexLock l(&mu_);
    // Works on a copy, because EndSession talks to the server and may take up to kEndSessionBound,
    // too long to hold mu_.
    todo = unended_;
  }
  for (const internal::Session& s : todo) {
    bool ended = false;
    // On failure this session and those after it stay in unended_, so the next Acquire tries them
    // again.
    if (base::Error err = conn.EndSession(s, kEndSessionBound, &ended)) return err;
    if (ended) SessionsEnded().Inc();
    base::MutexLock l(&mu_);
    // Erases by value, since unended_ may have changed during the call. If another caller has
    // already removed this session, nothing is erased.
    unended_.erase(std::remove(unended_.begin(), unended_.end(), s), unended_.end());
    have_unended_.store(!unended_.empty(), std::memory_order_release);
  }
  return {};
}

// Tries an idle connection, then a new one within max_open_, then waits. The loop starts over when
// a waiter is woken without a connection or when an idle connection turns out to be dead.
base::Result<std::unique_ptr<internal::Conn>> Pool::AcquireConn() {
  base::MutexLock l(&mu_);
  for (;;) {
    if (closed_) return Note(ErrClosed);
    std::unique_ptr<internal::Conn> conn;
    if (!idle_.empty()) {
      // Takes the most recently released connection, the likeliest to be fresh; TrimIdleLocked
      // drops from the other end.
      conn = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
    } else if (max_open_ == 0 || open_ < max_open_) {
      // Reserves the place before unlocking. With max_open_ 1, a second caller arriving during the
      // slow connect sees open_ at 1 and waits; a failed connect gives the place back and wakes a
      // waiter to try.
      ++open_;
      ++in_use_;
      ++counters_.opened;
      counters_.max_open_seen = std::max(counters_.max_open_seen, open_);
      l.Unlock();
      auto opened = internal::Conn::Open(config_);
      if (opened.err) {
        l.Lock();
        --open_;
        --in_use_;
        WakeOneLocked();
        l.Unlock();
        return Note(opened.err);
      }
      return std::move(opened.value);
    } else {
      Waiter w;
      waiters_.push_back(&w);
      ++counters_.waits;
      cv_.Wait(&mu_, [&]() REQUIRES(mu_) { return w.woken || w.conn != nullptr || closed_; });
      // The Waiter lives on this stack frame, so it must leave the list while mu_ is still held,
      // before Release or WakeOneLocked could follow a dangling pointer.
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      if (w.conn == nullptr) continue;  // woken to try again (or closed)
      conn = std::move(w.conn);         // handed over, still counted in use
      if (closed_) {
        --in_use_;
        --open_;
        l.Unlock();
        conn.reset();
        return ErrClosed;
      }
    }
    l.Unlock();
    // The check runs unlocked. A connection released less than kFreshFor ago skips the socket
    // check.
    if (conn->Fresh(Now()) || conn->Alive()) return conn;
    // The server closed it while it was idle: replace it, unseen by the caller.
    conn.reset();
    l.Lock();
    --in_use_;
    --open_;
    ++counters_.replaced;
    WakeOneLocked();
  }
}

// Takes back a connection from a caller: a broken one is discarded, otherwise it goes to the
// oldest waiter without one, then to the idle list, and is closed if there is no room or the pool
// is closed. Null is ignored.
void Pool::Release(std::unique_ptr<internal::Conn> conn) {
  if (conn == nullptr) return;
  Unbusy(conn.get());
  conn->MarkReleased(Now());
  if (conn->broken()) {
    Discard(std::move(conn));
    return;
  }
  base::MutexLock l(&mu_);
  if (!closed_) {
    for (Waiter* w : waiters_) {
      if (w->conn == nullptr) {
        // open_ and in_use_ stay unchanged, because the connection passes from one user straight
        // to the next.
        w->conn = std::move(conn);
        cv_.SignalAll();
        return;
      }
    }
  }
  --in_use_;
  if (!closed_ && idle_.size() < static_cast<size_t>(MaxIdleLocked())) {
    idle_.push_back(std::move(conn));
    return;
  }
  --open_;
  l.Unlock();
  conn.reset();  // closes it, outside the lock
}

void Pool::Discard(std::unique_ptr<internal::Conn> conn) {
  {
    base::MutexLock l(&mu_);
    --in_use_;
    --open_;
    // What it was running when it broke may still run on the server.
    if (!conn->session().host.empty()) {
      // Recorded in the same locked section that frees the place, so a waiter woken below finds
      // the session in unended_ before it runs anything. A session with an empty host cannot be
      // ended from another connection and is left out.
      unended_.push_back(conn->session());
      have_unended_.store(true, std::memory_order_release);
    }
    WakeOneLocked();
  }
  conn.reset();
}

// Gives an error its failure class and counts it. Call it once per error that reaches a caller: a
// second call on the result would count the failure again.
base::Error Pool::Note(base::Error err) {
  if (!err) return err;
  if (err.failure_class() != base::FailureClass::kNone) {
    Failures(err.failure_class()).Inc();
    return err;
  }
  const base::FailureClass c = ClassifyFailure(err.code());
  if (c != base::FailureClass::kPermanent) retryable_failures_.fetch_add(1, std::memory_order_relaxed);
  Failures(c).Inc();
  return err.WithClass(c);
}

base::Error Pool::Close() {
  std::vector<std::unique_ptr<internal::Conn>> drop;
  {
    base::MutexLock l(&mu_);
    if (closed_) return {};
    closed_ = true;
    // Must come before the swap, which empties idle_. Connections still in use remain counted
    // until Release closes them.
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.SignalAll();
  }
  return {};
}

std::chrono::steady_clock::time_point Pool::Now() const {
  return config_.clock != nullptr ? config_.clock() : std::chrono::steady_clock::now();
}

PoolStats Pool::Stats() const {
  base::MutexLock l(&mu_);
  PoolStats s = counters_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = in_use_;
  s.waiting = static_cast<int>(waiters_.size());
  return s;
}

template <class Attempt>
base::Error Pool::WithRetry(Attempt attempt) {
  // Runs the attempt up to kMaxAttempts times, going on only while it fails and sets *retry, that
  // is, while nothing can have been executed. Failures of earlier attempts are not counted; the
  // last one is, through Note.
  base::Error err;
  for (int i = 0; i < kMaxAttempts; ++i) {
    auto c = Acquire();
    if (c.err) return c.err;  // already classed and counted
    bool retry = false;
    err = attempt(c.value, &retry);
    // Null when a successful Query has moved the connection into its Rows.
    if (c.value != nullptr) Release(std::move(c.value));
    if (!err || !retry) break;
  }
  return Note(err);
}

base::Error Pool::Ping() {
  return WithRetry([](std::unique_ptr<internal::Conn>& c, bool* retry) { return c->Ping(retry); });
}

base::Result<ExecResult> Pool::Exec(std::string_view query, Params params) {
  StatementTimer timer;
  ExecResult r;
  base::Error err = WithRetry([&](std::unique_ptr<internal::Conn>& c, bool* retry) {
    // Clears whatever a failed earlier attempt may have left.
    r = ExecResult{};
    return c->Exec(query, params, &r, retry);
  });
  if (err) return err;
  return r;
}

base::Result<Rows> Pool::Query(std::string_view query, Params params) {
  // Stops when Query returns, so the time spent reading the rows is not included.
  StatementTimer timer;
  Rows rows;
  base::Error err = WithRetry([&](std::unique_ptr<internal::Conn>& c, bool* retry) -> base::Error {
    auto cur = c->Query(query, params, retry);
    if (cur.err) return cur.err;
    // shared_from_this() relies on the pool being owned by the shared_ptr that Open creates.
    rows = Rows(shared_from_this(), std::move(c), std::move(cur.value));  // the rows keep the connection
    return {};
  });
  if (err) return err;
  return rows;
}

Row Pool::QueryRow(std::string_view query, Params params) {
  auto rows = Query(query, params);
  if (rows.err) return Row(rows.err);
  Rows& r = rows.value;
  if (!r.Next()) {
    // A read failure comes first, then a failure to close; ErrNoRows is returned when neither
    // occurred.
    base::Error err = r.Err();
    base::Error close_err = r.Close();
    if (!err) err = close_err;
    return Row(err ? err : ErrNoRows);
  }
  std::vector<std::string> store;
  std::vector<Value> values;
  for (const Value& v : r.Values()) {
    values.push_back(v);
    // Copies the bytes before r.Close() gives up the cursor. Other kinds get an empty entry, so
    // store[i] always belongs to values[i].
    store.emplace_back(v.kind() == Value::Kind::kBytes ? v.bytes() : std::string_view());
  }
  std::vector<std::string> columns = r.columns_;
  // Rows after the first are discarded, and a failure while closing fails the whole call although
  // a row was read.
  if (base::Error err = r.Close()) return Row(err);
  return Row(std::move(columns), std::move(values), std::move(store));
}

}  // namespace sql
