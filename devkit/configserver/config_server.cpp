/*
 * Serves configuration namespaces over loopback HTTP: a client fetches the values of one
 * namespace, or holds a long poll that is answered once a namespace it names has a newer
 * notification id. Content comes from the Publish calls or from a directory, which Start reads and
 * a watch thread can read again on inotify events. Both ways meet in namespaces_ under mu_, where
 * each publish or removal takes a fresh id from next_id_ and signals cv_ to wake held polls and
 * WaitFor. Stop ends the HTTP server first, then the thread, and only then closes the descriptors
 * that thread polls.
 */
#include "devkit/configserver/config_server.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/sls/signature.h"

namespace configserver {
namespace {

using nlohmann::json;

// 16 << 20 is 16,777,216 bytes. Rescan treats a larger file as absent, so a file that grows past
// this is withdrawn.
constexpr size_t kMaxFile = 16u << 20;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a shorter string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

HttpResponse JSON(int status, const json& body) {
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw, and file contents get here without a check of their encoding.
  return HttpResponse{status,
                      {{"Content-Type", "application/json;charset=UTF-8"}},
                      body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

HttpResponse Error(int status, const std::string& message) {
  json body = {{"status", status}, {"message", message}, {"timestamp", std::time(nullptr)}};
  return JSON(status, body);
}

// Spreads a counter over 64 bits. Each step can be reversed, so two different inputs never give
// the same output, and PublishLocked can simply count up by one.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Three bytes are enough because the caller reads at most four hex digits. Example: 0xE9 gives
// 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string UnescapeProperty(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        uint32_t cp = 0;
        size_t j = 0;
        for (; j < 4 && i + 1 + j < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1 + j])); ++j) {
          cp = cp * 16 + static_cast<uint32_t>(std::stoi(std::string(1, s[i + 1 + j]), nullptr, 16));
        }
        if (j == 4) {
          AppendUTF8(out, cp);
          i += 4;
        } else {
          out.push_back('u');
        }
        break;
      }
      default: out.push_back(c);
    }
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

}  // namespace

// Reads the Java properties syntax in two passes: cut the text into physical lines, then join
// continued ones and split each into key and value. A repeated key keeps its last value, and a key
// without a separator gets an empty one.
std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || text[i] == '\r') {
        lines.push_back(cur);
        cur.clear();
        // CR LF must count as one line end. As two, it would put an empty line after each line,
        // and a continued line would be joined to that instead of to its real successor.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        cur.push_back(text[i]);
      }
    }
    lines.push_back(cur);
  }
  std::map<std::string, std::string> out;
  for (size_t li = 0; li < lines.size(); ++li) {
    std::string_view l = lines[li];
    while (!l.empty() && IsBlank(l.front())) l.remove_prefix(1);
    // Comments are recognised only where a logical line starts; a continuation that begins with #
    // is part of the value.
    if (l.empty() || l.front() == '#' || l.front() == '!') continue;
    std::string logical(l);
    for (;;) {  // an odd number of trailing backslashes continues the line
      size_t n = 0;
      while (n < logical.size() && logical[logical.size() - 1 - n] == '\\') ++n;
      // Pairs are escaped backslashes: two at the end close the line, three continue it. On the
      // last line there is nothing to join, so the backslash stays in the text.
      if (n % 2 == 0 || li + 1 >= lines.size()) break;
      logical.pop_back();
      std::string_view next = lines[++li];
      while (!next.empty() && IsBlank(next.front())) next.remove_prefix(1);
      logical.append(next);
    }
    size_t i = 0;
    while (i < logical.size() && logical[i] != '=' && logical[i] != ':' && !IsBlank(logical[i])) {
      // An escaped character is stepped over together with its backslash, so it cannot end the
      // key: a\=b=c gives the key a=b and the value c.
      i += logical[i] == '\\' ? 2 : 1;
    }
    // A backslash as the last character makes the step of two overshoot the end, and substr throws
    // for a start beyond the size.
    i = std::min(i, logical.size());
    std::string key = UnescapeProperty(std::string_view(logical).substr(0, i));
    while (i < logical.size() && IsBlank(logical[i])) ++i;
    // At most one separator is taken, so a==b has the value "=b"; in "a b" the blank alone
    // separates.
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
    while (i < logical.size() && IsBlank(logical[i])) ++i;
    out[key] = UnescapeProperty(std::string_view(logical).substr(i));
  }
  return out;
}

