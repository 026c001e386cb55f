/*
 * Takes log uploads over HTTP, checks them and keeps what it accepts. The server calls Handle,
 * which passes the request to Answer, then records the outcome and wakes waiting callers. Answer
 * goes from path to headers, digest and signature, has DecodeBody unpack the body, and last of all
 * looks for a failure to inject. Threads share the script, the outage and the records under mu_,
 * which is not held while a request is checked or a callback runs.
 */
#include "devkit/logsink/sink.h"

#include <lz4.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cctype>

#include "logsink_log_group.pb.h"
#include "platform/base/format.h"
#include "platform/sls/signature.h"

namespace logsink {
namespace {

using configserver::HttpRequest;
using configserver::HttpResponse;

constexpr int64_t kMaxRawSize = 10 * 1024 * 1024;
constexpr int kMaxLogs = 4096;
constexpr auto kMaxSkew = std::chrono::minutes(15);

HttpResponse Error(int status, std::string_view code, std::string_view message) {
  nlohmann::json j = {{"errorCode", code}, {"errorMessage", message}};
  return HttpResponse{status, {{"Content-Type", "application/json"}}, j.dump()};
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool IsHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Splits "a=1&b=2" into pairs (no escaping is used by PutLogs).
sls::HeaderList ParseQuery(std::string_view q) {
  sls::HeaderList out;
  while (!q.empty()) {
    // For "a=1&b=2" the first pass finds amp = 3 and eq = 1, stores ("a", "1") and leaves "b=2";
    // the second finds no '&', takes the rest and ends the loop. A part without '=' becomes a key
    // with an empty value, and a trailing '&' adds no pair.
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    out.emplace_back(std::string(kv.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1)));
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

HttpResponse FailureResponse(Failure f) {
  switch (f) {
    case Failure::k500: return Error(500, "InternalServerError", "scripted internal error");
    case Failure::k503: return Error(503, "ServerBusy", "scripted busy, try again later");
    case Failure::kQuota403: return Error(403, "WriteQuotaExceed", "scripted Write Quota Exceed");
    case Failure::k429: return Error(429, "TooManyRequests", "scripted throttling");
    case Failure::k400: return Error(400, "PostBodyInvalid", "scripted bad body");
    case Failure::k404: return Error(404, "LogStoreNotExist", "scripted missing logstore");
    case Failure::kCloseConnection: {
      HttpResponse r;
      r.drop = true;
      return r;
    }
  }
  return Error(500, "InternalServerError", "unknown scripted failure");
}

}  // namespace

DecodedBody DecodeBody(std::string_view compress, std::string_view raw_size_text, std::string_view body) {
  DecodedBody out;
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    out.status = status;
    out.error_code = std::string(code);
    out.error_message = std::string(message);
    return out;
  };
  // Raw, or lz4 block / zlib stream of exactly x-log-bodyrawsize bytes.
  std::string raw;
  // -1 means the header was absent, which differs from a declared size of 0: an uncompressed body
  // may omit it, a compressed one may not.
  int64_t raw_size = -1;
  if (!raw_size_text.empty()) {
    // At most nine digits keeps the value below one billion, so std::stoll cannot overflow, and
    // the digit check shuts out signs and spaces. The 10 MiB limit is then applied before the
    // output buffer is allocated.
    if (raw_size_text.size() > 9 || raw_size_text.find_first_not_of("0123456789") != std::string::npos) {
      return fail(400, "InvalidBodyRawSize", raw_size_text);
    }
    raw_size = std::stoll(std::string(raw_size_text));
    if (raw_size > kMaxRawSize) return fail(400, "PostBodyTooLarge", "raw body over 10 MiB");
  }
  if (compress.empty()) {
    if (raw_size >= 0 && raw_size != static_cast<int64_t>(body.size())) {
      return fail(400, "InvalidBodyRawSize", "raw size differs from the body");
    }
    raw = body;
  } else if (compress == "lz4" || compress == "deflate") {
    if (raw_size < 0) return fail(400, "MissingBodyRawSize", "x-log-bodyrawsize is missing");
    // The buffer gets exactly the declared size, which makes that size the ceiling for the
    // decompressor too. With 100 declared, a body that unpacks to 90 bytes fails the comparison of
    // n, and one that needs 101 fails in the library because it runs out of room.
    raw.resize(static_cast<size_t>(raw_size));
    bool ok;
    if (compress == "lz4") {
      int n = LZ4_decompress_safe(body.data(), raw.data(), static_cast<int>(body.size()), static_cast<int>(raw.size()));
      ok = n == raw_size;
    } else {
      uLongf n = static_cast<uLongf>(raw.size());
      ok = uncompress(reinterpret_cast<Bytef*>(raw.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                      static_cast<uLong>(body.size())) == Z_OK &&
           n == static_cast<uLongf>(raw_size);
    }
    if (!ok) return fail(400, "PostBodyUncompressError", "body does not decompress to x-log-bodyrawsize bytes");
  } else {
    return fail(400, "InvalidCompressType", compress);
  }

  pb::LogGroup group;
  if (!group.ParseFromString(raw) || !group.IsInitialized()) {
    return fail(400, "PostBodyInvalid", "body is not a valid LogGroup");
  }
  if (group.logs_size() > kMaxLogs) return fail(400, "PostBodyTooLarge", "more than 4096 logs");
  // One empty log refuses the whole group. This loop runs before entries are built, so a refused
  // body never yields part of its logs.
  for (const pb::Log& log : group.logs()) {
    if (log.contents_size() == 0) return fail(400, "PostBodyInvalid", "a log without contents");
  }
  out.raw_size = static_cast<int64_t>(raw.size());
  out.entries.reserve(static_cast<size_t>(group.logs_size()));
  for (const pb::Log& log : group.logs()) {
    SinkEntry e;
    // Topic, source and tags belong to the group, so they are copied into each entry to make it
    // complete by itself. Project and logstore are not in the body; Answer fills them in.
    e.topic = group.topic();
    e.source = group.source();
    e.time = log.time();
    for (const auto& c : log.contents()) e.contents.emplace_back(c.key(), c.value());
    for (const auto& t : group.logtags()) e.tags.emplace_back(t.key(), t.value());
    out.entries.push_back(std::move(e));
  }
  return out;
}

Sink::Sink(SinkOptions options) : options_(std::move(options)) {}

base::Result<std::unique_ptr<Sink>> Sink::Start(SinkOptions options) {
  // The private constructor is out of reach of std::make_unique. The handler keeps the raw
  // pointer, which stays valid when the unique_ptr moves to the caller because the Sink itself
  // stays at the same heap address.
  std::unique_ptr<Sink> s(new Sink(std::move(options)));
  Sink* raw = s.get();
  configserver::HttpServerOptions so;
  so.port = static_cast<uint16_t>(s->options_.port);
  s->server_ = std::make_unique<configserver::HttpServer>(
      [raw](const HttpRequest& r, std::stop_token) { return raw->Handle(r); }, so);
  if (base::Error err = s->server_->Start()) return err;
  s->port_ = s->server_->port();
  return s;
}

Sink::~Sink() {
  // Members are destroyed in reverse order of declaration, so mu_, cv_ and the records would go
  // before server_. The server has to be stopped first because its threads call Handle, which uses
  // them.
  if (server_) server_->Stop();
}

std::string Sink::endpoint() const { return base::Sprintf("127.0.0.1:%d", port_); }

void Sink::Script(std::vector<Failure> failures) {
  std::lock_guard<std::mutex> l(mu_);
  script_.insert(script_.end(), failures.begin(), failures.end());
}

void Sink::SetOutage(std::optional<Failure> failure) {
  std::lock_guard<std::mutex> l(mu_);
  outage_ = failure;
}

int64_t Sink::entry_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return entry_count_;
}

std::vector<SinkEntry> Sink::entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

std::vector<SinkRequest> Sink::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

namespace {

// A log's contents and a group's tags may repeat a key, and their order is
// part of what was sent: they show as a list of [key, value] pairs, as
// received, not as an object.
nlohmann::json PairList(const std::vector<std::pair<std::string, std::string>>& pairs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [k, v] : pairs) list.push_back(nlohmann::json::array({k, v}));
  return list;
}

}  // namespace

std::string Sink::ToJson(const SinkEntry& e) {
  nlohmann::json j = {{"project", e.project}, {"logstore", e.logstore}, {"topic", e.topic},
                      {"source", e.source},   {"time", e.time},         {"contents", PairList(e.contents)}};
  if (!e.tags.empty()) j["tags"] = PairList(e.tags);
  // An indent of -1 keeps the object on one line. The replace handler swaps invalid UTF-8 for
  // U+FFFD; the default one would throw, and a single binary value would then break the whole
  // listing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Sink::EntriesAsJsonLines() const {
  std::string out;
  for (const SinkEntry& e : entries()) out += ToJson(e) + "\n";
  return out;
}

bool Sink::WaitForEntries(int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is tested before any waiting and again after each wake-up, so a count already
  // reached returns true at once. n is a total since the start, not a number of new entries.
  return cv_.wait_for(l, timeout, [&] { return entry_count_ >= n; });
}

bool Sink::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

HttpResponse Sink::Handle(const HttpRequest& req) {
  if (req.method == "GET" && req.path == "/entries") {
    return HttpResponse{200, {{"Content-Type", "application/x-ndjson"}}, EntriesAsJsonLines()};
  }
  SinkRequest rec;
  rec.path = req.path;
  rec.query = req.query;
  rec.date = std::string(req.Header("Date"));
  rec.compress_type = std::string(req.Header("x-log-compresstype"));
  std::vector<SinkEntry> accepted;
  HttpResponse resp = Answer(req, rec, accepted);
  // Callbacks run without mu_, so they may call the accessors, which lock it. They also run before
  // the count is raised: by the time WaitForEntries sees an entry, its callback has returned.
  if (options_.on_entry) {
    for (const SinkEntry& e : accepted) options_.on_entry(e);
  }
  std::string request_id;
  {
    // The request and its entries become visible together.
    std::lock_guard<std::mutex> l(mu_);
    request_id = base::Sprintf("%024X", next_request_id_++);
    rec.status = resp.drop ? 0 : resp.status;
    requests_.push_back(std::move(rec));
    // Counted even when keep_entries is false, so waiting still works when nothing is stored.
    entry_count_ += static_cast<int64_t>(accepted.size());
    if (options_.keep_entries) {
      for (SinkEntry& e : accepted) entries_.push_back(std::move(e));
    }
  }
  cv_.notify_all();
  resp.headers.emplace_back("x-log-requestid", request_id);
  return resp;
}

// Checks stop at the first failure, so their order decides which error a request with several
// faults gets. accepted is filled only on the way to a 200, while rec gathers details as they are
// established.
HttpResponse Sink::Answer(const HttpRequest& req, SinkRequest& rec, std::vector<SinkEntry>& accepted) {
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    rec.error_code = std::string(code);
    return Error(status, code, message);
  };
  // Request line: POST /logstores/<logstore>/shards/lb or /shards/route?key=<32 hex>.
  constexpr std::string_view kPrefix = "/logstores/";
  std::string_view path = req.path;
  if (!path.starts_with(kPrefix)) return fail(404, "NotFound", "no such resource");
  // "/logstores/store/shards/lb" leaves "store/shards/lb", with slash = 5, logstore "store" and
  // shard "/shards/lb". Without a slash the whole rest is the name and shard is empty, which ends
  // in a 404.
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  std::string logstore(rest.substr(0, slash));
  std::string_view shard = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  sls::HeaderList query = ParseQuery(req.query);
  if (!IsName(logstore)) return fail(404, "LogStoreNotExist", "bad logstore name");
  if (shard == "/shards/lb") {
    if (!query.empty()) return fail(400, "InvalidQueryString", "lb takes no parameters");
  } else if (shard == "/shards/route") {
    if (query.size() != 1 || query[0].first != "key" || !IsHex32(query[0].second)) {
      return fail(400, "InvalidQueryString", "route needs key=<32 hex digits>");
    }
  } else {
    return fail(404, "NotFound", "no such resource");
  }
  if (req.method != "POST") return fail(405, "MethodNotAllowed", "PutLogs is a POST");

