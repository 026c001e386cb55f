// SQL access layer over MariaDB Connector/C: a pool of connections to one
// MySQL/MariaDB database, statements with typed parameters, row cursors,
// single-row results and exec results. The client library's handles stay
// inside this folder; callers see only the types below.
//
// Statements with parameters run as server-side prepared statements, cached
// per connection by their text; values arrive typed (kInt64 for integers, an
// unsigned one beyond int64 as kBytes; kFloat32/kFloat64; kBytes for the rest,
// dates in the server's text form). Statements without parameters run as
// plain queries, every value kBytes. Multi-statement mode is off and
// parameter values never become part of the SQL text.
//
// Pool: connections on demand, at most SetMaxOpen() (0: no limit; callers
// wait without a time-out), at most SetMaxIdle() idle (default 2), none
// retired for age. Pool operations are thread-safe; a Rows belongs to one
// caller at a time.
//
// Retries: an idle connection is checked without a round trip (nothing to
// read) unless given back under a millisecond ago, and replaced when broken.
// A statement runs again (three attempts at most, on another connection) only
// when it cannot have reached the server: a prepare that failed at the
// connection level, a send that failed with 2006, or a cached statement the
// server lost (1243, prepared again). A failure after the send is returned,
// never retried, so no statement runs twice unknown to the caller.
//
// Every error of a Pool, Rows or Row operation carries its failure class
// (ClassifyFailure; the table is in errors.cpp): kConnection (unreachable,
// gone, lost, socket time-out, protocol state lost: a sent statement may or
// may not have taken effect; before running anything else the pool ends the
// server sessions of broken connections and waits until they are gone, so
// such a statement has then taken effect or never will; also 2057, a cached
// statement whose column count changed: it ran, its connection is dropped),
// kTransient (deadlock 1213, lock-wait time-out 1205: no effect), kPermanent
// (the rest, ErrClosed included). ErrNoRows has no class. RetryableFailures()
// counts the connection and transient failures that reached a caller.
//
// Time-outs: Config::connect_timeout for connecting, Config::io_timeout for a
// read or write (a connection-level 2013), with TCP keep-alive and
// TCP_USER_TIMEOUT at io_timeout for a peer that vanished.
//
// Errors keep the server's or library's text, its number as code().
// ErrNoRows and ErrClosed are sentinels (use Is()).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace sql {

namespace internal {
class Conn;
class Cursor;
// The server's side of one connection: its id and the client address the
// server sees it from ("host:port").
struct Session {
  uint64_t id = 0;
  std::string host;
  bool operator==(const Session&) const = default;
};
}  // namespace internal

// "sql: no rows in result set": a single-row result found no row.
extern const base::Error ErrNoRows;
// "sql: database is closed": the pool was closed.
extern const base::Error ErrClosed;

// Where and how to connect. The values reach the client library one by one,
// so a password may hold any character. Connections always use TCP.
struct Config {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string schema;  // empty: no default schema
  std::string charset = "utf8mb4";
  // The clock that tells how long a connection has been idle; null means the
  // steady clock. Tests pass a stepped one.
  std::chrono::steady_clock::time_point (*clock)() = nullptr;
  // Zero: no time-out of that kind.
  std::chrono::seconds connect_timeout{0};
  std::chrono::seconds io_timeout{0};
  // TLS on the connection. kRequired: encrypted, the server's certificate
  // checked only against a tls_ca given; kVerifyCa: its chain checked against
  // tls_ca; kVerifyIdentity: also its name against `host` (the system's CAs
  // without tls_ca). A connection that cannot meet the mode fails.
  enum class Tls { kOff, kRequired, kVerifyCa, kVerifyIdentity };
  Tls tls = Tls::kOff;
  std::string tls_ca, tls_cert, tls_key;  // PEM file paths; empty: none
  // The session's sql_mode, set as the connection opens; empty: the server's.
  std::string sql_mode;
};

// A binary parameter, sent as a BLOB value (a text parameter is sent as a
// character string in the connection's character set).
struct Bytes {
  std::string data;
};

// One statement parameter. Integers keep their width and signedness (a
// signed 8-bit value is sent as TINYINT, an unsigned 32-bit one as INT
// UNSIGNED); texts and bytes are copied, so a Param owns what it sends.
class Param {
 public:
  enum class Type : uint8_t { kNull, kInt, kUint, kFloat32, kFloat64, kText, kBytes };