ConfigServer::ConfigServer(Options options)
    : options_(std::move(options)),
      http_([this](const HttpRequest& req, std::stop_token stop) { return Handle(req, stop); },
            HttpServerOptions{"127.0.0.1", options_.port}),
      hold_(options_.hold) {
  // The counter starts at a random number so that keys from an earlier run are unlikely to return.
  // A client that kept such a key could otherwise be told 304 for different content.
  release_seq_ = std::random_device{}();
}

ConfigServer::~ConfigServer() { Stop(); }

// Folds only the namespace: "App.properties" and "app" are one entry, while app id and cluster
// must match exactly. Code that touches namespaces_ has to build its key here.
ConfigServer::Key ConfigServer::MakeKey(const std::string& app, const std::string& cluster, const std::string& ns) {
  std::string n = Lower(ns);
  if (EndsWith(n, ".properties")) n.resize(n.size() - std::strlen(".properties"));
  return Key{app, cluster, n};
}

base::Error ConfigServer::Start() {
  if (!options_.dir.empty()) {
    // The directory is read before the port opens, so the first request already finds its files.
    if (base::Error err = Rescan()) return err;
    if (options_.watch) {
      // WatchLoop reads until nothing is left, which ends only because the descriptor does not
      // block.
      inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (inotify_fd_ < 0) return base::Errorf("inotify: %s", std::strerror(errno));
      // Waiting for close-after-write avoids reading on each partial write; the move events cover
      // files that are replaced by renaming.
      if (::inotify_add_watch(inotify_fd_, options_.dir.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
        return base::Errorf("watch %s: %s", options_.dir, std::strerror(errno));
      }
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      watch_thread_ = std::jthread([this](std::stop_token st) { WatchLoop(st); });
    }
  }
  return http_.Start();
}

void ConfigServer::Stop() {
  http_.Stop();  // releases held polls
  if (watch_thread_.joinable()) {
    watch_thread_.request_stop();
    // The poll in WatchLoop has no timeout and does not see the stop token, so the eventfd has to
    // wake it. The stop is requested first, so the woken thread finds it set.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    watch_thread_.join();
  }
  // The thread is joined by now; closing earlier could leave it polling a number already reused.
  // The reset to -1 keeps the destructor's Stop from closing them twice.
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  inotify_fd_ = wake_fd_ = -1;
}

void ConfigServer::WatchLoop(std::stop_token st) {
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // An interrupted poll goes on with revents still zero and simply starts another round.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (st.stop_requested()) return;
    if (fds[0].revents & POLLIN) {
      alignas(inotify_event) char buf[8192];
      // The events are drained without being looked at, because Rescan compares the whole
      // directory; a burst of them costs one scan.
      while (::read(inotify_fd_, buf, sizeof buf) > 0) {
      }
      (void)Rescan();
    }
  }
}

