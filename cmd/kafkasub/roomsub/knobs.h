// The environment variables the worker reads, in one table that --help
// prints and the start checks values through. A new knob is one row in
// knobs.cpp: name, what applies unset, one sentence, and a check returning
// the one rule's error (platform/base/setting.h) for a value it cannot read.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace roomsub {

struct Knob {
  std::string_view name;   // the variable; a family ends in "<property>"
  std::string_view unset;  // what applies when it is unset
  std::string_view help;   // one sentence
  base::Error (*check)() = nullptr;
  // A value that cannot be read stops the start (exit status 1) instead of
  // falling back: nothing sound can be used in its place.
  bool stops_start = false;
};

// roomsub_queue_max_bytes: the bytes that the events queued for lanes or
// held unfinished may take in all (each partition pauses at its share);
// unset: 64 MiB. A value that is not a whole number above 0 gives the
// default and the one rule's error.
inline constexpr size_t kQueueMaxBytesDefault = size_t{64} << 20;
base::Result<size_t> QueueMaxBytesSetting();

// Every knob, configuration-center client settings first.
std::span<const Knob> Knobs();

// The check of one knob by name; absent for an unknown name or no check.
base::Error CheckKnob(std::string_view name);

struct SettingProblem {
  base::Error err;
  bool stops_start = false;
};
// Every check of the table, in its order.
std::vector<SettingProblem> CheckKnobs();

// roomsub_* variables of `environ` that name no knob, e.g. a misspelt one.
std::vector<std::string> UnknownSettings(char** environ);

// The usage line, and the whole --help text (arguments and every knob).
std::string UsageText();
std::string HelpText();

}  // namespace roomsub
