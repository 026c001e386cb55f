// Init and the change callback through the real configuration-center client,
// against the devkit configuration server over HTTP and the real Redis
// servers of scripts/test. Init runs once per process, so the suite starts
// the client once and every test publishes a whole new document.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/testing/change_counter.h"
#include "devkit/configserver/config_server.h"
#include "lib/logs/logs.h"
#include "pkg/redis/redis.h"
#include "platform/metrics/testing/samples.h"

namespace config {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr char kNamespace[] = "roomsub.yaml";
constexpr std::chrono::seconds kChangeWait{30};

// An unset and an empty variable both fail the test. ADD_FAILURE does not stop it, so the caller
// goes on with an empty text.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set; run the tests through scripts/test";
    return "";
  }
  return v;
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
  // Continues behind the inserted text, so a `to` that contains `from` is not replaced again.
  // `from` must not be empty, as find would then match at every position and the loop would not
  // end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// The document the tests publish; @...@ marks what a test varies.
const char kDocument[] = R"(port: 8080
run_mode: release
cross: true
freecard: false
recordmount:
  100: 1
  3: 30
  20: 2
log:
  dir: ../log
  file: roomsub
  level: @LEVEL@
  savefile: false
brand:
  id: @BRAND@
  tag: hy
  domain: club.example.com
  name: Club
  userfrom: 7
kafka:
  brokers: [10.0.0.1:9092, 10.0.0.2:9092]
  groupid: roomsub
  topic_playuser: play_user
  topic_getui: getui
  topic_msg: club_msg
  topic_familygame: family_game
  topic_opcard: op_card
  minbytes: 1
  maxbytes: 10485760
mysql_zhanji:
  host: 10.0.0.3:3306
  database: zhanji
  username: zj
  password: zj-Secret1
  max_idle: 5
  max_connection: 20
mysql:
  host: 10.0.0.4:3306
  database: club
  username: root
  password: my-Secret2
  max_idle: 10
  max_conncetion: 100
  max_connection: 7
@REDIS@redis:
  addr: @REDIS_ADDR@
  password: @REDIS_PASSWORD@
  db: 0
  pool_size: 4
  pool_timeout: 2
redis8:
  addr: 10.0.0.6:6379
  password: r8-Secret4
  db: 8
  pool_size: 5
  pool_timeout: 2
propServer:
  addr: 10.0.0.7
  port: 9000
  timeout: 5
gsdk:
  ip: 10.0.0.8
  port: 7000
  max_pool_size: 4
  app_id: app-1
  auth_key: gs-Secret5
alilog:
  endpoint: cn-hangzhou.log.aliyuncs.com
  accessKeyId: ak-Id6
  accessKeySecret: ak-Secret7
  project: club
  topic: room
unknown_key: ignored
)";

// One version of the document. The defaults are the values ExpectedStartBlock prints. Level and
// brand are texts rather than numbers, so a test can also write YAML that does not decode, such as
// a quoted number.
struct Doc {
  std::string level = "2";
  std::string brand = "2";
  std::string redis_password;  // the suite fills in the right one
  // When false, the section sits under `not_redis`, a key EntityServer has no field for, so the
  // record's Redis reference stays null and applyChange refuses it.
  bool with_redis = true;

  std::string Text(const std::string& redis_addr) const {
    std::string s = kDocument;
    Replace(s, "@LEVEL@", level);
    Replace(s, "@BRAND@", brand);
    Replace(s, "@REDIS_ADDR@", redis_addr);
    Replace(s, "@REDIS_PASSWORD@", redis_password);
    // Without redis the section's lines become an unrelated mapping.
    Replace(s, "@REDIS@redis:", with_redis ? "redis:" : "not_redis:");
    return s;
  }
};

