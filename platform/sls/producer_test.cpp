/*
 * Runs a Producer against a local logsink::Sink and compares three views of each batch: the
 * requests and entries the sink recorded, the BatchResult given to on_batch_done, and the
 * producer's own stats. A test takes its settings from Config(), changes those it is about, builds
 * the producer with Make() and sends through Put() or Send(). Failures are scripted in the sink
 * before the batch is posted. Flush() then seals and drains the producer, so that later checks see
 * finished work instead of racing the workers. Some tests leave the producer unstarted so that
 * entries pile up while no worker can take them.
 */
#include "platform/sls/producer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "devkit/logsink/sink.h"

namespace sls {
namespace {

using namespace std::chrono_literals;
using logsink::Failure;

constexpr auto kWait = 20s;  // upper bound for things that happen in milliseconds

// GoogleTest builds a new fixture for each test, so sink counts start from zero there. Within one
// test the sink and results_ are shared by every producer it makes, which is why the loops clear
// results_ and compare counts with a value taken beforehand.
class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logsink::SinkOptions o;
    o.access_key_id = "testAccessKeyId";
    o.access_key_secret = "testAccessKeySecret";
    auto s = logsink::Sink::Start(o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use sink_ without
    // a null check.
    ASSERT_FALSE(s.err) << s.err.text();
    sink_ = std::move(s.value);
  }

  // Settings for a fast test run: a long linger (batches seal by Flush or by
  // their limits) and short back-offs.
  ProducerConfig Config() {
    ProducerConfig c;
    c.endpoint = "http://" + sink_->endpoint();
    c.access_key_id = "testAccessKeyId";
    c.access_key_secret = "testAccessKeySecret";
    c.io_worker_count = 4;
    // Longer than kWait, so a batch that arrives in time was sealed by a limit or by Flush, not by
    // its linger.
    c.linger = 60s;
    c.base_retry_backoff = 5ms;
    c.max_retry_backoff = 40ms;
    // Runs on a worker thread while the test thread may be reading, hence the lock. It captures
    // the fixture, so a producer must not outlive it; the tests keep theirs in local variables.
    c.on_batch_done = [this](const BatchResult& r) {
      std::lock_guard<std::mutex> l(mu_);
      results_.push_back(r);
    };
    return c;
  }

  // With start false the producer accepts entries but posts nothing until the test calls Start().
  // The result needs an explicit std::move because p.value is a member of a local, which a return
  // statement does not move by itself.
  std::unique_ptr<Producer> Make(ProducerConfig c, bool start = true) {
    auto p = Producer::Create(std::move(c));
    EXPECT_FALSE(p.err) << p.err.text();
    if (start && p.value) p.value->Start();
    return std::move(p.value);
  }

  // Returns Send's error, so ASSERT_FALSE(Put(...)) means the entry was accepted. Values of equal
  // length give entries of equal size, which the test of a full producer relies on.
  static base::Error Put(Producer& p, std::string_view value, std::string_view topic = "topic",
                         std::string_view logstore = "store", std::string_view hash_key = "") {
    LogContent c[] = {{"k", value}, {"n", "1"}};
    return p.Send({"proj", logstore, topic, "127.0.0.1", hash_key}, 1700000000, c);
  }

  // Copies under the lock, so the caller can inspect the results while workers may still add more.
  std::vector<BatchResult> Results() {
    std::lock_guard<std::mutex> l(mu_);
    return results_;
  }

