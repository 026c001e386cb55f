/*
 * One mutex-guarded slot, built on first use, serves both functions: registration fills it once,
 * and lookup compares the requested name with the stored one under the same lock.
 */
#include "docs/registry.h"

#include <cstdlib>
#include <mutex>

#include "platform/base/stdlog.h"
#include "platform/base/sync.h"

namespace docs {
namespace {

struct Registry {
  base::Mutex mu;
  std::string name GUARDED_BY(mu);
  const ApiDoc* doc GUARDED_BY(mu) = nullptr;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: readers may run during exit
  return *r;
}

}  // namespace

void RegisterDoc(std::string_view name, const ApiDoc* doc) {
  Registry& r = TheRegistry();
  base::MutexLock lock(&r.mu);
  if (doc == nullptr) {
    base::stdlog::Printf("api doc registry: refusing a null document for %q", name);
    std::abort();
  }
  if (r.doc != nullptr) {
    base::stdlog::Printf("api doc registry: %q is already registered, refusing a second document %q", r.name, name);
    std::abort();
  }
  // The name is copied, so the caller's view need only last for the call, while the document is
  // kept as a bare pointer.
  r.name = std::string(name);
  r.doc = doc;
}

const ApiDoc* LookupDoc(std::string_view name) {
  Registry& r = TheRegistry();
  base::MutexLock lock(&r.mu);
  return r.doc != nullptr && r.name == name ? r.doc : nullptr;
}

}  // namespace docs
