// Test helpers for the Kafka package: a capture of standard output (where
// the levelled log writes its lines), and a consumer-group member running
// StartKafkaConsumer on a thread of its own with a scripted per-event
// function. Test-only; thread-safe where noted.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/kafka/consumer.h"
#include "platform/base/testing/free_port.h"

namespace kafka::testing {

// Options that keep the tests quick against the mock cluster: a fetch that
// finds nothing new returns after 10 ms instead of 500 ms; and since the
// mock brokers drop a member that left its group only when its session
// times out, a short session (with a heartbeat to match) lets a restarted
// member in the same group get its partitions within seconds.
inline ConsumerOptions QuickOptions() {
  ConsumerOptions o;
  o.client_settings = {{"fetch.wait.max.ms", "10"}, {"session.timeout.ms", "3000"}, {"heartbeat.interval.ms", "300"}};
  return o;
}

// Redirects file descriptor 1 into a temporary file for its lifetime, so
// the log lines written meanwhile can be read back (and waited for).
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char path[] = "/tmp/kafka-test-stdout.XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() const {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  // The captured lines that contain `needle`, in order.
  std::vector<std::string> Lines(std::string_view needle) const {
    std::vector<std::string> out;
    std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
      start = end + 1;
    }
    return out;
  }
  // Waits until at least `n` lines contain `needle`; false after `timeout`.
  bool WaitForLines(std::string_view needle, size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Lines(needle).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// What a member was handed: partition, offset and value of each message.
struct Seen {
  int32_t partition;
  int64_t offset;
  std::string value;
  bool has_key;
};

// One member of a consumer group, running the loop on its own thread. The
// script decides each verdict (default: commit). Thread-safe.
class Member {
 public:
  using Script = std::function<Verdict(const Message&)>;

  Member(std::string topic, SettingsSource settings, Script script = nullptr, ConsumerOptions options = QuickOptions())
      : script_(std::move(script)), options_(std::move(options)) {
    options_.on_closed = [this] {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      cv_.notify_all();
    };
    thread_ = std::jthread([this, topic = std::move(topic), settings = std::move(settings)](std::stop_token st) {
      StartKafkaConsumer(
          st, [this](const Message& m) { return OnMessage(m); }, topic, settings, options_);
    });
  }
  ~Member() { Stop(); }

  // Cancels the stop token and waits until the loop has returned.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void RequestStop() { thread_.request_stop(); }

  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return seen_.size() >= n; });
  }
  // Waits until `n` messages have been through the script, which runs after
  // a message is counted as seen: for tests that read what their script kept.
  bool WaitForHandled(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return handled_ >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return closed_; });
  }
  std::vector<Seen> SeenSoFar() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  Verdict OnMessage(const Message& m) {
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(Seen{m.Partition(), m.Offset(), std::string(m.Value()), m.HasKey()});
      cv_.notify_all();
    }
    Verdict v = script_ ? script_(m) : Verdict(true);
    {
      std::lock_guard<std::mutex> l(mu_);
      ++handled_;
      cv_.notify_all();
    }
    return v;
  }

  Script script_;
  ConsumerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t handled_ = 0;
  bool closed_ = false;
  std::jthread thread_;
};

// Settings of a fixed broker list and group.
inline SettingsSource Fixed(std::string brokers, std::string group) {
  return [brokers = std::move(brokers), group = std::move(group)] { return Settings{{brokers}, group}; };
}

// A loopback address that refuses connections: a port that was free a
// moment ago and has no listener.
inline std::string RefusingAddress() { return base::RefusingLoopbackAddress(); }

// A unique name for a topic or group within one test process.
inline std::string Unique(std::string_view prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1));
}

}  // namespace kafka::testing
