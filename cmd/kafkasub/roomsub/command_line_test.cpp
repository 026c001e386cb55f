// The built worker's command line, run as a child process: --version,
// --help, usage errors, and --check-config against the configuration
// server stand-in (good settings, missing variables, an unreachable
// service, bad values, missing sections).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cmd/kafkasub/roomsub/knobs.h"
#include "devkit/configserver/config_server.h"
#include "devkit/workerstack/stack.h"
#include "platform/base/format.h"
#include "platform/base/testing/free_port.h"

namespace roomsub {
namespace {

using namespace std::chrono_literals;

// The server publishes the document under this name, and both corvel_namespaces and the settings
// file ask for it, so the three uses must agree for the worker to find its configuration.
constexpr char kNamespace[] = "roomsub.yaml";

// Every section a start reads, with values that need no server to check.
constexpr char kGoodDocument[] = R"(log:
  level: 2
mysql:
  host: "127.0.0.1:3306"
  database: club
  username: root
  password: "s3cret-db"
redis:
  addr: "127.0.0.1:6379"
kafka:
  brokers: ["127.0.0.1:9092"]
  groupid: roomsub
  topic_familygame: family_game
  topic_msg: club_msg
alilog:
  endpoint: ""
brand:
  id: 1
)";

// What one run of the worker left behind. The initial status is a value no test here expects, so a
// worker that failed to start, or never exited, cannot pass a check on its status.
struct Outcome {
  int status = -100;
  std::string out, err;
};

// Each test gets a fresh directory to run the worker in. The configuration server exists only
// after StartConfigServer, so server_ is null in the tests that do without it and must not be used
// there.
class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/roomsub-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failed ASSERT returns from this helper only, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a server that is
  // not running.
  void StartConfigServer(const std::string& document) {
    server_ = std::make_unique<configserver::ConfigServer>(configserver::Options{});
    ASSERT_FALSE(server_->Start());
    server_->PublishText(kNamespace, document);
  }

  // The corvel_* variables of a start against `ip`.
  static std::vector<std::string> Corvel(const std::string& ip) {
    // The order matters: CheckConfigNamesEveryProblemOnALineOfItsOwn replaces the entry at index
    // 2, the namespaces, by position.
    return {"corvel_appid=roomsub", "corvel_cluster=default", std::string("corvel_namespaces=") + kNamespace,
            "corvel_ip=" + ip,      "corvel_tagname=yaml",    "corvel_onenamespacemode=1"};
  }

  // Runs the worker to its end and collects its status and output. The environment is taken by
  // value because entries are added to it, which leaves the caller's list as it was.
  Outcome Worker(const std::vector<std::string>& args, std::vector<std::string> env) {
    env.push_back("PATH=/usr/bin:/bin");
    // A sanitizer build's worker reports under the test's options.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      // An unset variable gives a null pointer and is left out, rather than handed on with an
      // empty value.
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    auto w = workerstack::Worker::Start(ROOMSUB_BINARY, dir_, env, args);
    Outcome r;
    if (w.err) {
      // The ASSERT macros need a function returning void; this one returns an Outcome, so it
      // records the failure and returns by hand, with the status still at -100.
      ADD_FAILURE() << w.err.text();
      return r;
    }
    // No status after 40 seconds means the worker is still running, for instance because it
    // started the service instead of printing and exiting. That fails here, and value_or keeps
    // -100 so that the caller's own status check fails as well.
    auto status = w.value->WaitExit(40s);
    EXPECT_TRUE(status.has_value()) << "still running:\n" << w.value->Stdout() << w.value->Stderr();
    r.status = status.value_or(-100);
    r.out = w.value->Stdout();
    r.err = w.value->Stderr();
    return r;
  }

  std::string dir_;
  std::unique_ptr<configserver::ConfigServer> server_;
};

