/*
 * Exercises Shipper end to end against an in-process log sink that records the entries it
 * receives. The tests with the AliTest fixture start a sink, point a mutable section at it, build
 * a Shipper over that section and check what the sink holds, what was printed, what the done
 * callbacks were told or which figures are reported. Producer threads deliver in the background,
 * so tests wait on the sink, Flush or Drain before looking. The refusal case ends its process, so
 * it runs in a re-executed copy of the test binary.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "devkit/logsink/sink.h"
#include "pkg/ali/shipper.h"
#include "platform/base/testing/free_port.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/testing/samples.h"

namespace ali {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that are expected to succeed; reaching it fails the test.
constexpr auto kWait = 20s;
// Searched for in captured output, so it must not occur in any text printed for another reason.
constexpr char kSecret[] = "aliTestSecretNeverShown";

// The sixteen members GetOnePreauth builds.
std::unordered_map<std::string, std::string> PreauthRecord(const std::string& uuid) {
  // The uuid member is the one value that varies: "u-1" is stored as "Orblyu-1". Tests comparing
  // contents must therefore build the expected record through this function too.
  return {{"uuid", "Orbly" + uuid},
          {"endtime", "2020-06-01 08:30:00"},
          {"time", "2020-06-01 08:30:00"},
          {"count", "4"},
          {"region", "cn"},
          {"channel", "3"},
          {"app", "7"},
          {"game_id", "101"},
          {"type", "1"},
          {"club_friends_id", "88"},
          {"id", "12345"},
          {"rounds", "8"},
          {"persons", "4"},
          {"promoter", "0"},
          {"user_id", "555"},
          {"switch", "1"}};
}

// A configuration section that the test changes while the shipper runs.
class Section {
 public:
  // Returns a copy made under the lock, so a SendLog on another thread sees either the old or the
  // new settings, not a mixture.
  Settings Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return s_;
  }
  void Set(const Settings& s) {
    std::lock_guard<std::mutex> l(mu_);
    s_ = s;
  }

 private:
  // Mutable because the const getter has to lock it.
  mutable std::mutex mu_;
  Settings s_;
};

// Redirects a descriptor (1 or 2) to a file for the life of the object.
class Capture {
 public:
  // The path holds the pid and the descriptor, so captures of 1 and 2 can be open together without
  // sharing a file.
  explicit Capture(int fd)
      : fd_(fd), path_(testing::TempDir() + "/ali_capture_" + std::to_string(getpid()) + "_" + std::to_string(fd)) {
    // Text still buffered belongs to the original target and has to leave before the descriptor is
    // switched.
    fflush(nullptr);
    // Keeps the original target open; dup2 below closes fd_'s old meaning, and Finish needs this
    // copy to restore it.
    saved_ = dup(fd_);
    int f = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd_);
    close(f);
  }
  ~Capture() { Finish(); }
  // Restores the descriptor and returns the captured text. Later calls, including the
  // destructor's, find saved_ at -1 and return the same text again.
  std::string Finish() {
    if (saved_ < 0) return text_;
    // Buffered output must reach the file before the descriptor points back, or it would be
    // missing from the text.
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path_.c_str());
    text_ = ss.str();
    return text_;
  }

 private:
  int fd_;
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

// Gives each test its own sink and a section that matches it. A Shipper is a local of the test
// body, so it is destroyed before sink_ and section_, which its getter and producer use.
class AliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logsink::SinkOptions o;
    o.access_key_id = "aliTestKeyId";
    o.access_key_secret = kSecret;
    auto s = logsink::Sink::Start(o);
    ASSERT_FALSE(s.err) << s.err.text();
    sink_ = std::move(s.value);
    // The sink must be started first, because its endpoint goes into the section.
    section_.Set({sink_->endpoint(), "aliTestKeyId", kSecret, "club-project", "room-topic"});
  }

  // The service's settings with a short linger, so tests do not wait 2 s.
  std::unique_ptr<Shipper> MakeShipper() {
    // The getter reads section_ through this at each call, so a later section_.Set reaches a
    // shipper that already exists.
    return std::make_unique<Shipper>([this] { return section_.Get(); },
                                     [](sls::ProducerConfig& c) { c.linger = 50ms; });
  }

  std::unique_ptr<logsink::Sink> sink_;
  Section section_;
};

TEST_F(AliTest, SixteenMembersBecomeOneEntry) {
  auto shipper = MakeShipper();
  Capture err(2);
  shipper->StartProducer();
  // Finish comes before the checks so that failure messages go to the real stderr.
  std::string start_line = err.Finish();
  EXPECT_NE(start_line.find("Initializing alilog Producer .... {Endpoint:" + sink_->endpoint() +
                            " AccessKeyID:aliTestKeyId Project:club-project Topic:room-topic} \n"),
            std::string::npos)
      << start_line;
  // The printed section leaves out the secret, though the producer was built with it.
  EXPECT_EQ(start_line.find(kSecret), std::string::npos);

  // The entry's time is in whole seconds, so it is bracketed by two clock readings instead of
  // compared with one.
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("u-1"));
  uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_TRUE(sink_->WaitForEntries(1, kWait));

  std::vector<logsink::SinkEntry> got = sink_->entries();
  ASSERT_EQ(got.size(), 1u);
  const logsink::SinkEntry& e = got[0];
  EXPECT_EQ(e.project, "club-project");
  EXPECT_EQ(e.logstore, "promoter_game_room_logs");
  EXPECT_EQ(e.topic, "room-topic");
  EXPECT_EQ(e.source, "127.0.0.1");
  EXPECT_GE(e.time, before);
  EXPECT_LE(e.time, after);
  // The record is an unordered map, so the pairs arrive in no fixed order and are compared as a
  // map.
  std::unordered_map<std::string, std::string> contents(e.contents.begin(), e.contents.end());
  // Counted on the raw list, since a repeated key would vanish in the map built above.
  EXPECT_EQ(e.contents.size(), 16u);
  EXPECT_EQ(contents, PreauthRecord("u-1"));
}

TEST_F(AliTest, TopicIsReadPerEntryWhileTheEndpointIsFixedAtStart) {
  auto shipper = MakeShipper();
  shipper->StartProducer();
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("1"));
  // Waiting here puts the first entry in the sink before the second is sent, which makes got[0]
  // and got[1] below well defined.
  ASSERT_TRUE(sink_->WaitForEntries(1, kWait));

  Settings changed = section_.Get();
  changed.Topic = "new-topic";
  changed.Endpoint = "127.0.0.1:1";  // nothing listens there
  // The sink accepts only the key pair the producer started with.
  changed.AccessKeyID = "otherKeyId";
  changed.AccessKeySecret = "otherSecret";
  // From here the section names an endpoint and keys that cannot deliver, so arrival of the second
  // entry shows that the producer kept its starting values.
  section_.Set(changed);
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("2"));
  ASSERT_TRUE(sink_->WaitForEntries(2, kWait));

  std::vector<logsink::SinkEntry> got = sink_->entries();
  EXPECT_EQ(got[0].topic, "room-topic");
  EXPECT_EQ(got[1].topic, "new-topic");
}

TEST_F(AliTest, NoEndpointMeansNoProducerAndDroppedRecords) {
  // The keys and project stay filled in; the empty endpoint alone must stop the producer from
  // being created.
  section_.Set({"", "aliTestKeyId", kSecret, "club-project", "room-topic"});
  auto shipper = MakeShipper();
  Capture out(1);
  Capture err(2);
  shipper->StartProducer();
  EXPECT_EQ(shipper->producer(), nullptr);
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("1"));
  std::string stderr_text = err.Finish();
  std::string stdout_text = out.Finish();
  EXPECT_EQ(stderr_text.find("Initializing alilog Producer"), std::string::npos) << stderr_text;
  // One warning line for the dropped record.
  EXPECT_NE(stdout_text.find("SendLog table:promoter_game_room_logs no log producer, record dropped"),
            std::string::npos)
      << stdout_text;
  // Exactly one newline means that nothing besides the warning went to stdout.
  EXPECT_EQ(std::count(stdout_text.begin(), stdout_text.end(), '\n'), 1) << stdout_text;
}

// Runs SendLog on one thread while StartProducer publishes the handle on another. Early records
// may be dropped; the test asks that at least one gets through afterwards.
TEST_F(AliTest, RecordsBeforeTheProducerIsPublishedAreDroppedNotCrashed) {
  auto shipper = MakeShipper();
  Capture out(1);  // the warnings of the dropped records
  std::jthread consumer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested() && sink_->entry_count() == 0; ++i) {
      shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord(std::to_string(i)));
      // Once the producer is visible, pauses up to 100 ms for a delivery, so the loop does not
      // flood it with records during the 50 ms linger.
      if (shipper->producer() != nullptr) sink_->WaitForEntries(1, 100ms);
    }
  });
  shipper->StartProducer();
  EXPECT_TRUE(sink_->WaitForEntries(1, kWait));
  consumer.request_stop();
  // The consumer must have stopped before stdout is restored, or its warnings could reach the real
  // output.
  consumer.join();
  out.Finish();
}

int FreePort() { return static_cast<int>(base::FreeLoopbackPort().value); }

// In the child: a producer that cannot deliver (nothing listens at its
// endpoint) and holds room for one record only, so the second is refused
// after its checks and the process ends.
[[noreturn]] void RefusalChild(const std::string& endpoint) {
  Section section;
  section.Set({endpoint, "aliTestKeyId", kSecret, "club-project", "room-topic"});
  std::unordered_map<std::string, std::string> record = PreauthRecord("held");
  std::vector<sls::LogContent> contents;
  for (const auto& [k, v] : record) contents.push_back({k, v});
  // Size of one record as the producer accounts for it. "held" and "lost" have equal length, so
  // both records need the same room.
  const int64_t one = static_cast<int64_t>(sls::LogFieldSize(static_cast<uint32_t>(std::time(nullptr)), contents));
  Shipper shipper([&] { return section.Get(); },
                  [one](sls::ProducerConfig& c) {
                    // Room for one and a half records: if one were 300 bytes, the limit would be
                    // 450, and after the first record 150 remain for a second that needs 300.
                    c.total_size_in_bytes = one + one / 2;
                    c.block_check_interval = 50ms;
                    c.max_block_time = 150ms;
                    c.linger = 10ms;
                    // A minute between tries keeps the first record held, and its room taken,
                    // while the second waits its 150 ms.
                    c.base_retry_backoff = 60s;
                    c.max_retry_backoff = 60s;
                  });
  shipper.StartProducer();
  shipper.SendLog("promoter_game_room_logs", "127.0.0.1", record);
  shipper.SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("lost"));
  // Status 3 differs from the expected 1, so the parent can tell an accepted second entry from a
  // refusal.
  std::_Exit(3);  // not reached when the entry is refused
}

TEST(AliRefusalTest, RefusedEntryEndsTheProcessWithStatus1AndNoSecret) {
  // The re-executed copy enters this same test; the variable sends it to RefusalChild before it
  // could fork again.
  if (const char* ep = std::getenv("ALI_TEST_REFUSAL_CHILD")) RefusalChild(ep);

  std::string endpoint = "127.0.0.1:" + std::to_string(FreePort());
  std::string out_path = testing::TempDir() + "/ali_child_out_" + std::to_string(getpid());
  std::string err_path = testing::TempDir() + "/ali_child_err_" + std::to_string(getpid());
  // Both output paths were built before the fork, so they carry the parent's pid and mean the same
  // files on both sides.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    setenv("ALI_TEST_REFUSAL_CHILD", endpoint.c_str(), 1);
    const char* argv[] = {"ali_test", "--gtest_filter=AliRefusalTest.*", nullptr};
    // Starting the binary afresh gives the child a clean process image instead of one forked from
    // a parent that may have had threads.
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    // Reached when execv fails; status 4 keeps that apart from a refusal.
    _exit(4);
  }
  int status = 0;
  // The child must have ended before its files are read, or the text could be incomplete.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(p.c_str());
    return ss.str();
  };
  std::string out = slurp(out_path), err = slurp(err_path);
  // A child killed by a signal has no exit status to compare, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out << err;
  std::string shown =
      "alilog:{Endpoint:" + endpoint + " AccessKeyID:aliTestKeyId Project:club-project Topic:room-topic}";
  // stdlog lines are looked for in stderr, the producer's own log lines in stdout.
  EXPECT_NE(err.find("SendLog table:promoter_game_room_logs err:log producer is full"), std::string::npos) << err;
  EXPECT_NE(err.find(shown), std::string::npos) << err;
  EXPECT_NE(err.find("Initializing alilog Producer .... {Endpoint:"), std::string::npos) << err;
  // The producer's own lines: start-up and the failed delivery being retried.
  EXPECT_NE(out.find("msg=\"log producer started\""), std::string::npos) << out;
  // Shows that the first record was tried and could not be delivered, which is why its room was
  // not freed.
  EXPECT_NE(out.find("error_code=NetworkError"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
}

}  // namespace
}  // namespace ali

namespace ali {
namespace {

// Drain delivers what the producer holds (the linger not waited out) and
// tells each entry's sender; during an outage it gives up at the bound and
// counts what it abandons, whose senders are not told anything.
TEST_F(AliTest, DrainDeliversWhatIsHeldOrCountsWhatItAbandons) {
  auto shipper = std::make_unique<Shipper>([this] { return section_.Get(); },
                                           [](sls::ProducerConfig& c) {
                                             // Longer than the 20 s kWait, so the first Drain can
                                             // succeed in time only by sending before the linger
                                             // ends.
                                             c.linger = 60s;
                                             c.base_retry_backoff = 20ms;
                                             c.max_retry_backoff = 50ms;
                                           });
  EXPECT_EQ(shipper->Drain(1s), 0) << "no producer yet";
  {
    Capture out(1), err(2);
    shipper->StartProducer();
  }
  // The done callbacks run on a producer thread, so told is shared and needs the lock.
  std::mutex mu;
  std::vector<std::string> told;
  auto send = [&](const std::string& uuid) {
    return shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord(uuid), [&, uuid](bool ok) {
      std::lock_guard<std::mutex> l(mu);
      told.push_back(uuid + (ok ? ":delivered" : ":given up"));
    });
  };
  ASSERT_TRUE(send("a"));
  ASSERT_TRUE(send("b"));
  EXPECT_EQ(shipper->Drain(kWait), 0);
  EXPECT_EQ(sink_->entry_count(), 2);
  {
    std::lock_guard<std::mutex> l(mu);
    // The two callbacks may come in either order; sorting makes the comparison independent of it.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"a:delivered", "b:delivered"}));
    // Emptied so that the check at the end sees callbacks for "c" alone.
    told.clear();
  }

  sink_->SetOutage(logsink::Failure::k500);
  ASSERT_TRUE(send("c"));
  Capture out(1);
  // "c" is still being retried when 300 ms have passed, so it counts as the one abandoned entry.
  // Had the retries run out earlier, done(false) would have filled told.
  EXPECT_EQ(shipper->Drain(300ms), 1);
  sink_->SetOutage(std::nullopt);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_TRUE(told.empty());
}

// Without a producer nothing is taken and the sender is never told.
TEST_F(AliTest, SendLogWithoutAProducerTakesNothing) {
  section_.Set({"", "aliTestKeyId", kSecret, "club-project", "room-topic"});
  auto shipper = MakeShipper();
  shipper->StartProducer();
  bool told = false;
  Capture out(1);
  EXPECT_FALSE(
      shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("x"), [&](bool) { told = true; }));
  EXPECT_FALSE(told);
}

// The shipper's figures, rendered for one scrape.
double Figure(const Shipper& s, const std::string& series) {
  metrics::Registry r;
  r.AddCollector([&s](metrics::Writer& w) { ReportFigures(s, w); });
  return metrics::testing::Value(r.Text(), series).value_or(-1);
}

TEST_F(AliTest, FiguresFollowEntriesFromHandOverToDeliveryOrLoss) {
  auto shipper = MakeShipper();
  EXPECT_EQ(Figure(*shipper, "roomsub_log_entries_handed_over_total"), 0);  // shown before a producer exists
  shipper->StartProducer();
  // One delivered after a retry, then one whose batch fails for good.
  sink_->Script({logsink::Failure::k500});
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("1"));
  ASSERT_TRUE(sink_->WaitForEntries(1, kWait));
  // The sink has the entry before the producer has handled the reply; Flush waits until the entry
  // is finished and counted.
  ASSERT_TRUE(shipper->producer()->Flush(kWait));
  // 400 is among the no-retry codes of ProducerSettings, so this batch fails at its first try and
  // adds nothing to the retried count.
  sink_->Script({logsink::Failure::k400});
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("2"));
  // Flush succeeds although the batch was lost: it waits for entries to be finished, not for them
  // to be delivered.
  ASSERT_TRUE(shipper->producer()->Flush(kWait));
  struct Row {
    const char* series;
    double want;
  };
  // Entry 1 gives one retry and one sent batch, entry 2 one failed batch: 2 handed over = 1
  // delivered + 1 dropped, with no bytes left held.
  const Row rows[] = {
      {"roomsub_log_entries_handed_over_total", 2},
      {"roomsub_log_entries_delivered_total", 1},
      {"roomsub_log_entries_dropped_total", 1},
      {"roomsub_log_entries_refused_total", 0},
      {"roomsub_log_held_bytes", 0},
      {"roomsub_log_batches_total{outcome=\"sent\"}", 1},
      {"roomsub_log_batches_total{outcome=\"failed\"}", 1},
      {"roomsub_log_batches_total{outcome=\"retried\"}", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(Figure(*shipper, row.series), row.want);
  }
}

TEST_F(AliTest, RecordsWithoutAProducerCountAsDropped) {
  section_.Set({"", "aliTestKeyId", kSecret, "club-project", "room-topic"});
  auto shipper = MakeShipper();
  Capture out(1);
  shipper->StartProducer();
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("1"));
  shipper->SendLog("promoter_game_room_logs", "127.0.0.1", PreauthRecord("2"));
  // With no producer there are no producer statistics, so both drops come from the shipper's own
  // counter.
  EXPECT_EQ(Figure(*shipper, "roomsub_log_entries_dropped_total"), 2);
  EXPECT_EQ(Figure(*shipper, "roomsub_log_entries_handed_over_total"), 0);
}

}  // namespace
}  // namespace ali
