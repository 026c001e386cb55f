#include "pkg/redis/redis.h"
#include "platform/base/testing/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace redis {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set; run the tests through scripts/test";
    return "";
  }
  return v;
}

// A TCP listener on loopback that accepts connections and never answers,
// so a client waiting for a reply runs into its read time-out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // listener shut down
        std::lock_guard l(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  const std::string& addr() const { return addr_; }
  void WaitForConnections(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return conns_.size() >= n; });
  }

 private:
  int fd_ = -1;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::jthread thread_;
};

// An address on loopback where nothing listens.
std::string ClosedAddr() { return base::RefusingLoopbackAddress(); }

std::string UniqueKey(const std::string& what) { return "pkg_redis_test:" + what + ":" + std::to_string(::getpid()); }

TEST(RedisInit, FillsTheDefaultSlotWithAClientMadeFromTheSettings) {
  std::string addr = Env("TEST_REDIS_ADDR");
  ASSERT_FALSE(Init(addr, "", 0, 4, 2));
  auto c = Default();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->options().addr, addr);
  EXPECT_EQ(c->options().pool_size, 4);
  EXPECT_EQ(c->options().read_timeout, std::chrono::seconds(2));
  auto pong = c->Do({"PING"});
  ASSERT_FALSE(pong.err) << pong.err.text();
  EXPECT_EQ(pong.value, "PONG");
}

TEST(RedisInit, PasswordIsSentWithAuth) {
  std::string addr = Env("TEST_REDIS_AUTH_ADDR");
  std::string pass = Env("TEST_REDIS_AUTH_PASSWORD");
  ASSERT_FALSE(Init(addr, pass, 0, 2, 2));
  auto c = Default();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->options().addr, addr);
  // Every further connection of the pool is prepared the same way.
  std::string key = UniqueKey("auth");
  auto set = c->Do({"SET", key, "v"});
  ASSERT_FALSE(set.err) << set.err.text();
  EXPECT_EQ(c->Do({"GET", key}).value, "v");
  EXPECT_FALSE(c->Do({"DEL", key}).err);
}

TEST(RedisInit, SelectsTheDatabaseWhenAboveZero) {
  std::string addr = Env("TEST_REDIS_ADDR");
  ASSERT_FALSE(Init(addr, "", 3, 2, 2));
  auto in3 = Default();
  std::string key = UniqueKey("db3");
  ASSERT_FALSE(in3->Do({"SET", key, "three"}).err);

  Client in0(Options{.addr = addr});
  EXPECT_EQ(in0.Do({"EXISTS", key}).value, "0") << "the key was written to database 0";
  Client again3(Options{.addr = addr, .db = 3});
  EXPECT_EQ(again3.Do({"GET", key}).value, "three");
  EXPECT_FALSE(again3.Do({"DEL", key}).err);
}

// Every failing Init returns the failure and leaves both slots untouched.
TEST(RedisInit, FailureReturnsTheErrorAndLeavesTheSlots) {
  std::string plain = Env("TEST_REDIS_ADDR");
  std::string auth = Env("TEST_REDIS_AUTH_ADDR");
  std::string pass = Env("TEST_REDIS_AUTH_PASSWORD");
  ASSERT_FALSE(Init(plain, "", 0, 2, 2));
  ASSERT_FALSE(Init(plain, "", 0, 2, 2, {"redis8"}));
  auto before_default = Default();
  auto before_redis8 = Redis8();
  SilentServer silent;
  std::string closed = ClosedAddr();

  struct Case {
    const char* name;
    std::string addr, password;
    int64_t db, timeout;
    std::vector<std::string> names;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"wrong password", auth, pass + "-wrong", 0, 2, {}, "WRONGPASS"},
      {"password missing", auth, "", 0, 2, {}, "NOAUTH"},
      {"password to a server without one", plain, "secret", 0, 2, {}, "AUTH"},
      {"unreachable", closed, "", 0, 2, {}, "dial tcp " + closed + ": Connection refused"},
      {"not host:port", "localhost", "", 0, 2, {}, "dial tcp localhost"},
      {"database out of range", plain, "", 100000, 2, {}, "DB index is out of range"},
      {"no reply within the read time-out", silent.addr(), "", 0, 1, {}, "i/o timeout"},
      {"wrong password for redis8", auth, "nope", 0, 2, {"redis8"}, "WRONGPASS"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err = Init(tc.addr, tc.password, tc.db, 2, tc.timeout, tc.names);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(tc.error_part), std::string::npos) << err.text();
    EXPECT_EQ(Default(), before_default);
    EXPECT_EQ(Redis8(), before_redis8);
  }
}

TEST(RedisInit, NameChoosesTheSlot) {
  std::string addr = Env("TEST_REDIS_ADDR");
  ASSERT_FALSE(Init(addr, "", 0, 2, 2));
  auto first_default = Default();

  ASSERT_FALSE(Init(addr, "", 1, 2, 2, {"redis8", "ignored"}));
  auto r8 = Redis8();
  ASSERT_NE(r8, nullptr);
  EXPECT_EQ(r8->options().db, 1);
  EXPECT_EQ(Default(), first_default);

  // Any other first name: the PING still counts, but nothing is filed.
  for (const char* name : {"Redis8", "redis", "", "redis8 "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Init(addr, "", 2, 2, 2, {name}));
    EXPECT_EQ(Default(), first_default);
    EXPECT_EQ(Redis8(), r8);
  }
}

// A second Init that arrives while the first waits for its PING begins only
// after the first has returned; the slot ends with the later good client.
TEST(RedisInit, ConcurrentInitsRunOneAfterTheOther) {
  std::string addr = Env("TEST_REDIS_ADDR");
  SilentServer silent;
  std::atomic<bool> first_returned{false};
  base::Error first_err;
  std::jthread first([&] {
    first_err = Init(silent.addr(), "", 0, 2, 1);
    first_returned = true;
  });
  silent.WaitForConnections(1);  // the first Init now waits for its reply

  ASSERT_FALSE(Init(addr, "", 5, 2, 2));
  EXPECT_TRUE(first_returned.load()) << "the second Init ran while the first held the lock";
  first.join();
  EXPECT_TRUE(first_err);
  auto c = Default();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->options().addr, addr);
  EXPECT_EQ(c->options().db, 5);
}

// The pool never opens more connections than its size and hands idle ones
// back out; a caller finding every connection busy waits for one.
TEST(RedisClient, PoolKeepsAtMostPoolSizeConnections) {
  std::string addr = Env("TEST_REDIS_ADDR");
  Client c(Options{.addr = addr, .pool_size = 2});
  std::string key = UniqueKey("pool");
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 6; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) EXPECT_FALSE(c.Do({"INCR", key}).err);
      });
    }
  }
  EXPECT_LE(c.OpenConnections(), 2);
  EXPECT_GE(c.OpenConnections(), 1);
  EXPECT_EQ(c.Do({"GET", key}).value, "300");
  EXPECT_FALSE(c.Do({"DEL", key}).err);
}

}  // namespace
}  // namespace redis