  Param() = default;        // SQL NULL
  Param(std::nullptr_t) {}  // NOLINT
  template <class T>
  requires std::is_integral_v<T> Param(T v) : width_(sizeof(T)) {  // NOLINT: parameters convert implicitly
    if constexpr (std::is_same_v<T, bool>) {
      type_ = Type::kInt;
      i_ = v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      type_ = Type::kInt;
      i_ = v;  // NOLINT(bugprone-signed-char-misuse): a signed 8-bit value is sign-extended on purpose
    } else {
      type_ = Type::kUint;
      u_ = v;
    }
  }
  Param(float v) : type_(Type::kFloat32), width_(4), f32_(v) {}                   // NOLINT
  Param(double v) : type_(Type::kFloat64), width_(8), f64_(v) {}                  // NOLINT
  Param(std::string v) : type_(Type::kText), s_(std::move(v)) {}                  // NOLINT
  Param(std::string_view v) : type_(Type::kText), s_(v) {}                        // NOLINT
  Param(const char* v) : type_(v ? Type::kText : Type::kNull), s_(v ? v : "") {}  // NOLINT
  Param(Bytes v) : type_(Type::kBytes), s_(std::move(v.data)) {}                  // NOLINT
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param()) {}  // NOLINT

  Type type() const { return type_; }
  // Width in bytes of an integer (1, 2, 4 or 8) or float (4, 8).
  int width() const { return width_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  float float32_value() const { return f32_; }
  double float64_value() const { return f64_; }
  const std::string& text() const { return s_; }

 private:
  friend class internal::Conn;
  Type type_ = Type::kNull;
  uint8_t width_ = 0;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    float f32_;
    double f64_;
  };
  std::string s_;
};

using Params = std::span<const Param>;

// One column value of a row, in the form in which it arrived. The bytes of a
// kBytes value stay valid until the cursor moves on or closes.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBytes, kInt64, kFloat32, kFloat64 };

  Value() = default;
  static Value Bytes(std::string_view b) { return Value(Kind::kBytes, b, 0, 0); }
  static Value Int64(int64_t v) { return Value(Kind::kInt64, {}, v, 0); }
  static Value Float32(float v) { return Value(Kind::kFloat32, {}, 0, v); }
  static Value Float64(double v) { return Value(Kind::kFloat64, {}, 0, v); }

  Kind kind() const { return kind_; }
  bool null() const { return kind_ == Kind::kNull; }
  std::string_view bytes() const { return bytes_; }
  int64_t int64() const { return i_; }
  double float64() const { return f_; }

  // Default text form: NULL as the empty text, bytes as they are, integers
  // in decimal, floating-point numbers in their shortest form that reads
  // back to the same number ("1e+06", "1.5e-05", "0.25").
  std::string Text() const;

 private:
  Value(Kind k, std::string_view b, int64_t i, double f) : kind_(k), bytes_(b), i_(i), f_(f) {}
  Kind kind_ = Kind::kNull;
  std::string_view bytes_;
  int64_t i_ = 0;
  double f_ = 0;
};

// Scanning values into typed holders (Rows::Scan, Row::Scan). Supported
// holders: std::string, every integer type, float, double, and std::optional
// of those (NULL resets the optional). NULL into a plain holder, a text that
// is not a number into a number, or a number out of the holder's range is an
// error naming the column.
namespace internal {
struct ScanDest {
  void* ptr;
  base::Error (*assign)(void* ptr, const Value& v);
};
template <class T>
struct ScanTraits;
base::Error ScanValues(std::span<const Value> values, std::span<const std::string> columns,
                       std::span<const ScanDest> dests);
base::Error AssignString(void* p, const Value& v);
base::Error AssignInt(void* p, const Value& v, int width, bool is_signed);
base::Error AssignFloat(void* p, const Value& v, bool is32);
}  // namespace internal

template <class T>
internal::ScanDest ScanInto(T* p);

// The result of Exec. Both numbers are always available from this driver;
// the accessors keep the shape of drivers that cannot report them.
class ExecResult {
 public:
  ExecResult() = default;
  ExecResult(int64_t rows_affected, int64_t last_insert_id)
      : rows_affected_(rows_affected), last_insert_id_(last_insert_id) {}
  base::Result<int64_t> RowsAffected() const { return rows_affected_; }
  base::Result<int64_t> LastInsertId() const { return last_insert_id_; }

