/*
 * Turns the program's arguments into a command and carries out those that end at once: version,
 * help, configuration check and usage error. ParseArguments only classifies, and RunCommand acts
 * on its result. The check gathers problems from the environment and the loaded configuration into
 * one list instead of stopping at the first, and reports them together on standard error. Exit
 * codes are 0 for success, 1 for configuration problems and 2 for a bad command line.
 */
#include "cmd/kafkasub/roomsub/command_line.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "cmd/kafkasub/roomsub/build_info.h"
#include "cmd/kafkasub/roomsub/knobs.h"
#include "config/config.h"
#include "lib/corvel/corvel.h"
#include "pkg/dbx/dbx.h"
#include "platform/base/format.h"
#include "platform/base/setting.h"

// POSIX leaves this declaration to the program. The check hands the array to UnknownSettings.
extern char** environ;

namespace roomsub {
namespace {

// A relative path, so it is looked up in the working directory.
constexpr char kSettingsFile[] = "corvel.json";

// The sections a start reads, each with what of it must be there.
void CheckRecord(const config::EntityServer& r, std::vector<std::string>* problems) {
  // Returns its argument, so a caller can record the gap and also skip looking inside an absent
  // section.
  auto missing = [&](bool absent, std::string_view section) {
    if (absent) problems->push_back(base::Sprintf("config section %s is missing", section));
    return absent;
  };
  missing(!r.Log, "log");
  if (!missing(!r.Mysql, "mysql")) {
    std::string host;
    unsigned port = 0;
    // Only the error matters here; host and port are dropped afterwards.
    if (base::Error err = dbx::internal::SplitHost(r.Mysql->Host, &host, &port)) {
      problems->push_back(base::Sprintf("mysql.host: %s", err.text()));
    }
  }
  missing(!r.Redis, "redis");
  if (!missing(!r.Kafka, "kafka")) {
    bool broker = false;
    // One non-empty address is enough: {"", "a:9092"} passes, while {""} or an empty list does
    // not.
    for (const auto& b : r.Kafka->Brokers) broker = broker || !b.empty();
    if (!broker) problems->push_back("kafka.brokers: no broker address");
    if (r.Kafka->GroupID.empty()) problems->push_back("kafka.groupid is empty");
    if (r.Kafka->TopicFamilyGame.empty()) problems->push_back("kafka.topic_familygame is empty");
  }
  missing(!r.Alilog, "alilog");
  missing(!r.Brand, "brand");
}

}  // namespace

Arguments ParseArguments(int argc, char** argv) {
  Arguments a;
  if (argc <= 1) return a;
  // At most one argument is accepted. With "--help x" the second word is reported, although the
  // first is valid.
  if (argc > 2) {
    a.command = Command::kUsageError;
    a.bad = argv[2];
    return a;
  }
  const std::string_view arg = argv[1];
  if (arg == "--version") {
    a.command = Command::kVersion;
  } else if (arg == "--help") {
    a.command = Command::kHelp;
  } else if (arg == "--check-config") {
    a.command = Command::kCheckConfig;
  } else {
    a.command = Command::kUsageError;
    a.bad = std::string(arg);
  }
  return a;
}

int CheckConfig() {
  std::vector<std::string> problems;
  const auto appid = base::Setting("corvel_appid");
  const auto ip = base::Setting("corvel_ip");
  // Without both variables a start reads the settings file instead.
  const bool from_file = !(appid && ip);
  // F_OK tests only that the file exists; one that cannot be read or parsed shows up when the
  // configuration is loaded.
  if (from_file && ::access(kSettingsFile, F_OK) != 0) {
    for (const char* name : {"corvel_appid", "corvel_ip"}) {
      if (!base::Setting(name)) {
        problems.push_back(
            base::Sprintf("%s is not set (and there is no %s in the working directory)", name, kSettingsFile));
      }
    }
  }
  const bool ip_bad = static_cast<bool>(CheckKnob("corvel_ip"));
  // The load is tried only if its source is there. A bad corvel_ip prevents it when the variables
  // are the source, but not when the file is, because then the address does not decide where to
  // read.
  if (problems.empty() && !(ip_bad && !from_file)) {
    config::EntityServer record;
    if (base::Error err = corvel::StartAndUnmarshal(&record)) {
      // Dereferencing ip is valid on that branch, since from_file is false only when both
      // variables are set.
      problems.push_back(base::Sprintf("%s: the configuration cannot be had: %s",
                                       from_file ? "corvel.json" : "corvel_ip " + *ip, err.text()));
    } else {
      CheckRecord(record, &problems);
    }
    (void)corvel::Stop();
  }
  // These checks run even if the load failed or was skipped, so one run shows every problem found.
  for (const SettingProblem& p : CheckKnobs()) problems.push_back(p.err.text());
  for (const std::string& name : UnknownSettings(environ)) {
    problems.push_back(base::Sprintf("%s is not a setting of this worker (see roomsub --help)", name));
  }
  if (problems.empty()) {
    base::WriteStdout("configuration ok\n");
    return 0;
  }
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  (void)!::write(2, out.data(), out.size());
  return 1;
}

// For kRun this does nothing and returns 0, the same value as a successful command, so the caller
// must look at args.command to tell them apart.
int RunCommand(const Arguments& args) {
  switch (args.command) {
    case Command::kVersion: base::Printf("Version: %s\nBuildTime: %s\n", kVersion, kBuildTime); return 0;
    case Command::kHelp: base::WriteStdout(HelpText()); return 0;
    case Command::kCheckConfig: return CheckConfig();
    case Command::kUsageError: {
      const std::string out =
          base::Sprintf("roomsub: unknown argument %q\n%sroomsub --help tells more.\n", args.bad, UsageText());
      (void)!::write(2, out.data(), out.size());
      return 2;
    }
    case Command::kRun: break;
  }
  return 0;
}

}  // namespace roomsub
