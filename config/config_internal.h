// Package-internal parts of config, visible to its own tests: the print of
// the configuration block, the body of the change callback and of Init, and
// the hooks the change callback calls (the two re-initialisations, and one
// when a change is handled), which tests pass in to watch or wrap them. Not
// for use outside config.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "config/config.h"
#include "platform/base/error.h"

namespace config {

// What the print shows in place of every secret field.
inline constexpr std::string_view kSecretMask = "******";

// Prints the configuration block (seventeen lines) of `cfg` to standard
// output; every line after the first is printed under the write lock, so
// `cfg` is normally the held record. Secrets are masked. Always absent.
base::Error loadConfig(const EntityServer& cfg);

// The name of the first section the service reads that `cfg` lacks
// ("log", "mysql", "redis", "kafka", "alilog", "brand"), or empty.
std::string_view missingSection(const EntityServer& cfg);

// The two re-initialisations performed by the change callback, and a hook
// it calls when done. By default they are logs::Init and the installed
// Redis change hook; an empty member stands for the default.
struct Appliers {
  std::function<void(const EntityLog&)> init_log;
  std::function<base::Error(const EntityRedis&)> init_redis;
  // Called once after each change callback finished (also one that
  // rejected the record or reported an error); nothing by default.
  std::function<void()> handled;
};
Appliers defaultAppliers();

// The change callback, for `decoded`, the record the client just filled: on
// `err` prints "change config err: <err>" and keeps everything; else applies
// the changed log and Redis sections through `apply`, copies `decoded` into
// the held record and prints the block. A record lacking a section the
// service reads is rejected with one line naming it.
void applyChange(const EntityServer& decoded, const base::Error& err, const Appliers& apply);

// Init's work once the client has filled the record: copies `cfg` into the
// held record under the write lock and prints the block (loadConfig).
void holdRecord(const EntityServer& cfg);

// Init, its change callback using `apply` (Init() gives it no member: the
// defaults throughout).
void Init(Appliers apply);

}  // namespace config
