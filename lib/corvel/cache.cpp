/*
 * Holds configuration texts in memory as one locked map per name under a locked directory of maps,
 * and carries the whole set to a checksummed file and back. Saving goes from snapshot through
 * EncodeBackup to a temporary file that is renamed over the target. Loading empties the directory
 * first and stores entries again once DecodeBackup has accepted the entire file. Where both locks
 * are held, the directory's is taken before a single map's, and no method of the inner map reaches
 * back for the directory.
 */
#include "lib/corvel/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"

namespace corvel {

// Returns a copy made under the lock, so it stays valid when another thread overwrites or erases
// the key. A key stored with an empty value is found; nullopt means the key is absent.
std::optional<std::string> cache::get(const std::string& key) const {
  base::MutexLock l(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void cache::set(const std::string& key, const std::string& value) {
  base::MutexLock l(&mu_);
  entries_[key] = value;
}

void cache::del(const std::string& key) {
  base::MutexLock l(&mu_);
  entries_.erase(key);
}

// The copy is sorted by key, unlike entries_, so equal contents encode to equal backup bytes.
std::map<std::string, std::string> cache::dump() const {
  base::MutexLock l(&mu_);
  return std::map<std::string, std::string>(entries_.begin(), entries_.end());
}

std::vector<std::string> cache::keys() const {
  base::MutexLock l(&mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

// Tries the shared lock first, because the name usually exists after its first use. The returned
// pointer keeps the cache alive even if drain removes it from the directory.
std::shared_ptr<cache> namespaceCache::mustGetCache(const std::string& name) {
  {
    base::ReaderLock l(&mu_);
    auto it = caches_.find(name);
    if (it != caches_.end()) return it->second;
  }
  base::MutexLock l(&mu_);
  // Another thread may have added the name between the two locks; try_emplace then keeps that
  // entry and fresh is false, so all callers share one cache.
  auto [it, fresh] = caches_.try_emplace(name, nullptr);
  if (fresh) it->second = std::make_shared<cache>();
  return it->second;
}

// Threads that already hold a cache keep it, but what they write there no longer shows in the
// directory.
void namespaceCache::drain() {
  base::MutexLock l(&mu_);
  caches_.clear();
}

// fn runs with the lock held, so it must not call mustGetCache or drain on this object: waiting
// for the exclusive lock would deadlock. Methods of the cache passed in are fine, as they use its
// own lock.
void namespaceCache::forEach(const std::function<void(const std::string&, const cache&)>& fn) const {
  base::ReaderLock l(&mu_);
  for (const auto& [name, c] : caches_) fn(name, *c);
}

// Each map is copied under its own lock in turn, so two namespaces can show different moments.
NamespaceMaps namespaceCache::snapshot() const {
  NamespaceMaps out;
  forEach([&](const std::string& name, const cache& c) { out[name] = c.dump(); });
  return out;
}

// ---- backup file ------------------------------------------------------------

namespace {

constexpr char kMagic[4] = {'C', 'V', 'L', 'B'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 4 + 4 + 8;  // magic, version, payload length
constexpr size_t kTrailer = 4;         // CRC-32 of the payload
// A backup far larger than any configuration is refused rather than read.
constexpr uint64_t kMaxBackup = uint64_t{1} << 30;

// CRC-32 (ISO-HDLC, as zlib computes it).
uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length goes first, so a text may contain any byte: "ab" takes 10 bytes, eight for the length
// 2 and two letters.
void PutText(std::string& out, const std::string& s) {
  PutU64(out, s.size());
  out.append(s);
}

// Reads little-endian integers and length-prefixed texts, failing (never
// reading past the end) on a short input.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U32(uint32_t* v) {
    // pos_ never passes the end, so this subtraction cannot wrap.
    if (data_.size() - pos_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= uint32_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (data_.size() - pos_ < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v |= uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
    pos_ += 8;
    return true;
  }
  bool Text(std::string* s) {
    uint64_t n;
    // Comparing n with the bytes left, instead of adding it to pos_, keeps a huge length from
    // overflowing the sum.
    if (!U64(&n) || n > data_.size() - pos_) return false;
    s->assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  size_t left() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

// The payload is built first because the header needs its size and the trailer its checksum. One
// namespace "a" holding k=v gives 8+9+8+9+9 = 43 payload bytes and a file of 16+43+4 = 63.
std::string EncodeBackup(const NamespaceMaps& maps) {
  std::string payload;
  PutU64(payload, maps.size());
  for (const auto& [ns, kv] : maps) {
    PutText(payload, ns);
    PutU64(payload, kv.size());
    for (const auto& [k, v] : kv) {
      PutText(payload, k);
      PutText(payload, v);
    }
  }
  std::string out(kMagic, sizeof kMagic);
  PutU32(out, kVersion);
  PutU64(out, payload.size());
  out += payload;
  PutU32(out, Crc32(payload));
  return out;
}

base::Result<NamespaceMaps> DecodeBackup(std::string_view bytes) {
  // The size test must come first: it gives memcmp its four bytes and keeps the subtraction in the
  // length check below from wrapping.
  if (bytes.size() < kHeader + kTrailer || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return base::Error::New("backup: not a configuration backup file");
  }
  Reader head(bytes.substr(4, kHeader - 4));
  uint32_t version = 0;
  uint64_t length = 0;
  if (!head.U32(&version) || !head.U64(&length)) return base::Error::New("backup: truncated header");
  if (version != kVersion) return base::Errorf("backup: unsupported format version %d", version);
  if (length != bytes.size() - kHeader - kTrailer) {
    return base::Errorf("backup: payload length %d does not match the file (truncated or extended)", length);
  }
  std::string_view payload = bytes.substr(kHeader, length);
  Reader tail(bytes.substr(kHeader + length));
  uint32_t crc = 0;
  if (!tail.U32(&crc) || crc != Crc32(payload)) return base::Error::New("backup: checksum mismatch");

  Reader r(payload);
  NamespaceMaps out;
  uint64_t namespaces;
  if (!r.U64(&namespaces)) return base::Error::New("backup: truncated payload");
  // The stored counts reserve no memory; an oversized count simply ends at the first read that
  // runs short.
  for (uint64_t i = 0; i < namespaces; ++i) {
    std::string ns;
    uint64_t keys;
    if (!r.Text(&ns) || !r.U64(&keys)) return base::Error::New("backup: truncated payload");
    // Creates the namespace even when it has no keys, so empty ones survive a round trip.
    auto& kv = out[ns];
    for (uint64_t j = 0; j < keys; ++j) {
      std::string k, v;
      if (!r.Text(&k) || !r.Text(&v)) return base::Error::New("backup: truncated payload");
      kv[std::move(k)] = std::move(v);
    }
  }
  if (r.left() != 0) return base::Error::New("backup: unexpected bytes after the payload");
  return out;
}

namespace {

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may accept just part of the data, so the loop goes on with the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write %s: %s", path, base::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error namespaceCache::dump(const std::string& path) const {
  std::string bytes = EncodeBackup(snapshot());
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", tmp, base::ErrnoText(errno));
  base::Error err;
  // The mode given to open applies only when the file is created; a leftover temporary file would
  // keep its old permissions.
  if (::fchmod(fd, 0600) != 0) err = base::Errorf("chmod %s: %s", tmp, base::ErrnoText(errno));
  if (!err) err = WriteAll(fd, bytes, tmp);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = base::Errorf("sync %s: %s", tmp, base::ErrnoText(errno));
  // The descriptor is closed on failure too, and the earliest error is the one reported.
  if (::close(fd) != 0 && !err) err = base::Errorf("close %s: %s", tmp, base::ErrnoText(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = base::Errorf("rename %s: %s", path, base::ErrnoText(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

base::Error namespaceCache::load(const std::string& path) {
  drain();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %s", path, base::ErrnoText(errno));
  std::string bytes;
  char buf[1 << 16];
  base::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Errorf("read %s: %s", path, base::ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each block, so memory overshoots the limit by at most one 64 KiB buffer.
    if (bytes.size() > kMaxBackup) {
      err = base::Errorf("read %s: backup larger than %d bytes", path, kMaxBackup);
      break;
    }
  }
  ::close(fd);
  if (err) return err;
  base::Result<NamespaceMaps> maps = DecodeBackup(bytes);
  if (maps.err) return base::Error::Wrap(maps.err, base::Sprintf("load %s: %s", path, maps.err.text()));
  for (const auto& [ns, kv] : maps.value) {
    std::shared_ptr<cache> c = mustGetCache(ns);
    for (const auto& [k, v] : kv) c->set(k, v);
  }
  return {};
}

}  // namespace corvel