TEST_F(CommandLineTest, VersionPrintsVersionAndBuildTimeAndStartsNothing) {
  Outcome r = Worker({"--version"}, {});
  EXPECT_EQ(r.status, 0);
  // regex_match must cover the whole output, so an extra line before or after these two fails the
  // test. The day of the month may be padded with a space: both " 5" and "15" fit.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(Version: 0\.0\.1\nBuildTime: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \S+ \d{4}\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(CommandLineTest, HelpListsTheArgumentsAndEveryKnob) {
  Outcome r = Worker({"--help"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* arg : {"--version", "--help", "--check-config"}) {
    // The line break and two spaces in front tie the match to the start of a row; the usage line,
    // which also names these arguments, does not satisfy it.
    EXPECT_NE(r.out.find(std::string("\n  ") + arg + " "), std::string::npos) << arg << "\n" << r.out;
  }
  // With an empty table the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(Knobs().empty());
  for (const Knob& k : Knobs()) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_FALSE(k.help.empty());
    EXPECT_FALSE(k.unset.empty());
    // One line per knob: its name, its sentence and what applies unset.
    const std::string line = base::Sprintf("\n  %-28s %s [%s]\n", k.name, k.help, k.unset);
    // The name is padded on the right to 28 columns: roomsub_lanes has 13 characters, so 15 spaces
    // of padding and one separator follow it. The line breaks at both ends make the row match as a
    // whole.
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  // The help names every variable of the known families.
  for (const char* name : {"corvel_appid", "corvel_ip", "roomsub_lanes", "roomsub_metrics_addr",
                           "roomsub_db_timeout_seconds", "roomsub_db_tls", "roomsub_kafka_<property>"}) {
    // The space after the name keeps a longer name with the same beginning from counting as this
    // one.
    EXPECT_NE(r.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
  }
}

// The table and the code that reads the environment never drift apart:
// every roomsub_* and corvel_* variable the product's sources read has its
// row, and every row is read somewhere.
TEST(Knobs, TheTableHoldsExactlyTheVariablesTheProductReads) {
  // Finds only names written as a literal right after the opening parenthesis; a name put together
  // at run time is not seen. The search may start inside a word, so a function whose name merely
  // ends in Setting counts too. The raw string needs its own delimiter because the pattern itself
  // contains a parenthesis followed by a quote.
  const std::regex read(R"re((?:getenv|Setting|Getenv)\("((?:roomsub|corvel)_[A-Za-z0-9_]+)")re");
  std::set<std::string> names;
  for (const char* folder : {"cmd", "config", "internal", "lib", "pkg", "platform", "tools", "types"}) {
    const std::filesystem::path root = std::filesystem::path(ROOMSUB_SOURCE_DIR) / folder;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h"))) continue;
      // Tests, test helpers and fuzz targets are not the product: a variable that only they read
      // needs no row, and their reading it must not justify one.
      if (path.ends_with("_test.cpp") || path.find("/testing/") != std::string::npos ||
          path.find("/fuzz/") != std::string::npos) {
        continue;
      }
      std::ifstream f(path);
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The iterator points into the text it searches, so the file's content has to stay in a
      // named string for the whole loop.
      for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) names.insert((*it)[1]);
    }
  }
  // Stops here if the scan found nothing usable; otherwise every row would be reported below as
  // unread, hiding the real cause.
  ASSERT_TRUE(names.count("corvel_appid")) << "the sources were not found under " << ROOMSUB_SOURCE_DIR;
  std::set<std::string> rows;
  for (const Knob& k : Knobs()) {
    // A row with <property> stands for a family of names. The pattern above cannot match an angle
    // bracket, so such a row would always look unread.
    if (k.name.find("<property>") == std::string_view::npos) rows.emplace(k.name);
  }
  for (const std::string& n : names) EXPECT_TRUE(rows.count(n)) << n << " is read but has no row in the table";
  for (const std::string& r : rows) EXPECT_TRUE(names.count(r)) << r << " has a row but nothing reads it";
}

