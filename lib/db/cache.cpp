// The keyed cache.
#include "lib/db/db.h"

namespace db {

namespace {

// The size check comes first because dereferencing begin() of an empty list is undefined. {"a",
// "b"} gives "a", while {""} names a namespace of its own, not "default".
std::string NamespaceOf(std::initializer_list<std::string_view> ns) {
  return ns.size() == 0 ? std::string("default") : std::string(*ns.begin());
}

}  // namespace

Cache::Cache() { data_["default"]; }

void Cache::Init() {
  base::MutexLock l(&mu_);
  // clear() drops the entries but keeps the namespace, so HasNamespace("default") stays true.
  data_["default"].clear();
}

void Cache::Set(const std::string& key, std::any value, std::initializer_list<std::string_view> ns) {
  base::MutexLock l(&mu_);
  data_[NamespaceOf(ns)].insert_or_assign(key, std::move(value));
}

std::optional<std::any> Cache::Get(const std::string& key, std::initializer_list<std::string_view> ns) const {
  base::MutexLock l(&mu_);
  auto space = data_.find(NamespaceOf(ns));
  if (space == data_.end()) return std::nullopt;
  auto it = space->second.find(key);
  if (it == space->second.end()) return std::nullopt;
  // The std::any is copied while the lock is held, so a later Set or Del cannot disturb the
  // caller's copy.
  return it->second;
}

void Cache::Del(const std::string& key, std::initializer_list<std::string_view> ns) {
  base::MutexLock l(&mu_);
  auto space = data_.find(NamespaceOf(ns));
  if (space != data_.end()) space->second.erase(key);
}

bool Cache::HasNamespace(std::string_view ns) const {
  base::MutexLock l(&mu_);
  return data_.count(std::string(ns)) != 0;
}

Cache& SharedCache() {
  // Built on the first call; the language makes this initialisation thread-safe.
  static Cache cache;
  return cache;
}

}  // namespace db
