// Version and build time shown in the start-up banner.
#pragma once

namespace roomsub {

extern const char* const kVersion;
// The build's date and time, e.g. "Tue Jan  5 14:15:35 CST 2021".
extern const char* const kBuildTime;

}  // namespace roomsub
