// Statement operations and stored-procedure calls of Database.
#include "lib/db/db.h"

namespace db {

namespace {

sql::Pool* PoolOf(const Database& d) { return d.DB.get(); }

}  // namespace

void Database::Close() const {
  // The pool object stays in place, so copies of this Database that share it are closed too.
  if (DB) (void)DB->Close();
}

uint64_t Database::RetryableFailures() const { return DB ? DB->RetryableFailures() : 0; }

base::Result<sql::ExecResult> Database::ExecP(std::string_view query, sql::Params params) const {
  // A Database without a pool reports the same error as a closed one instead of dereferencing
  // null.
  if (!PoolOf(*this)) return sql::ErrClosed;
  return DB->Exec(query, params);
}

base::Result<sql::Rows> Database::QueryP(std::string_view query, sql::Params params) const {
  if (!PoolOf(*this)) return sql::ErrClosed;
  return DB->Query(query, params);
}

sql::Row Database::QueryRowP(std::string_view query, sql::Params params) const {
  if (!PoolOf(*this)) return sql::Row(sql::ErrClosed);
  return DB->QueryRow(query, params);
}

base::Result<int64_t> Database::InsertP(std::string_view query, sql::Params params) const {
  auto r = ExecP(query, params);
  if (r.err) return {-1, r.err};
  auto id = r.value.LastInsertId();
  // The statement has already run at this point, so -1 here means that the id is unavailable, not
  // that nothing was inserted.
  if (id.err) return {-1, id.err};
  return id.value;
}

base::Result<int64_t> Database::UpdateP(std::string_view query, sql::Params params) const {
  auto r = ExecP(query, params);
  if (r.err) return {-1, r.err};
  auto n = r.value.RowsAffected();
  if (n.err) return {-1, n.err};
  return n.value;
}

std::string Database::GetProcPlaceholder(int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) {
    // The comma goes before every mark but the first, so 3 gives "?,?,?".
    if (i > 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

std::string Database::ProcCall(std::string_view name, size_t n) {
  std::string call = "EXEC ";
  call.append(name);
  call.push_back(' ');
  // For name "p" and n = 2 the text is "EXEC p ?,?"; with n = 0 it ends after the space.
  call += GetProcPlaceholder(static_cast<int64_t>(n));
  return call;
}

base::Result<int64_t> Database::ExecProcP(std::string_view name, sql::Params params) const {
  auto r = ExecP(ProcCall(name, params.size()), params);
  if (r.err) return {0, r.err};
  // Read before the id because it is the fallback; if it fails, the call fails without asking for
  // the id.
  auto affected = r.value.RowsAffected();
  if (affected.err) return {0, affected.err};
  auto id = r.value.LastInsertId();
  if (id.err) return affected.value;
  return id.value;
}

std::pair<int64_t, std::string> Database::ProcStatusP(std::string_view call, sql::Params params) const {
  int64_t status = 0;
  std::string message;
  if (base::Error err = QueryRowP(call, params).Scan(&status, &message)) return {-99, err.text()};
  return {status, message};
}

void Database::QueueP(std::string_view query, std::vector<sql::Param> params) const {
  auto item = std::make_shared<QueueItem>();
  // The copy shares the pool, so the item can still run after the caller's Database is gone.
  item->DB = *this;
  // The worker runs later, when the viewed text may no longer exist, so the item owns its own
  // copy.
  item->Query = std::string(query);
  item->Params = std::move(params);
  SharedQueue().Push(std::move(item));
}

}  // namespace db
