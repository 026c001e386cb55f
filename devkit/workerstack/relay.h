// A loopback TCP relay between the worker and a server (its database), which
// a test can make stop forwarding: connections stay open and new ones are
// accepted, but no byte goes through in either direction, as when a network
// path drops silently. Forwarding resumes where it stopped. Given a delay, it
// holds the bytes of each direction that long before passing them on, as a
// network path of that one-way latency would (a round trip costs twice it).
//
// Thread-safe. One thread accepts, one per connection forwards; all are
// joined by the destructor, which closes every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace workerstack {

class Relay {
 public:
  // Listens on a free loopback port and forwards to host:port, each
  // direction's bytes held for `delay` (zero: passed on at once).
  static base::Result<std::unique_ptr<Relay>> Start(const std::string& host, unsigned port,
                                                    std::chrono::microseconds delay = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  unsigned port() const { return port_; }
  // Stops / resumes forwarding on every connection, present and future.
  void Freeze();
  void Thaw();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  Relay() = default;
  void AcceptLoop(std::stop_token st);
  void Forward(std::stop_token st, int client, int server);
  void ForwardDelayed(std::stop_token st, int client, int server);

  std::string host_;
  unsigned target_port_ = 0;
  unsigned port_ = 0;
  std::chrono::microseconds delay_{0};
  int listener_ = -1;
  std::atomic<bool> frozen_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::jthread> conns_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace workerstack
