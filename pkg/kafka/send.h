// The one send operation the service uses for its notices.
#pragma once

#include <string>

namespace kafka {

// Publishes `text` to `topic` through the process-wide notice producer,
// which reads the brokers of the service's Kafka section when it is created.
void SendMessage(const std::string& topic, const std::string& text);

}  // namespace kafka
