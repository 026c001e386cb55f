/*
 * Walks the arguments once, filling ToolArgs, and checks at the end that both required options
 * were given.
 */
#include "devkit/kafka/tool_args.h"

#include <string_view>

namespace devkit::kafka {

std::optional<ToolArgs> ParseToolArgs(int argc, const char* const* argv, bool takes_file) {
  ToolArgs args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option in last place fails the i + 1 test, and its dash keeps it from passing as FILE, so
    // it ends as bad usage.
    if ((a == "--brokers" || a == "-brokers") && i + 1 < argc) {
      args.brokers = argv[++i];
    } else if ((a == "--topic" || a == "-topic") && i + 1 < argc) {
      args.topic = argv[++i];
    } else if (takes_file && args.file.empty() && (a == "-" || a.substr(0, 1) != "-")) {
      args.file = argv[i];
    } else {
      return std::nullopt;
    }
  }
  if (args.brokers.empty() || args.topic.empty()) return std::nullopt;
  return args;
}

}  // namespace devkit::kafka
