// The database library: `Database`, a small record around one pooled SQL
// handle, with statement operations, row readers (rows of texts, rows of
// records), stored-procedure calls, a deferred statement queue and a keyed
// cache. It knows no particular database: statements are plain SQL text
// with positional `?` parameters, passed as a list of values of any kind:
//   db.Update("UPDATE t SET type = ? WHERE uuid = ?", 1, uuid);
// (a single std::vector<sql::Param> or sql::Params is passed through as the
// whole list).
//
// Nothing here logs, retries or sets a time-out; the SQL layer's errors come
// back unchanged, with their failure classes (platform/sql/sql.h). A Database
// is never changed after it is set up; its operations may run on any number
// of threads at once (each statement gets its own pooled connection).
#pragma once

#include <any>
#include <array>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/number.h"
#include "platform/base/record.h"
#include "platform/base/sync.h"
#include "platform/sql/parse.h"
#include "platform/sql/sql.h"

namespace db {

// ---- Rows of texts ---------------------------------------------------------

// One row as a hash map from column name (as the database reports it) to
// the column's text.
class OneRow : public std::unordered_map<std::string, std::string> {
 public:
  using unordered_map::unordered_map;
  // True when the row has the column, whatever its text.
  bool Exist(const std::string& column) const { return count(column) != 0; }
  // The column's text; empty when the row has no such column.
  std::string Get(const std::string& column) const;
  // The column's text by Atoi / Atoi64 without a fallback; 0 when absent.
  int64_t GetInt(const std::string& column) const;
  int64_t GetInt64(const std::string& column) const;
  void Set(const std::string& column, std::string text) { insert_or_assign(column, std::move(text)); }
};

using Results = std::vector<OneRow>;

// A signed decimal text (optional '+' or '-', one or more ASCII digits,
// nothing else, within int64) as a number; otherwise the first fallback, or
// 0 without one. Further fallbacks are ignored.
int64_t Atoi(std::string_view text);
template <std::integral... More>
int64_t Atoi(std::string_view text, int64_t fallback, More... /*ignored*/);
int64_t Atoi64(std::string_view text);
template <std::integral... More>
int64_t Atoi64(std::string_view text, int64_t fallback, More... /*ignored*/);

// ---- Query2 destinations -----------------------------------------------------

// Query2's destination errors, plain values with exactly these texts.
extern const base::Error ErrNotPointer;             // "is not pointer"
extern const base::Error ErrNotSlicePointer;        // "is not slice pointer"
extern const base::Error ErrNotStructSlicePointer;  // "is not struct slice pointer"

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr bool kIsParamList = std::is_same_v<T, std::vector<sql::Param>> || std::is_same_v<T, sql::Params>;

// The parameters as one list; a single ready-made list is passed through.
template <class... A>
auto Pack(const A&... a) {
  if constexpr (sizeof...(A) == 1 && (kIsParamList<A> && ...)) {
    return sql::Params(a...);
  } else {
    return std::array<sql::Param, sizeof...(A)>{sql::Param(a)...};
  }
}
}  // namespace detail

class Database;

// ---- Deferred statement queue ----------------------------------------------

// One deferred statement: the handle that runs it (a copy of the record,
// sharing its pool), the statement and its parameters.
struct QueueItem;

// A list of deferred statements and the one worker loop that runs them in
// queue order, one at a time. Results and errors of queued statements are
// dropped. Thread-safe.
class QueueList {
 public:
  void Push(std::shared_ptr<QueueItem> item);
  // The oldest item; waits while the list is empty. Null once stopped.
  std::shared_ptr<QueueItem> Pop();
  // Runs items until Stop(); returns then. Items left in the list are not run.
  void Start();
  void Stop();
  bool quited() const;
  size_t size() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<QueueItem>> list_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  bool quited_ GUARDED_BY(mu_) = false;
};

// The process-wide queue; its worker thread starts on first use and is
// stopped and joined when the process exits.
QueueList& SharedQueue();

// ---- Keyed cache -----------------------------------------------------------

