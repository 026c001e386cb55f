// The service's MySQL connection: opens the one pool to the club database at
// start-up, checks that the database answers and publishes it as the
// default handle `ClubDB`; closes it at stop.
//
// `ClubDB` is empty until ConnMySQL succeeds and is written only by
// ConnMySQL, on the main thread, before any other thread uses the database;
// afterwards it is only read (from any thread). Close leaves it set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/db/db.h"
#include "platform/base/error.h"

namespace dbx {

// The process-wide default database handle.
extern std::shared_ptr<db::Database> ClubDB;

// Opens the pool and sets ClubDB: host ("host", "host:port", "[v6]:port";
// port 3306 by default), credentials passed as they are, at most max_idle
// idle (<= 0: 2) and max_open open (<= 0: no limit) connections, each with
// TimeoutSetting()'s time-outs, kStrictSqlMode and TlsSetting()'s TLS. On a
// malformed host or a failed ping: the error, the new pool closed, ClubDB
// unchanged.
base::Error ConnMySQL(std::string_view host, std::string_view dbname, std::string_view user, std::string_view password,
                      int64_t max_idle, int64_t max_open);

// The session sql_mode of every connection: a value that does not fit its
// column is an error (a permanent failure), never stored cut short.
inline constexpr char kStrictSqlMode[] = "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION";

// roomsub_db_timeout_seconds: a whole number of seconds from 0 to 86400
// (0: no time-outs); unset or empty: 30. A value that cannot be read gives
// 30 and the error line of the one rule for settings (platform/base/setting.h).
inline constexpr int kDefaultTimeoutSeconds = 30;
base::Result<std::chrono::seconds> TimeoutSetting();

// TLS of the club database: roomsub_db_tls "required", "verify_ca" or
// "verify_identity" (unset: none), PEM files roomsub_db_tls_ca, _cert, _key.
// A mode that cannot be read, verify_ca without a CA, or files without a
// mode give verify_identity and the error line.
enum class TlsMode { kOff, kRequired, kVerifyCa, kVerifyIdentity };
struct TlsSettings {
  TlsMode mode = TlsMode::kOff;
  std::string ca, cert, key;
};
base::Result<TlsSettings> TlsSetting();

// Closes ClubDB's pool if set, then writes "db close success!" (no line end)
// to standard output.
void Close();

// Cuts short the statements of ClubDB's pool that run now (see
// sql::Pool::Interrupt); for the stop's bound. Nothing when unset.
void Interrupt();

// Makes ClubDB's pool hold at least `n` connections for parallel work: the
// limits of idle and of open connections are raised to n where they are
// lower, and n connections are opened now. An error when ClubDB is unset or
// a connection cannot be opened (the limits are raised all the same).
base::Error KeepOpen(int n);

// Connection-level and transient failures of ClubDB's statements so far,
// for figures; 0 while unset.
uint64_t RetryableFailures();

namespace internal {
// Splits "host", "host:port", "[v6]:port" or a bare IPv6 address; the port
// is 3306 when absent, the host 127.0.0.1 when empty.
base::Error SplitHost(std::string_view in, std::string* host, unsigned* port);
}  // namespace internal

}  // namespace dbx