// Files are read without the lock, and mu_ is taken only to apply the differences, so a slow disk
// does not hold up requests. If the directory cannot be opened, the published state stays as it
// was.
base::Error ConfigServer::Rescan() {
  if (options_.dir.empty()) return {};
  DIR* d = ::opendir(options_.dir.c_str());
  if (d == nullptr) return base::Errorf("open %s: %s", options_.dir, std::strerror(errno));
  struct File {
    bool properties;
    std::string text;
  };
  std::map<std::string, File> found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string path = options_.dir + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFile) continue;
    bool properties = EndsWith(name, ".properties");
    // Only .properties is cut off: app.properties becomes "app", while rules.yaml keeps its full
    // name and is published whole under the key "content".
    std::string ns = properties ? name.substr(0, name.size() - std::strlen(".properties")) : name;
    if (!properties && !(EndsWith(name, ".yaml") || EndsWith(name, ".yml") || EndsWith(name, ".json") ||
                         EndsWith(name, ".xml") || EndsWith(name, ".txt"))) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // This catches a file that could not be opened after the stat. An empty file passes, since
    // inserting nothing sets the fail bit of `ss` and not of `in`.
    if (!in) continue;
    found[ns] = File{properties, ss.str()};
  }
  ::closedir(d);

  std::lock_guard<std::mutex> l(mu_);
  for (auto& [ns, f] : found) {
    auto it = dir_files_.find(ns);
    // Without this, each event would give all files new ids and wake the polls on them. The
    // comparison is with the last file text, so a Publish over the same namespace stands until the
    // file changes.
    if (it != dir_files_.end() && it->second == f.text) continue;
    if (f.properties) {
      PublishLocked(options_.app_id, options_.cluster, ns, ParseProperties(f.text));
    } else {
      PublishLocked(options_.app_id, options_.cluster, ns, {{"content", f.text}});
    }
    dir_files_[ns] = f.text;
  }
  for (auto it = dir_files_.begin(); it != dir_files_.end();) {
    if (found.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The entry stays, with a newer id, so that a waiting client is told and its next fetch gets
    // 404. If it were erased, stale() would take it for unknown and stay silent.
    Namespace& n = namespaces_[MakeKey(options_.app_id, options_.cluster, it->first)];
    n.published = false;
    n.configurations.clear();
    n.release_key.clear();
    n.id = next_id_++;
    stats_.publishes++;
    it = dir_files_.erase(it);
  }
  stats_.rescans++;
  cv_.notify_all();
  return {};
}

// The caller must hold mu_.
void ConfigServer::PublishLocked(const std::string& app, const std::string& cluster, const std::string& ns,
                                 std::map<std::string, std::string> configurations) {
  Namespace& n = namespaces_[MakeKey(app, cluster, ns)];
  // The first spelling is kept for replies and message keys, although lookups ignore case.
  if (n.name.empty()) n.name = ns;
  n.published = true;
  n.configurations = std::move(configurations);
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // The stamp changes once a second, so for two publishes within a second the mixed counter alone
  // tells the keys apart.
  n.release_key = base::Sprintf("%s-%016x", stamp, SplitMix(++release_seq_));
  // The ids are shared by all namespaces: they rise for each one, but with gaps.
  n.id = next_id_++;
  stats_.publishes++;
  cv_.notify_all();
}

void ConfigServer::Publish(const std::string& app, const std::string& cluster, const std::string& ns,
                           std::map<std::string, std::string> configurations) {
  std::lock_guard<std::mutex> l(mu_);
  PublishLocked(app, cluster, ns, std::move(configurations));
}

void ConfigServer::PublishText(const std::string& app, const std::string& cluster, const std::string& ns,
                               std::string text) {
  Publish(app, cluster, ns, {{"content", std::move(text)}});
}

void ConfigServer::Unpublish(const std::string& app, const std::string& cluster, const std::string& ns) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = namespaces_.find(MakeKey(app, cluster, ns));
  // Withdrawing an unknown or already withdrawn namespace takes no id and wakes nobody.
  if (it == namespaces_.end() || !it->second.published) return;
  it->second.published = false;
  it->second.configurations.clear();
  it->second.release_key.clear();
  it->second.id = next_id_++;
  stats_.publishes++;
  cv_.notify_all();
}

void ConfigServer::Publish(const std::string& ns, std::map<std::string, std::string> configurations) {
  Publish(options_.app_id, options_.cluster, ns, std::move(configurations));
}
void ConfigServer::PublishText(const std::string& ns, std::string text) {
  PublishText(options_.app_id, options_.cluster, ns, std::move(text));
}
void ConfigServer::Unpublish(const std::string& ns) { Unpublish(options_.app_id, options_.cluster, ns); }

