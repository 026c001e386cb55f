// Client connections over MariaDB Connector/C: connecting, prepared and
// plain statements, and the two cursor kinds (binary rows of a prepared
// statement, text rows of a plain query).
#include <errmsg.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/base/format.h"
#include "platform/sql/internal/conn.h"

namespace sql::internal {

namespace {

void LibraryInit() {
  // mysql_library_init must not run in two threads at once. call_once lets the first caller do it
  // and makes the others wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The types that Shape reads through one 64-bit slot. A type not listed in this or the other
// tests, DECIMAL for one, is fetched as bytes.
bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return true;
    default: return false;
  }
}

bool IsTimeType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME: return true;
    default: return false;
  }
}

// `v` in decimal, zero-padded to at least `width` digits.
void AppendPadded(std::string* out, unsigned long v, int width) {
  // The digits come out last one first, so they are gathered here and appended backwards. Zero
  // still gives one digit, and a number longer than `width` is kept whole: with width 2, 7 becomes
  // "07" and 838 stays "838".
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(digits[--n]);
}

// The database's own text form of a date-and-time value.
void FormatTime(const MYSQL_TIME& t, enum_field_types type, unsigned decimals, std::string* out) {
  out->clear();
  const bool date = type != MYSQL_TYPE_TIME;
  if (date) {
    AppendPadded(out, t.year, 4);
    out->push_back('-');
    AppendPadded(out, t.month, 2);
    out->push_back('-');
    AppendPadded(out, t.day, 2);
    if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) return;
    out->push_back(' ');
    AppendPadded(out, t.hour, 2);
  } else {
    if (t.neg) out->push_back('-');
    // A TIME value may exceed a day, with the days in a field of their own; they are folded into
    // the hours, so 1 day and 3 hours give "27".
    AppendPadded(out, static_cast<unsigned long>(t.day) * 24 + t.hour, 2);
  }
  out->push_back(':');
  AppendPadded(out, t.minute, 2);
  out->push_back(':');
  AppendPadded(out, t.second, 2);
  unsigned digits = decimals;
  if (digits > 6) digits = t.second_part != 0 ? 6 : 0;  // width not known: only when there is a fraction
  if (digits == 0) return;
  out->push_back('.');
  const size_t at = out->size();
  // The microseconds are padded to six digits before the cut, so that leading zeros keep their
  // place: 5000 with 3 decimals becomes "005000" and then "005". The cut truncates and does not
  // round.
  AppendPadded(out, t.second_part % 1000000, 6);
  out->resize(at + digits);  // the leading `digits` of the six
}

