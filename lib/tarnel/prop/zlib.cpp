#include "lib/tarnel/prop/zlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace prop {
namespace {

// Idle writers and output buffers kept at most. A buffer that grew beyond
// kMaxKeptBuffer is dropped on return, so one large input does not pin its
// memory for the life of the process.
constexpr size_t kMaxIdle = 64;
constexpr size_t kMaxKeptBuffer = 4 << 20;

// The package's pool of growable output buffers.
struct BufferPool {
  base::Mutex mu;
  std::vector<Bytes> idle GUARDED_BY(mu);
};
BufferPool& Buffers() {
  static BufferPool* const pool = new BufferPool();
  return *pool;
}

// An output buffer from the package pool, emptied; a new one if none is idle.
Bytes getBuf() {
  BufferPool& p = Buffers();
  base::MutexLock lock(&p.mu);
  if (p.idle.empty()) return Bytes();
  Bytes b = std::move(p.idle.back());
  p.idle.pop_back();
  b.clear();
  return b;
}

void putBuf(Bytes b) {
  if (b.capacity() > kMaxKeptBuffer) return;
  BufferPool& p = Buffers();
  base::MutexLock lock(&p.mu);
  if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(b));
}

}  // namespace

struct ZlibProcessor::Writer {
  z_stream zs{};
  bool ok = false;
  Writer() { ok = deflateInit2(&zs, 0, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Writer() {
    if (ok) deflateEnd(&zs);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes data and closes the stream into out (appended). A single
  // Z_FINISH, no earlier flush: an empty input yields exactly one empty final
  // stored block.
  void Write(std::span<const uint8_t> data, Bytes& out) {
    deflateReset(&zs);  // keeps level 0
    size_t in_pos = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      size_t used = out.size();
      size_t room = deflateBound(&zs, static_cast<uLong>(std::min<size_t>(data.size() - in_pos, UINT_MAX)));
      out.resize(used + std::max<size_t>(room, 64));
      size_t chunk = std::min<size_t>(data.size() - in_pos, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(data.data() + in_pos);
      zs.avail_in = static_cast<uInt>(chunk);
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
      bool last = in_pos + chunk == data.size();
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      in_pos += chunk - zs.avail_in;
      out.resize(out.size() - zs.avail_out);
      if (rc == Z_STREAM_ERROR) break;
    }
  }
};

ZlibProcessor::ZlibProcessor() = default;
ZlibProcessor::~ZlibProcessor() = default;

std::unique_ptr<ZlibProcessor::Writer> ZlibProcessor::GetWriter() {
  {
    base::MutexLock lock(&mu_);
    if (!pool_.empty()) {
      std::unique_ptr<Writer> w = std::move(pool_.back());
      pool_.pop_back();
      return w;
    }
  }
  return std::make_unique<Writer>();
}

void ZlibProcessor::PutWriter(std::unique_ptr<Writer> w) {
  base::MutexLock lock(&mu_);
  if (pool_.size() < kMaxIdle) pool_.push_back(std::move(w));
}

size_t ZlibProcessor::IdleWriters() const {
  base::MutexLock lock(&mu_);
  return pool_.size();
}

Bytes ZlibProcessor::Compress(std::span<const uint8_t> data) {
  Bytes buf = getBuf();
  std::unique_ptr<Writer> w = GetWriter();
  if (!w->ok) {
    putBuf(std::move(buf));
    return Bytes();
  }
  w->Write(data, buf);
  Bytes result(buf.begin(), buf.end());
  PutWriter(std::move(w));
  putBuf(std::move(buf));
  return result;
}

std::unique_ptr<ZlibProcessor> NewZlibProcessor() { return std::make_unique<ZlibProcessor>(); }

}  // namespace prop