TEST_F(CommandLineTest, AnUnknownArgumentPrintsTheUsageAndExitsTwo) {
  // Near misses as well as nonsense: a short form, a word without dashes, an empty argument, which
  // still counts as one, and two arguments where the first alone would be valid.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-v"}, {"version"}, {""}, {"--version", "--help"}, {"--check-config", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Outcome r = Worker(args, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "the worker started";
    // With two arguments the second is the one reported, even if it is valid by itself: for
    // --version --help the message names --help.
    const std::string& bad = args.size() > 1 ? args[1] : args[0];
    EXPECT_NE(r.err.find(base::Sprintf("unknown argument %q", bad)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: roomsub [--version | --help | --check-config]\n"), std::string::npos) << r.err;
  }
}

TEST_F(CommandLineTest, CheckConfigWithGoodSettingsSaysOk) {
  ASSERT_NO_FATAL_FAILURE(StartConfigServer(kGoodDocument));
  std::vector<std::string> env = Corvel(server_->address());
  env.push_back("roomsub_lanes=8");
  env.push_back("roomsub_db_timeout_seconds=5");
  env.push_back("roomsub_kafka_security_protocol=plaintext");
  Outcome r = Worker({"--check-config"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configuration ok\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(server_->stats().fetches, 1u) << "the configuration was not fetched";
}

TEST_F(CommandLineTest, CheckConfigReadsTheSettingsFileWhenTheVariablesAreMissing) {
  ASSERT_NO_FATAL_FAILURE(StartConfigServer(kGoodDocument));
  {
    // The inner block closes the stream, and so flushes the file, before the worker is started to
    // read it.
    std::ofstream f(dir_ + "/corvel.json");
    f << base::Sprintf(R"({"appId": "roomsub", "cluster": "default", "namespaceNames": ["%s"], "ip": "%s", )"
                       R"("oneNamespaceMode": true, "tagname": "yaml"})",
                       kNamespace, server_->address());
  }
  // Only the appid comes from the environment, so the address and the namespace can only have come
  // from the file.
  Outcome r = Worker({"--check-config"}, {"corvel_appid=roomsub"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configuration ok\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(server_->stats().fetches, 1u);
}

TEST_F(CommandLineTest, CheckConfigNamesEveryProblemOnALineOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(StartConfigServer(kGoodDocument));
  const std::string good = server_->address();
  const std::string refusing = base::RefusingLoopbackAddress();
  std::string no_redis = kGoodDocument;
  // Cuts the redis section out of the good document. The length is taken from a copy of its two
  // lines, so a change to that section in kGoodDocument has to be repeated here.
  no_redis.replace(no_redis.find("redis:"), std::string("redis:\n  addr: \"127.0.0.1:6379\"\n").size(), "");
  server_->PublishText("broken.yaml", no_redis);
  std::vector<std::string> broken = Corvel(good);
  broken[2] = "corvel_namespaces=broken.yaml";

  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> lines;  // each must be a whole line of standard error
  };
  const Case cases[] = {
      {"no corvel variables",
       {},
       {"corvel_appid is not set (and there is no corvel.json in the working directory)",
        "corvel_ip is not set (and there is no corvel.json in the working directory)"}},
      {"only the ip",
       {"corvel_ip=" + good},
       {"corvel_appid is not set (and there is no corvel.json in the working directory)"}},
      {"a scheme in the address",
       {"corvel_appid=roomsub", "corvel_ip=http://" + good},
       {base::Sprintf("corvel_ip \"http://%s\" must be host:port without a scheme (the client speaks plain HTTP)",
                      good)}},
      {"a bad roomsub value",
       [&] {
         // Three faults in one run must give three lines, which shows that checking goes on after
         // the first. The last is a misspelt name, reported instead of being ignored.
         auto e = Corvel(good);
         e.push_back("roomsub_db_timeout_seconds=abc");
         e.push_back("roomsub_lanes=0");
         e.push_back("roomsub_lane=8");
         return e;
       }(),
       {R"(roomsub_db_timeout_seconds "abc" is not a whole number of seconds from 0 to 86400; using 30)",
        R"(roomsub_lanes "0" is not a number of lanes from 1 to 64; running with 1 lane)",
        "roomsub_lane is not a setting of this worker (see roomsub --help)"}},
      {"a bad backup switch",
       [&] {
         auto e = Corvel(good);
         e.push_back("corvel_enable_local_cache=true");
         return e;
       }(),
       {R"(corvel_enable_local_cache "true" is none of 1, yes, 0, no; the local backup stays off)"}},
      {"a refused kafka property",
       [&] {
         auto e = Corvel(good);
         e.push_back("roomsub_kafka_security_protocol=tls");
         return e;
       }(),
       {R"(roomsub_kafka_security_protocol="tls": Invalid value "tls" for configuration property "security.protocol")"}},
      {"an unknown kafka property",
       [&] {
         // The misspelling is deliberate: the name must be one the Kafka client does not know.
         auto e = Corvel(good);
         e.push_back("roomsub_kafka_ssl_ca_locaton=/x");
         return e;
       }(),
       {"roomsub_kafka_ssl_ca_locaton: the Kafka client has no property ssl_ca_locaton"}},
      {"a missing section", broken, {"config section redis is missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Worker({"--check-config"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "no cascade, no configuration block";
    const std::vector<std::string> lines = workerstack::Lines(r.err);
    // Equal counts together with the search below mean that nothing else was printed; the order of
    // the lines is left open.
    EXPECT_EQ(lines.size(), c.lines.size()) << r.err;
    for (const std::string& want : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing: " << want << "\n" << r.err;
    }
  }

  // An unreachable service: one line naming the variable and the address.
  Outcome r = Worker({"--check-config"}, Corvel(refusing));
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = workerstack::Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  // Only the beginning is compared, since the text after it gives the reason for the failure.
  EXPECT_TRUE(lines[0].starts_with("corvel_ip " + refusing + ": the configuration cannot be had: ")) << lines[0];
}

TEST_F(CommandLineTest, CheckConfigNeverPrintsASecretKafkaValue) {
  ASSERT_NO_FATAL_FAILURE(StartConfigServer(kGoodDocument));
  // The process id varies the text between runs, so finding it in the output points to the values
  // set below.
  const std::string secret = "pa55-w0rd-" + std::to_string(getpid());
  struct Case {
    std::vector<std::string> env;
    std::string line_start;
  };
  // Each case puts the secret into a value that the client refuses and also into a password. In
  // the first, the whole mechanism has to be masked, its BOGUS- part included, not just the
  // password.
  const Case cases[] = {
      // The client quotes a mechanism it does not know.
      {{"roomsub_kafka_security_protocol=sasl_ssl", "roomsub_kafka_sasl_mechanisms=BOGUS-" + secret,
        "roomsub_kafka_sasl_password=" + secret},
       "roomsub_kafka_*: the Kafka consumer refuses it: Unsupported SASL mechanism: ******"},
      {{"roomsub_kafka_security_protocol=ssl", "roomsub_kafka_ssl_key_pem=garbage-" + secret,
        "roomsub_kafka_ssl_key_password=" + secret},
       "roomsub_kafka_ssl_key_pem: the Kafka consumer refuses it: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_start);
    auto env = Corvel(server_->address());
    env.insert(env.end(), c.env.begin(), c.env.end());
    Outcome r = Worker({"--check-config"}, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Both streams are searched before the number of lines is asserted, so a leak is reported even
    // when that assertion ends the test.
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    const auto lines = workerstack::Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
  }
}

}  // namespace
}  // namespace roomsub
