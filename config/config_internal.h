// Package-internal parts of config, visible to its own tests: the print of
// the configuration block, the body of the change callback, and the hooks
// it calls (the two re-initialisations, and one when a change is handled),
// which tests watch or wrap. Not for use outside config.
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

// The change callback without its event (the event is not looked at): with
// `err` present prints "change config err: <err>" and keeps everything;
// otherwise compares the decoded record with the held one, re-initialises the
// log writer and Redis where their sections changed, copies the decoded
// record into the held one and prints the block again. A decoded record that
// lacks a section the service reads is rejected with one line naming it.
void applyChange(base::Error err);

// The decoded record (the one the configuration-center client fills). Tests
// that drive applyChange directly write it on the calling thread.
EntityServer& decodedRecord();
// Replaces the held record, without printing. For tests.
void setHeldRecord(const EntityServer& cfg);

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