// Values of any kind under text keys, in named namespaces ("default" when
// none is named; of a list of names only the first counts). Values are kept
// as given: a shared_ptr stays shared with the caller. No expiry, no limit.
// Guarded by a mutex, so safe from several threads.
class Cache {
 public:
  Cache();  // holds the empty namespace "default"
  // Empties "default"; other namespaces stay.
  void Init();
  // Stores the value, replacing an earlier one; a named namespace that does
  // not exist yet is created.
  void Set(const std::string& key, std::any value, std::initializer_list<std::string_view> ns = {});
  // The value, or nothing (a missing namespace is not created).
  std::optional<std::any> Get(const std::string& key, std::initializer_list<std::string_view> ns = {}) const;
  // Removes the key if present; namespaces are never removed.
  void Del(const std::string& key, std::initializer_list<std::string_view> ns = {});
  bool HasNamespace(std::string_view ns) const;

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::any>> data_ GUARDED_BY(mu_);
};

// The process-wide cache.
Cache& SharedCache();

// ---- Database --------------------------------------------------------------

class Database {
 public:
  std::string Type;               // free text kept with the handle
  std::shared_ptr<sql::Pool> DB;  // the pool every statement runs on

  // Closes the pool; later operations fail with sql::ErrClosed.
  void Close() const;

  template <class... A>
  base::Result<sql::ExecResult> Exec(std::string_view query, const A&... args) const {
    return ExecP(query, detail::Pack(args...));
  }
  // An open cursor; the caller reads it and closes it.
  template <class... A>
  base::Result<sql::Rows> Query(std::string_view query, const A&... args) const {
    return QueryP(query, detail::Pack(args...));
  }
  // The first row; the statement's error, or sql::ErrNoRows, when scanned.
  template <class... A>
  sql::Row QueryRow(std::string_view query, const A&... args) const {
    return QueryRowP(query, detail::Pack(args...));
  }
  // The last insert id; -1 with the error on failure.
  template <class... A>
  base::Result<int64_t> Insert(std::string_view query, const A&... args) const {
    return InsertP(query, detail::Pack(args...));
  }
  // The number of rows affected; -1 with the error on failure.
  template <class... A>
  base::Result<int64_t> Update(std::string_view query, const A&... args) const {
    return UpdateP(query, detail::Pack(args...));
  }
  // Exactly what Update returns.
  template <class... A>
  base::Result<int64_t> Delete(std::string_view query, const A&... args) const {
    return UpdateP(query, detail::Pack(args...));
  }

  // Every row as column name -> text (NULL as the empty text, typed values
  // in their default text form; of two equal names the later column wins).
  // An empty list, not an error, when there is no row. A failure that ends
  // the rows early (a connection lost while reading) is returned as the
  // error, so a cut-off result never passes for a whole one.
  template <class... A>
  base::Result<Results> Select(std::string_view query, const A&... args) const {
    return SelectP(query, detail::Pack(args...));
  }
  // The first row of Select, or an empty row.
  template <class... A>
  base::Result<OneRow> SelectOne(std::string_view query, const A&... args) const {
    return SelectOneP(query, detail::Pack(args...));
  }

  // Fills *dest, a std::vector of BASE_RECORD records, matching each column
  // to the field whose `sql` key names it; *dest is replaced only when the
  // whole call succeeds. A bad destination fails before anything runs:
  // ErrNotPointer, ErrNotSlicePointer, ErrNotStructSlicePointer.
  // Each value goes through its default text form ("42", "1e+06"; a float
  // field takes a typed number as it is); NULL and a text that does not parse
  // give the zero value. bool: false only for "false" (so 0 is true); intN and
  // uintN: a decimal kept in the field's width (300 into int8_t is 44);
  // strings and byte vectors: the bytes. Other kinds and columns are skipped.
  template <class D, class... A>
  base::Error Query2(std::string_view query, D&& dest, const A&... args) const;

  // ---- stored procedures: "EXEC <name> ?,?,..." --------------------------
  // "?" repeated count times, joined by ","; empty for count <= 0.
  static std::string GetProcPlaceholder(int64_t count);
  // The call text of a procedure with n parameters.
  static std::string ProcCall(std::string_view name, size_t n);

