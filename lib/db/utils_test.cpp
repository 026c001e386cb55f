// Unit tests of the parts of the database library that need no server.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <thread>

#include "lib/db/db.h"

namespace db {
namespace {

TEST(DbAtoi, ConversionsAndFallbacks) {
  // When several fallbacks are given, the first one is used.
  EXPECT_EQ(Atoi("abc", 5, 9), 5);
  EXPECT_EQ(Atoi("12", 5), 12);
  EXPECT_EQ(Atoi("9223372036854775808", 3), 3);  // out of range is a failure, never clamped
  EXPECT_EQ(Atoi64("-9223372036854775808"), INT64_MIN);
  // The texts cover what the parser accepts and refuses: a leading plus sign is fine, a leading
  // blank makes the whole text fail and gives 0.
  OneRow row{{"plus", "+7"}, {"blank", " 7"}, {"abc", "abc"}, {"empty", ""}};
  struct Case {
    const char* column;
    int64_t want;
  };
  const Case cases[] = {{"absent", 0}, {"abc", 0}, {"plus", 7}, {"blank", 0}, {"empty", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(row.GetInt(c.column), c.want);
    EXPECT_EQ(row.GetInt64(c.column), c.want);
  }
  EXPECT_TRUE(row.Exist("empty"));
  EXPECT_FALSE(row.Exist("absent"));
  EXPECT_EQ(row.Get("absent"), "");
  row.Set("plus", "8");
  EXPECT_EQ(row.GetInt("plus"), 8);
}

TEST(DbProc, PlaceholdersAndCallText) {
  EXPECT_EQ(Database::GetProcPlaceholder(0), "");
  EXPECT_EQ(Database::GetProcPlaceholder(-2), "");
  EXPECT_EQ(Database::GetProcPlaceholder(1), "?");
  EXPECT_EQ(Database::GetProcPlaceholder(3), "?,?,?");
  EXPECT_EQ(Database::ProcCall("P", 3), "EXEC P ?,?,?");
  // The blank after the name stays even when there are no placeholders.
  EXPECT_EQ(Database::ProcCall("P", 0), "EXEC P ");
}

TEST(DbCache, NamespacesAndInit) {
  Cache c;
  c.Set("a", 1);
  ASSERT_TRUE(c.Get("a").has_value());
  EXPECT_EQ(std::any_cast<int>(*c.Get("a")), 1);
  EXPECT_FALSE(c.Get("a", {"x"}).has_value());
  EXPECT_FALSE(c.HasNamespace("x"));  // a lookup creates nothing

  auto shared = std::make_shared<int>(3);
  // Only the first name in the list selects the namespace; the second has no effect and creates
  // nothing.
  c.Set("p", shared, {"x", "ignored"});
  EXPECT_TRUE(c.HasNamespace("x"));
  EXPECT_FALSE(c.HasNamespace("ignored"));
  *shared = 4;
  EXPECT_EQ(*std::any_cast<std::shared_ptr<int>>(*c.Get("p", {"x"})), 4);  // the value stays shared

  c.Del("nothing", {"nowhere"});
  EXPECT_FALSE(c.HasNamespace("nowhere"));
  c.Set("a", 2);
  EXPECT_EQ(std::any_cast<int>(*c.Get("a")), 2);
  // Init without a name empties the default namespace only, so "p" in "x" is still found.
  c.Init();
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_TRUE(c.Get("p", {"x"}).has_value());
  c.Del("p", {"x"});
  EXPECT_FALSE(c.Get("p", {"x"}).has_value());
  // Deleting the last key leaves its namespace in place.
  EXPECT_TRUE(c.HasNamespace("x"));
}

TEST(DbQueue, StopEndsTheWorkerAndLeavesItemsUnrun) {
  QueueList q;
  std::jthread worker([&] { q.Start(); });
  // May run before the worker has reached Pop. That is fine, because the quit mark stays set and
  // Pop checks it before it sleeps.
  q.Stop();
  worker.join();
  EXPECT_TRUE(q.quited());
  // Pushed after the join, so nobody takes the item and its unset database is not used.
  q.Push(std::make_shared<QueueItem>());
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace db
