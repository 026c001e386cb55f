// Reads what a topic holds: every message of every partition, from the
// partition's first offset up to its high watermark as it stood when the read
// began, without a consumer group (nothing is committed, no member joins).
// For the kafkaread program (the notices of a local run) and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace devkit::kafka {

struct TopicMessage {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string value;
  std::optional<std::string> key;                            // none: the message has no key
  std::vector<std::pair<std::string, std::string>> headers;  // in order
};

// The messages ordered by partition, then offset. An error when the topic is
// unknown, a broker does not answer, or not everything was read within
// `timeout`.
base::Result<std::vector<TopicMessage>> ReadTopic(const std::string& bootstrap, const std::string& topic,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace devkit::kafka
