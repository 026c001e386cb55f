/*
 * Checks the package state through its public accessors: the error values and status table, the
 * width and bound of each shared pool, and the logger's line format. The pool test leaves its
 * buffers in the process-wide pools, so code that runs later in the same process finds them
 * filled.
 */
#include "lib/tarnel/prop/prop.h"

#include <gtest/gtest.h>

#include <vector>

namespace prop {
namespace {

TEST(Prop, ErrorValues) {
  Init();
  // A second call must be harmless and keep the state already built.
  Init();
  EXPECT_EQ(ErrClientClosed().text(), "client has closed");
  EXPECT_FALSE(ErrClientClosedStack().empty());
  EXPECT_EQ(ErrRequestTimeout().text(), "request timeout");
  EXPECT_TRUE(ErrClientClosed() == ErrClientClosed());  // one shared value

  const std::map<int, std::string> want = {{1, "need try again"},  {2, "user not logined"},    {3, "invalid session"},
                                           {4, "data overflow"},   {5, "user locked in room"}, {6, "invalid param"},
                                           {8, "operated timeout"}};
  // Copied into an ordered map so that one comparison catches missing, wrong and surplus entries.
  std::map<int, std::string> got;
  for (const auto& [code, err] : StatusErrors()) got[code] = err.text();
  EXPECT_EQ(got, want);
  for (int8_t absent : {int8_t(0), int8_t(7), int8_t(9), int8_t(-1)}) EXPECT_FALSE(StatusError(absent)) << absent;
  EXPECT_TRUE(StatusError(3).Is(StatusErrors().at(3)));
}

TEST(Prop, PackagePools) {
  struct Case {
    RatedBytePool& pool;
    int64_t width, bound;
  } cases[] = {{BytePool64(), 64, 2048},
               {BytePool36(), 36, 2048},
               {BytePool8(), 8, 10240},
               {BytePool24(), 24, 10240},
               {BytePool28(), 28, 10240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(c.pool.Width(), c.width);
    // Puts one buffer more than the bound, so the count must stop at the bound however many were
    // idle before.
    for (int64_t i = 0; i <= c.bound; ++i) c.pool.Put(Bytes(static_cast<size_t>(c.width)));
    EXPECT_EQ(c.pool.Capacity(), c.bound);
  }
  EXPECT_EQ(MultiBytePool().Min(), 64);
  EXPECT_EQ(MultiBytePool().Max(), 1048576);
  EXPECT_EQ(MultiBytePool().Count(), 15u);
  Bytes b;
  b.reserve(1024);
  for (int i = 0; i <= 1024; ++i) {
    Bytes c;
    c.reserve(1024);
    EXPECT_TRUE(MultiBytePool().Put(std::move(c)));
  }
  // Capacity 1024 is 64 << 4, hence pool 4; the last of the 1025 buffers was accepted by Put but
  // dropped by the full pool.
  EXPECT_EQ(MultiBytePool().Pool(4).Capacity(), 1024);
}

TEST(Prop, DevelopmentLoggerWritesEveryLevel) {
  std::vector<std::string> lines;
  // Copies each line, because the view refers to a string local to Write.
  DevelopmentLogger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Debugf("d %d", 1);
  log.Infof("i %s", "x");
  log.Warnf("w %v", 2.5);
  log.Errorf("e");
  EXPECT_EQ(lines, (std::vector<std::string>{"DEBUG\td 1", "INFO\ti x", "WARN\tw 2.5", "ERROR\te"}));
}

}  // namespace
}  // namespace prop
