// The configuration block, the getters and the change callback, driven
// directly (the configuration-center path is covered by config_e2e_test).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/testing/change_counter.h"
#include "lib/logs/logs.h"
#include "platform/decode/decode.h"
#include "platform/decode/yaml.h"

#include <cstdlib>
#include <fstream>

namespace config {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Builds new section objects on each call. A test can edit the result without touching the held
// record, and two samples have equal values at different addresses, which is what the value
// comparison in applyChange has to cope with.
EntityServer FullSample() {
  EntityServer s;
  s.Port = 8080;
  s.RunMode = "release";
  s.Cross = true;
  s.FreeCard = false;
  // Written out of order on purpose of the print check: the std::map yields 3, 20, 100.
  s.RecordMount = {{20, 2}, {3, 30}, {100, 1}};
  s.Log = std::make_shared<EntityLog>(EntityLog{"../log", "roomsub", 2, false});
  s.Brand = std::make_shared<EntityBrand>(EntityBrand{2, "hy", "club.example.com", "Club", 7});
  s.Kafka = std::make_shared<KafkaConfig>(KafkaConfig{{"10.0.0.1:9092", "10.0.0.2:9092"},
                                                      "roomsub",
                                                      "play_user",
                                                      "getui",
                                                      "club_msg",
                                                      "family_game",
                                                      "op_card",
                                                      1,
                                                      10485760});
  s.ZjMysql = std::make_shared<EntityMysql>(EntityMysql{"10.0.0.3:3306", "zhanji", "zj", "zj-Secret1", 5, 20});
  s.Mysql = std::make_shared<EntityMysql>(EntityMysql{"10.0.0.4:3306", "club", "root", "my-Secret2", 10, 100});
  s.Redis = std::make_shared<EntityRedis>(EntityRedis{"10.0.0.5:6379", "rd-Secret3", 0, 10, 3});
  s.Redis8 = std::make_shared<EntityRedis>(EntityRedis{"10.0.0.6:6379", "r8-Secret4", 8, 5, 2});
  s.PropServer = std::make_shared<EntityPropServer>(EntityPropServer{"10.0.0.7", 9000, 5});
  s.Gsdk = std::make_shared<EntityGsdk>(EntityGsdk{"10.0.0.8", 7000, 4, "app-1", "gs-Secret5"});
  s.Alilog = std::make_shared<EntityAliLog>(
      EntityAliLog{"cn-hangzhou.log.aliyuncs.com", "ak-Id6", "ak-Secret7", "club", "room"});
  return s;
}

// Must list each secret FullSample sets, since the print test searches the output for exactly
// these texts.
const char* const kSecrets[] = {"zj-Secret1", "my-Secret2", "rd-Secret3", "r8-Secret4", "gs-Secret5", "ak-Secret7"};

// The block for FullSample, to be changed together with it. A present section prints as `&{...}`
// because it is passed as a pointer, and masked sections keep that form since Masked returns a
// pointer to its copy.
const char kFullBlock[] =
    "====load config start==================================\n"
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
    "MaxConnection:20}}\n"
    " mysql :{&{Host:10.0.0.4:3306 DBName:club User:root Password:****** MaxIdleConnection:10 "
    "MaxConnection:100}}\n"
    " redis :{&{Addr:10.0.0.5:6379 Password:****** DB:0 PoolSize:10 PoolTimeout:3}}\n"
    " Redis8 :{&{Addr:10.0.0.6:6379 Password:****** DB:8 PoolSize:5 PoolTimeout:2}}\n"
    " propServer :{&{Addr:10.0.0.7 Port:9000 TimeOut:5}}\n"
    " admin Gsdk:{&{IP:10.0.0.8 Port:7000 MaxPoolSize:4 AppID:app-1 AuthKey:******}}\n"
    " alilog Alilog:{&{Endpoint:cn-hangzhou.log.aliyuncs.com AccessKeyID:ak-Id6 AccessKeySecret:****** "
    "Project:club Topic:room}}\n"
    "====load config end====================================\n";

// The block for a default record. Masked hands a null section through, so the secret-bearing ones
// print `<nil>` like the others.
const char kEmptyBlock[] =
    "====load config start==================================\n"
    " Port:0\n"
    " RunMode:\n"
    " 跨域处理: cross: false\n"
    " 战绩挂载: recordmount: map[]\n"
    " FreeCard:false\n"
    " Log:{<nil>}\n"
    " Brand:{<nil>}\n"
    " Kafka:{<nil>}\n"
    " zhanji mysql :{<nil>}\n"
    " mysql :{<nil>}\n"
    " redis :{<nil>}\n"
    " Redis8 :{<nil>}\n"
    " propServer :{<nil>}\n"
    " admin Gsdk:{<nil>}\n"
    " alilog Alilog:{<nil>}\n"
    "====load config end====================================\n";

TEST(LoadConfig, PrintsTheBlockWithSecretsMasked) {
  struct Case {
    const char* name;
    EntityServer cfg;
    const char* want;
  } cases[] = {{"full", FullSample(), kFullBlock}, {"empty", EntityServer{}, kEmptyBlock}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CaptureStdout();
    // loadConfig returns an absent error, which converts to false.
    EXPECT_FALSE(loadConfig(tc.cfg));
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out, tc.want);
    for (const char* secret : kSecrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  // The print masks a copy: the record keeps its secrets.
  EntityServer s = FullSample();
  CaptureStdout();
  (void)loadConfig(s);
  GetCapturedStdout();
  // Reads the same section objects that were just printed, so masking in place would show up here
  // as asterisks.
  EXPECT_EQ(s.Redis->Password, "rd-Secret3");
  EXPECT_EQ(s.Alilog->AccessKeySecret, "ak-Secret7");
}

// Makes `cfg` the held record as Init does once the client has filled it;
// the block it prints is not looked at here.
void Hold(const EntityServer& cfg) {
  CaptureStdout();
  holdRecord(cfg);
  GetCapturedStdout();
}

// Records the re-initialisations the callback asks for instead of doing them.
class ChangeTest : public testing::Test {
 protected:
  // The held record belongs to the process, not to the fixture, so each test sets its own starting
  // point. holdRecord compares nothing and calls no applier, so the vectors below are still empty
  // when the test begins.
  void SetUp() override { Hold(FullSample()); }
  // Leaves no values behind for tests outside this fixture.
  void TearDown() override { Hold(EntityServer{}); }

  // Runs the callback as the listener would after the client filled the
  // decoded record with `next` (or failed to, with `err`), and returns what
  // it printed.
  std::string Change(const EntityServer& next, base::Error err = {}) {
    uint64_t before = changes_.count();
    CaptureStdout();
    // Runs on the test's own thread, so the output is complete on return and no waiting is needed,
    // unlike in the end-to-end test.
    applyChange(next, std::move(err), apply_);
    std::string out = GetCapturedStdout();
    // Checked for every change, whether applied, refused or failed: each of applyChange's ways out
    // must call `handled` exactly once.
    EXPECT_EQ(changes_.count(), before + 1);
    return out;
  }

  std::vector<EntityLog> log_inits;
  std::vector<EntityRedis> redis_inits;
  // What the recorded Redis re-initialisation answers; absent means success, and a test sets it to
  // play a failure.
  base::Error redis_result;
  configtest::ChangeCounter changes_;
  // All three members are given, so Resolved replaces both defaults and neither the log writer nor
  // a Redis client is touched. The lambdas write to the fixture's members through `this`.
  const Appliers apply_{
      [this](const EntityLog& l) { log_inits.push_back(l); },
      [this](const EntityRedis& r) {
        redis_inits.push_back(r);
        return redis_result;
      },
      [this] { changes_.Handled(); },
  };
};

TEST_F(ChangeTest, LogLevelAloneReinitialisesOnlyTheLogWriter) {
  EntityServer next = FullSample();
  next.Log = std::make_shared<EntityLog>(*next.Log);
  // Moves the level from 2 to 3 and leaves the other three log fields equal, so one differing
  // field must be enough.
  next.Log->Level = 3;
  std::string out = Change(next);

  ASSERT_EQ(log_inits.size(), 1u);
  EXPECT_EQ(log_inits[0].Dir, "../log");
  EXPECT_EQ(log_inits[0].File, "roomsub");
  EXPECT_EQ(log_inits[0].Level, 3);
  EXPECT_FALSE(log_inits[0].SaveFile);
  EXPECT_TRUE(redis_inits.empty());
  EXPECT_NE(out.find(" Log:{&{Dir:../log File:roomsub Level:3 SaveFile:false}}\n"), std::string::npos) << out;
  EXPECT_EQ(GetLog().Level, 3);
}

// Covers the three fields that the level test above leaves out. A field missing from LogDiffers
// would give no call for its case.
TEST_F(ChangeTest, EachLogFieldCountsAsAChange) {
  struct Case {
    const char* name;
    void (*edit)(EntityLog&);
  } cases[] = {
      {"dir", [](EntityLog& l) { l.Dir = "/var/log/roomsub"; }},
      {"file", [](EntityLog& l) { l.File = "worker"; }},
      {"savefile", [](EntityLog& l) { l.SaveFile = true; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log_inits.clear();
    EntityServer next = FullSample();
    next.Log = std::make_shared<EntityLog>(*next.Log);
    tc.edit(*next.Log);
    // Puts the sample back before each case. Otherwise the second case would be compared with the
    // first one's edited record, and the old `Dir` alone would count as a difference even if
    // `File` were ignored.
    Hold(FullSample());
    Change(next);
    ASSERT_EQ(log_inits.size(), 1u);
    EXPECT_EQ(log_inits[0].Dir, next.Log->Dir);
    EXPECT_EQ(log_inits[0].File, next.Log->File);
    EXPECT_EQ(log_inits[0].SaveFile, next.Log->SaveFile);
    EXPECT_TRUE(redis_inits.empty());
  }
}

TEST_F(ChangeTest, RedisPasswordChangeReinitialisesRedisOnceWithAllFiveValues) {
  EntityServer next = FullSample();
  next.Redis = std::make_shared<EntityRedis>(*next.Redis);
  // Only the password differs, yet the applier must receive the whole section, because the hook
  // needs all five values to build a client.
  next.Redis->Password = "rd-Changed8";
  std::string out = Change(next);

  ASSERT_EQ(redis_inits.size(), 1u);
  EXPECT_EQ(redis_inits[0].Addr, "10.0.0.5:6379");
  EXPECT_EQ(redis_inits[0].Password, "rd-Changed8");
  EXPECT_EQ(redis_inits[0].DB, 0);
  EXPECT_EQ(redis_inits[0].PoolSize, 10);
  EXPECT_EQ(redis_inits[0].PoolTimeout, 3);
  EXPECT_TRUE(log_inits.empty());
  EXPECT_NE(out.find("[INF] "), std::string::npos) << out;
  EXPECT_NE(out.find(": redis config upgrade success\n"), std::string::npos) << out;
  // The output holds both the log line and the printed block, so this covers the two places where
  // the new password could appear.
  EXPECT_EQ(out.find("rd-Changed8"), std::string::npos) << "secret in the clear:\n" << out;
  EXPECT_EQ(GetRedis().Password, "rd-Changed8");
}

TEST_F(ChangeTest, FailedRedisReinitialisationIsLoggedAndTheRecordStillReplaced) {
  // Returned by the recorded applier, so no connection is tried. applyChange appends the text
  // directly after `failed:`, with no space.
  redis_result = base::Error::New("dial tcp 10.0.0.9:6379: Connection refused");
  EntityServer next = FullSample();
  next.Redis = std::make_shared<EntityRedis>(*next.Redis);
  next.Redis->Addr = "10.0.0.9:6379";
  std::string out = Change(next);

  EXPECT_EQ(redis_inits.size(), 1u);
  EXPECT_NE(out.find("[WRN] "), std::string::npos) << out;
  EXPECT_NE(out.find(": redis config upgrade failed:dial tcp 10.0.0.9:6379: Connection refused\n"), std::string::npos)
      << out;
  // The new address is held although the re-initialisation failed.
  EXPECT_EQ(GetRedis().Addr, "10.0.0.9:6379");

  // A later change that leaves the redis section alone does not retry.
  redis_inits.clear();
  EntityServer later = next;
  // Needs its own object: copying EntityServer is shallow, and after the change above the held
  // record shares this section with `next`. Editing it in place would alter the held record
  // itself.
  later.Brand = std::make_shared<EntityBrand>(*later.Brand);
  later.Brand->ID = 3;
  Change(later);
  // The Redis section equals the held one, including the address that failed, so RedisDiffers is
  // false.
  EXPECT_TRUE(redis_inits.empty());
}

TEST_F(ChangeTest, BrandChangeIsSeenByTheNextGetterWithoutReinitialisation) {
  EXPECT_EQ(GetBrand().ID, 2);
  EntityServer next = FullSample();  // fresh sections, equal log and redis values
  next.Brand->ID = 3;
  std::string out = Change(next);

  EXPECT_EQ(GetBrand().ID, 3);
  EXPECT_TRUE(log_inits.empty());
  EXPECT_TRUE(redis_inits.empty());
  EXPECT_NE(out.find(" Brand:{&{ID:3 Tag:hy"), std::string::npos) << out;
  // The block is the first output, so no log line about a re-initialisation came before it.
  EXPECT_EQ(out.rfind("====load config start", 0), 0u) << out;
}

TEST_F(ChangeTest, DecodingErrorKeepsEverything) {
  EntityServer left = FullSample();
  // The record is complete and would pass the section check, so only the error can keep it from
  // being applied.
  left.Brand->ID = 99;  // whatever the client left there is not used
  std::string out = Change(left, base::Error::New("1 error(s) decoding: 'brand.id' expected an integer"));

  // Exact match: one line, and no block after it.
  EXPECT_EQ(out, "change config err: 1 error(s) decoding: 'brand.id' expected an integer\n");
  EXPECT_EQ(GetBrand().ID, 2);
  EXPECT_TRUE(log_inits.empty());
  EXPECT_TRUE(redis_inits.empty());
}

TEST_F(ChangeTest, RecordLackingASectionIsRejectedNamingIt) {
  struct Case {
    const char* name;
    void (*drop)(EntityServer&);
  } cases[] = {
      {"log", [](EntityServer& s) { s.Log.reset(); }},       {"mysql", [](EntityServer& s) { s.Mysql.reset(); }},
      {"redis", [](EntityServer& s) { s.Redis.reset(); }},   {"kafka", [](EntityServer& s) { s.Kafka.reset(); }},
      {"alilog", [](EntityServer& s) { s.Alilog.reset(); }}, {"brand", [](EntityServer& s) { s.Brand.reset(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EntityServer next = FullSample();
    // Set before `drop`, because the first case removes the log section and `next.Log` would then
    // be null.
    next.Log->Level = 0;  // would re-initialise the log writer if applied
    next.Brand->ID = 3;
    tc.drop(next);
    std::string out = Change(next);
    // Only one section is absent in each case, so the name in the message must be that one. For
    // the mysql case the line reads `config section mysql is missing` between the fixed parts.
    EXPECT_EQ(out, std::string("change config err: config section ") + tc.name + " is missing, change not applied\n");
    // Brand and log were both edited in the refused record; the old values 2 and 2 show that
    // nothing was taken over in part.
    EXPECT_EQ(GetBrand().ID, 2);
    EXPECT_EQ(GetLog().Level, 2);
    EXPECT_TRUE(log_inits.empty());
    EXPECT_TRUE(redis_inits.empty());
  }
}

TEST_F(ChangeTest, GetterCopiesAreIndependentOfTheHeldRecord) {
  KafkaConfig k = GetKafka();
  // The strings and the vector are copied by value when the getter returns, so neither changing an
  // element nor growing the list reaches the held record.
  k.Brokers[0] = "changed:1";
  k.Brokers.push_back("added:2");
  k.TopicMsg = "other";
  EntityBrand b = GetBrand();
  b.ID = 42;
  EntityLog l = GetLog();
  l.Dir = "/elsewhere";
  EntityRedis r = GetRedis();
  r.Addr = "x";
  EntityMysql m = GetMysql();
  m.Password = "y";
  EntityAliLog a = GetAlilog();
  a.Project = "z";

  EXPECT_EQ(GetKafka().Brokers, (std::vector<std::string>{"10.0.0.1:9092", "10.0.0.2:9092"}));
  EXPECT_EQ(GetKafka().TopicMsg, "club_msg");
  EXPECT_EQ(GetBrand().ID, 2);
  EXPECT_EQ(GetLog().Dir, "../log");
  EXPECT_EQ(GetRedis().Addr, "10.0.0.5:6379");
  EXPECT_EQ(GetMysql().Password, "my-Secret2");
  EXPECT_EQ(GetAlilog().Project, "club");
}

TEST(Sections, MissingSectionIsReportedNotCrashed) {
  // This test has no fixture, so it sets the held record itself and empties it again at the end.
  Hold(EntityServer{});
  base::Error err = Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "config section log is missing");

  EntityServer partial = FullSample();
  // Log, mysql and redis are checked earlier and are present, so kafka is the first missing name.
  partial.Kafka.reset();
  Hold(partial);
  err = Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "config section kafka is missing");

  CaptureStdout();
  // The warning flag of a section is never reset in the process. Were another test to read kafka
  // while it is absent and run earlier, the line expected here would already have been used up.
  KafkaConfig k1 = GetKafka();
  KafkaConfig k2 = GetKafka();
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(k1.Brokers.empty());
  EXPECT_TRUE(k2.TopicFamilyGame.empty());
  // One warning, however often the getter is called.
  EXPECT_NE(out.find("[WRN] "), std::string::npos) << out;
  EXPECT_NE(out.find(": config section kafka is missing\n"), std::string::npos) << out;
  // First and last occurrence at the same position means the text appears exactly once.
  EXPECT_EQ(out.find("is missing"), out.rfind("is missing")) << out;

  // Validate looks at the held record afresh on each call, so a complete record ends the error.
  Hold(FullSample());
  EXPECT_FALSE(Validate());
  Hold(EntityServer{});
}

// Getters on many threads while the listener applies changes: every copy is
// one whole version of its section. Run under ThreadSanitizer as well.
TEST_F(ChangeTest, ConcurrentGettersDuringChanges) {
  constexpr int kChanges = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        EntityBrand b = GetBrand();
        // A whole version has either the tag `hy` from the sample or `tag` followed by its own ID.
        // ID 5 with `tag4` would be a mix of two versions and is counted. The log check below
        // pairs File with Level in the same way.
        if (b.Tag != "tag" + std::to_string(b.ID) && b.Tag != "hy") ++torn;
        EntityLog l = GetLog();
        if (l.File != "file" + std::to_string(l.Level) && l.File != "roomsub") ++torn;
        KafkaConfig k = GetKafka();
        if (k.Brokers.size() != 2) ++torn;
        (void)GetMysql();
        (void)GetRedis();
        (void)GetAlilog();
      }
    });
  }
  // Each change prints the whole block, and 200 of them would flood the test output.
  CaptureStdout();
  for (int i = 0; i < kChanges; ++i) {
    EntityServer next = FullSample();
    next.Brand->ID = i;
    next.Brand->Tag = "tag" + std::to_string(i);
    // Each round differs from the one before, the first also from the sample's level 2 and file
    // `roomsub`, so every change must re-initialise the log writer. That gives the 200 calls
    // expected below.
    next.Log->Level = i;
    next.Log->File = "file" + std::to_string(i);
    // Called directly, because Change opens a capture of its own and one is already open here.
    applyChange(next, {}, apply_);
  }
  // Must come before the clear. Destroying a jthread joins it, and these loops watch `done` and
  // not the stop token, so the join would otherwise never return.
  done = true;
  readers.clear();
  // The readers have been joined by now, so none of them can still be writing while the capture
  // ends.
  GetCapturedStdout();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(log_inits.size(), static_cast<size_t>(kChanges));
  // The last round has i = 199, and its record stays held.
  EXPECT_EQ(GetBrand().ID, kChanges - 1);
}

// The sample configuration that the local run serves decodes into a record
// the service can start from, every placeholder filled from the environment.
TEST(DeploySample, DecodesIntoACompleteRecord) {
  std::ifstream in(ROOMSUB_SOURCE_DIR "/deploy/config.yaml");
  ASSERT_TRUE(in) << "deploy/config.yaml missing";
  std::string yaml;  // without the comment lines, which name the placeholders
  for (std::string line; std::getline(in, line);) {
    // Drops only lines with # in the first column; an indented comment stays in the text.
    if (!line.starts_with("#")) yaml += line + "\n";
  }
  const std::pair<std::string, std::string> fills[] = {
      {"${MYSQL_ADDR}", "127.0.0.1:3306"},
      {"${MYSQL_PASSWORD}", "m-pass"},
      {"${REDIS_ADDR}", "127.0.0.1:6379"},
      {"${REDIS_PASSWORD}", ""},
      {"${KAFKA_BROKER}", "127.0.0.1:9092"},
      {"${ALILOG_ENDPOINT}", "127.0.0.1:8090"},
      {"${ALILOG_ACCESS_KEY_ID}", "ak"},
      {"${ALILOG_ACCESS_KEY_SECRET}", "aks"},
      {"${GSDK_AUTH_KEY}", "gk"},
  };
  for (const auto& [from, to] : fills) {
    // A placeholder listed here but gone from the sample fails, which keeps the list and the file
    // in step.
    ASSERT_NE(yaml.find(from), std::string::npos) << from;
    // Searches from the start after each replacement, so a value must not contain its own
    // placeholder or the loop would not end.
    for (size_t at; (at = yaml.find(from)) != std::string::npos;) yaml.replace(at, from.size(), to);
  }
  // The opposite check: a placeholder in the sample that the list does not fill is still there and
  // fails.
  ASSERT_EQ(yaml.find("${"), std::string::npos) << "a placeholder without a value";

  auto doc = decode::ParseYAML(yaml);
  ASSERT_FALSE(doc.err) << doc.err.text();
  EntityServer s;
  // Matches keys by the yaml tag, the same tag name the end-to-end test gives the client.
  base::Error err = decode::Decode(doc.value, &s, "yaml");
  ASSERT_FALSE(err) << err.text();
  // The same check Validate makes on the held record, applied here to a record that is never held.
  EXPECT_EQ(missingSection(s), "");
  // missingSection does not ask for these four, so they are checked separately. The double
  // negation turns each shared_ptr into a bool.
  for (bool present : {!!s.ZjMysql, !!s.Redis8, !!s.PropServer, !!s.Gsdk}) EXPECT_TRUE(present);
  EXPECT_FALSE(s.RecordMount.empty());
  EXPECT_EQ(s.Mysql->Host, "127.0.0.1:3306");
  EXPECT_EQ(s.Mysql->Password, "m-pass");
  // Non-zero only if the sample uses the spelling `max_conncetion`; with the ordinary spelling the
  // field would stay 0.
  EXPECT_EQ(s.Mysql->MaxConnection, 100);
  EXPECT_EQ(s.Redis->Addr, "127.0.0.1:6379");
  EXPECT_EQ(s.Redis->Password, "");
  EXPECT_EQ(s.Kafka->Brokers, std::vector<std::string>{"127.0.0.1:9092"});
  EXPECT_FALSE(s.Kafka->TopicFamilyGame.empty());
  EXPECT_FALSE(s.Kafka->GroupID.empty());
  EXPECT_EQ(s.Alilog->AccessKeySecret, "aks");
  EXPECT_EQ(s.Gsdk->AuthKey, "gk");
}

}  // namespace
}  // namespace config
