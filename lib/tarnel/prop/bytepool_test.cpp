/*
 * Checks the rounding helpers, the limits on building a row of pools, the choice of pool by size
 * and by capacity, and the bound on idle buffers, alone and under parallel use. The exact capacity
 * checks rely on the vector allocating just what is asked for, where the standard promises only at
 * least that much.
 */
#include "lib/tarnel/prop/bytepool.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/tarnel/prop/prop.h"

namespace prop {
namespace {

TEST(Pow2, RoundUpAndLog2) {
  struct Case {
    int64_t x, want;
  } cases[] = {
      {INT64_MIN, 0},
      {-5, 0},
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 4},
      {64, 64},
      {65, 128},
      {1048577, 2097152},
      {(int64_t(1) << 40) + 1, int64_t(1) << 41},
      {int64_t(1) << 62, int64_t(1) << 62},
      {(int64_t(1) << 62) + 1, INT64_MIN},  // does not fit: wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(pow2roundup(c.x), c.want);
  }
  // Covers all 32 table entries, one for each valid input.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(log2(uint32_t(1) << i), i) << i;
}

TEST(MutliRatedBytePool, Construction) {
  // 64 is 2^6, so 26 pools give 26 + 6 = 32, one above the limit of 31, while 25 pools end exactly
  // at 2^30.
  auto too_many = NewMutliRatedBytePool(64, 26, 1);
  ASSERT_TRUE(too_many.err);
  EXPECT_EQ(too_many.err.text(), "when minSize is 64, count cannot be greater than 25");
  auto most = NewMutliRatedBytePool(64, 25, 1);
  ASSERT_FALSE(most.err);
  EXPECT_EQ(most.value->Max(), int64_t(1) << 30);

  auto rounded = NewMutliRatedBytePool(100, 3, 1);
  ASSERT_FALSE(rounded.err);
  ASSERT_EQ(rounded.value->Count(), 3u);
  EXPECT_EQ(rounded.value->Pool(0).Width(), 128);
  EXPECT_EQ(rounded.value->Pool(1).Width(), 256);
  EXPECT_EQ(rounded.value->Pool(2).Width(), 512);
  EXPECT_EQ(rounded.value->Min(), 128);
  EXPECT_EQ(rounded.value->Max(), 512);
  // The limit follows the rounded width: 100 becomes 128 = 2^7, which leaves 31 - 7 = 24 pools.
  auto rounded_too_many = NewMutliRatedBytePool(100, 25, 1);
  ASSERT_TRUE(rounded_too_many.err);
  EXPECT_EQ(rounded_too_many.err.text(), "when minSize is 100, count cannot be greater than 24");

  // 2^40 does not fit the 32-bit log2, so its logarithm comes from counting trailing zeros, and 31
  // - 40 gives the -9.
  EXPECT_EQ(NewMutliRatedBytePool(int64_t(1) << 40, 1, 1).err.text(),
            "when minSize is 1099511627776, count cannot be greater than -9");
  EXPECT_TRUE(NewMutliRatedBytePool(64, 0, 1).err);  // no pools at all
}

TEST(MutliRatedBytePool, GetOnThePackagePool) {
  MutliRatedBytePool& p = MultiBytePool();
  struct Case {
    int64_t size;
    size_t len, cap;
  } cases[] = {
      {-1, 64, 64},
      {0, 64, 64},
      {1, 64, 64},
      {64, 64, 64},
      {65, 128, 128},
      {4000, 4096, 4096},
      {1048576, 1048576, 1048576},
      {1048577, 1048577, 2097152},
  };
  // The buffers are not put back, so this test leaves no idle buffers in the shared pool.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes b = p.Get(c.size);
    EXPECT_EQ(b.size(), c.len);
    EXPECT_EQ(b.capacity(), c.cap);
  }
}

