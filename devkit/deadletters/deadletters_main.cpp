// deadletters: lists the records of a dead-letter topic, or replays chosen
// ones to the source topics they name.
//
//   deadletters --brokers HOST:PORT[,...] --topic DEAD_LETTER_TOPIC
//       prints every record as one line of JSON (partition, offset, key,
//       value, headers) and exits;
//   deadletters --brokers ... --topic ... --replay [--offset [P:]N]... [--reason R]... [--all]
//       sends each chosen record (at offset N of partition P of the
//       dead-letter topic, or with roomsub.reason R, or every one) back to
//       the topic and partition of its roomsub.topic and roomsub.partition
//       headers, with its key and value, and prints one line per record.
//
// Exit status: 0 done, 1 a broker, topic or record failed, 2 bad usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "devkit/deadletters/deadletters.h"
#include "platform/base/format.h"

namespace {

constexpr const char* kUsage =
    "usage: deadletters --brokers HOST:PORT[,...] --topic TOPIC [--replay (--offset [P:]N | --reason R | --all)...]\n";

}  // namespace

int main(int argc, char** argv) {
  std::string brokers, topic;
  bool replay = false, bad = false;
  devkit::deadletters::Selection selection;
  for (int i = 1; i < argc && !bad; ++i) {
    std::string_view a = argv[i];
    if (a == "--brokers" && i + 1 < argc) {
      brokers = argv[++i];
    } else if (a == "--topic" && i + 1 < argc) {
      topic = argv[++i];
    } else if (a == "--replay") {
      replay = true;
    } else if (a == "--all") {
      selection.all = true;
    } else if (a == "--reason" && i + 1 < argc) {
      selection.reasons.emplace_back(argv[++i]);
    } else if (a == "--offset" && i + 1 < argc) {
      std::pair<int32_t, int64_t> at;
      bad = !devkit::deadletters::ParseOffset(argv[++i], &at);
      selection.offsets.push_back(at);
    } else {
      bad = true;
    }
  }
  // A replay names what it sends; a listing chooses nothing.
  if (bad || brokers.empty() || topic.empty() || replay == selection.empty()) {
    if (!bad && replay) std::fputs("deadletters: --replay needs --offset, --reason or --all\n", stderr);
    if (!bad && !replay && !selection.empty())
      std::fputs("deadletters: --offset, --reason and --all need --replay\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!replay) {
    auto [letters, err] = devkit::deadletters::List(brokers, topic);
    if (err) {
      std::fprintf(stderr, "deadletters: %s\n", err.text().c_str());
      return 1;
    }
    std::string out;
    for (const auto& m : letters) out += devkit::deadletters::Describe(m) + "\n";
    base::WriteStdout(out);
    return 0;
  }
  auto [replayed, err] = devkit::deadletters::Replay(brokers, topic, selection);
  if (err) {
    std::fprintf(stderr, "deadletters: %s\n", err.text().c_str());
    return 1;
  }
  std::string out;
  for (const auto& r : replayed) {
    out += base::Sprintf("replayed %s[%d]@%d (%s) to %s[%d]\n", topic, r.letter.partition, r.letter.offset,
                         devkit::deadletters::Header(r.letter, "roomsub.reason"), r.topic, r.partition);
  }
  out += base::Sprintf("%d replayed\n", static_cast<int64_t>(replayed.size()));
  base::WriteStdout(out);
  return 0;
}