  // Host: "<project>.<endpoint>".
  std::string_view host = req.Header("Host");
  if (host.empty()) return fail(400, "MissingHost", "Host header is missing");
  std::string project(host.substr(0, host.find('.')));
  // Equal sizes mean no dot was found, as substr(0, npos) returns the whole host: "localhost" is
  // refused, while "proj.127.0.0.1" gives "proj".
  if (project.size() == host.size() || !IsName(project)) return fail(404, "ProjectNotExist", "bad project in Host");

  std::string_view content_type = req.Header("Content-Type");
  if (content_type.empty()) return fail(400, "MissingContentType", "Content-Type is missing");
  if (content_type != "application/x-protobuf") return fail(415, "InvalidContentType", content_type);
  if (req.Header("Content-Length").empty()) return fail(411, "MissingContentLength", "Content-Length is missing");
  std::string_view api = req.Header("x-log-apiversion");
  if (api.empty()) return fail(400, "MissingAPIVersion", "x-log-apiversion is missing");
  if (api != "0.6.0") return fail(400, "InvalidAPIVersion", api);
  std::string_view method = req.Header("x-log-signaturemethod");
  if (method.empty()) return fail(400, "MissingSignatureMethod", "x-log-signaturemethod is missing");
  if (method != "hmac-sha1") return fail(400, "InvalidSignatureMethod", method);
  std::string_view date = req.Header("Date");
  if (date.empty()) return fail(400, "MissingDate", "Date is missing");
  std::chrono::system_clock::time_point when;
  if (!sls::ParseHttpDate(date, &when)) return fail(400, "InvalidDateFormat", date);
  auto skew = std::chrono::system_clock::now() - when;
  if (skew > kMaxSkew || skew < -kMaxSkew) return fail(400, "RequestTimeTooSkewed", date);

