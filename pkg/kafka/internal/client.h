// Pieces the consumer and the producers share: settings built in order
// with a record of what was set, the broker list, and the check that a
// fresh (lazily connecting) client can reach a broker.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace kafka::internal {

// A librdkafka configuration being filled. Set() remembers every value set
// (for the settings' text form) and keeps the first failure; the object
// owns the configuration until Release().
class ClientConf {
 public:
  ClientConf() : conf_(rd_kafka_conf_new()) {}
  ~ClientConf() {
    if (conf_ != nullptr) rd_kafka_conf_destroy(conf_);
  }
  ClientConf(const ClientConf&) = delete;
  ClientConf& operator=(const ClientConf&) = delete;

  // A secret property's value (IsSecretProperty) is masked in Values() and
  // in the error.
  void Set(const std::string& name, const std::string& value);
  // The first failure of Set since the last call, then absent.
  base::Error TakeError();
  // The values set so far, as "map[name:value ...]".
  const std::map<std::string, std::string>& Values() const { return values_; }

  rd_kafka_conf_t* get() { return conf_; }
  // Hands the configuration to rd_kafka_new, which takes it on success.
  rd_kafka_conf_t* Release() {
    rd_kafka_conf_t* c = conf_;
    conf_ = nullptr;
    return c;
  }

 private:
  rd_kafka_conf_t* conf_;
  std::map<std::string, std::string> values_;
  base::Error err_;
};

// "a:1,b:2" from the list; an error when the list holds no address.
base::Result<std::string> BootstrapList(const std::vector<std::string>& brokers);

// What the client reported while its first contact was being checked.
struct ProbeState {
  bool all_down = false;
  std::string last_error;
  void Note(rd_kafka_resp_err_t err, const char* reason);
};

// Waits until a broker answers a metadata request (absent), or until all
// are reported down, `timeout` passed or `stop` is asked for (an error with
// the last failure). Serves the main queue, whose error callback feeds `state`.
base::Error ProbeBrokers(rd_kafka_t* rk, const ProbeState& state, std::chrono::milliseconds timeout,
                         const std::stop_token& stop = {});

// The consumer-group client's settings, in the order they are set; the
// group consumer and the benchmark's raw loop both use them.
const std::vector<std::pair<std::string, std::string>>& ConsumerSettings();
// The producer's settings, in the order they are set.
const std::vector<std::pair<std::string, std::string>>& ProducerSettings();

// librdkafka's own diagnostic lines go to the debug level of the log.
void LogToDebug(const rd_kafka_t* rk, int level, const char* fac, const char* buf);

}  // namespace kafka::internal
