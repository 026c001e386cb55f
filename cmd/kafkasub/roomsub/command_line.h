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

// --check-config: reads the configuration-center settings as a start does
// (naming the corvel_* variables that are missing when there is no
// corvel.json either), fetches the configuration once and decodes it, checks
// the sections a start reads and every roomsub_* value. Prints
// "configuration ok" and returns 0, or one line per problem on standard
// error and returns 1.
int CheckConfig();

}  // namespace roomsub
