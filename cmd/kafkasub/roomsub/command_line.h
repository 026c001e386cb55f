// The worker's command line. Without an argument it runs as the service;
// --version, --help and --check-config print and exit; anything else is a
// usage error (the usage on standard error, exit status 2).
#pragma once

#include <string>

namespace roomsub {

enum class Command { kRun, kVersion, kHelp, kCheckConfig, kUsageError };

struct Arguments {
  Command command = Command::kRun;
  std::string bad;  // the argument that made a usage error
};

Arguments ParseArguments(int argc, char** argv);

// Carries out a command other than kRun; returns the exit status.
int RunCommand(const Arguments& args);

// --check-config: fetches and decodes the configuration as a start does
// (naming missing corvel_* variables) and checks its sections and every
// roomsub_* value: "configuration ok" and 0, or one line per problem on
// standard error and 1.
int CheckConfig();

}  // namespace roomsub
