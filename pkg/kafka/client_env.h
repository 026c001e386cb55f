// Client (librdkafka) properties given in the environment, for TLS, SASL and
// other broker settings the configuration does not carry: every variable
// roomsub_kafka_<property>, with the property's dots written as underscores
// (roomsub_kafka_security_protocol=ssl, roomsub_kafka_ssl_ca_location=...).
// The name is looked up in the client's own list of properties, so names
// that contain underscores of their own are found too. They are set on the
// consumer and on every producer after the service's own settings, so they
// win. The values of secret properties are never printed.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kafka {

inline constexpr std::string_view kEnvPrefix = "roomsub_kafka_";

// The properties of the roomsub_kafka_* variables of `environ` ("NAME=value"
// entries; empty values are skipped), by property name. An error names the
// first variable that names no property, or one that the configuration
// sets (bootstrap.servers, group.id).
base::Result<std::map<std::string, std::string>> ClientSettingsFromEnv(char** environ);

// Whether a property's value is secret: sasl.*, *password*, *secret*, *.pem.
bool IsSecretProperty(std::string_view name);
// The value as it may be printed: "******" for a secret property.
std::string Shown(std::string_view name, std::string_view value);

// Checks that the client takes `settings` after the service's own, on a
// consumer and on a producer (each handle is made without brokers, so
// nothing connects; files such as ssl.ca.location are read). An error names
// the variable and carries the client's text, secret values masked.
base::Error CheckClientSettings(const std::map<std::string, std::string>& settings);

}  // namespace kafka