TEST(MutliRatedBytePool, PutFilesByCapacity) {
  auto made = NewMutliRatedBytePool(64, 15, 4);
  ASSERT_FALSE(made.err);
  MutliRatedBytePool& p = *made.value;
  auto with_cap = [](size_t cap) {
    Bytes b;
    b.reserve(cap);
    return b;
  };
  Bytes small = with_cap(32);
  // std::move is only a cast here; Put refuses before it moves anything, so small can still be
  // read afterwards.
  EXPECT_FALSE(p.Put(std::move(small)));
  EXPECT_EQ(small.capacity(), 32u);  // refused buffers stay with the caller
  EXPECT_FALSE(p.Put(with_cap(2097152)));
  EXPECT_TRUE(p.Put(with_cap(4096)));
  EXPECT_EQ(p.Pool(6).Capacity(), 1);  // 64 << 6 == 4096

  // A capacity between widths goes to the largest width not above it.
  struct Case {
    size_t cap;
    size_t pool;
  } cases[] = {{100, 0}, {3000, 5}, {1048575, 13}, {1048576, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    int64_t before = p.Pool(c.pool).Capacity();
    EXPECT_TRUE(p.Put(with_cap(c.cap)));
    EXPECT_EQ(p.Pool(c.pool).Capacity(), before + 1);
    // Get takes the last buffer put in, so this is the one from the line above, and the pool is
    // back at its earlier count.
    Bytes back = p.Pool(c.pool).Get();
    // The buffer went in with length 0; Put set its length to the pool's width.
    EXPECT_EQ(back.size(), static_cast<size_t>(p.Pool(c.pool).Width()));
    EXPECT_EQ(back.capacity(), c.cap);
  }
}

TEST(RatedBytePool, KeepsUpToItsBound) {
  RatedBytePool pool(2048, 64);
  Bytes narrow;
  narrow.reserve(63);
  pool.Put(std::move(narrow));
  EXPECT_EQ(pool.Capacity(), 0);
  // The last two of the 2050 buffers find the pool full and are dropped.
  for (int i = 0; i < 2050; ++i) pool.Put(Bytes(64));
  EXPECT_EQ(pool.Capacity(), 2048);

  RatedBytePool reuse(1, 8);
  Bytes wide;
  wide.reserve(32);
  wide.assign(3, 7);
  // Moving a vector keeps its storage, so an equal address later proves that the buffer was reused
  // and not copied.
  const uint8_t* storage = wide.data();
  reuse.Put(std::move(wide));
  Bytes got = reuse.Get();
  EXPECT_EQ(got.data(), storage);
  EXPECT_EQ(got.size(), 8u);  // cut to the width
  EXPECT_EQ(reuse.Capacity(), 0);
  // The pool is empty again, so this buffer is newly allocated at exactly the width.
  Bytes fresh = reuse.Get();
  EXPECT_EQ(fresh.size(), 8u);
  EXPECT_EQ(fresh.capacity(), 8u);

  Bytes reset = RatedBytePool::Reset(std::move(got));
  EXPECT_TRUE(reset.empty());
  EXPECT_EQ(reset.data(), storage);
  EXPECT_EQ(reset.capacity(), 32u);

  RatedBytePool none(0, 8);
  none.Put(Bytes(8));
  EXPECT_EQ(none.Capacity(), 0);
}

TEST(RatedBytePool, ParallelUseStaysWithinBound) {
  RatedBytePool pool(16, 24);
  {
    // The threads join when this vector goes out of scope, so the checks below see a pool at rest.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&pool] {
        for (int i = 0; i < 20000; ++i) {
          Bytes b = pool.Get();
          ASSERT_EQ(b.size(), 24u);
          b[0] = static_cast<uint8_t>(i);
          pool.Put(std::move(b));
          // Eight threads holding one buffer each could never fill 16 places; these extra buffers
          // push the pool against its bound.
          if (i % 3 == 0) pool.Put(Bytes(24));
        }
      });
    }
  }
  EXPECT_LE(pool.Capacity(), 16);
  EXPECT_GT(pool.Capacity(), 0);
}

}  // namespace
}  // namespace prop
