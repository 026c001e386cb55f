/*
 * Keeps the service's settings as one process-wide record and hands out copies of its sections.
 * Init stores the appliers, starts the configuration-center client on `decoded`, then puts that
 * record into `held`. Later changes arrive on the client's listener thread and run through
 * applyChange, which refuses a bad or incomplete record, re-initialises what differs, replaces
 * `held` and prints it. Getters and Validate read `held` under the read lock of `mu`. loadConfig
 * takes `mu` itself, so callers must release it first; they print from a copy.
 */
#include "config/config.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/config_internal.h"
#include "lib/corvel/corvel.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/base/sync.h"
#include "platform/metrics/metrics.h"

namespace config {

namespace {

// The record the configuration-center client fills; written by its listener
// thread (and by Init before the listener exists), read by the callback on
// that same thread.
EntityServer decoded;

// The held record and its lock.
base::SharedMutex mu;
EntityServer held GUARDED_BY(mu);

// Where both locks are held, `mu` comes first: an applier runs under `mu` and may call
// defaultAppliers, which takes this one. Nothing here takes `mu` while holding this lock.
base::Mutex appliers_mu;
Appliers appliers GUARDED_BY(appliers_mu);  // given to Init; empty members mean the defaults
RedisChangeHook redis_hook GUARDED_BY(appliers_mu);

// Sections read through the getters, in the order Validate names them.
enum Section { kLog, kMysql, kRedis, kKafka, kAlilog, kBrand, kSectionCount };
// Indexed by Section, so the two lists must keep the same order.
constexpr std::array<std::string_view, kSectionCount> kSectionNames = {"log",   "mysql",  "redis",
                                                                       "kafka", "alilog", "brand"};
std::array<std::atomic<bool>, kSectionCount> warned{};

std::string MissingText(std::string_view section) { return base::Sprintf("config section %s is missing", section); }

// Copies of a section for printing with the secret replaced.
template <class T>
std::shared_ptr<T> Masked(const std::shared_ptr<T>& section, std::string T::*secret) {
  if (!section) return nullptr;
  // Masks a copy because the section is shared with the held record, which must keep the real
  // secret.
  auto copy = std::make_shared<T>(*section);
  (*copy).*secret = std::string(kSecretMask);
  return copy;
}

// A getter's section copy; an absent section yields an empty one and one
// warning line per section and process.
template <class T>
T Copy(const std::shared_ptr<T> EntityServer::*field, Section which) {
  {
    base::ReaderLock l(&mu);
    const auto& section = held.*field;
    if (section) return *section;
  }
  // exchange returns the old flag, so of several threads only the first sees false and logs. This
  // runs after the read lock is released.
  if (!warned[which].exchange(true)) logs::Waringf("%s", MissingText(kSectionNames[which]));
  return T{};
}

// Compares values, not pointers, since a new record may carry a fresh section with equal contents.
// `now` must not be null; applyChange checks that with missingSection. No earlier section counts
// as a change.
bool LogDiffers(const std::shared_ptr<EntityLog>& now, const std::shared_ptr<EntityLog>& before) {
  if (!before) return true;
  return now->Dir != before->Dir || now->File != before->File || now->Level != before->Level ||
         now->SaveFile != before->SaveFile;
}

bool RedisDiffers(const std::shared_ptr<EntityRedis>& now, const std::shared_ptr<EntityRedis>& before) {
  if (!before) return true;
  return now->Addr != before->Addr || now->Password != before->Password || now->DB != before->DB ||
         now->PoolSize != before->PoolSize || now->PoolTimeout != before->PoolTimeout;
}

// `given` with its empty re-initialisations replaced by the defaults.
Appliers Resolved(const Appliers& given) {
  // Looked up again at each change. `init_redis` stays empty when neither the caller nor
  // SetRedisChangeHook gave one.
  Appliers d = defaultAppliers();
  if (given.init_log) d.init_log = given.init_log;
  if (given.init_redis) d.init_redis = given.init_redis;
  d.handled = given.handled;
  return d;
}

// Changes applied and rejected, for the metrics endpoint.
metrics::Counter& Changes(bool applied) {
  static auto* f = new metrics::CounterFamily(
      "roomsub_config_changes_total",
      "Configuration changes delivered by the configuration center, by outcome (applied, rejected).", {"outcome"});
  // Both outcomes are created by the first call whichever is asked for, so Init's one call makes
  // both visible at zero.
  static metrics::Counter& ok = f->With({"applied"});
  static metrics::Counter& rejected = f->With({"rejected"});
  return applied ? ok : rejected;
}

void CountChange(const Appliers& apply, bool applied) {
  // Counts before calling `handled`, so whoever waits for that hook already reads the new total.
  Changes(applied).Inc();
  if (apply.handled) apply.handled();
}

Appliers InitAppliers() {
  // Returns a copy so that the lock is free again when applyChange reaches defaultAppliers, which
  // takes it too.
  base::MutexLock l(&appliers_mu);
  return appliers;
}

}  // namespace

base::Error loadConfig(const EntityServer& cfg) {
  base::WriteStdout("====load config start==================================\n");
  base::MutexLock l(&mu);
  base::Printf(" Port:%v\n", cfg.Port);
  base::Printf(" RunMode:%v\n", cfg.RunMode);
  base::Printf(" 跨域处理: cross: %v\n", cfg.Cross);
  base::Printf(" 战绩挂载: recordmount: %v\n", cfg.RecordMount);
  base::Printf(" FreeCard:%v\n", cfg.FreeCard);
  base::Printf(" Log:{%+v}\n", cfg.Log);
  base::Printf(" Brand:{%+v}\n", cfg.Brand);
  base::Printf(" Kafka:{%+v}\n", cfg.Kafka);
  base::Printf(" zhanji mysql :{%+v}\n", Masked(cfg.ZjMysql, &EntityMysql::Password));
  base::Printf(" mysql :{%+v}\n", Masked(cfg.Mysql, &EntityMysql::Password));
  base::Printf(" redis :{%+v}\n", Masked(cfg.Redis, &EntityRedis::Password));
  base::Printf(" Redis8 :{%+v}\n", Masked(cfg.Redis8, &EntityRedis::Password));
  base::Printf(" propServer :{%+v}\n", cfg.PropServer);
  base::Printf(" admin Gsdk:{%+v}\n", Masked(cfg.Gsdk, &EntityGsdk::AuthKey));
  base::Printf(" alilog Alilog:{%+v}\n", Masked(cfg.Alilog, &EntityAliLog::AccessKeySecret));
  base::WriteStdout("====load config end====================================\n");
  return {};
}

// The view points at static names and outlives `cfg`. ZjMysql, Redis8, PropServer and Gsdk are not
// required.
std::string_view missingSection(const EntityServer& cfg) {
  if (!cfg.Log) return kSectionNames[kLog];
  if (!cfg.Mysql) return kSectionNames[kMysql];
  if (!cfg.Redis) return kSectionNames[kRedis];
  if (!cfg.Kafka) return kSectionNames[kKafka];
  if (!cfg.Alilog) return kSectionNames[kAlilog];
  if (!cfg.Brand) return kSectionNames[kBrand];
  return {};
}

void applyChange(const EntityServer& decoded, const base::Error& err, const Appliers& given) {
  const Appliers apply = Resolved(given);
  if (err) {
    base::Printf("change config err: %s\n", err.text());
    CountChange(apply, false);
    return;
  }
  // A record without a section the service reads would leave a getter with
  // nothing to return and step 4 with nothing to compare: refuse it whole.
  if (std::string_view missing = missingSection(decoded); !missing.empty()) {
    base::Printf("change config err: %s, change not applied\n", MissingText(missing));
    CountChange(apply, false);
    return;
  }
  EntityServer now;
  {
    // Comparison, re-initialisation and replacement share one write lock, so a getter sees the old
    // record or the new one. The appliers must therefore not call a getter or Validate.
    base::MutexLock l(&mu);
    if (LogDiffers(decoded.Log, held.Log)) apply.init_log(*decoded.Log);
    if (RedisDiffers(decoded.Redis, held.Redis) && apply.init_redis) {
      // A failure is only logged. The new values are held anyway, so the next change is compared
      // with them and an unchanged section is not tried again.
      if (base::Error rerr = apply.init_redis(*decoded.Redis)) {
        logs::Waringf("redis config upgrade failed:%v", rerr);
      } else {
        logs::Infof("redis config upgrade success");
      }
    }
    held = decoded;
    now = held;
  }
  (void)loadConfig(now);
  CountChange(apply, true);
}

void holdRecord(const EntityServer& cfg) {
  EntityServer now;
  {
    base::MutexLock l(&mu);
    held = cfg;
    now = held;
  }
  (void)loadConfig(now);
}

void Init(Appliers apply) {
  {
    // Stored before the client starts, because the callback reads it through InitAppliers.
    base::MutexLock l(&appliers_mu);
    appliers = std::move(apply);
  }
  (void)Changes(true);  // shown from the first scrape on
  decoded = EntityServer{};
  base::Error err =
      corvel::StartAndUnmarshalOnChange(&decoded, [](const corvel::ChangeEvent&, const base::Error& change_err) {
        applyChange(decoded, change_err, InitAppliers());
      });
  if (err) base::Printf("corvel start failed: %s\n", err.text());
  holdRecord(decoded);
}

void Init() { Init(Appliers{}); }

base::Error Validate() {
  base::ReaderLock l(&mu);
  std::string_view missing = missingSection(held);
  if (missing.empty()) return {};
  return base::Error::New(MissingText(missing));
}

EntityLog GetLog() { return Copy(&EntityServer::Log, kLog); }
EntityMysql GetMysql() { return Copy(&EntityServer::Mysql, kMysql); }
EntityRedis GetRedis() { return Copy(&EntityServer::Redis, kRedis); }
KafkaConfig GetKafka() { return Copy(&EntityServer::Kafka, kKafka); }
EntityAliLog GetAlilog() { return Copy(&EntityServer::Alilog, kAlilog); }
EntityBrand GetBrand() { return Copy(&EntityServer::Brand, kBrand); }

Appliers defaultAppliers() {
  Appliers a;
  a.init_log = [](const EntityLog& l) { logs::Init(l.Dir, l.File, l.Level, l.SaveFile); };
  base::MutexLock l(&appliers_mu);
  a.init_redis = redis_hook;
  return a;
}

void SetRedisChangeHook(RedisChangeHook hook) {
  base::MutexLock l(&appliers_mu);
  redis_hook = std::move(hook);
}

}  // namespace config
