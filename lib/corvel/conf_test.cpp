/*
 * Checks both sources of settings: the environment cases set or unset each variable the reader
 * knows, and the file cases write JSON into a temporary folder and load it. Standard output is
 * captured where silence, or the one printed line, is part of what callers rely on. Error texts
 * are compared in full where the settings code composes them.
 */
#include "lib/corvel/conf.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/corvel/testing/test_util.h"

namespace corvel {
namespace {

using corveltest::ScopedEnv;
using corveltest::TempDir;
using Vars = std::map<std::string, std::optional<std::string>>;

// Lists all nine variables that NewConfWithENV reads, so a value from the surrounding shell cannot
// change a result; nullopt means unset. The tag name is fixed, and the secret, the backup switch
// and the backup folder start unset for a test to overwrite.
Vars Env(std::optional<std::string> appid, std::optional<std::string> ip, std::optional<std::string> cluster,
         std::optional<std::string> namespaces, std::optional<std::string> one) {
  return Vars{{"corvel_appid", appid},
              {"corvel_ip", ip},
              {"corvel_cluster", cluster},
              {"corvel_namespaces", namespaces},
              {"corvel_tagname", "yaml"},
              {"corvel_onenamespacemode", one},
              {"corvel_secret", std::nullopt},
              {"corvel_enable_local_cache", std::nullopt},
              {"corvel_backup_dir", std::nullopt}};
}

// The mode switch is matched exactly: "1" and "yes" turn it on, while "YES" and "true" leave it
// off without an error. Unset namespaces give a list holding one empty name, not an empty list,
// because the splitter pushes its last piece even when that is empty.
TEST(NewConfWithENVTest, ReadsTheVariables) {
  struct Case {
    const char* what;
    Vars env;
    std::string cluster;
    std::vector<std::string> namespaces;
    bool one;
  } cases[] = {
      {"cluster unset", Env("app", "h:8080", std::nullopt, "a,b", "1"), "default", {"a", "b"}, true},
      {"cluster set", Env("app", "h:8080", "gray", "a", "yes"), "gray", {"a"}, true},
      {"blank kept", Env("app", "h:8080", "c", "a, b", "YES"), "c", {"a", " b"}, false},
      {"empty items kept", Env("app", "h:8080", "c", "a,,b,", "true"), "c", {"a", "", "b", ""}, false},
      {"namespaces unset", Env("app", "h:8080", "c", std::nullopt, std::nullopt), "c", {""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(c.env);
    base::Result<std::shared_ptr<Conf>> conf = NewConfWithENV();
    // Must be an ASSERT: a failed result holds no record, and the lines below dereference it.
    ASSERT_FALSE(conf.err) << conf.err.text();
    EXPECT_EQ(conf.value->AppID, "app");
    EXPECT_EQ(conf.value->IP, "h:8080");
    EXPECT_EQ(conf.value->Cluster, c.cluster);
    EXPECT_EQ(conf.value->NameSpaceNames, c.namespaces);
    EXPECT_EQ(conf.value->OneNamespaceMode, c.one);
    EXPECT_EQ(conf.value->TagName, "yaml");
    EXPECT_FALSE(conf.value->EnableLocalCache);
  }
}

// The access key and the backup, which the environment sets as the
// settings file does; a switch that is neither on nor off leaves the backup
// off, and its check says so by the one settings rule.
TEST(NewConfWithENVTest, TheAccessKeyAndTheBackup) {
  // A complaint is expected only for words outside the accepted four. An empty value counts as off
  // without one, just like an unset variable.
  struct Case {
    std::optional<std::string> cache, secret, dir;
    bool want_cache;
    bool want_complaint;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, false}, {"1", "s3cr3t", "/var/lib/roomsub", true, false},
      {"yes", std::nullopt, std::nullopt, true, false},         {"0", std::nullopt, std::nullopt, false, false},
      {"no", std::nullopt, std::nullopt, false, false},         {"", std::nullopt, std::nullopt, false, false},
      {"true", std::nullopt, std::nullopt, false, true},        {"YES", std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache.value_or("(unset)"));
    Vars vars = Env("app", "h:8080", std::nullopt, "a", "1");
    vars["corvel_enable_local_cache"] = c.cache;
    vars["corvel_secret"] = c.secret;
    vars["corvel_backup_dir"] = c.dir;
    ScopedEnv env(vars);
    testing::internal::CaptureStdout();
    base::Result<std::shared_ptr<Conf>> conf = NewConfWithENV();
    // Even "true" and "YES" must print nothing here, since reporting the bad value is left to
    // whoever calls LocalCacheSetting.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(conf.err) << conf.err.text();
    EXPECT_EQ(conf.value->EnableLocalCache, c.want_cache);
    EXPECT_EQ(conf.value->Secret, c.secret.value_or(""));
    EXPECT_EQ(conf.value->BackupDir, c.dir.value_or(""));
    base::Result<bool> setting = LocalCacheSetting();
    // Checked for the bad words too: "true" must yield both the value false and an error.
    EXPECT_EQ(setting.value, c.want_cache);
    if (c.want_complaint) {
      EXPECT_EQ(setting.err.text(),
                "corvel_enable_local_cache \"" + *c.cache + "\" is none of 1, yes, 0, no; the local backup stays off");
    } else {
      EXPECT_FALSE(setting.err) << setting.err.text();
    }
  }
}

// The third case sets the app id to "", which must fail exactly like the unset one, because Getenv
// maps both to an empty string.
TEST(NewConfWithENVTest, AppIDAndIPAreRequired) {
  for (const Vars& vars :
       {Env("app", std::nullopt, "c", "a", "1"), Env(std::nullopt, "h", "c", "a", "1"), Env("", "h", "c", "a", "1")}) {
    ScopedEnv env(vars);
    base::Result<std::shared_ptr<Conf>> conf = NewConfWithENV();
    ASSERT_TRUE(conf.err);
    EXPECT_EQ(conf.err.text(), "environment variable not set");
    EXPECT_FALSE(conf.value);
  }
}

// Keys such as APPID and namespacenames differ from the declared ones in letter case alone.
// "unknown" must be skipped together with its nested value, and BackupDir is ignored because its
// field is tagged "-".
TEST(NewConfTest, KeysMatchWithoutRegardToLetterCase) {
  TempDir dir;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // NewConf opens it.
  std::ofstream(dir.File("corvel.json")) << R"({"APPID": "app", "Ip": "h:1", "namespacenames": ["x.yaml", "y"],
    "ONENAMESPACEMODE": true, "TagName": "yaml", "enable_local_cache": true, "unknown": {"deep": [1]},
    "Secret": "k", "BackupDir": "/elsewhere"})";
  base::Result<std::shared_ptr<Conf>> conf = NewConf(dir.File("corvel.json"));
  ASSERT_FALSE(conf.err) << conf.err.text();
  EXPECT_EQ(conf.value->AppID, "app");
  EXPECT_EQ(conf.value->IP, "h:1");
  EXPECT_EQ(conf.value->Cluster, "");  // no default on this path
  EXPECT_EQ(conf.value->NameSpaceNames, (std::vector<std::string>{"x.yaml", "y"}));
  EXPECT_TRUE(conf.value->OneNamespaceMode);
  EXPECT_EQ(conf.value->TagName, "yaml");
  EXPECT_TRUE(conf.value->EnableLocalCache);
  EXPECT_EQ(conf.value->Secret, "k");
  EXPECT_EQ(conf.value->BackupDir, "");  // the environment's alone
}

// Three kinds of failure: text that is not complete JSON, JSON whose types do not fit the fields
// (a number for a string, a string for a list or a bool, a list for the record), and a file over
// the size limit. The last case is 2 MiB of blanks before a valid "{}", so it is the size check
// that has to reject it.
TEST(NewConfTest, MalformedFilesAreErrors) {
  const std::string cases[] = {
      "",
      "{\"appId\": ",
      "not json",
      R"({"appId": 5})",
      R"({"namespaceNames": "a,b"})",
      R"({"oneNamespaceMode": "true"})",
      R"(["appId"])",
      std::string(2 << 20, ' ') + "{}",  // far larger than any settings file
  };
  TempDir dir;
  for (const std::string& text : cases) {
    // Cut to 40 characters because the last case is over two million long.
    SCOPED_TRACE(text.substr(0, 40));
    std::ofstream(dir.File("bad.json"), std::ios::trunc) << text;
    testing::internal::CaptureStdout();
    base::Result<std::shared_ptr<Conf>> conf = NewConf(dir.File("bad.json"));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(conf.err);
    EXPECT_EQ(printed, "");  // only a file that cannot be opened is printed
  }
}

// The folder exists but the file does not, so the open itself fails. The printed line is the
// returned error behind "err: ", with the first letter of the system's message lowered.
TEST(NewConfTest, AMissingFileIsPrintedAndReturned) {
  TempDir dir;
  testing::internal::CaptureStdout();
  base::Result<std::shared_ptr<Conf>> conf = NewConf(dir.File("corvel.json"));
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(conf.err);
  EXPECT_EQ(conf.err.text(), "open " + dir.File("corvel.json") + ": no such file or directory");
  EXPECT_EQ(printed, "err: " + conf.err.text() + "\n");
}

}  // namespace
}  // namespace corvel
