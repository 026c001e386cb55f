// What the consumer-group loops of this process report about themselves, for
// the metrics endpoint and the health probes. The loops keep these figures as
// atomics while they run; reading them touches neither Kafka nor the loops.
#pragma once

#include <chrono>
#include <cstdint>

namespace kafka {

struct LoopState {
  // When a loop last came back from waiting for the client, in milliseconds
  // since the Unix epoch; 0 while none has polled yet.
  int64_t last_poll_ms = 0;
  // Partitions held by the loops now.
  int assigned = 0;
  // Events whose handling failed at the database and that wait out a retry
  // back-off (one per partition at most).
  int waiting = 0;
};
LoopState CurrentLoopState();

// How often the client reports per-partition figures (consumer lag,
// committed offset) to loops created from now on; zero, the default, turns
// the reports off and the two metrics with them.
void SetStatisticsInterval(std::chrono::milliseconds interval);

}  // namespace kafka
