// The client's copy of the configuration: one key/value `cache` per
// namespace, held in a `namespaceCache`, and the local backup of all of them
// in one file. Both types are safe from several threads; a reader may see a
// namespace half updated while a fetch replaces its keys.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace corvel {

// A concurrent map from key to value.
class cache {
 public:
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  void del(const std::string& key);
  // A plain copy of all entries.
  std::map<std::string, std::string> dump() const;
  std::vector<std::string> keys() const;

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::string> entries_ GUARDED_BY(mu_);
};

using NamespaceMaps = std::map<std::string, std::map<std::string, std::string>>;

class namespaceCache {
 public:
  // The namespace's cache, made empty (once) for a name not seen before.
  std::shared_ptr<cache> mustGetCache(const std::string& name);
  // Removes every namespace.
  void drain();
  // Calls fn for every namespace under the read side of the lock.
  void forEach(const std::function<void(const std::string& name, const cache& c)>& fn) const;
  // A plain copy of every namespace.
  NamespaceMaps snapshot() const;

  // Writes every namespace to the backup file at `path` (owner-only). The
  // file is written next to `path` and renamed over it, so a failed write
  // leaves an earlier backup whole.
  base::Error dump(const std::string& path) const;
  // Empties every namespace, then reads the backup at `path`. A missing,
  // truncated or corrupted file is an error and leaves every namespace empty.
  base::Error load(const std::string& path);

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<cache>> caches_ GUARDED_BY(mu_);
};

// The backup's byte form: "CVLB", format version, payload length, payload
// (the map of maps, every text length-prefixed), CRC-32 of the payload; all
// integers little-endian. Decode checks every length and the checksum.
std::string EncodeBackup(const NamespaceMaps& maps);
base::Result<NamespaceMaps> DecodeBackup(std::string_view bytes);

}  // namespace corvel
