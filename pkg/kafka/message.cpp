/*
 * Gives typed, bounds-carrying views of a librdkafka message and lets its handler postpone the
 * moment it counts as finished. Defer makes sure the tracker knows the message, then gives out a
 * Deferred whose copies share one state. Finish on one of those copies passes the commit flag to
 * the tracker, which may free the partition's position to move.
 */
#include "pkg/kafka/message.h"

#include <librdkafka/rdkafka.h>

#include <atomic>

namespace kafka {

std::string_view Message::Topic() const {
  return m_->rkt != nullptr ? std::string_view(rd_kafka_topic_name(m_->rkt)) : std::string_view();
}
int32_t Message::Partition() const { return m_->partition; }
int64_t Message::Offset() const { return m_->offset; }
bool Message::HasKey() const { return m_->key != nullptr; }
std::string_view Message::Key() const {
  // A null key and a zero-length key both come out as an empty view; HasKey tells them apart.
  return m_->key != nullptr ? std::string_view(static_cast<const char*>(m_->key), m_->key_len) : std::string_view();
}
std::string_view Message::Value() const {
  return m_->payload != nullptr ? std::string_view(static_cast<const char*>(m_->payload), m_->len) : std::string_view();
}
int64_t Message::Timestamp() const {
  rd_kafka_timestamp_type_t type;
  return rd_kafka_message_timestamp(m_, &type);
}
std::vector<std::pair<std::string, std::string>> Message::Headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  rd_kafka_headers_t* hdrs = nullptr;
  // The client parses headers on first access and keeps them with the
  // message; the message itself is not changed in a way the caller sees.
  if (rd_kafka_message_headers(const_cast<rd_kafka_message_t*>(m_), &hdrs) != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
  const char* name;
  const void* value;
  size_t size;
  // There is no count to ask for: the call fails for the first index past the last header, and
  // that ends the loop.
  for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
    out.emplace_back(name, value != nullptr ? std::string(static_cast<const char*>(value), size) : std::string());
  }
  return out;
}

struct Deferred::State {
  std::shared_ptr<OffsetTracker> tracker;
  OffsetTracker::Ticket ticket;
  std::atomic<bool> done{false};
};

Deferred::Deferred(std::shared_ptr<OffsetTracker> tracker, OffsetTracker::Ticket ticket)
    : state_(std::make_shared<State>()) {
  state_->tracker = std::move(tracker);
  state_->ticket = ticket;
}

void Deferred::Finish(bool commit) const {
  // The exchange lets one caller through across copies and threads, so a later Finish(false)
  // cannot undo an earlier Finish(true).
  if (state_ == nullptr || state_->done.exchange(true)) return;
  state_->tracker->Finish(state_->ticket, commit);
}

void Deferred::MarkHandedOn() const {
  if (state_ != nullptr) state_->tracker->MarkDeferred(state_->ticket);
}

Deferred Message::Defer() const {
  if (handover_ == nullptr) return {};
  handover_->deferred_taken = true;
  if (!handover_->deferred && handover_->tracker != nullptr) {
    const std::shared_ptr<OffsetTracker>& tracker = *handover_->tracker;
    if (!handover_->begun) {
      // The ticket is replaced because the tracker matches its generation, which only Begin
      // supplies.
      handover_->ticket = tracker->Begin(handover_->ticket.partition, handover_->ticket.offset, handover_->bytes);
      handover_->begun = true;
    }
    handover_->deferred = Deferred(tracker, handover_->ticket);
  }
  // Also needed when the Deferred already existed; repeated calls are harmless, since the tracker
  // counts an entry as deferred once.
  handover_->deferred.MarkHandedOn();
  return handover_->deferred;
}

}  // namespace kafka