// A peer that vanished without closing (a dropped network path) is noticed
// within about `timeout`: keep-alive probes while waiting for an answer, and
// TCP_USER_TIMEOUT while sent data stays unacknowledged.
void KeepAlive(my_socket fd, std::chrono::seconds timeout) {
  if (fd == MARIADB_INVALID_SOCKET) return;
  const int total = static_cast<int>(timeout.count());
  // Idle time plus three probe intervals stay within the timeout: for 30 s the first probe goes
  // out after 10 s and the rest 5 s apart, giving up after about 25 s. The lower bound of 1
  // matters for short timeouts, since the kernel refuses 0 for these options.
  const int idle = std::max(1, total / 3);
  const int interval = std::max(1, total / 6);
  const int count = 3;
  const int on = 1;
  const unsigned user_timeout_ms = static_cast<unsigned>(total) * 1000u;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace

// Rows of a prepared statement, fetched one at a time from the server into
// the statement's result binding (Conn::Prepared), which the statement's
// later executions reuse while its columns stay the same.
class StmtCursor final : public Cursor {
 public:
  using Form = ResultColumn::Form;

  StmtCursor(Conn* conn, Conn::Prepared* p) : conn_(conn), p_(p), st_(p->st) {}

  // The static empty list gives the returned reference something lasting to point to when there is
  // no result set.
  const std::vector<std::string>& columns() const override {
    static const std::vector<std::string> kNone;
    return rows_ ? p_->columns : kNone;
  }

  // Runs after a successful execute and before Next. It reuses the binding of an earlier execution
  // when the columns match, which keeps buffers that have already grown, and otherwise builds a
  // new one. A statement without columns is marked done at once, so Next gives no row and Finish
  // goes straight on to later results.
  base::Error Init() {
    const unsigned n = mysql_stmt_field_count(st_);
    if (n == 0) {
      done_ = true;  // a statement without a result set
      return {};
    }
    rows_ = true;
    // The column descriptions of the last execution (the client library
    // keeps them with the statement).
    const MYSQL_FIELD* fields = st_->fields;
    if (fields == nullptr) return conn_->StmtError(st_);
    if (!SameColumns(fields, n)) Shape(fields, n);
    values_.resize(n);
    if (mysql_stmt_bind_result(st_, p_->result_binds.data())) return conn_->StmtError(st_);
    return {};
  }

  // The fetch fills the bound buffers, and the loop then turns them into values. The same buffers
  // are written again by the next fetch. On failure the cursor is both done and failed, which
  // Finish uses to decide about the connection.
  bool Next(base::Error* err) override {
    if (done_) return false;
    int r = mysql_stmt_fetch(st_);
    if (r == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    // Truncation is not a failure here: it says that a value was larger than its buffer, and the
    // kBytes case below compares the lengths and fetches such a value again.
    if (r != 0 && r != MYSQL_DATA_TRUNCATED) {
      done_ = true;
      failed_ = true;
      *err = conn_->StmtError(st_);
      return false;
    }
    std::vector<ResultColumn>& cols = p_->cols;
    std::vector<MYSQL_BIND>& binds = p_->result_binds;
    bool rebind = false;
    for (size_t i = 0; i < cols.size(); ++i) {
      ResultColumn& c = cols[i];
      // NULL is tested first because the buffer of a NULL column may still hold an earlier row's
      // value.
      if (c.is_null || c.form == Form::kNull) {
        values_[i] = Value();
        continue;
      }
      switch (c.form) {
        case Form::kInt:
          // The slot is signed, so a large unsigned value arrives as a negative number:
          // 18446744073709551615 reads as -1. Values above the int64 maximum are cast back and
          // passed on as decimal text; 9223372036854775807 still goes out as an integer.
          if (c.is_unsigned &&
              static_cast<uint64_t>(c.i) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            c.text = std::to_string(static_cast<uint64_t>(c.i));
            values_[i] = Value::Bytes(c.text);
          } else {
            values_[i] = Value::Int64(c.i);
          }
          break;
        case Form::kFloat32: values_[i] = Value::Float32(c.f32); break;
        case Form::kFloat64: values_[i] = Value::Float64(c.f64); break;
        case Form::kTime:
          FormatTime(c.time, c.type, c.decimals, &c.text);
          values_[i] = Value::Bytes(c.text);
          break;
        case Form::kBytes:
          // `length` is the full size of the value even when less was stored. A 1000-byte value in
          // a 256-byte buffer leaves length at 1000, and the buffer grows to exactly that.
          if (c.length > c.buf.size()) {
            // The value did not fit: grow the buffer (for this and later
            // executions) and fetch the column again.
            c.buf.resize(c.length);
            // Growing may move the storage, so the binding must take the new address before the
            // column is fetched again.
            binds[i].buffer = c.buf.data();
            binds[i].buffer_length = c.buf.size();
            if (mysql_stmt_fetch_column(st_, &binds[i], static_cast<unsigned>(i), 0)) {
              done_ = true;
              failed_ = true;
              *err = conn_->StmtError(st_);
              return false;
            }
            rebind = true;
          }
          values_[i] = Value::Bytes(std::string_view(c.buf.data(), c.length));
          break;
        case Form::kNull: break;
      }
    }
    // The client library works from its own copy of the bindings, which still holds the old buffer
    // address. Without binding again, the next fetch would write into storage that the resize has
    // released.
    if (rebind && mysql_stmt_bind_result(st_, binds.data())) {
      done_ = true;
      failed_ = true;
      *err = conn_->StmtError(st_);
      return false;
    }
    return true;
  }

  // Brings the connection to the point where it can take another command: the server's remaining
  // rows and result sets must be read first, or the next command fails as out of sync. Rows left
  // over are fetched and dropped. The statement itself stays prepared for later use.
  base::Error Finish() override {
    base::Error err;
    if (!done_) {
      int r;
      while ((r = mysql_stmt_fetch(st_)) == 0 || r == MYSQL_DATA_TRUNCATED) {
      }
      done_ = true;
      if (r != MYSQL_NO_DATA) err = conn_->StmtError(st_);
    }
    // After an error there is no sound point to read on from, so later result sets are asked for
    // only while the connection still works.
    if (!err && !conn_->broken_) {
      // Further result sets (a procedure call ends with one more status).
      while (mysql_stmt_more_results(st_)) {
        // Zero means another result is ready, a negative value that there is none, and a positive
        // one an error.
        int r = mysql_stmt_next_result(st_);
        if (r > 0) {
          err = conn_->StmtError(st_);
          break;
        }
        if (r < 0) break;
        // A set with columns is stored whole, so that its rows are off the connection before the
        // next result is asked for.
        if (mysql_stmt_field_count(st_) > 0 && mysql_stmt_store_result(st_)) {
          err = conn_->StmtError(st_);
          break;
        }
      }
    }
    if (failed_ && !err) {
      // The failure was reported by Next(); the connection's state after a
      // fetch error is not known, so it is not reused.
      conn_->broken_ = true;
    }
    mysql_stmt_free_result(st_);
    return err;
  }

 private:
  // The binding made for an earlier execution fits these columns: the same
  // names and binary forms.
  bool SameColumns(const MYSQL_FIELD* fields, unsigned n) const {
    // The declared length is not compared: a longer value makes Next grow the buffer, so the old
    // binding still serves. The name is compared because columns() hands out the stored names.
    if (p_->cols.size() != n) return false;
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      const ResultColumn& c = p_->cols[i];
      if (c.type != f.type || c.decimals != f.decimals || c.is_unsigned != ((f.flags & UNSIGNED_FLAG) != 0) ||
          std::string_view(f.name, f.name_length) != p_->columns[i]) {
        return false;
      }
    }
    return true;
  }

  // Builds the column records and the binding that points into them. `cols` gets its final size
  // before an address is taken; changing its size later without rebuilding `binds` would leave
  // those pointers dangling.
  void Shape(const MYSQL_FIELD* fields, unsigned n) {
    std::vector<std::string>& columns = p_->columns;
    std::vector<ResultColumn>& cols = p_->cols;
    std::vector<MYSQL_BIND>& binds = p_->result_binds;
    columns.clear();
    columns.reserve(n);
    cols.assign(n, ResultColumn{});
    binds.assign(n, MYSQL_BIND{});
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      columns.emplace_back(f.name, f.name_length);
      ResultColumn& c = cols[i];
      MYSQL_BIND& b = binds[i];
      c.type = f.type;
      c.decimals = f.decimals;
      c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      b.is_null = &c.is_null;
      b.length = &c.length;
      b.error = &c.error;
      if (IsIntegerType(f.type)) {
        c.form = Form::kInt;
        // The library widens the narrower integers to 64 bits, so one slot serves them; passing
        // the sign along keeps large unsigned values intact.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = static_cast<my_bool>(c.is_unsigned);
      } else if (f.type == MYSQL_TYPE_FLOAT) {
        c.form = Form::kFloat32;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f32;
      } else if (f.type == MYSQL_TYPE_DOUBLE) {
        c.form = Form::kFloat64;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.f64;
      } else if (IsTimeType(f.type)) {
        c.form = Form::kTime;
        b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
        b.buffer = &c.time;
        b.buffer_length = sizeof(MYSQL_TIME);
      } else if (f.type == MYSQL_TYPE_NULL) {
        c.form = Form::kNull;
        b.buffer_type = MYSQL_TYPE_NULL;
      } else {
        c.form = Form::kBytes;
        b.buffer_type = MYSQL_TYPE_STRING;
        // The start size is the declared length held between 16 and 256: 10 gives 16, 100 gives
        // 100, and a LONGTEXT column gives 256 instead of a buffer for its maximum. Larger values
        // are dealt with when they arrive.
        c.buf.resize(std::min<unsigned long>(std::max<unsigned long>(f.length, 16), 256));
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
      }
    }
  }

  Conn* conn_;
  // Belongs to the connection's statement cache. The cursor must be finished before DropStatement
  // or ClearStatements removes the entry.
  Conn::Prepared* p_;
  MYSQL_STMT* st_;
  bool rows_ = false;  // the statement has a result set
  bool done_ = false;
  // Set when Next fails, so that Finish can mark the connection broken.
  bool failed_ = false;
};

