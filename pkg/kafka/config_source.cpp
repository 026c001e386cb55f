// The entry points that read the service's Kafka section. Everything else
// in this package takes its settings as arguments.
#include "config/config.h"
#include "pkg/kafka/consumer.h"
#include "pkg/kafka/notifier.h"
#include "pkg/kafka/producer.h"
#include "pkg/kafka/send.h"

namespace kafka {

namespace {
Settings FromConfig() {
  config::KafkaConfig k = config::GetKafka();
  return Settings{std::move(k.Brokers), std::move(k.GroupID)};
}
}  // namespace

void StartKafkaConsumer(std::stop_token stop, EventFunc fn, std::string topic) {
  StartKafkaConsumer(std::move(stop), std::move(fn), std::move(topic), SettingsSource(&FromConfig));
}

base::Result<std::unique_ptr<Producer>> GetKafkaProducer() { return GetKafkaProducer(config::GetKafka().Brokers); }

void SendMessage(const std::string& topic, const std::string& text) {
  // The process-wide notice producer: made on the first notice, never
  // closed (its connections end with the process).
  static Notifier* const notifier = new Notifier([] { return config::GetKafka().Brokers; });
  notifier->Send(topic, text);
}

}  // namespace kafka
