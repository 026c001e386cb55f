// kafkaread: prints the values a Kafka topic holds, one per line, and exits.
//
//   kafkaread --brokers HOST:PORT[,...] --topic TOPIC
//
// Reads every partition from its first offset to its end as it stood at the
// start, without a consumer group (nothing is committed). Exit status: 0 when
// everything was read (also none), 1 when the topic is unknown or a broker
// does not answer within 10 s, 2 on bad usage.
#include <cstdio>
#include <optional>
#include <string>

#include "devkit/kafka/reader.h"
#include "devkit/kafka/tool_args.h"
#include "platform/base/format.h"

int main(int argc, char** argv) {
  std::optional<devkit::kafka::ToolArgs> args = devkit::kafka::ParseToolArgs(argc, argv, /*takes_file=*/false);
  if (!args) {
    std::fputs("usage: kafkaread --brokers HOST:PORT[,...] --topic TOPIC\n", stderr);
    return 2;
  }
  auto [messages, err] = devkit::kafka::ReadTopic(args->brokers, args->topic);
  if (err) {
    std::fprintf(stderr, "kafkaread: %s\n", err.text().c_str());
    return 1;
  }
  std::string out;
  for (const auto& m : messages) {
    out += m.value;
    out += '\n';
  }
  base::WriteStdout(out);
  return 0;
}
