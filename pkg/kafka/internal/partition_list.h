// An owned librdkafka topic-partition list: made on the first Add (an empty
// one costs nothing, for the loops that resume only now and then) and
// destroyed with the object. Move-only.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <utility>

namespace kafka::internal {

class PartitionList {
 public:
  PartitionList() = default;
  // A list made at once with room for `capacity` entries.
  explicit PartitionList(int capacity) : list_(rd_kafka_topic_partition_list_new(capacity)) {}
  // A copy of a list the client owns (for example the one of a rebalance).
  static PartitionList CopyOf(const rd_kafka_topic_partition_list_t* list) {
    PartitionList out;
    out.list_ = rd_kafka_topic_partition_list_copy(list);
    return out;
  }
  ~PartitionList() {
    if (list_ != nullptr) rd_kafka_topic_partition_list_destroy(list_);
  }
  PartitionList(PartitionList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  PartitionList& operator=(PartitionList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  PartitionList(const PartitionList&) = delete;
  PartitionList& operator=(const PartitionList&) = delete;

  // Adds the partition (offset unset); the entry stays valid until the next Add.
  rd_kafka_topic_partition_t* Add(const char* topic, int32_t partition) {
    if (list_ == nullptr) list_ = rd_kafka_topic_partition_list_new(1);
    return rd_kafka_topic_partition_list_add(list_, topic, partition);
  }

  bool empty() const { return list_ == nullptr || list_->cnt == 0; }
  // The list for the client's calls; null while empty and never added to.
  rd_kafka_topic_partition_list_t* get() const { return list_; }

 private:
  rd_kafka_topic_partition_list_t* list_ = nullptr;
};

}  // namespace kafka::internal