// Makes the entry exist without publishing: it takes no id from next_id_ and wakes no poll.
void ConfigServer::Declare(const std::string& ns) {
  std::lock_guard<std::mutex> l(mu_);
  Namespace& n = namespaces_[MakeKey(options_.app_id, options_.cluster, ns)];
  if (n.name.empty()) n.name = ns;
}

// A poll already waiting keeps the deadline it worked out from the old value.
void ConfigServer::SetHold(std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> l(mu_);
  hold_ = hold;
}

int64_t ConfigServer::NotificationID(const std::string& ns) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = namespaces_.find(MakeKey(options_.app_id, options_.cluster, ns));
  return it == namespaces_.end() ? -1 : it->second.id;
}

std::string ConfigServer::ReleaseKey(const std::string& ns) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = namespaces_.find(MakeKey(options_.app_id, options_.cluster, ns));
  return it == namespaces_.end() ? "" : it->second.release_key;
}

Stats ConfigServer::stats() const {
  std::lock_guard<std::mutex> l(mu_);
  return stats_;
}

// `pred` runs with mu_ held, so it must not call methods that lock it, such as stats().
bool ConfigServer::WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pred(stats_); });
}

HttpResponse ConfigServer::Handle(const HttpRequest& req, std::stop_token stop) {
  if (req.path == "/notifications/v2") return Notifications(req, stop);
  if (req.path.rfind("/configs/", 0) == 0) return Configs(req);
  return Error(404, "Not Found");
}

// Returns the reason for refusal, or an empty string to let the request through; without a
// configured secret nothing is checked.
std::string ConfigServer::Unauthorized(const HttpRequest& req, const std::string& app) const {
  if (options_.secret.empty()) return "";
  const std::string timestamp(req.Header("Timestamp"));
  const std::string authorization(req.Header("Authorization"));
  if (timestamp.empty() || authorization.empty()) return "the request is not signed";
  int64_t ms = 0;
  for (char c : timestamp) {
    // The bound is tested before multiplying, so that ms * 10 plus a digit of up to 9 still fits.
    if (c < '0' || c > '9' || ms > (INT64_MAX - 9) / 10) return "Timestamp is not a time";
    ms = ms * 10 + (c - '0');
  }
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (std::abs(now_ms - ms) > options_.max_skew.count()) return "Timestamp is too far from the server's clock";
  // The signed text is the timestamp, a newline and this part, such as
  // /configs/a/b/c?releaseKey=x; the question mark appears only with a query.
  const std::string signed_part = req.query.empty() ? req.path : req.path + "?" + req.query;
  const std::string want = "Apollo " + app + ":" + sls::HmacSha1Base64(options_.secret, timestamp + "\n" + signed_part);
  if (authorization != want) return "the signature does not match";
  return "";
}