// Rows of a plain query, read one at a time; every value is text.
class TextCursor final : public Cursor {
 public:
  explicit TextCursor(Conn* conn) : conn_(conn) {}
  const std::vector<std::string>& columns() const override { return columns_; }
  ~TextCursor() override {
    // Finish clears the pointer, so this frees a result only when Finish has not. Freeing may
    // still read from the connection, which must therefore outlive the cursor.
    if (res_ != nullptr) mysql_free_result(res_);
  }

  base::Error Init() {
    MYSQL* m = conn_->m_;
    res_ = mysql_use_result(m);
    if (res_ == nullptr) {
      // A null result has two meanings: with columns announced it is a failure, without them the
      // statement simply returns no rows.
      if (mysql_field_count(m) != 0) return conn_->ConnError();
      done_ = true;
      return {};
    }
    unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    columns_.reserve(n);
    for (unsigned i = 0; i < n; ++i) columns_.emplace_back(fields[i].name, fields[i].name_length);
    values_.resize(n);
    return {};
  }

  bool Next(base::Error* err) override {
    if (done_) return false;
    MYSQL_ROW row = mysql_fetch_row(res_);
    if (row == nullptr) {
      done_ = true;
      // The library gives a null row both at the end and on a failure; the error number tells them
      // apart.
      if (mysql_errno(conn_->m_) != 0) {
        failed_ = true;
        *err = conn_->ConnError();
      }
      return false;
    }
    // The lengths belong to the current row and are needed because a value may contain NUL bytes.
    // A null pointer is SQL NULL, while an empty string has a pointer and length 0.
    unsigned long* lengths = mysql_fetch_lengths(res_);
    for (size_t i = 0; i < values_.size(); ++i) {
      values_[i] = row[i] == nullptr ? Value() : Value::Bytes(std::string_view(row[i], lengths[i]));
    }
    return true;
  }

