// Log-service shipping of the service: one process-wide log-service producer,
// started once at start-up from the alilog section of the configuration, and
// the operation that turns a record into a log entry and hands it over;
// both through the shipper the main program installs.
// Thread-safe: StartProducer runs on the main thread while SendLog may
// already run on the consumer thread; a record that meets no producer is
// dropped with a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "pkg/ali/shipper.h"

namespace ali {

// Installs the process-wide shipper that StartProducer and SendLog use. The
// main program makes it at start-up and keeps it for the life of the
// process (its producer is never closed).
void SetShipper(Shipper* shipper);

// Creates and starts the producer from the alilog section; with an empty
// endpoint no producer is created and nothing is logged.
void StartProducer();

// Ships `record` as one entry (time now, a content pair per member) with the
// section's current project and topic; a refused entry logs and exits 1.
// True when the producer took it: `done` is then told on a producer thread
// whether it was delivered. False without a producer; `done` is not called.
bool SendLog(const std::string& logstore, const std::string& source,
             const std::unordered_map<std::string, std::string>& record, std::function<void(bool)> done = {});

// The orderly stop's part: delivers what the producer holds, waiting at
// most `bound`. The number of entries abandoned (still held when the bound
// passed); 0 without a producer.
int64_t Drain(std::chrono::milliseconds bound);

}  // namespace ali
