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

void SendLog(const std::string& logstore, const std::string& source,
             const std::unordered_map<std::string, std::string>& record) {
  Default().SendLog(logstore, source, record);
}

}  // namespace ali