  std::string_view md5 = req.Header("Content-MD5");
  if (md5.empty()) return fail(400, "MissingContentMD5", "Content-MD5 is missing");
  // The digest covers the body as received, still compressed. The signature below takes in the
  // digest, not the body, so this comparison is what ties the body to the signature.
  if (md5 != sls::ContentMd5(req.body)) return fail(401, "SignatureNotMatch", "Content-MD5 does not match the body");
  rec.content_md5 = std::string(md5);

  std::string_view auth = req.Header("Authorization");
  if (auth.empty() || !auth.starts_with("LOG ")) return fail(401, "Unauthorized", "Authorization is missing");
  std::string_view cred = auth.substr(4);
  size_t colon = cred.rfind(':');
  if (colon == std::string_view::npos) return fail(401, "Unauthorized", "Authorization is malformed");
  if (cred.substr(0, colon) != options_.access_key_id) return fail(401, "Unauthorized", "unknown access key id");
  sls::SignInput in{req.method, md5, content_type, date, req.headers, req.path, query};
  if (cred.substr(colon + 1) != sls::Sign(options_.access_key_secret, in)) {
    return fail(401, "SignatureNotMatch", "signature does not match");
  }

  DecodedBody decoded = DecodeBody(req.Header("x-log-compresstype"), req.Header("x-log-bodyrawsize"), req.body);
  if (!decoded.error_code.empty()) return fail(decoded.status, decoded.error_code, decoded.error_message);
  // Set before the failure lookup, so a request answered by a scripted failure still shows how
  // many logs it carried, although none are stored.
  rec.entries = static_cast<int>(decoded.entries.size());
  rec.raw_size = decoded.raw_size;

  {
    // Looked up only after every check has passed, so a malformed request never uses up a scripted
    // failure. The script goes before the outage, and front and pop share one lock so that two
    // requests cannot take the same failure. The lock must end with this block, because Handle
    // takes the non-recursive mu_ again afterwards.
    std::lock_guard<std::mutex> l(mu_);
    if (!script_.empty() || outage_) {
      const bool from_script = !script_.empty();
      Failure f = from_script ? script_.front() : *outage_;
      if (from_script) script_.pop_front();
      rec.scripted = true;
      HttpResponse r = FailureResponse(f);
      if (!r.drop) {
        nlohmann::json j = nlohmann::json::parse(r.body);
        rec.error_code = j["errorCode"].get<std::string>();
      }
      return r;
    }
  }

  accepted.reserve(decoded.entries.size());
  for (SinkEntry& e : decoded.entries) {
    e.project = project;
    e.logstore = logstore;
    accepted.push_back(std::move(e));
  }
  return HttpResponse{200, {}, ""};
}

}  // namespace logsink