HttpResponse ConfigServer::Notifications(const HttpRequest& req, std::stop_token stop) {
  if (req.method != "GET") return Error(405, "Request method '" + req.method + "' not supported");
  std::map<std::string, std::string> p = req.Params();
  // These references survive the later p[...] calls, because inserting into a std::map does not
  // move its elements.
  const std::string& app = p["appId"];
  const std::string& cluster = p["cluster"];
  if (std::string why = Unauthorized(req, app); !why.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    stats_.unauthorized++;
    cv_.notify_all();
    return Error(401, why);
  }
  if (app.empty() || cluster.empty() || p["notifications"].empty()) {
    return Error(400, "Required parameters appId, cluster and notifications");
  }
  // With exceptions off, bad JSON gives a discarded value, which is no array and so ends in the
  // 400 below.
  json list = json::parse(p["notifications"], nullptr, false);
  struct Entry {
    std::string sent;  // the client's spelling
    int64_t id;
  };
  std::vector<Entry> entries;
  if (!list.is_array()) return Error(400, "Invalid format of notifications: " + p["notifications"]);
  for (const json& item : list) {
    if (!item.is_object()) return Error(400, "Invalid format of notifications: " + p["notifications"]);
    auto name = item.find("namespaceName");
    auto id = item.find("notificationId");
    // An item without a usable name is passed over, and the request fails only if none is left; an
    // id of the wrong type refuses the whole request.
    if (name == item.end() || !name->is_string() || name->get<std::string>().empty()) continue;
    if (id != item.end() && !id->is_number_integer()) {
      return Error(400, "Invalid format of notifications: " + p["notifications"]);
    }
    entries.push_back(Entry{name->get<std::string>(), id == item.end() ? 0 : id->get<int64_t>()});
  }
  if (entries.empty()) return Error(400, "Invalid format of notifications: " + p["notifications"]);

  // The lock is held from the first look until the wait releases it, so a publish cannot slip in
  // between unnoticed.
  std::unique_lock<std::mutex> l(mu_);
  stats_.polls++;
  cv_.notify_all();
  auto stale = [&] {
    json out = json::array();
    for (const Entry& e : entries) {
      auto it = namespaces_.find(MakeKey(app, cluster, e.sent));
      if (it == namespaces_.end() || e.id >= it->second.id) continue;  // unknown: id -1, never behind
      const int64_t current = it->second.id;
      std::string watch_key = app + "+" + cluster + "+" + it->second.name;
      out.push_back({{"namespaceName", e.sent},
                     {"notificationId", current},
                     {"messages", {{"details", {{watch_key, current}}}}}});
    }
    return out;
  };
  json answer = stale();
  if (!answer.empty()) {
    stats_.polls_stale++;
    cv_.notify_all();
    return JSON(200, answer);
  }
  // Only polls that have to wait count against the limit; one that is already behind was answered
  // above.
  if (stats_.held >= options_.max_held) return Error(503, "Too many held notification requests");
  stats_.held++;
  cv_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + hold_;
  // Counter changes signal cv_ too, so the predicate may run many times without result. It
  // rebuilds `answer` under the lock, and the code below reads the outcome from there.
  cv_.wait_until(l, stop, deadline, [&] {
    answer = stale();
    return !answer.empty();
  });
  stats_.held--;
  // Tested before stop and expiry, so a change that coincides with either is still delivered.
  if (!answer.empty()) {
    stats_.polls_pushed++;
    cv_.notify_all();
    return JSON(200, answer);
  }
  cv_.notify_all();
  if (stop.stop_requested()) return HttpResponse{0, {}, {}, false, true};  // client gone or server stopping
  stats_.polls_expired++;
  return HttpResponse{304, {}, {}};
}

HttpResponse ConfigServer::Configs(const HttpRequest& req) {
  if (req.method != "GET") return Error(405, "Request method '" + req.method + "' not supported");
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(req.path).substr(std::strlen("/configs/"));
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    // The path is cut at slashes before unescaping, so a decoded name cannot change the number of
    // parts. A closing slash adds none, while a//c has an empty middle part and gets 404.
    parts.push_back(Unescape(rest.substr(0, slash), false));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return Error(404, "Not Found");
  const std::string& app = parts[0];
  const std::string& cluster = parts[1];
  const std::string& ns = parts[2];
  std::map<std::string, std::string> p = req.Params();
  if (std::string why = Unauthorized(req, app); !why.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    stats_.unauthorized++;
    cv_.notify_all();
    return Error(401, why);
  }

  std::lock_guard<std::mutex> l(mu_);
  stats_.fetches++;
  cv_.notify_all();
  auto it = namespaces_.find(MakeKey(app, cluster, ns));
  if (it == namespaces_.end() || !it->second.published) {
    return Error(404, base::Sprintf("Could not load configurations with appId: %s, clusterName: %s, namespace: %s", app,
                                    cluster, ns));
  }
  const Namespace& n = it->second;
  // Each publish makes a new key, even for equal values, so a client gets the full body again
  // after one.
  if (p.count("releaseKey") && p["releaseKey"] == n.release_key) return HttpResponse{304, {}, {}};
  json body = {{"appId", app},
               {"cluster", cluster},
               {"namespaceName", n.name},
               {"configurations", n.configurations},
               {"releaseKey", n.release_key}};
  return JSON(200, body);
}

}  // namespace configserver
