// One consumed message as the loop hands it to the per-event function, and
// the finish of a message that the function hands on (Message::Defer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/kafka/offset_tracker.h"

struct rd_kafka_message_s;

namespace kafka {

// The finish of one message, handed on by the per-event function: Finish
// (any thread; the first call counts) marks it or not; never finished, it
// comes again after a restart or rebalance. Copyable; empty does nothing.
class Deferred {
 public:
  Deferred() = default;
  Deferred(std::shared_ptr<OffsetTracker> tracker, OffsetTracker::Ticket ticket);
  void Finish(bool commit) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Message;
  // Tells the tracker that the finish was handed on (a revoke waits for it).
  void MarkHandedOn() const;
  struct State;
  std::shared_ptr<State> state_;
};

// What the loop tells the per-event function about a message besides its
// contents; owned by the loop for the duration of one call.
struct Handover {
  // Its offset is below the partition's high watermark at the assignment,
  // or it is handed over again after a back-off.
  bool possibly_handled = false;
  // The finish, made by the first Defer from `tracker` and `ticket` unless
  // the loop made it beforehand; `deferred_taken` once Defer was called.
  Deferred deferred;
  bool deferred_taken = false;
  const std::shared_ptr<OffsetTracker>* tracker = nullptr;
  OffsetTracker::Ticket ticket;
  // False while the loop has not begun the message (it begins and finishes
  // it at once after the call): the first Defer begins it, `ticket` naming
  // its partition and offset, with `bytes`.
  bool begun = true;
  size_t bytes = 0;
};

// A view of one message as the client delivered it, valid only during the
// per-event call it is given to: copy what must outlive it.
class Message {
 public:
  explicit Message(const rd_kafka_message_s* m, Handover* handover = nullptr) : m_(m), handover_(handover) {}

  std::string_view Topic() const;
  int32_t Partition() const;
  int64_t Offset() const;
  bool HasKey() const;
  std::string_view Key() const;
  std::string_view Value() const;
  // Milliseconds since the Unix epoch; -1 when the message carries none.
  int64_t Timestamp() const;
  // The message's headers in order; a header without a value has an empty one.
  std::vector<std::pair<std::string, std::string>> Headers() const;

  // See Handover::possibly_handled; false for a message not given by the loop.
  bool PossiblyHandled() const { return handover_ != nullptr && handover_->possibly_handled; }
  // Hands the finish on: the verdict's commit flag is then ignored (unless
  // it asks for a retry) and the returned Deferred finishes the message.
  // Empty for a message not given by the loop.
  Deferred Defer() const;

 private:
  const rd_kafka_message_s* m_;
  Handover* handover_ = nullptr;
};

}  // namespace kafka
