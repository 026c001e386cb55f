// The process-wide notice send: through the notifier the main program
// installs.
#include "pkg/kafka/send.h"

#include <atomic>

#include "pkg/kafka/notifier.h"
#include "platform/base/stdlog.h"

namespace kafka {

namespace {
std::atomic<Notifier*> g_notifier{nullptr};
}  // namespace

void SetNotifier(Notifier* notifier) { g_notifier.store(notifier, std::memory_order_release); }

base::Error SendMessage(const std::string& topic, const std::string& text) {
  Notifier* n = g_notifier.load(std::memory_order_acquire);
  if (n == nullptr) {
    // As a producer that cannot be created: the notice is not sent.
    base::Error err = base::Error::New("kafak producer create fail. err: no notice producer");
    base::stdlog::Println(err.text());
    return err.WithClass(base::FailureClass::kConnection);
  }
  return n->Send(topic, text);
}

}  // namespace kafka
