// Looks at a dead-letter topic and sends chosen dead letters back: lists
// its records with their headers, and replays the chosen ones (by offset,
// by reason, or all) to the source topic and partition their roomsub.topic
// and roomsub.partition headers name, with their original key and value
// bytes. A replayed record carries one header of its own,
// roomsub.replayed_from ("<dead-letter topic>[<partition>]@<offset>"); the
// worker reads none of them. For operators (the deadletters program) and
// tests. Not thread-safe; one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devkit/kafka/reader.h"
#include "platform/base/error.h"

namespace devkit::deadletters {

// Which dead letters to replay. A record is chosen when it matches one of
// `offsets` (its partition and offset in the dead-letter topic) or one of
// `reasons` (its roomsub.reason header); `all` chooses every record.
struct Selection {
  std::vector<std::pair<int32_t, int64_t>> offsets;
  std::vector<std::string> reasons;
  bool all = false;
  bool empty() const { return offsets.empty() && reasons.empty() && !all; }
};

// The value of header `name`, or "" when the record has none.
std::string Header(const kafka::TopicMessage& m, const std::string& name);

bool Chosen(const kafka::TopicMessage& m, const Selection& s);

// The records of `topic`, ordered by partition and offset.
base::Result<std::vector<kafka::TopicMessage>> List(const std::string& bootstrap, const std::string& topic,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One record as a line of JSON: partition, offset, key (null for none),
// value, and the headers as an object (texts; bytes that are not UTF-8 as
// U+FFFD).
std::string Describe(const kafka::TopicMessage& m);

// "[P:]N": offset N of partition P (0 when not given); false when malformed.
bool ParseOffset(const std::string& text, std::pair<int32_t, int64_t>* out);

struct Replayed {
  kafka::TopicMessage letter;  // as read from the dead-letter topic
  std::string topic;           // where it went
  int32_t partition = -1;
};

// Replays the chosen records of `topic` and waits until each is delivered.
// A chosen record without roomsub.topic is an error and nothing is sent.
base::Result<std::vector<Replayed>> Replay(const std::string& bootstrap, const std::string& topic,
                                           const Selection& selection,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace devkit::deadletters
