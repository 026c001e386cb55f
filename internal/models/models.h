// Room-card and club records: every statement the service runs against the
// club database. Each operation runs one statement on dbx::ClubDB (no
// transaction, no retry, no state kept between calls), logs its own failure
// at error level with the full statement text and the error, and may run on
// any thread. Before ConnMySQL has set ClubDB every operation fails (and
// logs) as on a closed database.
#pragma once

#include "internal/models/author.h"
#include "internal/models/dissolvereason.h"
#include "internal/models/friends.h"
#include "internal/models/member.h"
