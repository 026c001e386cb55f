/*
 * Hands out and takes back byte buffers so that their storage can be reused. A single-width pool
 * is a mutex-guarded stack of idle buffers, and the multi-width pool is a row of these. Get rounds
 * a request up to a power of two and Put rounds a capacity down to one; the logarithm of that
 * width, less offset_, is the index into the row. The row is fixed once built, so only the single
 * pools need a lock.
 */
#include "lib/tarnel/prop/bytepool.h"

#include <bit>
#include <new>
#include <stdexcept>

#include "platform/base/format.h"

namespace prop {

// Subtracting 1 first keeps exact powers unchanged: 64 becomes 63 and returns to 64, while 65
// becomes 64, is smeared to 127 and ends as 128.
int64_t pow2roundup(int64_t x) {
  if (x <= 0) return 0;
  int64_t v = x - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  v |= v >> 32;
  return static_cast<int64_t>(static_cast<uint64_t>(v) + 1);  // wraps above 2^62
}

int log2(uint32_t v) {
  static constexpr int kTable[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                     31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
  // Multiplying by 1 << k shifts the constant left by k, which leaves a distinct five-bit pattern
  // on top. For v = 64 the index is 27, and entry 27 is 6.
  return kTable[static_cast<uint32_t>(v * 0x077CB531u) >> 27];
}

RatedBytePool::RatedBytePool(int64_t max_kept, int64_t width)
    : bound_(max_kept > 0 ? static_cast<size_t>(max_kept) : 0), w_(width > 0 ? width : 0) {}

Bytes RatedBytePool::Get() {
  {
    base::MutexLock lock(&mu_);
    if (!c_.empty()) {
      Bytes b = std::move(c_.back());
      c_.pop_back();
      // The newest buffer goes out first, with whatever bytes its last user left in it.
      return b;
    }
  }
  // Allocated after the lock is released, so other threads do not wait for it.
  return Bytes(static_cast<size_t>(w_));
}

void RatedBytePool::Put(Bytes b) {
  if (b.capacity() < static_cast<size_t>(w_)) return;
  b.resize(static_cast<size_t>(w_));  // within capacity: no allocation
  base::MutexLock lock(&mu_);
  if (c_.size() >= bound_) return;
  // Room for 64 entries at first; a pool with a large bound grows further only if it fills.
  if (c_.capacity() == 0) c_.reserve(bound_ < 64 ? bound_ : 64);
  c_.push_back(std::move(b));
}

int64_t RatedBytePool::Capacity() const {
  base::MutexLock lock(&mu_);
  return static_cast<int64_t>(c_.size());
}

Bytes RatedBytePool::Reset(Bytes b) {
  b.clear();
  return b;
}

std::unique_ptr<RatedBytePool> NewRatedBytePool(int64_t max_kept, int64_t width) {
  return std::make_unique<RatedBytePool>(max_kept, width);
}

base::Result<std::unique_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(int64_t min_size, int64_t count,
                                                                        int64_t max_kept) {
  int64_t min = pow2roundup(min_size);
  // log2 only knows powers of two below 2^32; larger smallest widths are
  // beyond 2^30 anyway and fail below with their true logarithm.
  int offset = min > 0 && min < (int64_t(1) << 32) ? log2(static_cast<uint32_t>(min))
                                                   : (min > 0 ? std::countr_zero(static_cast<uint64_t>(min)) : 0);
  // The largest width is 2^(offset + count - 1), so a sum of 31 gives 2^30.
  if (count + offset > 31) {
    return base::Errorf("when minSize is %d, count cannot be greater than %d", min_size, 31 - offset);
  }
  if (count < 1) return base::Errorf("when minSize is %d, count must be at least 1", min_size);
  std::unique_ptr<MutliRatedBytePool> m(new MutliRatedBytePool());
  m->min_ = min;
  m->offset_ = offset;
  for (int64_t i = 0; i < count; ++i) m->p_.push_back(NewRatedBytePool(max_kept, min << i));
  m->max_ = m->p_.back()->Width();
  return m;
}

Bytes MutliRatedBytePool::Get(int64_t size) {
  // For a power-of-two max_, pow2roundup(size) > max_ exactly when size > max_;
  // comparing size itself also holds for sizes whose rounding overflows.
  if (size > max_) {
    int64_t n = pow2roundup(size);
    try {
      Bytes b;
      // Reserving before resizing is what gives the rounded capacity: size 1048577 gets room for
      // 2097152.
      b.reserve(static_cast<size_t>(n >= size ? n : size));
      b.resize(static_cast<size_t>(size));
      return b;
    } catch (const std::bad_alloc&) {
      return Bytes();
    } catch (const std::length_error&) {
      return Bytes();
    }
  }
  int64_t n = pow2roundup(size);
  // Lifts small requests, and the 0 that sizes of zero or less round to, into the first pool.
  if (n < min_) n = min_;
  return p_[static_cast<size_t>(log2(static_cast<uint32_t>(n)) - offset_)]->Get();
}

bool MutliRatedBytePool::Put(Bytes&& b) {
  const uint64_t cap = b.capacity();
  if (cap < static_cast<uint64_t>(min_) || cap > static_cast<uint64_t>(max_)) return false;
  // min_ <= bit_floor(cap) <= max_, so the index lies inside the row.
  const uint32_t width = static_cast<uint32_t>(std::bit_floor(cap));
  // With a smallest width of 64, capacity 3000 floors to 2048 and goes to index 11 - 6 = 5.
  p_[static_cast<size_t>(log2(width) - offset_)]->Put(std::move(b));
  return true;
}

}  // namespace prop
