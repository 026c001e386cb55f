#include "devkit/deadletters/deadletters.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/number.h"

namespace devkit::deadletters {

std::string Header(const kafka::TopicMessage& m, const std::string& name) {
  for (const auto& [k, v] : m.headers) {
    if (k == name) return v;
  }
  return "";
}

bool Chosen(const kafka::TopicMessage& m, const Selection& s) {
  if (s.all) return true;
  if (std::find(s.offsets.begin(), s.offsets.end(), std::make_pair(m.partition, m.offset)) != s.offsets.end()) {
    return true;
  }
  const std::string reason = Header(m, "roomsub.reason");
  return std::find(s.reasons.begin(), s.reasons.end(), reason) != s.reasons.end();
}

base::Result<std::vector<kafka::TopicMessage>> List(const std::string& bootstrap, const std::string& topic,
                                                    std::chrono::milliseconds timeout) {
  return kafka::ReadTopic(bootstrap, topic, timeout);
}

std::string Describe(const kafka::TopicMessage& m) {
  nlohmann::ordered_json j;
  j["partition"] = m.partition;
  j["offset"] = m.offset;
  j["key"] = m.key ? nlohmann::ordered_json(*m.key) : nlohmann::ordered_json(nullptr);
  j["value"] = m.value;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m.headers) headers[k] = v;
  j["headers"] = headers;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool ParseOffset(const std::string& text, std::pair<int32_t, int64_t>* out) {
  const size_t colon = text.find(':');
  uint64_t partition = 0, offset = 0;
  if (colon != std::string::npos) {
    if (!base::ParseInt(std::string_view(text).substr(0, colon), &partition, {.sign = false}) ||
        partition > INT32_MAX) {
      return false;
    }
  }
  const std::string_view n =
      colon == std::string::npos ? std::string_view(text) : std::string_view(text).substr(colon + 1);
  if (!base::ParseInt(n, &offset, {.sign = false}) || offset > INT64_MAX) return false;
  *out = {static_cast<int32_t>(partition), static_cast<int64_t>(offset)};
  return true;
}

namespace {

void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

struct Sent {
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* s = static_cast<Sent*>(m->_private);
  s->done = true;
  s->err = m->err;
}

}  // namespace

base::Result<std::vector<Replayed>> Replay(const std::string& bootstrap, const std::string& topic,
                                           const Selection& selection, std::chrono::milliseconds timeout) {
  auto [letters, err] = List(bootstrap, topic, timeout);
  if (err) return err;
  std::vector<Replayed> chosen;
  for (auto& m : letters) {
    if (!Chosen(m, selection)) continue;
    Replayed r;
    r.topic = Header(m, "roomsub.topic");
    if (r.topic.empty()) {
      return base::Errorf("%s[%d]@%d names no source topic (no roomsub.topic header); nothing replayed", topic,
                          m.partition, m.offset);
    }
    int64_t partition = -1;
    const std::string p = Header(m, "roomsub.partition");
    if (!p.empty() && !base::ParseInt(p, &partition)) {
      return base::Errorf("%s[%d]@%d: roomsub.partition %q is not a number; nothing replayed", topic, m.partition,
                          m.offset, p);
    }
    r.partition = static_cast<int32_t>(partition);
    r.letter = std::move(m);
    chosen.push_back(std::move(r));
  }
  if (chosen.empty()) return chosen;

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, Quiet);
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", bootstrap},
      {"enable.idempotence", "true"},
      {"acks", "all"},
      {"message.max.bytes", "2000000"},
  };
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return base::Errorf("replay setting %s: %s", k, errstr);
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("replay: %s", errstr);
  }
  std::unique_ptr<rd_kafka_t, void (*)(rd_kafka_t*)> owned(rk, rd_kafka_destroy);
  std::vector<Sent> sent(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const Replayed& r = chosen[i];
    const std::string from = base::Sprintf("%s[%d]@%d", topic, r.letter.partition, r.letter.offset);
    rd_kafka_headers_t* hdrs = rd_kafka_headers_new(1);
    rd_kafka_header_add(hdrs, "roomsub.replayed_from", -1, from.data(), static_cast<ssize_t>(from.size()));
    const char* key = r.letter.key ? r.letter.key->data() : nullptr;
    const size_t key_len = r.letter.key ? r.letter.key->size() : 0;
    rd_kafka_resp_err_t perr =
        rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(r.topic.c_str()), RD_KAFKA_V_PARTITION(r.partition),
                          RD_KAFKA_V_VALUE(const_cast<char*>(r.letter.value.data()), r.letter.value.size()),
                          RD_KAFKA_V_KEY(key, key_len), RD_KAFKA_V_HEADERS(hdrs),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&sent[i]), RD_KAFKA_V_END);
    if (perr != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_headers_destroy(hdrs);
      rd_kafka_flush(rk, static_cast<int>(timeout.count()));
      return base::Errorf("replay %s to %s[%d]: %s (%d sent before it)", from, r.topic, r.partition,
                          rd_kafka_err2str(perr), static_cast<int64_t>(i));
    }
  }
  rd_kafka_flush(rk, static_cast<int>(timeout.count()));
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!sent[i].done)
      return base::Errorf("replay to %s: not delivered within %d ms", chosen[i].topic, timeout.count());
    if (sent[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return base::Errorf("replay to %s[%d]: %s", chosen[i].topic, chosen[i].partition, rd_kafka_err2str(sent[i].err));
    }
  }
  return chosen;
}

}  // namespace devkit::deadletters
