// Room-card and club records: every statement the service runs against the
// club database, one per operation on dbx::ClubDB (no transaction, no retry,
// any thread), its failure logged with the statement and returned. Before
// ClubDB is set every operation fails as on a closed database.
#pragma once

#include "internal/models/author.h"
#include "internal/models/dissolvereason.h"
#include "internal/models/friends.h"
#include "internal/models/member.h"
