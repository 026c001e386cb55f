// libFuzzer target: the configuration client's backup file. The first byte
// chooses how the rest is read:
//   0: as the whole file, by DecodeBackup;
//   1: as the payload only, framed with a correct header and checksum, so
//      the map-of-maps reader is reached by inputs that do not compute
//      CRC-32;
//   2: as the whole file on disk, by namespaceCache::load.
// Checked for every input: nothing crashes or reads outside the input; what
// reads back, written again, reads back equal (and its encoding is stable);
// the file reader agrees with the in-memory one, and a refused file leaves
// every namespace empty.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/corvel/cache.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "backup_fuzz: %s\n", what);
  std::abort();
}

std::string g_dir;

void RemoveDir() {
  ::unlink((g_dir + "/in").c_str());
  ::unlink((g_dir + "/out").c_str());
  ::unlink((g_dir + "/out.tmp").c_str());
  ::rmdir(g_dir.c_str());
}

// CRC-32 (ISO-HDLC, as zlib computes it).
uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The file framing around a payload: "CVLB", version 1, length, payload, CRC-32.
std::string Framed(std::string_view payload) {
  std::string out = "CVLB";
  PutLE(out, 1, 4);
  PutLE(out, payload.size(), 8);
  out.append(payload);
  PutLE(out, Crc32(payload), 4);
  return out;
}

// What reads back, written again, reads back equal; its encoding is stable.
void RoundTrip(const corvel::NamespaceMaps& maps) {
  const std::string bytes = corvel::EncodeBackup(maps);
  base::Result<corvel::NamespaceMaps> again = corvel::DecodeBackup(bytes);
  Check(!again.err, "an encoded backup does not decode");
  Check(again.value == maps, "an encoded backup decodes to other namespaces");
  Check(corvel::EncodeBackup(again.value) == bytes, "the encoding of equal namespaces differs");
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0 && bytes.empty();
}

void FromDisk(std::string_view bytes) {
  const std::string in = g_dir + "/in", out = g_dir + "/out";
  Check(WriteFile(in, bytes), "the input file cannot be written");
  const base::Result<corvel::NamespaceMaps> want = corvel::DecodeBackup(bytes);
  corvel::namespaceCache caches;
  caches.mustGetCache("stale")->set("k", "v");  // load drains what was there
  const base::Error err = caches.load(in);
  Check(!err == !want.err, "the file reader and the in-memory reader disagree");
  if (err) {
    Check(caches.snapshot().empty(), "a refused backup left namespaces behind");
    return;
  }
  const corvel::NamespaceMaps loaded = caches.snapshot();
  Check(loaded == want.value, "load holds other namespaces than the file");
  Check(!caches.dump(out), "the loaded namespaces cannot be written");
  corvel::namespaceCache again;
  Check(!again.load(out), "a written backup cannot be loaded");
  Check(again.snapshot() == loaded, "a written backup loads other namespaces");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/backup_fuzz.XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  g_dir = pattern;
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      const std::string file = data[0] % 3 == 0 ? std::string(rest) : Framed(rest);
      base::Result<corvel::NamespaceMaps> maps = corvel::DecodeBackup(file);
      if (maps.err) {
        Check(!maps.err.text().empty(), "a refused backup without an error text");
        return 0;
      }
      RoundTrip(maps.value);
      break;
    }
    case 2: FromDisk(rest); break;
  }
  return 0;
}
