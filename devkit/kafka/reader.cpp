/*
 * Reads a topic up to a fixed end and returns its messages sorted. ReadTopic asks for the
 * partitions, records the high watermark of each that holds messages, assigns those from their low
 * offset and polls until each has reached its recorded end. One deadline covers all these steps,
 * with Remaining giving each blocking call what is left of it. Using assign instead of subscribe
 * keeps the client from joining the consumer group.
 */
#include "devkit/kafka/reader.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/base/format.h"

namespace devkit::kafka {

namespace {

void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

// Closes the consumer before destroying the client, on every return path of ReadTopic.
struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const {
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
};
using KafkaHandle = std::unique_ptr<rd_kafka_t, KafkaDeleter>;

base::Result<KafkaHandle> NewConsumer(const std::string& bootstrap) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, Quiet);
  // The consumer calls need a group.id even with a manual assignment. Turning off commit and
  // offset store keeps a read from leaving a trace, and allow.auto.create.topics is off so that
  // asking about an unknown topic does not create it.
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", bootstrap},      {"group.id", "devkit-kafkaread"}, {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"}, {"fetch.wait.max.ms", "50"},      {"allow.auto.create.topics", "false"},
  };
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return base::Errorf("reader setting %s: %s", k, errstr);
    }
  }
  // The client owns conf only if this succeeds.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("reader: %s", errstr);
  }
  // Forwards the client's main event queue to the consumer queue, so rd_kafka_consumer_poll alone
  // serves both.
  rd_kafka_poll_set_consumer(rk);
  return KafkaHandle(rk);
}

// Milliseconds left, never below 0, since librdkafka can take a negative timeout as no limit. The
// cast truncates, so 0.9 ms left already counts as 0.
int Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

base::Result<std::vector<TopicMessage>> ReadTopic(const std::string& bootstrap, const std::string& topic,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto [rk, err] = NewConsumer(bootstrap);
  if (err) return err;

  // The partitions of the topic.
  rd_kafka_topic_t* handle = rd_kafka_topic_new(rk.get(), topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  // The 0 limits the request to the topic of the handle instead of all topics.
  rd_kafka_resp_err_t merr = rd_kafka_metadata(rk.get(), 0, handle, &md, Remaining(deadline));
  rd_kafka_topic_destroy(handle);
  if (merr != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("read %s: metadata: %s", topic, rd_kafka_err2str(merr));
  int partitions = 0;
  // Stands as the error unless the answer describes exactly one topic. The fields are copied out
  // because md is freed before they are used.
  rd_kafka_resp_err_t terr = RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
  if (md->topic_cnt == 1) {
    terr = md->topics[0].err;
    partitions = md->topics[0].partition_cnt;
  }
  rd_kafka_metadata_destroy(md);
  if (terr != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("read %s: %s", topic, rd_kafka_err2str(terr));

  // Where each partition ends now; only partitions that hold messages are read.
  std::map<int32_t, int64_t> ends;
  rd_kafka_topic_partition_list_t* assignment = rd_kafka_topic_partition_list_new(partitions);
  for (int32_t p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t werr =
        rd_kafka_query_watermark_offsets(rk.get(), topic.c_str(), p, &low, &high, Remaining(deadline));
    if (werr != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_topic_partition_list_destroy(assignment);
      return base::Errorf("read %s[%d]: offsets: %s", topic, p, rd_kafka_err2str(werr));
    }
    // high is the offset after the last message, so high equal to low means empty. Such a
    // partition must stay out of ends, or the loop below would wait for a message that may never
    // come.
    if (high <= low) continue;
    ends[p] = high;
    rd_kafka_topic_partition_list_add(assignment, topic.c_str(), p)->offset = low;
  }
  rd_kafka_resp_err_t aerr = rd_kafka_assign(rk.get(), assignment);
  rd_kafka_topic_partition_list_destroy(assignment);
  if (aerr != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("read %s: assign: %s", topic, rd_kafka_err2str(aerr));

  std::vector<TopicMessage> out;
  // With nothing in ends, as for an empty topic, the loop is skipped and the result is empty.
  while (!ends.empty()) {
    const int wait = Remaining(deadline);
    if (wait == 0) {
      return base::Errorf("read %s: timed out after %d messages, %d partitions not read to their end", topic,
                          static_cast<int64_t>(out.size()), static_cast<int64_t>(ends.size()));
    }
    // Waits at most 100 ms at a time, or less when the deadline is nearer: with 40 ms left it
    // waits 40.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk.get(), std::min(wait, 100));
    if (m == nullptr) continue;
    // Frees the message on every continue and return below; whatever is kept must therefore be
    // copied.
    std::unique_ptr<rd_kafka_message_t, void (*)(rd_kafka_message_t*)> owned(m, rd_kafka_message_destroy);
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return base::Errorf("read %s: %s", topic, rd_kafka_message_errstr(m));
    }
    auto end = ends.find(m->partition);
    // Skips messages written after the watermarks were taken, including those of a partition
    // already finished.
    if (end == ends.end() || m->offset >= end->second) continue;
    TopicMessage& read = out.emplace_back();
    read.partition = m->partition;
    read.offset = m->offset;
    // A null payload and an empty one both read as an empty value, whereas a null key leaves
    // read.key unset.
    read.value.assign(static_cast<const char*>(m->payload), m->payload == nullptr ? 0 : m->len);
    if (m->key != nullptr) read.key.emplace(static_cast<const char*>(m->key), m->key_len);
    rd_kafka_headers_t* hdrs = nullptr;
    if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* name = nullptr;
      const void* value = nullptr;
      size_t size = 0;
      for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
        read.headers.emplace_back(
            name, value == nullptr ? std::string() : std::string(static_cast<const char*>(value), size));
      }
    }
    // With low 3 and high 7 the offsets 3 to 6 are read, and 6 + 1 >= 7 finishes the partition.
    if (m->offset + 1 >= end->second) ends.erase(end);
  }
  // Messages of different partitions arrive interleaved in no fixed order.
  std::sort(out.begin(), out.end(), [](const TopicMessage& a, const TopicMessage& b) {
    return a.partition != b.partition ? a.partition < b.partition : a.offset < b.offset;
  });
  return out;
}

}  // namespace devkit::kafka
