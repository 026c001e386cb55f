/*
 * Reads Kafka client properties from environment variables and tests them before real use.
 * ClientSettingsFromEnv matches the part of a variable's name after kEnvPrefix against a table
 * printed by librdkafka itself, and returns the values under the real property names.
 * CheckClientSettings takes such a map and tries it on a short-lived consumer and producer. Secret
 * values are replaced by a mask where settings or the library's messages go into an error text.
 */
#include "pkg/kafka/client_env.h"

#include <librdkafka/rdkafka.h>
#include <stdio.h>

#include <cstdlib>
#include <mutex>

#include "pkg/kafka/internal/client.h"
#include "platform/base/format.h"

namespace kafka {
namespace {

constexpr char kMask[] = "******";

// Dots do not fit in shell variable names: "sasl.username" is looked up as "sasl_username".
std::string Underscored(std::string name) {
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// The client's properties by their underscored names, read from the
// client's own table of properties (global and topic ones, aliases
// included). A name two properties share maps to "" (ambiguous).
const std::map<std::string, std::string>& PropertiesByEnvName() {
  static const std::map<std::string, std::string>* kByName = [] {
    auto* by = new std::map<std::string, std::string>;
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (f == nullptr) return by;
    rd_kafka_conf_properties_show(f);
    // Closing the stream flushes it; `text` and `size` are dependable for reading from here on.
    // The buffer must outlive the loop, since `all` and its parts point into it.
    fclose(f);
    std::string_view all(text, size);
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      std::string_view line = all.substr(start, end - start);
      start = end + 1;
      // Table rows: "name   |  *  | range | default | ...".
      if (line.empty() || line[0] < 'a' || line[0] > 'z') continue;
      size_t bar = line.find('|');
      if (bar == std::string_view::npos) continue;
      std::string_view name = line.substr(0, bar);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      std::string key = Underscored(std::string(name));
      auto [it, fresh] = by->emplace(key, std::string(name));
      // The same name listed twice is harmless. Two different names such as "a.b" and "a_b" share
      // the key "a_b" and clear it; an emptied entry differs from any later name and so stays
      // empty.
      if (!fresh && it->second != name) it->second.clear();
    }
    free(text);
    return by;
  }();
  return *kByName;
}

std::string EnvName(const std::string& property) { return std::string(kEnvPrefix) + Underscored(property); }

// The client's text with every secret value of `settings` masked.
std::string Masked(std::string text, const std::map<std::string, std::string>& settings) {
  for (const auto& [k, v] : settings) {
    // An empty value would match at every position of the text, so it is skipped.
    if (!IsSecretProperty(k) || v.empty()) continue;
    // The search resumes behind the six characters of the mask; otherwise a value such as "*"
    // would be found again inside its own mask without end.
    for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + sizeof kMask - 1)) {
      text.replace(at, v.size(), kMask);
    }
  }
  return text;
}

void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

// Makes a handle of `type` from `base` and then `settings`, without brokers.
base::Error TryClient(rd_kafka_type_t type, const std::vector<std::pair<std::string, std::string>>& base,
                      const std::map<std::string, std::string>& settings) {
  internal::ClientConf conf;
  for (const auto& [k, v] : base) conf.Set(k, v);
  if (base::Error err = conf.TakeError()) return err;
  for (const auto& [k, v] : settings) {
    conf.Set(k, v);
    // The error is taken after each single property, so that the message can name the variable
    // that caused it.
    if (base::Error err = conf.TakeError()) {
      return base::Errorf("%s=%q: %s", EnvName(k), Shown(k, v), Masked(err.text(), settings));
    }
  }
  // ClientSettingsFromEnv refuses group.id, so this overwrites nothing that came from the
  // environment.
  if (type == RD_KAFKA_CONSUMER) conf.Set("group.id", "roomsub-settings-check");
  rd_kafka_conf_set_log_cb(conf.get(), &Quiet);
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf.get(), errstr, sizeof errstr);
  if (rk == nullptr) {
    // The client's text names the property it stumbled on, when it does.
    std::string var = "roomsub_kafka_*";
    // Searches the message for property names; if several occur, the last one in the map's order
    // is reported, and if none does, the general pattern stays.
    for (const auto& [k, v] : settings) {
      if (std::string_view(errstr).find(k) != std::string_view::npos) var = EnvName(k);
    }
    return base::Errorf("%s: the Kafka %s refuses it: %s", var, type == RD_KAFKA_CONSUMER ? "consumer" : "producer",
                        Masked(errstr, settings));
  }
  // A successful rd_kafka_new takes over the configuration, so `conf` has to let go of it. After a
  // failure `conf` still owns it, which is why this comes after the null check.
  conf.Release();
  rd_kafka_destroy(rk);
  return {};
}

}  // namespace

// Expects the dotted property name. The "sasl." prefix covers the whole group, so even
// "sasl.mechanism" is masked.
bool IsSecretProperty(std::string_view name) {
  return name.starts_with("sasl.") || name.find("password") != std::string_view::npos ||
         name.find("secret") != std::string_view::npos || name.find(".pem") != std::string_view::npos;
}

std::string Shown(std::string_view name, std::string_view value) {
  return IsSecretProperty(name) ? std::string(kMask) : std::string(value);
}

base::Result<std::map<std::string, std::string>> ClientSettingsFromEnv(char** env) {
  std::map<std::string, std::string> out;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(kEnvPrefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string suffix(entry.substr(kEnvPrefix.size(), eq - kEnvPrefix.size()));
    std::string_view value = entry.substr(eq + 1);
    // An empty variable counts as unset, even if its name matches no property.
    if (value.empty()) continue;
    std::string var = std::string(kEnvPrefix) + suffix;
    const auto& by = PropertiesByEnvName();
    auto it = by.find(suffix);
    if (it == by.end()) return base::Errorf("%s: the Kafka client has no property %s", var, suffix);
    if (it->second.empty()) return base::Errorf("%s: more than one Kafka client property has that name", var);
    const std::string& property = it->second;
    // Checked on the resolved property, not on the variable's spelling. These errors carry names
    // and no values, so they need no masking.
    if (property == "bootstrap.servers" || property == "metadata.broker.list" || property == "group.id") {
      return base::Errorf("%s: %s comes from the kafka section of the configuration", var, property);
    }
    out[property] = std::string(value);
  }
  return out;
}

base::Error CheckClientSettings(const std::map<std::string, std::string>& settings) {
  // Without settings there is nothing to try, and no client handle is created.
  if (settings.empty()) return {};
  if (base::Error err = TryClient(RD_KAFKA_CONSUMER, internal::ConsumerSettings(), settings)) return err;
  return TryClient(RD_KAFKA_PRODUCER, internal::ProducerSettings(), settings);
}

}  // namespace kafka
