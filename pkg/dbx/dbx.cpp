/*
 * Turns a host string, credentials and the roomsub_db_* settings into a configured connection
 * pool, pings it and then publishes it. ConnMySQL builds on a local handle, so neither ClubDB nor
 * the metrics collector sees a pool before its ping has succeeded. The other entry points act on
 * whatever ClubDB holds and cope with it being empty. ConnMySQL also records the limits it gave
 * the pool, and KeepOpen compares against that record to decide whether they must grow.
 */
#include "pkg/dbx/dbx.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/hostport.h"
#include "platform/base/setting.h"
#include "platform/base/sync.h"
#include "platform/metrics/metrics.h"

namespace dbx {

std::shared_ptr<db::Database> ClubDB;

namespace {
constexpr unsigned kDefaultPort = 3306;
// Must equal the idle limit the pool starts with: for max_idle <= 0 ConnMySQL leaves the pool
// alone and records this number.
constexpr int kPoolDefaultMaxIdle = 2;
// The limits ClubDB's pool was given (0 open: no limit); main thread only.
int g_max_idle = kPoolDefaultMaxIdle;
int g_max_open = 0;
}  // namespace

base::Result<std::chrono::seconds> TimeoutSetting() {
  // Also the keep-alive bound of the sockets (TCP_USER_TIMEOUT).
  auto [n, err] = base::IntSetting("roomsub_db_timeout_seconds", base::Setting("roomsub_db_timeout_seconds"), 0, 86400,
                                   kDefaultTimeoutSeconds, "a whole number of seconds");
  return {std::chrono::seconds(n), err};
}

// Each error path still returns kVerifyIdentity, so a caller that reads just the value gets the
// strictest mode, not plain text.
base::Result<TlsSettings> TlsSetting() {
  TlsSettings t;
  t.ca = base::Setting("roomsub_db_tls_ca").value_or("");
  t.cert = base::Setting("roomsub_db_tls_cert").value_or("");
  t.key = base::Setting("roomsub_db_tls_key").value_or("");
  auto mode = base::Setting("roomsub_db_tls");
  if (!mode) {
    if (t.ca.empty() && t.cert.empty() && t.key.empty()) return t;
    // Files given mean TLS was meant: never fall back to plain text.
    t.mode = TlsMode::kVerifyIdentity;
    return {t, base::Error::New("roomsub_db_tls is not set while roomsub_db_tls_ca, _cert or _key is; using "
                                "verify_identity")};
  }
  if (*mode == "required") {
    t.mode = TlsMode::kRequired;
  } else if (*mode == "verify_ca") {
    // Without a CA of its own the client checks no chain at all.
    t.mode = t.ca.empty() ? TlsMode::kVerifyIdentity : TlsMode::kVerifyCa;
    if (t.ca.empty()) {
      return {t, base::BadSetting("roomsub_db_tls", *mode, "needs roomsub_db_tls_ca",
                                  "using verify_identity against the system's CAs")};
    }
  } else if (*mode == "verify_identity") {
    t.mode = TlsMode::kVerifyIdentity;
  } else {
    t.mode = TlsMode::kVerifyIdentity;
    return {t, base::BadSetting("roomsub_db_tls", *mode, "is not required, verify_ca or verify_identity",
                                "using verify_identity")};
  }
  return t;
}

namespace internal {

// On error *host and *port stay as they were. "db:3307" gives db and 3307; "::1" has several
// colons, so it is taken whole as the host, with port 3306.
base::Error SplitHost(std::string_view in, std::string* host, unsigned* port) {
  base::HostPortOptions rules;
  rules.default_port = kDefaultPort;
  rules.default_host = "127.0.0.1";
  // More than one colon without brackets: an IPv6 address without a port.
  rules.many_colons = base::HostPortOptions::ManyColons::kBareIpv6;
  auto hp = base::SplitHostPort(in, rules);
  if (hp.err) return base::Errorf("mysql host %q: %s", in, hp.err.text());
  *host = std::move(hp.value.host);
  *port = hp.value.port;
  return {};
}

}  // namespace internal

namespace {

// The pool the connection figures are read from at scrape time: the one the
// latest successful ConnMySQL published.
base::Mutex shown_mu;
std::shared_ptr<sql::Pool> shown GUARDED_BY(shown_mu);

// Copies the pointer under the lock and reads the figures after releasing it: the copy keeps the
// pool alive if ConnMySQL publishes another one meanwhile.
void CollectPool(metrics::Writer& w) {
  std::shared_ptr<sql::Pool> pool;
  {
    base::MutexLock l(&shown_mu);
    pool = shown;
  }
  // The collector is registered before `shown` is first assigned, so a scrape in between finds
  // null and writes no figures.
  if (pool == nullptr) return;
  const sql::PoolStats s = pool->Stats();
  w.Gauge("roomsub_db_connections_open", "Connections of the club database pool, open or being opened.", {}, s.open);
  w.Gauge("roomsub_db_connections", "Open connections of the club database pool, by state (idle, in_use).",
          {{"state", "idle"}}, s.idle);
  w.Gauge("roomsub_db_connections", "", {{"state", "in_use"}}, s.in_use);
  w.Gauge("roomsub_db_connection_waiters", "Callers waiting for a free connection now.", {}, s.waiting);
  w.Counter("roomsub_db_connection_waits_total", "Times a caller had to wait for a free connection.", {},
            static_cast<double>(s.waits));
}

void ShowPool(std::shared_ptr<sql::Pool> pool) {
  // The initialiser of a local static runs once, so a second successful connect replaces the pool
  // without registering a second collector.
  static const bool registered = [] {
    metrics::Default().AddCollector(&CollectPool);
    return true;
  }();
  (void)registered;
  base::MutexLock l(&shown_mu);
  shown = std::move(pool);
}

sql::Config::Tls ToSql(TlsMode m) {
  switch (m) {
    case TlsMode::kOff: return sql::Config::Tls::kOff;
    case TlsMode::kRequired: return sql::Config::Tls::kRequired;
    case TlsMode::kVerifyCa: return sql::Config::Tls::kVerifyCa;
    case TlsMode::kVerifyIdentity: break;
  }
  return sql::Config::Tls::kVerifyIdentity;
}

// Limits the upper end alone, as both callers pass positive values: 3000000000 becomes 2147483647
// instead of wrapping to a negative limit.
int Clamp(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

}  // namespace

base::Error ConnMySQL(std::string_view host, std::string_view dbname, std::string_view user, std::string_view password,
                      int64_t max_idle, int64_t max_open) {
  auto d = std::make_shared<db::Database>();
  sql::Config config;
  // A malformed host returns here, before any pool exists that would need closing.
  if (base::Error err = internal::SplitHost(host, &config.host, &config.port)) return err;
  config.schema = std::string(dbname);
  config.user = std::string(user);
  config.password = std::string(password);
  config.charset = "utf8mb4";
  config.connect_timeout = config.io_timeout = TimeoutSetting().value;
  TlsSettings tls = TlsSetting().value;
  config.tls = ToSql(tls.mode);
  config.tls_ca = std::move(tls.ca);
  config.tls_cert = std::move(tls.cert);
  config.tls_key = std::move(tls.key);
  config.sql_mode = kStrictSqlMode;
  auto pool = sql::Pool::Open(std::move(config));
  if (pool.err) return pool.err;
  d->DB = pool.value;
  // The pool has no age limit, so "no lifetime" needs no setting of its own.
  if (max_idle > 0) d->DB->SetMaxIdle(Clamp(max_idle));
  if (max_open > 0) d->DB->SetMaxOpen(Clamp(max_open));
  g_max_idle = max_idle > 0 ? Clamp(max_idle) : kPoolDefaultMaxIdle;
  g_max_open = max_open > 0 ? Clamp(max_open) : 0;
  // Idle connections cannot outnumber open ones. With max_idle 0 and max_open 1 the record drops
  // from 2 to 1, so KeepOpen(2) still sees 1 < 2 and raises the idle limit.
  if (max_open > 0 && g_max_idle > g_max_open) g_max_idle = g_max_open;
  if (base::Error err = d->DB->Ping()) {
    d->Close();
    return err;
  }
  // Must come before the move below, which leaves `d` null.
  ShowPool(d->DB);
  ClubDB = std::move(d);
  return {};
}

// The handle is closed but not reset, so later statements through it fail with sql::ErrClosed
// instead of meeting a null pointer.
void Close() {
  if (ClubDB) ClubDB->Close();
  base::WriteStdout("db close success!");
}

void Interrupt() {
  if (ClubDB && ClubDB->DB) ClubDB->DB->Interrupt();
}

// With limits of 2 idle and 4 open, n = 8 raises both to 8; with 10 and 100, n = 3 changes
// neither. An open limit of 0 means none and is left alone.
base::Error KeepOpen(int n) {
  if (!ClubDB || !ClubDB->DB) return sql::ErrClosed;
  sql::Pool& pool = *ClubDB->DB;
  if (g_max_idle < n) {
    pool.SetMaxIdle(n);
    g_max_idle = n;
  }
  if (g_max_open > 0 && g_max_open < n) {
    pool.SetMaxOpen(n);
    g_max_open = n;
  }
  // Held at once, so each is a connection of its own; given back, they stay
  // idle in the pool.
  std::vector<sql::Rows> held;
  held.reserve(static_cast<size_t>(n));
  base::Error err;
  for (int i = 0; i < n && !err; ++i) {
    auto r = pool.Query("SELECT 1");
    if (r.err) {
      err = r.err;
    } else {
      held.push_back(std::move(r.value));
    }
  }
  // Runs after a failed query too, so the connections gathered before the error go back to the
  // pool.
  for (auto& r : held) (void)r.Close();
  return err;
}

uint64_t RetryableFailures() { return ClubDB ? ClubDB->RetryableFailures() : 0; }

}  // namespace dbx