  std::unique_ptr<logsink::Sink> sink_;
  std::mutex mu_;
  std::vector<BatchResult> results_;
};

TEST_F(ProducerTest, BatchesByDestinationIntoOneLogGroupEach) {
  auto p = Make(Config());
  ASSERT_FALSE(Put(*p, "a1"));
  ASSERT_FALSE(Put(*p, "b1", "other-topic"));
  ASSERT_FALSE(Put(*p, "a2"));
  ASSERT_FALSE(Put(*p, "c1", "topic", "store2"));
  ASSERT_TRUE(p->Flush(kWait));

  std::vector<logsink::SinkRequest> reqs = sink_->requests();
  // Four entries share three destinations: store/topic (a1, a2), store/other-topic (b1) and
  // store2/topic (c1).
  ASSERT_EQ(reqs.size(), 3u);
  std::map<std::string, int> per_path;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.compress_type, "lz4");
    per_path[r.path] += r.entries;
  }
  // The path names the logstore but not the topic, so two requests add up here: 2 entries of
  // "topic" and 1 of "other-topic".
  EXPECT_EQ(per_path["/logstores/store/shards/lb"], 3);
  EXPECT_EQ(per_path["/logstores/store2/shards/lb"], 1);

  std::map<std::string, std::vector<std::string>> by_topic;
  for (const auto& e : sink_->entries()) {
    EXPECT_EQ(e.project, "proj");
    EXPECT_EQ(e.source, "127.0.0.1");
    EXPECT_EQ(e.time, 1700000000u);
    ASSERT_EQ(e.contents.size(), 2u);
    by_topic[e.logstore + "/" + e.topic].push_back(e.contents[0].second);
  }
  // a1 and a2 stay in the order they were sent although b1 went to another batch between them.
  EXPECT_EQ(by_topic["store/topic"], (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(by_topic["store/other-topic"], (std::vector<std::string>{"b1"}));
  EXPECT_EQ(by_topic["store2/topic"], (std::vector<std::string>{"c1"}));
  EXPECT_EQ(p->stats().held_bytes, 0);
}

TEST_F(ProducerTest, LingerSealsAnOpenBatch) {
  ProducerConfig c = Config();
  c.linger = 150ms;
  auto p = Make(c);
  // Taken before the Put, so the time measured below cannot come out shorter than the linger.
  // Flush is not called, as it would seal the batch early.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_FALSE(Put(*p, "x"));
  ASSERT_TRUE(sink_->WaitForEntries(1, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
  EXPECT_EQ(sink_->requests().size(), 1u);
}

TEST_F(ProducerTest, CountAndSizeLimitsSealBatches) {
  {
    ProducerConfig c = Config();
    c.max_batch_count = 3;
    auto p = Make(c);
    for (int i = 0; i < 7; ++i) ASSERT_FALSE(Put(*p, std::to_string(i)));
    // Two full batches go without waiting for the linger; the seventh entry stays open.
    ASSERT_TRUE(sink_->WaitForEntries(6, kWait));
    EXPECT_EQ(sink_->requests().size(), 2u);
    ASSERT_TRUE(p->Flush(kWait));
    std::vector<int> sizes;
    for (const auto& r : sink_->requests()) sizes.push_back(r.entries);
    // The order is fixed even with four workers: the first two requests both hold 3 entries, and
    // the single one is posted only after Flush seals it.
    EXPECT_EQ(sizes, (std::vector<int>{3, 3, 1}));
  }
  {
    // Each entry is about 110 bytes: two fit under 300 bytes, a third starts a new batch.
    ProducerConfig c = Config();
    c.max_batch_size = 300;
    // Left unstarted while filling, so the batches are shaped by the size limit alone.
    auto p = Make(c, false);
    // The sink still holds the requests of the block above; the loop below starts after them.
    size_t first = sink_->requests().size();
    std::string value(100, 'v');
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(Put(*p, value, "sized"));
    p->Start();
    ASSERT_TRUE(p->Flush(kWait));
    std::vector<logsink::SinkRequest> reqs = sink_->requests();
    std::vector<int> sizes;
    for (size_t i = first; i < reqs.size(); ++i) {
      sizes.push_back(reqs[i].entries);
      EXPECT_LE(reqs[i].raw_size, 300);
    }
    // Workers may post the three batches in any order, so the sizes are compared sorted.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(p->stats().batches_sealed, 3);
  }
}

// Each row scripts some failures and expects one more request than that. Three 500s give 4
// requests, 4 attempts and 3 retries, but a single delivered entry and a single BatchResult.
TEST_F(ProducerTest, RetryableFailuresAreRetriedAndDeliveredOnce) {
  struct Case {
    const char* name;
    std::vector<Failure> script;
  } cases[] = {
      {"500 three times", {Failure::k500, Failure::k500, Failure::k500}},
      {"503", {Failure::k503}},
      {"quota 403", {Failure::kQuota403}},
      {"429", {Failure::k429}},
      {"closed connection", {Failure::kCloseConnection}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    auto p = Make(Config());
    int64_t before = sink_->entry_count();
    size_t requests_before = sink_->requests().size();
    sink_->Script(c.script);
    ASSERT_FALSE(Put(*p, c.name));
    ASSERT_TRUE(p->Flush(kWait));
    EXPECT_EQ(sink_->entry_count() - before, 1);
    EXPECT_EQ(sink_->requests().size() - requests_before, c.script.size() + 1);
    std::vector<BatchResult> r = Results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok);
    EXPECT_EQ(r[0].attempts_made, static_cast<int>(c.script.size()) + 1);
    // The oldest record is still the first, failed attempt: the longest row makes 4 attempts,
    // below the default of 11 that are kept.
    EXPECT_FALSE(r[0].attempts.front().ok);
    ProducerStats st = p->stats();
    EXPECT_EQ(st.batches_retried, static_cast<int64_t>(c.script.size()));
    EXPECT_EQ(st.entries_delivered, 1);
    EXPECT_EQ(st.entries_dropped, 0);
  }
}

// 400 and 404 are the defaults of no_retry_status_codes, so one request ends the batch. Flush
// still returns true, because a batch that was given up is no longer held.
TEST_F(ProducerTest, StatusesNotRetriedFailTheBatchAtOnce) {
  for (Failure f : {Failure::k400, Failure::k404}) {
    results_.clear();
    auto p = Make(Config());
    size_t requests_before = sink_->requests().size();
    sink_->Script({f});
    ASSERT_FALSE(Put(*p, "doomed"));
    ASSERT_TRUE(p->Flush(kWait));
    std::vector<BatchResult> r = Results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(r[0].attempts_made, 1);
    EXPECT_EQ(r[0].attempts.back().status, f == Failure::k400 ? 400 : 404);
    EXPECT_EQ(sink_->requests().size() - requests_before, 1u);
    EXPECT_EQ(p->stats().batches_failed, 1);
    EXPECT_EQ(p->stats().batches_retried, 0);
    EXPECT_EQ(p->stats().entries_dropped, 1);
    EXPECT_EQ(p->stats().entries_delivered, 0);
  }
  EXPECT_EQ(sink_->entry_count(), 0);
}

TEST_F(ProducerTest, RetriesEndAfterTheLimitAndKeepTheLastAttempts) {
  ProducerConfig c = Config();
  c.retries = 3;
  c.max_reserved_attempts = 2;
  auto p = Make(c);
  // More failures than the batch can use up: retries = 3 allows the first attempt plus three more,
  // so 4 requests are made. Of their records only the last 2 are kept.
  sink_->Script(std::vector<Failure>(10, Failure::k500));
  ASSERT_FALSE(Put(*p, "x"));
  ASSERT_TRUE(p->Flush(kWait));
  std::vector<BatchResult> r = Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].ok);
  EXPECT_EQ(r[0].attempts_made, 4);
  ASSERT_EQ(r[0].attempts.size(), 2u);
  EXPECT_EQ(r[0].attempts.back().status, 500);
  EXPECT_EQ(r[0].attempts.back().error_code, "InternalServerError");
  EXPECT_FALSE(r[0].attempts.back().request_id.empty());
  EXPECT_EQ(sink_->requests().size(), 4u);
}

// Each entry that asked is told once what became of it: delivered, given up
// after the retries, or (still held when the producer goes) nothing at all.
TEST_F(ProducerTest, EntriesAreToldTheirOutcomeOnce) {
  struct Row {
    const char* name;
    std::vector<Failure> script;
    bool delivered;
  };
  const Row rows[] = {
      {"delivered at once", {}, true},
      {"delivered after two 500s", {Failure::k500, Failure::k500}, true},
      {"given up after the retries", std::vector<Failure>(10, Failure::k500), false},
      {"not retried", {Failure::k400}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProducerConfig c = Config();
    // Two 500s are survived on the third attempt, while ten outlast the four attempts allowed.
    c.retries = 3;
    auto p = Make(c);
    sink_->Script(row.script);
    std::mutex mu;
    std::vector<std::pair<int, bool>> told;
    for (int i = 0; i < 3; ++i) {
      LogContent content[] = {{"k", "v"}};
      ASSERT_FALSE(p->Send({"proj", "store", "topic", "127.0.0.1", ""}, 1700000000, content, [&, i](bool ok) {
        std::lock_guard<std::mutex> l(mu);
        told.emplace_back(i, ok);
      }));
    }
    // Cannot race with delivery: three entries are far below the batch limits and the linger is
    // 60s, so the batch stays open until Flush.
    EXPECT_EQ(p->stats().held_entries, 3);
    ASSERT_TRUE(p->Flush(kWait));
    EXPECT_EQ(p->stats().held_entries, 0);
    std::lock_guard<std::mutex> l(mu);
    // Sorting removes any dependence on the order of the callbacks. An entry told twice would
    // still show, as an extra pair.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{0, row.delivered}, {1, row.delivered}, {2, row.delivered}}));
  }

  // Held when the producer is destroyed: nobody is told.
  std::atomic<int> told{0};
  {
    // Without workers the entry stays held until the block ends, and the producer is destroyed
    // there, before the counter is read.
    auto p = Make(Config(), /*start=*/false);
    LogContent content[] = {{"k", "v"}};
    ASSERT_FALSE(p->Send({"proj", "store", "topic", "127.0.0.1", ""}, 1700000000, content, [&](bool) { ++told; }));
  }
  EXPECT_EQ(told.load(), 0);
}

TEST_F(ProducerTest, ABatchWaitingForItsRetryHoldsNoWorker) {
  ProducerConfig c = Config();
  c.io_worker_count = 1;
  // Beyond kWait, so "first" cannot be retried while the test waits for "second".
  c.base_retry_backoff = 60s;
  c.max_retry_backoff = 60s;
  auto p = Make(c);
  sink_->Script({Failure::k500});
  ASSERT_FALSE(Put(*p, "first", "topic", "slow"));
  // A zero timeout makes Flush seal the open batch without waiting for it to be delivered; its
  // result is of no interest here.
  p->Flush(0ms);
  // The scripted 500 must be used up by "first". Without this wait "second" might be posted early
  // enough to receive it.
  ASSERT_TRUE(sink_->WaitForRequests(1, kWait));
  ASSERT_FALSE(Put(*p, "second", "topic", "fast"));
  p->Flush(0ms);
  // The only worker is free although "first" is still waiting for its retry.
  ASSERT_TRUE(sink_->WaitForEntries(1, kWait));
  EXPECT_EQ(sink_->entries()[0].logstore, "fast");
  EXPECT_GT(p->stats().held_bytes, 0);
}

TEST_F(ProducerTest, BackoffGrowsExponentiallyToTheCap) {
  std::vector<int64_t> got;
  for (int n = 1; n <= 12; ++n) got.push_back(RetryBackoff(n, 100ms, 50'000ms).count());
  // The ninth wait is 100 * 2^8 = 25600 ms; the tenth would be 51200 and is cut to 50000.
  EXPECT_EQ(got, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 50000, 50000, 50000}));
}

TEST_F(ProducerTest, AFullProducerWaitsForRoomThenRefuses) {
  ProducerConfig c = Config();
  // Lets the second half free room without a Flush: once the workers run, "a" and "b" are sealed
  // by this linger.
  c.linger = 20ms;
  // Room for exactly two entries, since "a", "b" and "c" have the same length.
  c.total_size_in_bytes =
      2 * static_cast<int64_t>(LogFieldSize(1700000000, std::vector<LogContent>{{"k", "a"}, {"n", "1"}}));
  c.block_check_interval = 50ms;
  c.max_block_time = 250ms;
  auto p = Make(c, /*start=*/false);
  ASSERT_FALSE(Put(*p, "a"));
  ASSERT_FALSE(Put(*p, "b"));
  auto t0 = std::chrono::steady_clock::now();
  base::Error refused = Put(*p, "c");
  EXPECT_TRUE(refused);
  EXPECT_NE(refused.text().find("full"), std::string::npos) << refused.text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(p->stats().entries_refused, 1);

  // Room that frees up during the wait lets the entry in.
  c.max_block_time = 20s;
  c.block_check_interval = 1s;
  auto q = Make(c, false);
  ASSERT_FALSE(Put(*q, "a"));
  ASSERT_FALSE(Put(*q, "b"));
  auto waiting = std::async(std::launch::async, [&] { return Put(*q, "c"); });
  // Still waiting after 100ms shows that Send is blocked by the full producer. Only then are the
  // workers started to make room.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  q->Start();
  EXPECT_FALSE(waiting.get());
  ASSERT_TRUE(q->Flush(kWait));
  // Only q's three entries count; p never ran, so its two never reached the sink.
  EXPECT_EQ(sink_->entry_count(), 3);
}

TEST_F(ProducerTest, HashedSendsGoToTheAdjustedKeyAndLocalhostWorks) {
  ProducerConfig c = Config();
  c.endpoint = "localhost:" + std::to_string(sink_->port());
  auto p = Make(c);
  ASSERT_FALSE(Put(*p, "x", "topic", "store", "abc"));
  ASSERT_TRUE(p->Flush(kWait));
  ASSERT_EQ(sink_->requests().size(), 1u);
  EXPECT_EQ(sink_->requests()[0].path, "/logstores/store/shards/route");
  // The MD5 of "abc" begins with 90 01. Keeping its top six bits, enough for the default 64
  // buckets, leaves 90 followed by zeros.
  EXPECT_EQ(sink_->requests()[0].query, "key=90000000000000000000000000000000");
  EXPECT_EQ(sink_->entry_count(), 1);
}

TEST_F(ProducerTest, RefusesBadSettingsAndEmptyEntries) {
  // Each edit spoils one setting of an otherwise working configuration, so a refusal can be put
  // down to that setting. 48 is not a power of two, unlike the default 64.
  for (auto edit : std::vector<std::function<void(ProducerConfig&)>>{
           [](ProducerConfig& c) { c.endpoint = ""; },
           [](ProducerConfig& c) { c.endpoint = "ftp://x"; },
           [](ProducerConfig& c) { c.io_worker_count = 0; },
           [](ProducerConfig& c) { c.buckets = 48; },
           [](ProducerConfig& c) { c.max_batch_count = 0; },
       }) {
    ProducerConfig c = Config();
    edit(c);
    EXPECT_TRUE(Producer::Create(c).err);
  }
  auto p = Make(Config());
  EXPECT_TRUE(p->Send({"proj", "store", "", "s", ""}, 1, {}));
}

// Redirects standard output to a file for the life of the object.
class CaptureStdout {
 public:
  // Works on descriptor 1, so output is caught however it is written. The flush comes first so
  // that text already buffered goes to the old output, and the process id keeps parallel test runs
  // apart.
  CaptureStdout() : path_(testing::TempDir() + "/sls_stdout_" + std::to_string(getpid())) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  // Ends the redirection and returns the text, so it is called once. The flush must precede dup2,
  // or buffered lines would land on the real output instead of in the file.
  std::string Finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path_.c_str());
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(ProducerTest, DiagnosticsAreKeyValueLinesWithoutTheSecret) {
  ProducerConfig c = Config();
  // Differs from the sink's secret, so the signature is rejected with 401.
  c.access_key_secret = "wrongSecretNeverPrinted";
  CaptureStdout capture;
  {
    auto p = Make(c);
    ASSERT_FALSE(Put(*p, "x"));
    p->Flush(kWait);
  }
  // The block above has already destroyed the producer, so its workers have stopped and can print
  // nothing more.
  std::string out = capture.Finish();
  EXPECT_EQ(out.find("wrongSecretNeverPrinted"), std::string::npos) << out;
  EXPECT_NE(out.find("level=info msg=\"log producer started\""), std::string::npos) << out;
  // 401 is not retried: one failure line naming the status and the service's code.
  EXPECT_NE(out.find("level=error msg=\"send failed, batch dropped\""), std::string::npos) << out;
  EXPECT_NE(out.find("status=401 error_code=SignatureNotMatch"), std::string::npos) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("time=")) << line;
    EXPECT_NE(line.find(" level="), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sls
