// A zlib (RFC 1950) compressor that reuses its writers and output buffers.
// Writers work at compression level 0: the output is a valid zlib stream
// (header 78 01, deflate stored blocks, Adler-32 trailer) whose payload is
// not compressed. Thread-safe: each Compress call uses its own writer and
// output buffer for its whole run, so calls run in parallel.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lib/tarnel/prop/bytepool.h"

namespace prop {

class ZlibProcessor {
 public:
  ZlibProcessor();
  ~ZlibProcessor();
  ZlibProcessor(const ZlibProcessor&) = delete;
  ZlibProcessor& operator=(const ZlibProcessor&) = delete;

  // The zlib encoding of data, as a buffer of the caller's own. Errors of the
  // writer are not reported; an empty result means the writer could not be
  // set up (out of memory).
  Bytes Compress(std::span<const uint8_t> data);

  // Idle writers held now.
  size_t IdleWriters() const;

 private:
  struct Writer;
  std::unique_ptr<Writer> GetWriter();
  void PutWriter(std::unique_ptr<Writer> w);

  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<Writer>> pool_ GUARDED_BY(mu_);  // idle writers
};

// A processor whose writer pool makes new writers on demand.
std::unique_ptr<ZlibProcessor> NewZlibProcessor();

}  // namespace prop