// The block for the baseline document. The zhanji section prints MaxConnection:0 although the
// document gives 20, because that section spells the key `max_connection` and the field is filled
// from `max_conncetion`. The record mounts are written as 100, 3, 20 and print as 3, 20, 100,
// since they sit in a std::map.
std::string ExpectedStartBlock(const std::string& redis_addr) {
  return "====load config start==================================\n"
         " Port:8080\n"
         " RunMode:release\n"
         " 跨域处理: cross: true\n"
         " 战绩挂载: recordmount: map[3:30 20:2 100:1]\n"
         " FreeCard:false\n"
         " Log:{&{Dir:../log File:roomsub Level:2 SaveFile:false}}\n"
         " Brand:{&{ID:2 Tag:hy Domain:club.example.com Name:Club Userfrom:7}}\n"
         " Kafka:{&{Brokers:[10.0.0.1:9092 10.0.0.2:9092] GroupID:roomsub TopicPlayUser:play_user "
         "TopicGetui:getui TopicMsg:club_msg TopicFamilyGame:family_game TopicOpCard:op_card MinBytes:1 "
         "MaxBytes:10485760}}\n"
         " zhanji mysql :{&{Host:10.0.0.3:3306 DBName:zhanji User:zj Password:****** MaxIdleConnection:5 "
         "MaxConnection:0}}\n"
         " mysql :{&{Host:10.0.0.4:3306 DBName:club User:root Password:****** MaxIdleConnection:10 "
         "MaxConnection:100}}\n"
         " redis :{&{Addr:" +
         redis_addr +
         " Password:****** DB:0 PoolSize:4 PoolTimeout:2}}\n"
         " Redis8 :{&{Addr:10.0.0.6:6379 Password:****** DB:8 PoolSize:5 PoolTimeout:2}}\n"
         " propServer :{&{Addr:10.0.0.7 Port:9000 TimeOut:5}}\n"
         " admin Gsdk:{&{IP:10.0.0.8 Port:7000 MaxPoolSize:4 AppID:app-1 AuthKey:******}}\n"
         " alilog Alilog:{&{Endpoint:cn-hangzhou.log.aliyuncs.com AccessKeyID:ak-Id6 AccessKeySecret:****** "
         "Project:club Topic:room}}\n"
         "====load config end====================================\n";
}

