#include "pkg/ali/ali.h"

#include "config/config.h"
#include "pkg/ali/shipper.h"

namespace ali {
namespace {

// The process-wide shipper; never destroyed, so the producer is never closed.
Shipper& Default() {
  static Shipper* s = new Shipper([] { return config::GetAlilog(); });
  return *s;
}

}  // namespace

void StartProducer() { Default().StartProducer(); }

bool SendLog(const std::string& logstore, const std::string& source,
             const std::unordered_map<std::string, std::string>& record, std::function<void(bool)> done) {
  return Default().SendLog(logstore, source, record, std::move(done));
}

int64_t Drain(std::chrono::milliseconds bound) { return Default().Drain(bound); }

}  // namespace ali
