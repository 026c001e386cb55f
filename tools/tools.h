// Process-wide pseudo-random generator, seeded once at start-up with the
// current time in whole seconds. Nothing in the service draws from it
// directly; it exists for libraries that expect a seeded generator.
#pragma once

#include <cstdint>

namespace tools {

// Seeds the generator (std::srand and the generator below) with the current
// Unix time in seconds. Idempotent: only the first call seeds.
void Init();

// The seed used by Init, or 0 before it ran.
uint32_t Seed();

}  // namespace tools
