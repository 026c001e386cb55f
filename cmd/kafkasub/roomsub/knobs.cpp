/*
 * Holds the worker's environment variables as one table and runs everything else off it: the help
 * text, the value checks at start and the search for misspelt names. A row pairs a variable with
 * its texts and, where a value can be wrong, a check function that returns an empty error when the
 * value is fine. The checks keep no state and read the environment on each call, mostly through
 * the same setting functions that produce the value, so a check and the value it judges come from
 * one parser.
 */
#include "cmd/kafkasub/roomsub/knobs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cmd/kafkasub/roomsub/event_func.h"
#include "cmd/kafkasub/roomsub/observe.h"
#include "lib/corvel/conf.h"
#include "pkg/dbx/dbx.h"
#include "pkg/kafka/client_env.h"
#include "platform/base/format.h"
#include "platform/base/number.h"
#include "platform/base/setting.h"

// POSIX leaves this declaration to the program. It has to stay at global scope: inside the
// namespace it would name a different variable.
extern char** environ;

namespace roomsub {
namespace {

// The client puts the address into http:// URLs as it stands.
base::Error CheckCorvelIp() {
  auto ip = base::Setting("corvel_ip");
  if (ip && ip->find("://") != std::string::npos) {
    return base::Errorf("corvel_ip %q must be host:port without a scheme (the client speaks plain HTTP)", *ip);
  }
  return {};
}

// These wrappers drop the parsed value and keep the error, which gives them the one signature the
// table's function pointer accepts.
base::Error CheckCorvelLocalCache() { return corvel::LocalCacheSetting().err; }
base::Error CheckQueueMaxBytes() { return QueueMaxBytesSetting().err; }
// getenv gives null for an unset variable, so the setting function receives null in that case.
base::Error CheckLanes() { return LanesSetting(std::getenv("roomsub_lanes")).err; }
base::Error CheckMetricsAddr() { return MetricsAddrSetting().err; }
base::Error CheckDbTimeout() { return dbx::TimeoutSetting().err; }
base::Error CheckDeadLetterTopic() { return DeadLetterTopicSetting(std::getenv("roomsub_dead_letter_topic")).err; }
base::Error CheckRetryLimit() { return RetryLimitSetting(std::getenv("roomsub_retry_limit_seconds")).err; }
base::Error CheckDbTls() { return dbx::TlsSetting().err; }

base::Error CheckReadable(const char* name) {
  auto path = base::Setting(name);
  // An unset path is no problem. access tests with the real user id and looks at permission alone;
  // the file's content is not read.
  if (!path || ::access(path->c_str(), R_OK) == 0) return {};
  return base::Errorf("%s %q cannot be read: %s; the database connection fails", name, *path, base::ErrnoText(errno));
}
base::Error CheckDbTlsCa() { return CheckReadable("roomsub_db_tls_ca"); }
base::Error CheckDbTlsCert() { return CheckReadable("roomsub_db_tls_cert"); }
base::Error CheckDbTlsKey() { return CheckReadable("roomsub_db_tls_key"); }

// Takes the whole environment because the property names are open-ended. An error from building
// the settings returns first, as there is then nothing sound for the second check to judge.
base::Error CheckKafka() {
  auto [settings, err] = kafka::ClientSettingsFromEnv(environ);
  if (err) return err;
  return kafka::CheckClientSettings(settings);
}

// Add new knobs here (see knobs.h). Keep each sentence to one line's worth.
const Knob kKnobs[] = {
    {"corvel_appid", "required", "application id at the configuration service"},
    {"corvel_ip", "required", "host:port of the configuration service, no scheme", &CheckCorvelIp, true},
    {"corvel_cluster", "default", "cluster at the configuration service"},
    {"corvel_namespaces", "one empty name", "namespaces to follow, comma-separated"},
    {"corvel_tagname", "config", "field tags the configuration is decoded by (yaml: the keys of deploy/config.yaml)"},
    {"corvel_onenamespacemode", "off", "exactly 1 or yes: the one namespace is the whole configuration"},
    {"corvel_secret", "none", "access key of the application at the configuration service, never printed"},
    {"corvel_enable_local_cache", "off", "1 or yes: keep a backup of the configuration and start from it when needed",
     &CheckCorvelLocalCache},
    {"corvel_backup_dir", "the working directory", "folder of the configuration backup"},
    {"roomsub_lanes", "1", "parallel lanes, 1 to 64: events of one room in order, rooms side by side", &CheckLanes},
    {"roomsub_queue_max_bytes", "67108864 (64 MiB)",
     "bytes the events queued or held unfinished may take in all; each partition pauses at its share",
     &CheckQueueMaxBytes},
    {"roomsub_metrics_addr", "no endpoints", "host:port serving /metrics, /healthz and /readyz", &CheckMetricsAddr},
    {"roomsub_db_timeout_seconds", "30", "database connect, read and write time-out in seconds, 0 to 86400 (0: none)",
     &CheckDbTimeout},
    {"roomsub_db_tls", "no TLS", "TLS to MySQL: required, verify_ca or verify_identity", &CheckDbTls},
    {"roomsub_db_tls_ca", "none", "PEM file of the CA that signed the MySQL server's certificate", &CheckDbTlsCa},
    {"roomsub_db_tls_cert", "none", "PEM file of the client certificate for MySQL", &CheckDbTlsCert},
    {"roomsub_db_tls_key", "none", "PEM file of the client certificate's key for MySQL", &CheckDbTlsKey},
    {"roomsub_dead_letter_topic", "none: events passed over are dropped",
     "topic on the same brokers that every event passed over goes to, with its bytes and source headers",
     &CheckDeadLetterTopic},
    {"roomsub_retry_limit_seconds", "no limit",
     "seconds of lock conflicts after which an event is dead-lettered (only with roomsub_dead_letter_topic)",
     &CheckRetryLimit},
    {"roomsub_kafka_<property>", "the worker's setting",
     "a Kafka client property for the consumer and the producers, dots as underscores (security_protocol=ssl)",
     &CheckKafka, true},
};

}  // namespace

base::Result<size_t> QueueMaxBytesSetting() {
  auto v = base::Setting("roomsub_queue_max_bytes");
  if (!v) return kQueueMaxBytesDefault;
  uint64_t n = 0;
  // Zero parses as a number but is refused too, so a limit returned from here is above 0.
  if (!base::ParseInt(*v, &n, {.sign = false}) || n == 0) {
    // Value and error travel together: "abc" yields 67108864 plus an error saying so. That
    // fallback is why this row leaves stops_start false.
    return {kQueueMaxBytesDefault,
            base::BadSetting("roomsub_queue_max_bytes", *v, "is not a number of bytes above 0",
                             base::Sprintf("using %d", static_cast<int64_t>(kQueueMaxBytesDefault)))};
  }
  return static_cast<size_t>(n);
}

std::span<const Knob> Knobs() { return kKnobs; }

base::Error CheckKnob(std::string_view name) {
  for (const Knob& k : kKnobs) {
    // Names are compared whole, and a row without a check falls through to the same empty error as
    // an unknown name. An empty result therefore doesn't prove that the knob exists.
    if (k.name == name && k.check != nullptr) return k.check();
  }
  return {};
}

std::vector<SettingProblem> CheckKnobs() {
  std::vector<SettingProblem> out;
  for (const Knob& k : kKnobs) {
    if (k.check == nullptr) continue;
    // The loop goes on after a failure, so one run reports every bad value. The row's flag is
    // copied along to let the caller tell a fatal problem from one with a fallback.
    if (base::Error err = k.check()) out.push_back({err, k.stops_start});
  }
  return out;
}

std::vector<std::string> UnknownSettings(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Variables with other prefixes belong to other programs or to the configuration client, so a
    // misspelt corvel_ name isn't reported.
    if (!entry.starts_with("roomsub_")) continue;
    std::string_view name = entry.substr(0, entry.find('='));
    bool known = false;
    for (const Knob& k : kKnobs) {
      const size_t family = k.name.find("<property>");
      // A family row matches by the text before "<property>": roomsub_kafka_security_protocol
      // starts with roomsub_kafka_ and is known. Other rows need the exact name, so roomsub_lane
      // is returned as unknown.
      known = family == std::string_view::npos ? k.name == name : name.starts_with(k.name.substr(0, family));
      if (known) break;
    }
    // Copies the name out of the environment block and leaves the value behind.
    if (!known) out.emplace_back(name);
  }
  return out;
}

std::string UsageText() { return "usage: roomsub [--version | --help | --check-config]\n"; }

std::string HelpText() {
  std::string out = UsageText();
  out +=
      "\n"
      "Without an argument the worker starts: it takes its settings from the configuration service,\n"
      "consumes family-game events until SIGINT or SIGTERM, then stops in order.\n"
      "\n"
      "  --version        print the version and the build time, then exit\n"
      "  --help           print this text, then exit\n"
      "  --check-config   read the settings as a start would, fetch and decode the configuration\n"
      "                   once and check every roomsub_* value; exit 0 with \"configuration ok\",\n"
      "                   else 1 with one line per problem\n"
      "\n"
      "Environment (when unset: in brackets):\n";
  for (const Knob& k : kKnobs) {
    // The column of 28 fits the longest name now in the table, 27 characters. A longer one would
    // push its own help text out of line.
    out += base::Sprintf("  %-28s %s [%s]\n", k.name, k.help, k.unset);
  }
  out +=
      "\n"
      "Without corvel_appid or corvel_ip the client's settings come from corvel.json in the working\n"
      "directory. Every other setting comes from the configuration service.\n";
  return out;
}

}  // namespace roomsub