 private:
  int64_t rows_affected_ = 0;
  int64_t last_insert_id_ = 0;
};

class Pool;

// An open row cursor. It holds its connection until Close() (or
// destruction, which closes it); closing reads and drops the rows not yet
// read. Not thread-safe; movable.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Column names as the database reports them; an error once closed.
  base::Result<std::vector<std::string>> Columns() const;
  // Moves to the next row: false at the end or on an error (see Err()).
  bool Next();
  // The current row's values, one per column (valid after Next() was true).
  std::span<const Value> Values() const;
  // Copies the current row into typed holders, one per column.
  template <class... T>
  base::Error Scan(T*... dest) const {
    const internal::ScanDest d[] = {ScanInto(dest)..., internal::ScanDest{nullptr, nullptr}};
    return ScanChecked(std::span(d, sizeof...(T)));
  }
  // The error that ended Next(), if any.
  base::Error Err() const { return err_; }
  // Releases the connection; later calls do nothing. An error of draining
  // the unread rows is returned (and the connection is dropped).
  base::Error Close();

 private:
  friend class Pool;
  Rows(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Conn> conn, std::unique_ptr<internal::Cursor> cursor);
  base::Error ScanChecked(std::span<const internal::ScanDest> dests) const;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<internal::Conn> conn_;
  std::unique_ptr<internal::Cursor> cursor_;
  std::vector<std::string> columns_;
  base::Error err_;
  bool on_row_ = false;
  bool closed_ = true;
};

// The result of a single-row query: the statement's error, or the first row
// (ErrNoRows when there was none), reported when the row is scanned.
class Row {
 public:
  explicit Row(base::Error err) : err_(std::move(err)) {}
  Row(std::vector<std::string> columns, std::vector<Value> values, std::vector<std::string> store);

  template <class... T>
  base::Error Scan(T*... dest) const {
    const internal::ScanDest d[] = {ScanInto(dest)..., internal::ScanDest{nullptr, nullptr}};
    return ScanChecked(std::span(d, sizeof...(T)));
  }
  base::Error Err() const { return err_; }

 private:
  base::Error ScanChecked(std::span<const internal::ScanDest> dests) const;
  base::Error err_;
  std::vector<std::string> columns_;
  std::vector<std::string> store_;  // owns the bytes of values_
  std::vector<Value> values_;
};