// Shares one client, one server and one held record among all its tests. A test that publishes a
// change ends by publishing Baseline() again, because the next test expects those values to be
// held. Calls and counts are recorded in static members, since the callback runs on the client's
// thread and not in a test object.
class ConfigEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_addr_ = new std::string(Env("TEST_REDIS_AUTH_ADDR"));
    redis_password_ = new std::string(Env("TEST_REDIS_AUTH_PASSWORD"));
    server_ = new configserver::ConfigServer(configserver::Options{});
    ASSERT_FALSE(server_->Start());
    // Published before Init, so the client's first fetch finds a complete document and the start
    // block has real values.
    server_->PublishText(kNamespace, Baseline().Text(*redis_addr_));

    // Redis re-initialisation wired as the main program wires it; the
    // re-initialisations are counted and done for real.
    SetRedisChangeHook(
        [](const EntityRedis& r) { return redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout); });
    ::setenv("corvel_appid", "roomsub", 1);
    ::unsetenv("corvel_cluster");
    ::setenv("corvel_namespaces", kNamespace, 1);
    ::setenv("corvel_ip", server_->address().c_str(), 1);
    ::setenv("corvel_tagname", "yaml", 1);
    ::setenv("corvel_onenamespacemode", "1", 1);
    // Captures everything Init prints. The first test compares it later, as Init cannot be
    // repeated in this process.
    CaptureStdout();
    // Each wrapper records the section first and then calls the real default, so a
    // re-initialisation that fails is recorded too. The wrappers run with the configuration's
    // write lock held; defaultAppliers is allowed there because it takes only the appliers' own
    // lock.
    Init(Appliers{
        [](const EntityLog& l) {
          log_calls_->push_back(l);
          defaultAppliers().init_log(l);
        },
        [](const EntityRedis& r) {
          redis_calls_->push_back(r);
          return defaultAppliers().init_redis(r);
        },
        [] { changes_->Handled(); },
    });
    start_output_ = new std::string(GetCapturedStdout());
  }
  static void TearDownTestSuite() {
    // The client lives on with the process; the server goes first so its
    // polls end.
    server_->Stop();
  }
  void SetUp() override {
    // Drops calls left by the previous test's closing publish. The change counter is not reset,
    // which is why Publish works with a difference.
    log_calls_->clear();
    redis_calls_->clear();
  }

  static Doc Baseline() {
    Doc d;
    // Needs SetUpTestSuite to have read the password already.
    d.redis_password = *redis_password_;
    return d;
  }

  // Publishes `doc` and returns what was printed until the change callback
  // finished.
  static std::string Publish(const Doc& doc) {
    // Read before publishing. Read afterwards, it could already include this change, and the wait
    // would then be for one that never comes.
    uint64_t before = changes_->count();
    // GoogleTest allows one capture of standard output at a time, so a caller must not have one
    // open.
    CaptureStdout();
    server_->PublishText(kNamespace, doc.Text(*redis_addr_));
    bool handled = changes_->WaitFor(before + 1, kChangeWait);
    // The output is complete here: applyChange calls the `handled` hook last, after the block or
    // the error line is printed. Ending the capture before the check lets a failure message reach
    // the real output.
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(handled) << "no change callback within " << kChangeWait.count() << " s";
    return out;
  }

  static inline configserver::ConfigServer* server_ = nullptr;
  static inline std::string* redis_addr_ = nullptr;
  static inline std::string* redis_password_ = nullptr;
  static inline std::string* start_output_ = nullptr;
  // Allocated once and not freed, because the client's thread outlives the suite and its callback
  // may still use these objects.
  static inline auto* log_calls_ = new std::vector<EntityLog>;
  static inline auto* redis_calls_ = new std::vector<EntityRedis>;
  static inline auto* changes_ = new configtest::ChangeCounter;
};

