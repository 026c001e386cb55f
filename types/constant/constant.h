// The club-kind name table: a club's kind number (the `union` column of the
// club) to its display name. Filled by Init() before the consumer starts and
// read-only afterwards, so lookups need no lock.
#pragma once

#include <cstdint>
#include <string>

namespace constant {

// Fills the table; idempotent.
void Init();

// The display name of a club kind; empty for an unknown kind.
const std::string& ClubKindName(int64_t kind);

}  // namespace constant
