/*
 * Checks the caches and their backup through the public interface: one shared cache per name under
 * concurrent lookups, an exact round trip through a file, the file's mode, and the errors for
 * missing, cut, altered or random input. The backup tests share a fixture that supplies a
 * temporary path and fills caches from plain maps.
 */
#include "lib/corvel/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "lib/corvel/testing/test_util.h"

namespace corvel {
namespace {

using corveltest::TempDir;

// The stream is a temporary, so the file is flushed and closed before this returns.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Covers the awkward cases: an empty value, line breaks, an empty namespace name, a namespace
// without keys, and NUL bytes, which need explicit lengths to get into the strings.
NamespaceMaps Sample() {
  return NamespaceMaps{
      {"application", {{"timeout", "30"}, {"empty", ""}}},
      {"worker.yaml", {{"content", "port: 8080\nlog:\n  level: 3\n"}}},
      {"", {{std::string("nul\0key", 7), std::string("\xff\x00\x01", 3)}}},
      {"nothing", {}},
  };
}

TEST(CacheTest, MustGetCacheMakesOneCachePerName) {
  namespaceCache nc;
  std::vector<std::shared_ptr<cache>> got(8);
  {
    // The inner block joins the threads before got is read; each thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = nc.mustGetCache("ns"); });
  }
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  got[0]->set("k", "v");
  EXPECT_EQ(nc.mustGetCache("ns")->get("k"), "v");
  EXPECT_EQ(nc.mustGetCache("other")->get("k"), std::nullopt);
  nc.mustGetCache("ns")->del("k");
  EXPECT_EQ(nc.mustGetCache("ns")->get("k"), std::nullopt);
}

class BackupTest : public ::testing::Test {
 protected:
  void Fill(namespaceCache& nc, const NamespaceMaps& maps) {
    for (const auto& [ns, kv] : maps) {
      auto c = nc.mustGetCache(ns);
      for (const auto& [k, v] : kv) c->set(k, v);
    }
  }
  TempDir dir_;
  std::string path_ = dir_.File(".roomsub_default");
};

TEST_F(BackupTest, LoadReadsBackExactlyWhatDumpWrote) {
  namespaceCache written;
  Fill(written, Sample());
  ASSERT_FALSE(written.dump(path_));
  namespaceCache read;
  Fill(read, {{"stale", {{"k", "v"}}}});
  ASSERT_FALSE(read.load(path_));
  EXPECT_EQ(read.snapshot(), Sample());  // the stale namespace is gone
}

TEST_F(BackupTest, TheFileIsOwnerOnly) {
  // Starts from an existing file with a wider mode, to show that the replacement does not inherit
  // it.
  WriteFile(path_, "an older file");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  namespaceCache nc;
  Fill(nc, Sample());
  ASSERT_FALSE(nc.dump(path_));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupTest, AMissingFileIsAnErrorAndEmptiesTheCaches) {
  namespaceCache nc;
  Fill(nc, Sample());
  EXPECT_TRUE(nc.load(dir_.File("no-such-file")));
  EXPECT_TRUE(nc.snapshot().empty());
}

TEST_F(BackupTest, EveryTruncationAndEveryChangedByteIsAnError) {
  const std::string good = EncodeBackup(Sample());
  ASSERT_FALSE(DecodeBackup(good).err);
  namespaceCache nc;
  for (size_t n = 0; n < good.size(); ++n) {
    WriteFile(path_, good.substr(0, n));
    Fill(nc, {{"x", {{"k", "v"}}}});
    ASSERT_TRUE(nc.load(path_)) << "truncated to " << n;
    ASSERT_TRUE(nc.snapshot().empty()) << "truncated to " << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with a nonzero constant changes the byte whatever its value, so no round tests an
    // unaltered file.
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    ASSERT_TRUE(DecodeBackup(bad).err) << "byte " << i;
  }
  EXPECT_TRUE(DecodeBackup(good + "x").err);
}

TEST_F(BackupTest, GarbageNeverCrashes) {
  std::mt19937 rng(7);
  const std::string good = EncodeBackup(Sample());
  // Odd rounds append bytes to a valid backup, so its length no longer fits; even rounds put
  // random bytes after a valid magic and version. Every third round also overwrites one byte of
  // the length field, offsets 8 to 15. The fixed seed makes failures repeatable.
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = round % 2 ? good : std::string("CVLB\x01\0\0\0", 8);
    size_t len = 1 + rng() % 64;
    for (size_t i = 0; i < len; ++i) bytes.push_back(static_cast<char>(rng()));
    if (round % 3 == 0 && bytes.size() > 16) bytes[8 + rng() % 8] = static_cast<char>(rng());
    EXPECT_TRUE(DecodeBackup(bytes).err);
  }
}

}  // namespace
}  // namespace corvel
