// One client connection and the row cursors that read from it. Used only by
// the pool; a Conn belongs to one caller at a time (the pool hands it out).
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace sql::internal {

// Error numbers after which the connection cannot be used again: those of
// the connection class (errors.cpp).
bool BreaksConnection(int code);

// A result set being read. Next() fills Values(); Finish() reads and drops
// what is left (further result sets too) so the connection can run the next
// statement. A failure that breaks the connection marks it broken.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual const std::vector<std::string>& columns() const = 0;
  std::span<const Value> values() const { return values_; }
  // False at the end; *err set when the end came from a failure.
  virtual bool Next(base::Error* err) = 0;
  virtual base::Error Finish() = 0;

 protected:
  std::vector<Value> values_;
};

// How one column of a prepared statement's rows is fetched: its binary
// form and the buffer the client library writes it into.
struct ResultColumn {
  enum class Form : uint8_t { kNull, kInt, kFloat32, kFloat64, kTime, kBytes };
  Form form = Form::kBytes;
  enum_field_types type = MYSQL_TYPE_STRING;
  unsigned decimals = 0;
  bool is_unsigned = false;
  my_bool is_null = 0;
  my_bool error = 0;
  unsigned long length = 0;
  int64_t i = 0;
  float f32 = 0;
  double f64 = 0;
  MYSQL_TIME time{};
  std::string buf;
  std::string text;
};

class Conn {
 public:
  static base::Result<std::unique_ptr<Conn>> Open(const Config& config);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // True when nothing waits to be read on the socket. An idle connection
  // that the server has closed reads as end-of-file (or holds the server's
  // farewell error packet), so this finds it without a round trip.
  bool Alive() const;
  // Shuts the connection's socket from another thread, so that a statement
  // it runs now fails at once at the connection level (for the stop).
  void Interrupt() const;
  bool broken() const { return broken_; }
  // Given back to the pool now / given back less than kFreshFor ago. A
  // server cannot have restarted in that time, so such a connection is used
  // without the Alive() check: back-to-back statements then cost one send
  // and one receive each, as with the client library alone.
  static constexpr std::chrono::microseconds kFreshFor{1000};
  void MarkReleased(std::chrono::steady_clock::time_point now) { released_ = now; }
  bool Fresh(std::chrono::steady_clock::time_point now) const { return now - released_ < kFreshFor; }

  // *retry is set when the failure happened before anything could have
  // been executed, so the caller may run the same thing on another
  // connection.
  base::Error Ping(bool* retry);

  // The server's session of this connection; an empty host when the server
  // did not tell it (the connection is then never ended from another).
  const Session& session() const { return session_; }
  // Ends `s` (the session of another connection to the same server, which
  // broke) and returns once the server no longer runs it: at once when it
  // is gone already or its id now names another session. *ended tells
  // whether it was still there and this ended it. Fails when this
  // connection fails, or when the session still runs after `bound`.
  base::Error EndSession(const Session& s, std::chrono::milliseconds bound, bool* ended);
  base::Error Exec(std::string_view query, Params params, ExecResult* out, bool* retry);
  base::Result<std::unique_ptr<Cursor>> Query(std::string_view query, Params params, bool* retry);

 private:
  friend class StmtCursor;
  friend class TextCursor;
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  union Scratch {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    float f32;
    double f64;
  };
  static constexpr size_t kMaxCachedStatements = 256;

  // A prepared statement with its parameter binding. The bound buffers are
  // its own (values are copied in), so as long as the kinds of the
  // parameters stay the same the binding is kept and only the values
  // change; the types then reach the server once, with the first execution.
  struct Prepared {
    MYSQL_STMT* st = nullptr;
    std::vector<MYSQL_BIND> binds;
    std::vector<Scratch> scratch;
    std::vector<unsigned long> lengths;
    std::vector<std::string> texts;
    bool bound = false;
    // The result binding: column names, buffers and the binding over them,
    // made at the first execution that has rows and kept while the columns
    // stay the same, so that executions allocate nothing for their rows.
    std::vector<std::string> columns;
    std::vector<ResultColumn> cols;
    std::vector<MYSQL_BIND> result_binds;
  };

  explicit Conn(MYSQL* m) : m_(m) {}
  // Reads this connection's session from the server.
  base::Error ReadSession();
  // The client address of session `id` as the server lists it; nothing when
  // the server runs no such session (with `own`: unless it is this one).
  base::Error SessionHost(uint64_t id, std::optional<std::string>* host, bool own = false);
  // Prepares (or finds) the statement, binds the parameters and executes it.
  base::Error RunPrepared(std::string_view query, Params params, Prepared** out, bool* retry);
  base::Error RunPlain(std::string_view query, bool* retry);
  // The connection's error (or the statement's) as an error value; marks the
  // connection broken when the failure broke it.
  base::Error ConnError();
  base::Error StmtError(MYSQL_STMT* st);
  void DropStatement(std::string_view query);
  void ClearStatements();
  // Puts the parameter values into the statement's buffers; binds them anew
  // only when a kind or a buffer changed.
  base::Error BindParams(Prepared& p, Params params);

  MYSQL* m_;
  Session session_;
  bool broken_ = false;
  std::chrono::steady_clock::time_point released_{};
  std::unordered_map<std::string, std::unique_ptr<Prepared>, SvHash, std::equal_to<>> stmts_;
};

}  // namespace sql::internal
