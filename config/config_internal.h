// Package-internal parts of config, visible to its own tests: the print of
// the configuration block, the bodies of the change callback and of Init,
// and the hooks the change callback calls (the two re-initialisations, and
// one when a change is handled), which tests watch or wrap. Not for use
// outside config.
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

// The change callback without its event (the event is not looked at), for
// `decoded`, the record the client has just filled: with `err` present
// prints "change config err: <err>" and keeps everything; otherwise
// compares `decoded` with the held record, re-initialises the log writer
// and Redis where their sections changed, copies `decoded` into the held
// record and prints the block again. A decoded record that lacks a section
// the service reads is rejected with one line naming it.
void applyChange(const EntityServer& decoded, base::Error err);

// Init's work once the client has filled the record: copies `cfg` into the
// held record under the write lock and prints the block (loadConfig).
void holdRecord(const EntityServer& cfg);

// The two re-initialisations performed by the change callback. By default
// they are logs::Init and the installed Redis change hook.
struct Appliers {
  std::function<void(const EntityLog&)> init_log;
  std::function<base::Error(const EntityRedis&)> init_redis;
  // Called once after each change callback finished (also one that
  // rejected the record or reported an error); nothing by default.
  std::function<void()> handled;
};
Appliers defaultAppliers();
// Installs `a` (an empty member falls back to the default) and returns what
// was installed before.
Appliers setAppliers(Appliers a);

}  // namespace config
