// The handle the record operations run on: dbx::ClubDB, or a handle without
// a pool (every statement then fails as on a closed database) while ClubDB
// is not set.
#pragma once

#include "lib/db/db.h"
#include "pkg/dbx/dbx.h"

namespace models::internal {

inline const db::Database& ClubDB() {
  static const db::Database kUnset;
  const auto& d = dbx::ClubDB;
  return d ? *d : kUnset;
}

}  // namespace models::internal