  // Does for text rows what StmtCursor::Finish does for binary ones: it reads what is left of this
  // result, frees it, then works through further results until the connection is free for the next
  // command.
  base::Error Finish() override {
    MYSQL* m = conn_->m_;
    base::Error err;
    if (res_ != nullptr) {
      if (!done_) {
        while (mysql_fetch_row(res_) != nullptr) {
        }
        done_ = true;
        if (mysql_errno(m) != 0) err = conn_->ConnError();
      }
      mysql_free_result(res_);
      // Keeps the destructor from freeing the result a second time.
      res_ = nullptr;
    }
    if (!err && !conn_->broken_) {
      while (mysql_more_results(m)) {
        int r = mysql_next_result(m);
        if (r > 0) {
          err = conn_->ConnError();
          break;
        }
        if (r < 0) break;
        if (MYSQL_RES* extra = mysql_use_result(m)) {
          // The rows of a later result are read and dropped one by one, so a large one takes no
          // memory.
          while (mysql_fetch_row(extra) != nullptr) {
          }
          mysql_free_result(extra);
          if (mysql_errno(m) != 0) {
            err = conn_->ConnError();
            break;
          }
        }
      }
    }
    if (failed_ && !err) conn_->broken_ = true;
    return err;
  }

 private:
  Conn* conn_;
  MYSQL_RES* res_ = nullptr;
  std::vector<std::string> columns_;
  bool done_ = false;
  bool failed_ = false;
};

namespace {

// TLS through Connector/C: enforcing TLS makes a server without it fail the
// connect; a CA makes the client check the server's chain, and verifying
// the server certificate adds the check of its name against the host.
void SetTls(MYSQL* m, const Config& config) {
  // Must run before mysql_real_connect, which acts on these options. Open checks afterwards that a
  // cipher is really in use.
  my_bool on = 1;
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  if (!config.tls_ca.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, config.tls_ca.c_str());
  if (!config.tls_cert.empty()) mysql_options(m, MYSQL_OPT_SSL_CERT, config.tls_cert.c_str());
  if (!config.tls_key.empty()) mysql_options(m, MYSQL_OPT_SSL_KEY, config.tls_key.c_str());
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, config.tls == Config::Tls::kVerifyIdentity ? &on : &off);
}

}  // namespace

