// The one send operation the service uses for its notices.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace kafka {

class Notifier;

// Installs the process-wide notifier SendMessage sends through. The main
// program makes it at start-up, with the brokers of the service's Kafka
// section, and keeps it for the life of the process.
void SetNotifier(Notifier* notifier);

// Publishes `text` to `topic` through the process-wide notifier and waits
// for its delivery (Notifier::Send). Without a notifier nothing is sent and
// a creation failure line is written.
base::Error SendMessage(const std::string& topic, const std::string& text);

}  // namespace kafka
