/*
 * Seeds std::rand once from the clock, however many threads call Init, and keeps the seed in an
 * atomic for Seed.
 */
#include "tools/tools.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tools {

namespace {
std::once_flag g_once;
std::atomic<uint32_t> g_seed{0};
}  // namespace

void Init() {
  std::call_once(g_once, [] {
    auto seed = static_cast<uint32_t>(std::time(nullptr));
    std::srand(seed);
    g_seed.store(seed);
  });
}

uint32_t Seed() { return g_seed.load(); }

}  // namespace tools
