// The command line shared by the kafkaread and kafkapublish programs:
// --brokers HOST:PORT[,...] --topic TOPIC (each also with one dash), and for
// kafkapublish one optional FILE ("-" is standard input).
#pragma once

#include <optional>
#include <string>

namespace devkit::kafka {

struct ToolArgs {
  std::string brokers;
  std::string topic;
  std::string file;  // empty: none was given
};

// Parses argv[1] to argv[argc - 1]. Nothing (bad usage) for an unknown
// option, an option without its value, a missing --brokers or --topic, or a
// FILE where `takes_file` is false or after the first one.
std::optional<ToolArgs> ParseToolArgs(int argc, const char* const* argv, bool takes_file);

}  // namespace devkit::kafka
