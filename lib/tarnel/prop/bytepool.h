// Pools of reusable byte buffers of fixed widths, so that fixed-size buffers
// are not allocated and freed for every message.
//
// RatedBytePool keeps at most a bound of idle buffers of one width;
// MutliRatedBytePool is a row of them whose widths are successive powers of
// two. No operation waits: an empty pool allocates, a full pool drops the
// buffer. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace prop {

using Bytes = std::vector<uint8_t>;

// The smallest power of two not below x, for x >= 1; 0 for x <= 0. (For x
// above 2^62 the result does not fit and wraps to the lowest int64.)
int64_t pow2roundup(int64_t x);
// The base-2 logarithm of a power of two below 2^32, by de Bruijn
// multiplication; meaningless for other values.
int log2(uint32_t v);

class RatedBytePool {
 public:
  // Keeps at most max_kept idle buffers (none if max_kept <= 0), each of
  // length `width`.
  RatedBytePool(int64_t max_kept, int64_t width);
  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  // An idle buffer, or a new one of length and capacity Width().
  Bytes Get();
  // Keeps b for reuse with its length cut to Width(); drops it when its
  // capacity is below Width() or the pool already holds its bound.
  void Put(Bytes b);
  // The number of idle buffers held now.
  int64_t Capacity() const;
  int64_t Width() const { return w_; }
  // b with length 0, storage and capacity unchanged; the pool is untouched.
  static Bytes Reset(Bytes b);

 private:
  mutable base::Mutex mu_;
  std::vector<Bytes> c_ GUARDED_BY(mu_);  // idle buffers, at most bound_
  size_t bound_;
  int64_t w_;
};

std::unique_ptr<RatedBytePool> NewRatedBytePool(int64_t max_kept, int64_t width);

class MutliRatedBytePool {
 public:
  // A buffer of at least `size` bytes. Sizes up to the largest width come
  // from the pool of the smallest width not below size (their length is that
  // width); larger sizes get a fresh buffer of length size whose capacity is
  // size rounded up to a power of two. An empty buffer if memory runs out.
  Bytes Get(int64_t size);
  // Hands b to the pool of the largest width not above its capacity and
  // returns true (also when that pool then drops it); returns false, leaving
  // b untouched, when its capacity is below the smallest or above the largest
  // width. A capacity that is a power of two goes to the pool of exactly that
  // width, as every buffer from Get does.
  bool Put(Bytes&& b);

  int64_t Min() const { return min_; }
  int64_t Max() const { return max_; }
  size_t Count() const { return p_.size(); }
  RatedBytePool& Pool(size_t i) { return *p_[i]; }

 private:
  friend base::Result<std::unique_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(int64_t, int64_t, int64_t);
  MutliRatedBytePool() = default;

  std::vector<std::unique_ptr<RatedBytePool>> p_;  // p_[i] has width min_ << i
  int64_t min_ = 0;
  int64_t max_ = 0;
  int offset_ = 0;  // log2(min_)
};

// count pools of widths pow2roundup(min_size) << i, each keeping at most
// max_kept idle buffers. Fails with "when minSize is %d, count cannot be
// greater than %d" when the largest width would exceed 2^30, and when count is
// below 1.
base::Result<std::unique_ptr<MutliRatedBytePool>> NewMutliRatedBytePool(int64_t min_size, int64_t count,
                                                                        int64_t max_kept);

}  // namespace prop
