// Client properties from the environment, for TLS, SASL and other broker
// settings the configuration does not carry: roomsub_kafka_<property> with
// dots as underscores (roomsub_kafka_security_protocol=ssl). Set on the
// consumer and every producer after the service's own, so they win; secret
// values are never printed. Every function may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kafka {

inline constexpr std::string_view kEnvPrefix = "roomsub_kafka_";

// The properties of the roomsub_kafka_* variables of `environ` (empty values
// skipped), by name. An error names the first variable that names no
// property, or one the configuration sets (bootstrap.servers, group.id).
base::Result<std::map<std::string, std::string>> ClientSettingsFromEnv(char** environ);

// Whether a property's value is secret: sasl.*, *password*, *secret*, *.pem.
bool IsSecretProperty(std::string_view name);
// The value as it may be printed: "******" for a secret property.
std::string Shown(std::string_view name, std::string_view value);

// Checks that a consumer and a producer made without brokers (nothing
// connects; ssl.ca.location and the like are read) take `settings`. An error
// names the variable and carries the client's text, secrets masked.
base::Error CheckClientSettings(const std::map<std::string, std::string>& settings);

}  // namespace kafka
