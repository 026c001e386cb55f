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
#include <string>
#include <string_view>

#include "devkit/kafka/publisher.h"

int main(int argc, char** argv) {
  std::string brokers, topic, file;
  bool bad = false;
  for (int i = 1; i < argc && !bad; ++i) {
    std::string_view a = argv[i];
    if ((a == "--brokers" || a == "-brokers") && i + 1 < argc) {
      brokers = argv[++i];
    } else if ((a == "--topic" || a == "-topic") && i + 1 < argc) {
      topic = argv[++i];
    } else if (file.empty() && (a == "-" || a.substr(0, 1) != "-")) {
      file = argv[i];
    } else {
      bad = true;
    }
  }
  if (bad || brokers.empty() || topic.empty()) {
    std::fputs("usage: kafkapublish --brokers HOST:PORT[,...] --topic TOPIC [FILE]\n", stderr);
    return 2;
  }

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

  auto [publisher, err] = devkit::kafka::Publisher::Connect(brokers);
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
