// The deferred statement queue and the keyed cache.
#include <thread>

#include "lib/db/db.h"

namespace db {

void QueueList::Push(std::shared_ptr<QueueItem> item) {
  {
    std::lock_guard<std::mutex> l(mu_);
    list_.push_back(std::move(item));
  }
  cv_.notify_one();
}

std::shared_ptr<QueueItem> QueueList::Pop() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return quit_ || !list_.empty(); });
  if (quit_) {
    quited_ = true;
    return nullptr;
  }
  auto item = std::move(list_.front());
  list_.pop_front();
  return item;
}

void QueueList::Start() {
  while (auto item = Pop()) {
    (void)item->DB.ExecP(item->Query, item->Params);  // results and errors are dropped
  }
}

void QueueList::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool QueueList::quited() const {
  std::lock_guard<std::mutex> l(mu_);
  return quited_;
}

size_t QueueList::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return list_.size();
}

namespace {

struct SharedQueueHolder {
  QueueList queue;
  std::jthread worker{[this] { queue.Start(); }};
  ~SharedQueueHolder() {
    queue.Stop();
    worker.join();
  }
};

}  // namespace

QueueList& SharedQueue() {
  static SharedQueueHolder holder;
  return holder.queue;
}

// ---- Cache -----------------------------------------------------------------

namespace {

std::string NamespaceOf(std::initializer_list<std::string_view> ns) {
  return ns.size() == 0 ? std::string("default") : std::string(*ns.begin());
}

}  // namespace

Cache::Cache() { data_["default"]; }

void Cache::Init() {
  std::lock_guard<std::mutex> l(mu_);
  data_["default"].clear();
}

void Cache::Set(const std::string& key, std::any value, std::initializer_list<std::string_view> ns) {
  std::lock_guard<std::mutex> l(mu_);
  data_[NamespaceOf(ns)].insert_or_assign(key, std::move(value));
}

std::optional<std::any> Cache::Get(const std::string& key, std::initializer_list<std::string_view> ns) const {
  std::lock_guard<std::mutex> l(mu_);
  auto space = data_.find(NamespaceOf(ns));
  if (space == data_.end()) return std::nullopt;
  auto it = space->second.find(key);
  if (it == space->second.end()) return std::nullopt;
  return it->second;
}

void Cache::Del(const std::string& key, std::initializer_list<std::string_view> ns) {
  std::lock_guard<std::mutex> l(mu_);
  auto space = data_.find(NamespaceOf(ns));
  if (space != data_.end()) space->second.erase(key);
}

bool Cache::HasNamespace(std::string_view ns) const {
  std::lock_guard<std::mutex> l(mu_);
  return data_.count(std::string(ns)) != 0;
}

Cache& SharedCache() {
  static Cache cache;
  return cache;
}

}  // namespace db
