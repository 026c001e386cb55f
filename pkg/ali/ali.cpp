#include "pkg/ali/ali.h"

#include "config/config.h"
#include "pkg/ali/shipper.h"
#include "platform/metrics/metrics.h"

namespace ali {
namespace {

// The process-wide shipper; never destroyed, so the producer is never closed.
// Its figures are reported at every scrape from the moment it is made.
Shipper& Default() {
  static Shipper* s = [] {
    auto* made = new Shipper([] { return config::GetAlilog(); });
    metrics::Default().AddCollector([made](metrics::Writer& w) { ReportFigures(*made, w); });
    return made;
  }();
  return *s;
}

}  // namespace

void StartProducer() { Default().StartProducer(); }

void SendLog(const std::string& logstore, const std::string& source,
             const std::unordered_map<std::string, std::string>& record) {
  Default().SendLog(logstore, source, record);
}

}  // namespace ali