TEST_F(ConfigEndToEnd, StartPrintsTheBlockWithoutSecrets) {
  // Compares the whole block, so a changed label, order or line fails as well as a wrong value.
  EXPECT_EQ(*start_output_, ExpectedStartBlock(*redis_addr_));
  for (const std::string& secret : {std::string("zj-Secret1"), std::string("my-Secret2"), *redis_password_,
                                    std::string("r8-Secret4"), std::string("gs-Secret5"), std::string("ak-Secret7")}) {
    EXPECT_EQ(start_output_->find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(Validate());
}

// The document gives both spellings with different numbers, so the result shows which key was
// read. The client decodes by the yaml tag; the json tag of the same field, `max_connection`, has
// no part in it.
TEST_F(ConfigEndToEnd, MisspelledKeyFillsMaxConnection) {
  EXPECT_EQ(GetMysql().MaxConnection, 100);  // from max_conncetion; max_connection: 7 ignored
  EXPECT_EQ(GetMysql().MaxIdleConnection, 10);
  EXPECT_EQ(GetMysql().DBName, "club");
  EXPECT_EQ(GetMysql().User, "root");
}

TEST_F(ConfigEndToEnd, LogLevelAloneReinitialisesOnlyTheLogWriter) {
  Doc debug = Baseline();
  // The baseline level is 2, so this single field makes LogDiffers true while the Redis values
  // stay equal.
  debug.level = "3";
  std::string out = Publish(debug);

  ASSERT_EQ(log_calls_->size(), 1u);
  EXPECT_EQ((*log_calls_)[0].Level, 3);
  EXPECT_EQ((*log_calls_)[0].Dir, "../log");
  EXPECT_EQ((*log_calls_)[0].File, "roomsub");
  EXPECT_TRUE(redis_calls_->empty());
  EXPECT_EQ(out.find("redis config upgrade"), std::string::npos) << out;
  EXPECT_NE(out.find(" Log:{&{Dir:../log File:roomsub Level:3 SaveFile:false}}\n"), std::string::npos) << out;

  // The writer really runs at the new level now.
  CaptureStdout();
  // Tests the effect and not just the call: a debug line gets through at level 3, and after the
  // baseline is back at level 2 the same call prints nothing.
  logs::Debugf("probe %d", 3);
  EXPECT_NE(GetCapturedStdout().find("[DBG] "), std::string::npos);

  Publish(Baseline());
  CaptureStdout();
  logs::Debugf("probe %d", 2);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(ConfigEndToEnd, BrandChangeIsSeenByTheNextGetter) {
  // The change below proves something only if the baseline brand is held at this point.
  ASSERT_EQ(GetBrand().ID, 2);
  Doc next = Baseline();
  next.brand = "3";
  std::string out = Publish(next);

  EXPECT_EQ(GetBrand().ID, 3);
  // Brand has no re-initialisation. Replacing the held record is enough, as each GetBrand call
  // copies the section anew.
  EXPECT_TRUE(log_calls_->empty());
  EXPECT_TRUE(redis_calls_->empty());
  EXPECT_NE(out.find(" Brand:{&{ID:3 "), std::string::npos) << out;
  Publish(Baseline());
  EXPECT_EQ(GetBrand().ID, 2);
}

TEST_F(ConfigEndToEnd, RedisPasswordChangeReinitialisesRedis) {
  // What the main program does at start-up.
  EntityRedis r = GetRedis();
  ASSERT_FALSE(redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout));
  // Keeps a reference to the current client, so that identity can be compared after the failed and
  // after the successful change.
  auto in_use = redis::Default();

  Doc wrong = Baseline();
  // The hook really logs in to the server, which answers WRONGPASS. The record is replaced all the
  // same, so this wrong password is now the held one.
  wrong.redis_password = "not-the-password";
  std::string out = Publish(wrong);
  ASSERT_EQ(redis_calls_->size(), 1u);
  EXPECT_EQ((*redis_calls_)[0].Password, "not-the-password");
  EXPECT_EQ(redis::Default(), in_use) << "a failed re-initialisation replaced the client";
  EXPECT_NE(out.find("[WRN] "), std::string::npos) << out;
  EXPECT_NE(out.find(": redis config upgrade failed:WRONGPASS"), std::string::npos) << out;
  EXPECT_EQ(out.find("not-the-password"), std::string::npos) << out;
  EXPECT_TRUE(log_calls_->empty());

  // Cleared so that the size check below counts the second change alone.
  redis_calls_->clear();
  // The right password differs from the wrong one now held, so RedisDiffers is true again and the
  // hook runs a second time.
  out = Publish(Baseline());
  ASSERT_EQ(redis_calls_->size(), 1u);
  const EntityRedis& call = (*redis_calls_)[0];
  EXPECT_EQ(call.Addr, *redis_addr_);
  EXPECT_EQ(call.Password, *redis_password_);
  EXPECT_EQ(call.DB, 0);
  EXPECT_EQ(call.PoolSize, 4);
  EXPECT_EQ(call.PoolTimeout, 2);
  EXPECT_NE(out.find(": redis config upgrade success\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(*redis_password_), std::string::npos) << out;
  auto now = redis::Default();
  ASSERT_NE(now, nullptr);
  // A successful re-initialisation installs a new client object instead of altering the one in
  // use.
  EXPECT_NE(now, in_use);
  EXPECT_EQ(now->options().password, *redis_password_);
  EXPECT_EQ(now->options().pool_size, 4);
}

TEST_F(ConfigEndToEnd, UndecodableChangeKeepsTheHeldRecord) {
  Doc bad = Baseline();
  bad.brand = "\"3\"";  // a quoted number is a text, not an integer
  std::string out = Publish(bad);
  // rfind with position 0 matches only at the start, so this means the output begins with the
  // error line.
  EXPECT_EQ(out.rfind("change config err: ", 0), 0u) << out;
  EXPECT_NE(out.find("brand"), std::string::npos) << out;
  // applyChange returns on the decoding error before it reaches the held record or the print.
  EXPECT_EQ(out.find("====load config start"), std::string::npos) << out;
  EXPECT_EQ(GetBrand().ID, 2);
  Publish(Baseline());
}

TEST_F(ConfigEndToEnd, ChangeWithoutARequiredSectionIsRejected) {
  Doc without = Baseline();
  without.with_redis = false;
  // A second difference that would show if the rest of the document were applied despite the
  // missing section.
  without.brand = "3";
  std::string out = Publish(without);
  // Compared whole: one line and no block. Redis is named because log and mysql, which are checked
  // before it, are present.
  EXPECT_EQ(out, "change config err: config section redis is missing, change not applied\n");
  EXPECT_EQ(GetBrand().ID, 2);
  EXPECT_EQ(GetRedis().Addr, *redis_addr_);
  EXPECT_TRUE(redis_calls_->empty());
  Publish(Baseline());
}

TEST_F(ConfigEndToEnd, EachChangeCountsOnceAsAppliedOrRejected) {
  using metrics::testing::Now;
  const std::string applied = "roomsub_config_changes_total{outcome=\"applied\"}";
  const std::string rejected = "roomsub_config_changes_total{outcome=\"rejected\"}";
  // The counters belong to the process and include changes from other tests, so only differences
  // are checked.
  const double applied0 = Now(applied), rejected0 = Now(rejected);
  Doc next = Baseline();
  next.brand = "3";
  Publish(next);
  // Can be read as soon as Publish returns, because applyChange counts the change before it calls
  // the hook Publish waits for.
  EXPECT_EQ(Now(applied) - applied0, 1);
  EXPECT_EQ(Now(rejected) - rejected0, 0);
  Doc bad = Baseline();
  bad.brand = "\"3\"";
  Publish(bad);
  EXPECT_EQ(Now(applied) - applied0, 1);
  EXPECT_EQ(Now(rejected) - rejected0, 1);
  Publish(Baseline());
  // Going back to the baseline is an applied change too: brand 3 made the first, the quoted brand
  // was rejected, and this one makes two.
  EXPECT_EQ(Now(applied) - applied0, 2);
}

// Without a reachable configuration service the block is printed empty and
// Validate names the first missing section, so the process can refuse to
// start. Runs in a child process: Init happens once per process.
TEST(ConfigStartFailure, EmptyRecordIsPrintedAndRejected) {
  // This style runs the test binary anew for the child instead of only forking, so the child does
  // not start as a copy of a process with a running client thread. Being a plain TEST, it also
  // leaves the suite's server and Init out of the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the checked output is the child's standard error
        ::setenv("corvel_appid", "roomsub", 1);
        ::setenv("corvel_ip", "127.0.0.1:1", 1);  // nothing listens there
        ::setenv("corvel_namespaces", kNamespace, 1);
        ::setenv("corvel_tagname", "yaml", 1);
        ::setenv("corvel_onenamespacemode", "1", 1);
        Init();
        if (base::Error err = Validate()) {
          // Comes after everything Init printed, as the pattern expects: the start failure, the
          // empty block, then the missing section. The flush is needed before _Exit, which does
          // not promise to flush streams. Status 1 shows that Validate refused the record; the
          // other path ends with 0 and fails the test.
          std::fprintf(stderr, "%s\n", err.text().c_str());
          std::fflush(stderr);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(1),
      "corvel start failed: [^\n]+\n====load config start=+\n Port:0\n.* Log:\\{<nil>\\}\n.* alilog "
      "Alilog:\\{<nil>\\}\n====load config end=+\nconfig section log is missing\n");
}

}  // namespace
}  // namespace config