// Options go between mysql_init and the connect, because the connect acts on them. Until the Conn
// exists, a failure has to close the handle by hand; from then on its destructor does so, also
// when ReadSession fails.
base::Result<std::unique_ptr<Conn>> Conn::Open(const Config& config) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Error::New("sql: cannot allocate a connection");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  my_bool no = 0;
  unsigned no_infile = 0;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // A silent reconnect would start a new session, without the prepared statements in the cache and
  // under another session id.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, config.charset.c_str());
  // A timeout of zero leaves the library's own setting in place.
  if (config.connect_timeout.count() > 0) {
    unsigned t = static_cast<unsigned>(config.connect_timeout.count());
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  }
  if (config.io_timeout.count() > 0) {
    unsigned t = static_cast<unsigned>(config.io_timeout.count());
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  if (config.tls != Config::Tls::kOff) SetTls(m, config);
  std::string init;
  if (!config.sql_mode.empty()) {
    // Runs as part of the connect: a mode the server refuses fails it.
    init = "SET SESSION sql_mode = '" + config.sql_mode + "'";
    mysql_options(m, MYSQL_INIT_COMMAND, init.c_str());
  }
  if (mysql_real_connect(m, config.host.c_str(), config.user.c_str(), config.password.c_str(),
                         config.schema.empty() ? nullptr : config.schema.c_str(), config.port, nullptr, 0) == nullptr) {
    // The message lives in the handle, so it is taken before mysql_close releases it.
    base::Error err = base::Error::New(mysql_error(m), static_cast<int>(mysql_errno(m)));
    mysql_close(m);
    return err;
  }
  // The client enforces TLS only when it verifies the server's name: a
  // server without TLS would otherwise be talked to in plain text.
  if (config.tls != Config::Tls::kOff && mysql_get_ssl_cipher(m) == nullptr) {
    mysql_close(m);
    return base::Error::New("sql: TLS is required, but the server does not support it");
  }
  // The socket exists only after the connect, so its options are set here.
  if (config.io_timeout.count() > 0) KeepAlive(mysql_get_socket(m), config.io_timeout);
  std::unique_ptr<Conn> conn(new Conn(m));
  if (base::Error err = conn->ReadSession()) return err;
  return conn;
}

// Stores the id and host by which EndSession can later recognize this session. The id alone is not
// enough, since a restarted server counts from the beginning again.
base::Error Conn::ReadSession() {
  session_.id = mysql_thread_id(m_);
  std::optional<std::string> host;
  // Listed only when the server's own id for the session is the one its
  // greeting gave; a proxy in between that answers with ids of its own
  // leaves the session unnamed.
  if (base::Error err = SessionHost(session_.id, &host, /*own=*/true)) {
    // A server that does not list it leaves the session unnamed; a
    // connection that failed on the way is of no use.
    return broken_ ? err : base::Error();
  }
  session_.host = host.value_or("");
  return {};
}

// Looks up the host the server lists for session `id`. No matching row is not an error: `host`
// then stays empty. For a TCP client the text includes the port, which sets apart sessions from
// one machine. The result is stored whole, so the connection is free again on return.
base::Error Conn::SessionHost(uint64_t id, std::optional<std::string>* host, bool own) {
  host->reset();
  std::string q = "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id);
  if (own) q += " AND ID = CONNECTION_ID()";
  if (mysql_real_query(m_, q.data(), q.size()) != 0) return ConnError();
  MYSQL_RES* res = mysql_store_result(m_);
  if (res == nullptr) return ConnError();
  if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) {
    host->emplace(row[0], mysql_fetch_lengths(res)[0]);
  }
  mysql_free_result(res);
  return {};
}