struct PoolStats {
  int open = 0;           // connections open or being opened
  int idle = 0;           // of which idle
  int in_use = 0;         // of which handed out
  int waiting = 0;        // callers waiting for a connection now
  int max_open_seen = 0;  // highest `open` so far
  int64_t opened = 0;     // connections opened so far
  int64_t replaced = 0;   // idle connections found closed and replaced
  int64_t waits = 0;      // times a caller had to wait
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the settings; connects only when a statement needs a connection.
  static base::Result<std::shared_ptr<Pool>> Open(Config config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // n > 0: keep at most n idle connections; 0: the default of 2; n < 0:
  // keep none. Never more than the maximum of open connections.
  void SetMaxIdle(int n);
  // n > 0: at most n connections at once; n <= 0: no limit.
  void SetMaxOpen(int n);

  // Checks that the database answers, on a pooled connection.
  base::Error Ping();
  base::Result<ExecResult> Exec(std::string_view query, Params params = {});
  base::Result<Rows> Query(std::string_view query, Params params = {});
  Row QueryRow(std::string_view query, Params params = {});
  base::Result<ExecResult> Exec(std::string_view query, std::initializer_list<Param> params) {
    return Exec(query, Params(params.begin(), params.size()));
  }
  base::Result<Rows> Query(std::string_view query, std::initializer_list<Param> params) {
    return Query(query, Params(params.begin(), params.size()));
  }
  Row QueryRow(std::string_view query, std::initializer_list<Param> params) {
    return QueryRow(query, Params(params.begin(), params.size()));
  }

  // Cuts short every statement running now (the stop's bound): the sockets
  // of the connections in use are shut, so each statement fails at the
  // connection level, and the server's sessions of those connections are
  // ended before the pool runs anything else. Callable from any thread.
  void Interrupt();

  // Closes the idle connections and refuses every later operation with
  // ErrClosed (waiting callers too); connections in use close when they are
  // given back. Idempotent; never fails.
  base::Error Close();

  uint64_t RetryableFailures() const { return retryable_failures_.load(std::memory_order_relaxed); }
  PoolStats Stats() const;

 private:
  friend class Rows;
  struct Waiter;
  explicit Pool(Config config);
  // A connection from AcquireConn over which the sessions of connections
  // that broke have been ended.
  base::Result<std::unique_ptr<internal::Conn>> Acquire();
  // A live connection: an idle one (checked, replaced when the server closed
  // it), a new one, or one handed over after waiting.
  base::Result<std::unique_ptr<internal::Conn>> AcquireConn();
  // Ends, over `conn`, the sessions of connections that broke; fails when
  // one cannot be ended now.
  base::Error EndBrokenSessions(internal::Conn& conn);
  // Gives a connection back: to a waiter, to the idle list, or closed.
  void Release(std::unique_ptr<internal::Conn> conn);
  void Discard(std::unique_ptr<internal::Conn> conn);
  // Takes a connection given back out of busy_.
  void Unbusy(internal::Conn* conn);
  // `err` with its failure class; connection and transient ones are counted.
  base::Error Note(base::Error err);
  // Runs attempt(conn, &retry) on a connection from Acquire, on another one
  // (up to kMaxAttempts in all) while it fails with retry set: nothing was
  // sent. An attempt that keeps the connection moves it out. Noted error.
  template <class Attempt>
  base::Error WithRetry(Attempt attempt);
  int MaxIdleLocked() const REQUIRES(mu_);
  void TrimIdleLocked(std::vector<std::unique_ptr<internal::Conn>>* drop) REQUIRES(mu_);
  void WakeOneLocked() REQUIRES(mu_);
  std::chrono::steady_clock::time_point Now() const;

  const Config config_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  // A Waiter's members are guarded by mu_ too.
  std::vector<std::unique_ptr<internal::Conn>> idle_ GUARDED_BY(mu_);  // most recently used last
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);                       // oldest first
  std::vector<internal::Conn*> busy_ GUARDED_BY(mu_);                  // handed out by Acquire, for Interrupt
  int open_ GUARDED_BY(mu_) = 0;
  int in_use_ GUARDED_BY(mu_) = 0;
  int max_idle_ GUARDED_BY(mu_) = 0;  // as set: 0 default, < 0 none
  int max_open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  PoolStats counters_ GUARDED_BY(mu_);
  std::atomic<uint64_t> retryable_failures_{0};
  // Sessions of connections that broke, not yet seen ended; the flag says
  // whether there are any, read without the lock.
  std::vector<internal::Session> unended_ GUARDED_BY(mu_);
  std::atomic<bool> have_unended_{false};
};

// The failure class of a server or client-library error number (see above).
base::FailureClass ClassifyFailure(int code);

namespace internal {
template <class T>
struct ScanTraits {
  static ScanDest Make(T* p) {
    if constexpr (std::is_same_v<T, std::string>) {
      return {p, &AssignString};
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return {p, [](void* q, const Value& v) { return AssignInt(q, v, sizeof(T), std::is_signed_v<T>); }};
    } else if constexpr (std::is_floating_point_v<T>) {
      return {p, [](void* q, const Value& v) { return AssignFloat(q, v, sizeof(T) == 4); }};
    } else {
      static_assert(sizeof(T) == 0, "unsupported scan holder");
    }
  }
};
template <class T>
struct ScanTraits<std::optional<T>> {
  static ScanDest Make(std::optional<T>* p) {
    return {p, [](void* q, const Value& v) -> base::Error {
              auto& o = *static_cast<std::optional<T>*>(q);
              if (v.null()) {
                o.reset();
                return {};
              }
              T tmp{};
              ScanDest inner = ScanTraits<T>::Make(&tmp);
              if (base::Error e = inner.assign(&tmp, v)) return e;
              o = std::move(tmp);
              return {};
            }};
  }
};
}  // namespace internal

template <class T>
internal::ScanDest ScanInto(T* p) {
  return internal::ScanTraits<T>::Make(p);
}

}  // namespace sql