  // The last insert id, else the rows affected when the id is not
  // available; 0 with the error on failure.
  template <class... A>
  base::Result<int64_t> ExecProc(std::string_view name, const A&... args) const {
    return ExecProcP(name, detail::Pack(args...));
  }
  template <class... A>
  base::Error GetExecProcErr(std::string_view name, const A&... args) const {
    return ExecProcP(name, detail::Pack(args...)).err;
  }
  template <class... A>
  base::Result<sql::Rows> ProcQuery(std::string_view name, const A&... args) const {
    auto p = detail::Pack(args...);
    return QueryP(ProcCall(name, sql::Params(p).size()), p);
  }
  template <class... A>
  sql::Row ProcQueryRow(std::string_view name, const A&... args) const {
    auto p = detail::Pack(args...);
    return QueryRowP(ProcCall(name, sql::Params(p).size()), p);
  }
  template <class... A>
  base::Result<Results> ProcSelect(std::string_view name, const A&... args) const {
    auto p = detail::Pack(args...);
    return SelectP(ProcCall(name, sql::Params(p).size()), p);
  }
  template <class... A>
  base::Result<OneRow> ProcSelectOne(std::string_view name, const A&... args) const {
    auto p = detail::Pack(args...);
    return SelectOneP(ProcCall(name, sql::Params(p).size()), p);
  }
  // The first row's (status, message); (-99, the error's text) on any
  // error, sql::ErrNoRows included.
  template <class... A>
  std::pair<int64_t, std::string> ProcStatus(std::string_view name, const A&... args) const {
    auto p = detail::Pack(args...);
    return ProcStatusP(ProcCall(name, sql::Params(p).size()), p);
  }

  // Hands the statement to the shared queue and returns at once.
  template <class... A>
  void Queue(std::string_view query, const A&... args) const {
    auto p = detail::Pack(args...);
    sql::Params list(p);
    QueueP(query, std::vector<sql::Param>(list.begin(), list.end()));
  }

  // Connection-level and transient failures of the pool so far
  // (sql::Pool::RetryableFailures), for figures.
  uint64_t RetryableFailures() const;

  // The same operations with the parameters as one list.
  base::Result<sql::ExecResult> ExecP(std::string_view query, sql::Params params) const;
  base::Result<sql::Rows> QueryP(std::string_view query, sql::Params params) const;
  sql::Row QueryRowP(std::string_view query, sql::Params params) const;
  base::Result<int64_t> InsertP(std::string_view query, sql::Params params) const;
  base::Result<int64_t> UpdateP(std::string_view query, sql::Params params) const;
  base::Result<Results> SelectP(std::string_view query, sql::Params params) const;
  base::Result<OneRow> SelectOneP(std::string_view query, sql::Params params) const;
  base::Result<int64_t> ExecProcP(std::string_view name, sql::Params params) const;
  std::pair<int64_t, std::string> ProcStatusP(std::string_view call, sql::Params params) const;
  void QueueP(std::string_view query, std::vector<sql::Param> params) const;
  // Query2 once the destination is known to be a vector of records: fills
  // `fresh` (an empty vector of that type) by `list_type`.
  base::Error Query2P(std::string_view query, const base::TypeDesc* list_type, void* fresh, sql::Params params) const;
};

struct QueueItem {
  Database DB;
  std::string Query;
  std::vector<sql::Param> Params;
};

// ---- templates -------------------------------------------------------------

template <std::integral... More>
int64_t Atoi(std::string_view text, int64_t fallback, More...) {
  int64_t v = 0;
  return base::ParseInt(text, &v) ? v : fallback;
}

template <std::integral... More>
int64_t Atoi64(std::string_view text, int64_t fallback, More...) {
  return Atoi(text, fallback);
}

template <class D, class... A>
base::Error Database::Query2(std::string_view query, D&& dest, const A&... args) const {
  using P = std::remove_cvref_t<D>;
  if constexpr (!std::is_pointer_v<P>) {
    return ErrNotPointer;
  } else {
    using L = std::remove_pointer_t<P>;
    static_assert(!std::is_const_v<L>, "Query2 needs a writable destination");
    if (dest == nullptr) return ErrNotPointer;
    if constexpr (!detail::IsVector<L>::value) {
      return ErrNotSlicePointer;
    } else {
      using E = typename L::value_type;
      if constexpr (!base::Describable<E>) {
        return ErrNotStructSlicePointer;
      } else {
        if (base::TypeOf<E>()->kind != base::Kind::kRecord) return ErrNotStructSlicePointer;
        L fresh;
        fresh.reserve(50);
        auto p = detail::Pack(args...);
        if (base::Error err = Query2P(query, base::TypeOf<L>(), &fresh, p)) return err;
        *dest = std::move(fresh);
        return {};
      }
    }
  }
}

}  // namespace db