// Ends session `s` through this connection and waits until the server no longer lists it. The
// first pass sends the KILL and looks again at once; later passes look every 5 ms until `bound`
// has passed. The deadline is tested after a lookup, so even a bound of 0 gets one look after the
// KILL. `ended` stays true when the wait runs out.
base::Error Conn::EndSession(const Session& s, std::chrono::milliseconds bound, bool* ended) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  *ended = false;
  for (;;) {
    std::optional<std::string> host;
    if (base::Error err = SessionHost(s.id, &host)) return err;
    // Gone, or the id names a later session (the server restarted).
    if (!host || *host != s.host) return {};
    if (!*ended) {
      // The server answers a KILL before the session is gone, as it first has to stop and roll
      // back its work; hence the further lookups.
      const std::string q = "KILL CONNECTION " + std::to_string(s.id);
      if (mysql_real_query(m_, q.data(), q.size()) != 0) {
        const unsigned code = mysql_errno(m_);
        // Ended meanwhile, or not this user's to end (then not ours).
        if (code == ER_NO_SUCH_THREAD || code == ER_KILL_DENIED_ERROR) return {};
        return ConnError();
      }
      *ended = true;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Errorf("sql: session %d of a connection that broke still runs %d ms after it was ended", s.id,
                          static_cast<int64_t>(bound.count()))
          .WithClass(base::FailureClass::kTransient);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Conn::~Conn() {
  // Statements first: closing the connection invalidates their handles.
  ClearStatements();
  mysql_close(m_);
}

// Closes the cached statements and frees their buffers, so no cursor may still be reading from
// one.
void Conn::ClearStatements() {
  for (auto& [text, p] : stmts_) mysql_stmt_close(p->st);
  stmts_.clear();
}

void Conn::Interrupt() const {
  const my_socket fd = mysql_get_socket(m_);
  // The socket is shut down but not closed: a thread blocked on it wakes up, while the descriptor
  // keeps its number and cannot be given to another file. Closing is left to the destructor.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Meant for an idle connection, where nothing should be waiting to be read. Readable data means
// that the server has closed the connection or sent something unasked, so only a poll that finds
// nothing counts as alive. No packet is sent; a peer that vanished silently shows up in Ping
// instead.
bool Conn::Alive() const {
  if (broken_) return false;
  my_socket fd = mysql_get_socket(m_);
  if (fd == MARIADB_INVALID_SOCKET) return false;
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Turns the library's last error into an Error and, as a side effect, marks the connection broken
// when the code calls for it. Callers read broken_ afterwards, so the order matters.
base::Error Conn::ConnError() {
  int code = static_cast<int>(mysql_errno(m_));
  if (BreaksConnection(code)) broken_ = true;
  return base::Error::New(mysql_error(m_), code);
}

base::Error Conn::StmtError(MYSQL_STMT* st) {
  int code = static_cast<int>(mysql_stmt_errno(st));
  // Some failures are recorded on the connection and not on the statement; code 0 here means
  // looking there.
  if (code == 0) return ConnError();
  if (BreaksConnection(code)) broken_ = true;
  return base::Error::New(mysql_stmt_error(st), code);
}

base::Error Conn::Ping(bool* retry) {
  *retry = false;
  if (mysql_ping(m_) != 0) {
    base::Error err = ConnError();
    // Whatever code a failed ping gives, the connection is not used further.
    broken_ = true;
    *retry = true;  // a ping changes nothing
    return err;
  }
  return {};
}

void Conn::DropStatement(std::string_view query) {
  auto it = stmts_.find(query);
  if (it == stmts_.end()) return;
  mysql_stmt_close(it->second->st);
  stmts_.erase(it);
}

// Copies the arguments into buffers owned by `p`, so that the addresses given to the library can
// stay the same between executions. A second run with another integer of the same type only
// overwrites the slot; a changed type, sign or address makes a new bind necessary. The number of
// arguments must match the binding, which RunPrepared checks beforehand.
base::Error Conn::BindParams(Prepared& p, Params params) {
  bool rebind = !p.bound;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& in = params[i];
    MYSQL_BIND& b = p.binds[i];
    Scratch& s = p.scratch[i];
    enum_field_types type = MYSQL_TYPE_NULL;
    bool is_unsigned = false;
    void* buffer = nullptr;
    switch (in.type_) {
      case Param::Type::kNull: break;
      case Param::Type::kInt:
      case Param::Type::kUint: {
        is_unsigned = in.type_ == Param::Type::kUint;
        buffer = &s;
        switch (in.width_) {
          case 1:
            type = MYSQL_TYPE_TINY;
            if (is_unsigned) s.u8 = static_cast<uint8_t>(in.u_);
            else s.i8 = static_cast<int8_t>(in.i_);
            break;
          case 2:
            type = MYSQL_TYPE_SHORT;
            if (is_unsigned) s.u16 = static_cast<uint16_t>(in.u_);
            else s.i16 = static_cast<int16_t>(in.i_);
            break;
          case 4:
            type = MYSQL_TYPE_LONG;
            if (is_unsigned) s.u32 = static_cast<uint32_t>(in.u_);
            else s.i32 = static_cast<int32_t>(in.i_);
            break;
          default:
            type = MYSQL_TYPE_LONGLONG;
            if (is_unsigned) s.u64 = in.u_;
            else s.i64 = in.i_;
            break;
        }
        break;
      }
      case Param::Type::kFloat32:
        type = MYSQL_TYPE_FLOAT;
        s.f32 = in.f32_;
        buffer = &s;
        break;
      case Param::Type::kFloat64:
        type = MYSQL_TYPE_DOUBLE;
        s.f64 = in.f64_;
        buffer = &s;
        break;
      case Param::Type::kText:
      case Param::Type::kBytes: {
        type = in.type_ == Param::Type::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        std::string& t = p.texts[i];
        t.assign(in.s_);
        // Taken after the copy, because a longer text may have moved the storage; the comparison
        // below then notices the new address.
        buffer = t.data();
        p.lengths[i] = t.size();
        break;
      }
    }
    if (b.buffer_type != type || (b.is_unsigned != 0) != is_unsigned || b.buffer != buffer) {
      rebind = true;
      b = MYSQL_BIND{};
      b.buffer_type = type;
      b.is_unsigned = static_cast<my_bool>(is_unsigned);
      b.buffer = buffer;
      // The length is passed by pointer, so a text of another size in the same storage needs no
      // new bind.
      if (type == MYSQL_TYPE_STRING || type == MYSQL_TYPE_BLOB) b.length = &p.lengths[i];
    }
    if (b.length != nullptr) b.buffer_length = p.lengths[i];
  }
  if (rebind) {
    if (mysql_stmt_bind_param(p.st, p.binds.data()) != 0) {
      // The next execution then binds again even if its arguments look unchanged.
      p.bound = false;
      return StmtError(p.st);
    }
    p.bound = true;
  }
  return {};
}

// Finds the statement in the cache or prepares it, binds the arguments and executes. `retry` is
// set when the statement certainly did not run, so the caller may repeat it on another connection.
// The second round is for a cached statement the server no longer knows; by then it is freshly
// prepared, and the same answer is returned as an error.
base::Error Conn::RunPrepared(std::string_view query, Params params, Prepared** out, bool* retry) {
  *retry = false;
  for (int round = 0; round < 2; ++round) {
    bool fresh = false;
    Prepared* p = nullptr;
    if (auto it = stmts_.find(query); it != stmts_.end()) {
      p = it->second.get();
    } else {
      MYSQL_STMT* st = mysql_stmt_init(m_);
      if (st == nullptr) return ConnError();
      if (mysql_stmt_prepare(st, query.data(), query.size()) != 0) {
        base::Error err = StmtError(st);
        mysql_stmt_close(st);
        // Preparing executes nothing: a connection failure here is safe
        // to retry elsewhere.
        *retry = broken_;
        return err;
      }
      // A full cache is emptied as a whole. This comes before the new statement is added, which
      // would otherwise be closed with the others.
      if (stmts_.size() >= kMaxCachedStatements) ClearStatements();
      auto prepared = std::make_unique<Prepared>();
      prepared->st = st;
      size_t n = mysql_stmt_param_count(st);
      prepared->binds.assign(n, MYSQL_BIND{});
      prepared->scratch.resize(n);
      prepared->lengths.resize(n);
      prepared->texts.resize(n);
      // Short texts then fit without moving the storage, which keeps the bound address and saves
      // binding again.
      for (std::string& t : prepared->texts) t.reserve(64);
      p = prepared.get();
      stmts_.emplace(std::string(query), std::move(prepared));
      fresh = true;
    }
    MYSQL_STMT* st = p->st;
    if (p->binds.size() != params.size()) {
      return base::Errorf("sql: expected %d arguments, got %d", p->binds.size(), params.size());
    }
    if (base::Error err = BindParams(*p, params)) return err;
    if (mysql_stmt_execute(st) != 0) {
      int code = static_cast<int>(mysql_stmt_errno(st));
      base::Error err = StmtError(st);
      if (code == ER_UNKNOWN_STMT_HANDLER && !fresh) {
        // The server dropped the statement; nothing ran. Prepare it again.
        DropStatement(query);
        continue;
      }
      // A connection that breaks after sending reports a different code and leaves `retry` false,
      // since the server may have run the statement.
      if (code == CR_SERVER_GONE_ERROR) *retry = true;  // nothing was sent
      // An ordinary failure, such as a duplicate key, leaves the statement cached; only a handle
      // that is no longer usable is removed.
      if (broken_ || code == ER_UNKNOWN_STMT_HANDLER) DropStatement(query);
      return err;
    }
    *out = p;
    return {};
  }
  return base::Error::New("sql: prepared statement lost twice");
}

// Sends the query and leaves its results unread; Exec or a TextCursor must read them before the
// next command.
base::Error Conn::RunPlain(std::string_view query, bool* retry) {
  *retry = false;
  if (mysql_real_query(m_, query.data(), query.size()) != 0) {
    int code = static_cast<int>(mysql_errno(m_));
    base::Error err = ConnError();
    if (code == CR_SERVER_GONE_ERROR) *retry = true;
    return err;
  }
  return {};
}

base::Error Conn::Exec(std::string_view query, Params params, ExecResult* out, bool* retry) {
  if (!params.empty()) {
    Prepared* p = nullptr;
    if (base::Error err = RunPrepared(query, params, &p, retry)) return err;
    MYSQL_STMT* st = p->st;
    // Both numbers are read before draining, because later results of the same statement replace
    // them.
    int64_t affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    int64_t id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    if (mysql_stmt_field_count(st) == 0 && !mysql_stmt_more_results(st)) {
      *out = ExecResult(affected, id);  // nothing to read: the common case of a write
      return {};
    }
    // A cursor is used just to read and drop the results. Init comes first, as it tells Finish
    // whether there are rows to skip.
    StmtCursor drain(this, p);
    base::Error err = drain.Init();
    if (!err) err = drain.Finish();
    if (err) return err;
    *out = ExecResult(affected, id);
    return {};
  }
  if (base::Error err = RunPlain(query, retry)) return err;
  int64_t affected = 0;
  int64_t id = 0;
  for (;;) {
    // A result with rows is dropped, and one without supplies the counts, so the last of these
    // decides. A CALL that returns rows and then its status gives the numbers of the status.
    if (mysql_field_count(m_) > 0) {
      MYSQL_RES* res = mysql_store_result(m_);
      if (res == nullptr) return ConnError();
      mysql_free_result(res);
    } else {
      affected = static_cast<int64_t>(mysql_affected_rows(m_));
      id = static_cast<int64_t>(mysql_insert_id(m_));
    }
    int r = mysql_next_result(m_);
    if (r > 0) return ConnError();
    if (r < 0) break;
  }
  *out = ExecResult(affected, id);
  return {};
}

// Starts a statement and returns a cursor that reads its rows from this connection as they are
// asked for. Until the cursor's Finish has run, no other statement may use the connection. Both
// branches call Finish when Init fails, so that unread results do not block the next command.
base::Result<std::unique_ptr<Cursor>> Conn::Query(std::string_view query, Params params, bool* retry) {
  if (!params.empty()) {
    Prepared* p = nullptr;
    if (base::Error err = RunPrepared(query, params, &p, retry)) return err;
    auto cur = std::make_unique<StmtCursor>(this, p);
    if (base::Error err = cur->Init()) {
      (void)cur->Finish();
      return err;
    }
    return std::unique_ptr<Cursor>(std::move(cur));
  }
  if (base::Error err = RunPlain(query, retry)) return err;
  auto cur = std::make_unique<TextCursor>(this);
  if (base::Error err = cur->Init()) {
    (void)cur->Finish();
    return err;
  }
  return std::unique_ptr<Cursor>(std::move(cur));
}

}  // namespace sql::internal
