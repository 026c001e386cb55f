// The handle the record operations run on: dbx::ClubDB, or a handle without
// a pool (every statement then fails as on a closed database) while ClubDB
// is not set.
#pragma once

#include <string_view>

#include "lib/db/db.h"
#include "lib/logs/logs.h"
#include "pkg/dbx/dbx.h"

namespace models::internal {

inline const db::Database& ClubDB() {
  static const db::Database kUnset;
  const auto& d = dbx::ClubDB;
  return d ? *d : kUnset;
}

// Whether `query` (a SELECT of one id column) finds a row; a failure is
// logged as "<op>: <query> err: <err>" and returned.
template <class... A>
base::Result<bool> RowExists(std::string_view op, std::string_view query, const A&... args) {
  int64_t id = 0;
  base::Error err = ClubDB().QueryRow(query, args...).Scan(&id);
  if (err.Is(sql::ErrNoRows)) return false;
  if (err) {
    logs::Errorf("%s: %s err: %v", op, query, err);
    return {false, err};
  }
  return true;
}

}  // namespace models::internal
