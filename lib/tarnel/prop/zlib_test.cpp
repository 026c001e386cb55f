#include "lib/tarnel/prop/zlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <thread>

#include "lib/tarnel/prop/prop.h"

namespace prop {
namespace {

Bytes Inflate(const Bytes& z, size_t expect) {
  Bytes out(expect + 16);
  uLongf len = out.size();
  int rc = uncompress(out.data(), &len, z.data(), z.size());
  EXPECT_EQ(rc, Z_OK);
  out.resize(len);
  return out;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

TEST(Zlib, EmptyInputIsOneEmptyStoredBlock) {
  // 78 01: deflate, 32K window, level 0. 01 00 00 ff ff: final stored block of
  // length 0. 00 00 00 01: Adler-32 of nothing.
  EXPECT_EQ(Zlib().Compress({}), (Bytes{0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01}));
  ZlibProcessor own;
  EXPECT_EQ(own.Compress({}), Zlib().Compress({}));
}

TEST(Zlib, InflatesBackAndStoresUncompressed) {
  ZlibProcessor z;
  for (size_t n : {size_t(1), size_t(1000), size_t(65535), size_t(65536), size_t(300000)}) {
    SCOPED_TRACE(n);
    Bytes in = n == 300000 ? Bytes(n, 'a') : Random(n, static_cast<uint32_t>(n));
    Bytes out = z.Compress(in);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2] & 0x06, 0);       // first block is a stored block
    EXPECT_GT(out.size(), in.size());  // level 0: not compressed, even when it could be
    EXPECT_EQ(Inflate(out, n), in);
  }
  EXPECT_EQ(z.IdleWriters(), 1u);  // one writer, reused by every call
}

TEST(Zlib, ParallelCalls) {
  ZlibProcessor z;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&z, t] {
        for (int i = 0; i < 200; ++i) {
          Bytes in = Random(static_cast<size_t>(i * 37 + t), static_cast<uint32_t>(t * 1000 + i));
          ASSERT_EQ(Inflate(z.Compress(in), in.size()), in);
        }
      });
    }
  }
  EXPECT_GE(z.IdleWriters(), 1u);
  EXPECT_LE(z.IdleWriters(), 8u);
}

}  // namespace
}  // namespace prop
