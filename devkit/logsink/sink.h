// A local stand-in of the log service for PutLogs, over real HTTP on
// 127.0.0.1. It checks each request as the service does (headers, Content-MD5,
// the signature against its configured key pair, the compressed body against
// x-log-bodyrawsize, the LogGroup with proto2 rules and the 4096-entry cap),
// keeps the entries it accepts and can show them as JSON lines. Tests can
// script failures that are answered, in order, to the next well-formed
// requests instead of storing them.
//
// Thread-safe: requests arrive on the server's connection threads while the
// test reads entries and waits on counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devkit/configserver/http_server.h"
#include "platform/base/error.h"

namespace logsink {

struct SinkOptions {
  std::string access_key_id = "sinkAccessKeyId";
  std::string access_key_secret = "sinkAccessKeySecret";
  int port = 0;              // 0: a free port
  bool keep_entries = true;  // false: count entries only (benchmarks)
  // Called with each accepted entry, on a connection thread.
  std::function<void(const struct SinkEntry&)> on_entry;
};

struct SinkEntry {
  std::string project, logstore, topic, source;
  uint32_t time = 0;
  std::vector<std::pair<std::string, std::string>> contents;  // in the order received
  std::vector<std::pair<std::string, std::string>> tags;
};

// One PutLogs request as the sink saw and answered it.
struct SinkRequest {
  std::string path;
  std::string query;
  std::string date;
  std::string compress_type;
  int status = 0;
  std::string error_code;
  int entries = 0;
  int64_t raw_size = 0;   // x-log-bodyrawsize
  bool scripted = false;  // answered by a scripted failure or an outage
  // Content-MD5 of the body once it was checked: the same batch sent again
  // carries the same one.
  std::string content_md5;
};

// One PutLogs body checked as the sink checks it, given the received
// x-log-compresstype and x-log-bodyrawsize (empty when absent): decompressed
// to exactly the raw size, parsed as one LogGroup of at most 4096 logs.
// Accepted: no error_code and one entry per log, in order. Refused: the
// status and the service's error code and message. Thread-safe.
struct DecodedBody {
  int status = 200;
  std::string error_code;
  std::string error_message;
  int64_t raw_size = 0;  // length of the uncompressed LogGroup
  std::vector<SinkEntry> entries;
};
DecodedBody DecodeBody(std::string_view compress_type, std::string_view raw_size, std::string_view body);

enum class Failure { k500, k503, kQuota403, k429, k400, k404, kCloseConnection };

class Sink {
 public:
  static base::Result<std::unique_ptr<Sink>> Start(SinkOptions options);
  ~Sink();

  int port() const { return port_; }
  // "127.0.0.1:<port>", the endpoint setting that reaches this sink.
  std::string endpoint() const;

  // Appends failures answered, in order, to the next well-formed requests.
  void Script(std::vector<Failure> failures);
  // While set, every well-formed request that no scripted failure takes is
  // answered with `failure` (an outage of the service); nullopt ends it.
  void SetOutage(std::optional<Failure> failure);

  int64_t entry_count() const;
  std::vector<SinkEntry> entries() const;
  std::vector<SinkRequest> requests() const;
  // All kept entries, one JSON object per line.
  std::string EntriesAsJsonLines() const;
  // One entry as a JSON object: project, logstore, topic, source, time, and
  // contents (and tags, when there are any) as lists of [key, value] pairs in
  // the order received, duplicate keys kept.
  static std::string ToJson(const SinkEntry& e);

  // Wait until at least `n` entries were accepted / `n` requests answered;
  // false when `timeout` passed first.
  bool WaitForEntries(int64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // The answer to one request; public so the program and tests can drive it.
  configserver::HttpResponse Handle(const configserver::HttpRequest& req);

 private:
  explicit Sink(SinkOptions options);
  configserver::HttpResponse Answer(const configserver::HttpRequest& req, SinkRequest& rec,
                                    std::vector<SinkEntry>& accepted);

  SinkOptions options_;
  std::unique_ptr<configserver::HttpServer> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Failure> script_;
  std::optional<Failure> outage_;
  std::vector<SinkEntry> entries_;
  std::vector<SinkRequest> requests_;
  int64_t entry_count_ = 0;
  uint64_t next_request_id_ = 1;
};

}  // namespace logsink
