// kafkapublish: sends JSON values, one per line, to a Kafka topic.
//
//   kafkapublish --brokers HOST:PORT[,...] --topic TOPIC [FILE]
//
// Reads FILE, or standard input when FILE is absent or "-". Lines that are
// not valid JSON are reported and not sent. Exit status: 0 when every line
// was sent, 1 when a line was rejected or a send failed, 2 on bad usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "devkit/kafka/publisher.h"
#include "devkit/kafka/tool_args.h"

int main(int argc, char** argv) {
  std::optional<devkit::kafka::ToolArgs> args = devkit::kafka::ParseToolArgs(argc, argv, /*takes_file=*/true);
  if (!args) {
    std::fputs("usage: kafkapublish --brokers HOST:PORT[,...] --topic TOPIC [FILE]\n", stderr);
    return 2;
  }
  const std::string& file = args->file;
  const std::string& topic = args->topic;

  std::ifstream f;
  std::istream* in = &std::cin;
  if (!file.empty() && file != "-") {
    f.open(file);
    if (!f) {
      std::fprintf(stderr, "kafkapublish: cannot open %s\n", file.c_str());
      return 1;
    }
    in = &f;
  }

  auto [publisher, err] = devkit::kafka::Publisher::Connect(args->brokers);
  if (err) {
    std::fprintf(stderr, "kafkapublish: %s\n", err.text().c_str());
    return 1;
  }
  auto [report, perr] = devkit::kafka::PublishJsonLines(*in, *publisher, topic, std::cerr);
  if (perr) {
    std::fprintf(stderr, "kafkapublish: %s\n", perr.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "kafkapublish: %lld sent to %s, %lld rejected\n", static_cast<long long>(report.sent),
               topic.c_str(), static_cast<long long>(report.rejected));
  return report.rejected == 0 ? 0 : 1;
}
