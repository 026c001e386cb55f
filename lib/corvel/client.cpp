/*
 * Keeps a local copy of remotely held configuration in step with its service and hands out the
 * differences as events. For a namespace the poller reports, sync fetches it, handleResult updates
 * the caches and works out the event, and deliveryChangeEvent waits until a receiver takes it from
 * the EventQueue. Getters and record decoding read the caches directly, without waiting for that
 * hand-off. mu_ guards just the queue pointer and the listener list, while two stop sources break
 * waits that would hold up shutdown. If the first poll fails, a backup file can fill the caches.
 */
#include "lib/corvel/client.h"

#include "lib/corvel/common.h"
#include "lib/logs/logs.h"
#include "platform/base/format.h"
#include "platform/decode/decode.h"
#include "platform/decode/json.h"
#include "platform/decode/yaml.h"

namespace corvel {

// ---- EventQueue -------------------------------------------------------------

bool EventQueue::Send(ChangeEvent event, std::stop_token stop) {
  base::MutexLock l(&mu_);
  // First wait: an event from another sender may still occupy the single slot.
  if (!cv_.Wait(&mu_, stop, [&]() REQUIRES(mu_) { return !slot_.has_value(); })) return false;
  slot_ = std::move(event);
  // Events pass through the slot one at a time, so taken_ reaches this number exactly when this
  // event is taken. After two deliveries mine is 3 and the wait below ends at taken_ 3. Testing
  // for an empty slot would not do, since another sender may have refilled it before this thread
  // wakes.
  const uint64_t mine = ++sent_;
  cv_.SignalAll();
  if (cv_.Wait(&mu_, stop, [&]() REQUIRES(mu_) { return taken_ >= mine; })) return true;
  // Stopped before a receiver came: take the event back.
  slot_.reset();
  // Keeps the counters aligned. If sent_ stayed at 3 with taken_ at 2, the next sender would get
  // number 4, while its delivery raises taken_ only to 3, and it would wait on.
  --sent_;
  cv_.SignalAll();
  return false;
}

bool EventQueue::pending() const {
  base::MutexLock l(&mu_);
  return slot_.has_value();
}

std::optional<ChangeEvent> EventQueue::Receive(std::stop_token stop) {
  base::MutexLock l(&mu_);
  if (!cv_.Wait(&mu_, stop, [&]() REQUIRES(mu_) { return slot_.has_value(); })) return std::nullopt;
  ChangeEvent ev = std::move(*slot_);
  slot_.reset();
  ++taken_;
  // Wakes everyone, because the sender of this event, senders waiting for room and other receivers
  // share one condition variable.
  cv_.SignalAll();
  return ev;
}

// ---- protocol ---------------------------------------------------------------

base::Result<result> decodeResult(std::string_view body) {
  base::Result<decode::Value> doc = decode::ParseJSON(body);
  if (doc.err) return base::Error::Wrap(doc.err, "configs: " + doc.err.text());
  if (!doc.value.is_map()) return base::Errorf("configs: expected a JSON object, got %s", doc.value.TypeName());
  result r;
  if (base::Error err = decode::Decode(doc.value, &r, "json")) return base::Error::Wrap(err, "configs: " + err.text());
  return r;
}

std::string configURL(const Conf& conf, const std::string& namespace_name, const std::string& release_key) {
  return base::Sprintf("http://%s/configs/%s/%s/%s?releaseKey=%s&ip=%s", conf.IP, QueryEscape(conf.AppID),
                       QueryEscape(conf.Cluster), QueryEscape(namespace_name), release_key, getLocalIP());
}

// ---- Client -----------------------------------------------------------------

Client::Client(std::shared_ptr<Conf> conf, ClientOptions options)
    : conf_(std::move(conf)),
      options_(std::move(options)),
      requester_(options_.fetch_timeout, abort_.get_token(), options_.max_body_bytes,
                 AccessKey{conf_->AppID, conf_->Secret}) {
  if (options_.backup_dir.empty()) options_.backup_dir = conf_->BackupDir;
  // Made last, since its handler uses this object's other members. The destructor in turn drops
  // the poller before those members go away.
  longPoller_ = newLongPoller(
      conf_, options_.poll_interval, [this](const std::string& ns) { return handleNamespaceUpdate(ns); },
      options_.poll_timeout, options_.max_body_bytes);
}

// Both stop requests come before the join, as the poll thread may be blocked in a hand-off or a
// fetch and would otherwise delay it.
Client::~Client() {
  ctx_.request_stop();    // a pending hand-off ends
  abort_.request_stop();  // a fetch in flight ends
  longPoller_.reset();    // the loop ends and is joined
  std::vector<std::jthread> listeners;
  {
    base::MutexLock l(&mu_);
    // The threads are moved out so that they are joined without mu_. A callback still running may
    // call OnConfigChange or WatchUpdate, which need that lock, and joining under it would
    // deadlock.
    listeners.swap(listeners_);
  }
  listeners.clear();  // each is stopped and joined
}

std::shared_ptr<Client> NewClient(std::shared_ptr<Conf> conf, ClientOptions options) {
  return std::make_shared<Client>(std::move(conf), std::move(options));
}

// With AppID "shop", cluster "main" and directory "/data" this gives "/data/.shop_main"; without a
// directory the name is relative. The early return also protects back(), which needs a non-empty
// string.
std::string Client::backupPath() const {
  std::string name = base::Sprintf(".%s_%s", conf_->AppID, conf_->Cluster);
  if (options_.backup_dir.empty()) return name;
  std::string dir = options_.backup_dir;
  if (dir.back() != '/') dir.push_back('/');
  return dir + name;
}

base::Error Client::Start() {
  if (base::Error err = preload()) return err;
  longPoller_->start();
  return {};
}

base::Error Client::preload() {
  base::Error err = longPoller_->preload();
  if (!err) return {};
  // Zero here means that no failing status came with the error.
  const int status = FailedStatus(err);
  if (status == 401 || status == 403) {
    err = base::Error::Wrap(err,
                            base::Sprintf("the configuration service refused application %s (cluster %s): %s",
                                          conf_->AppID, conf_->Cluster, err.text()),
                            status);
  }
  if (!conf_->EnableLocalCache) return err;
  // Loading drains the caches first, so namespaces fetched before the poll failed are replaced by
  // the backup's.
  base::Error load = caches_.load(backupPath());
  // A service that answered with a failing status is named, whether or not
  // the backup could stand in; an unreachable one is not, as before.
  if (status != 0) {
    if (load) {
      return base::Error::Wrap(err, base::Sprintf("%s; the backup cannot serve: %s", err.text(), load.text()), status);
    }
    logs::Waringf("%v; started from the backup %s", err, backupPath());
  }
  // Absent when the backup was loaded, so Start carries on and launches the poll loop.
  return load;
}

base::Error Client::Stop() {
  longPoller_->stop();
  ctx_.request_stop();
  base::MutexLock l(&mu_);
  // Gives up just the client's own reference. Listener threads hold theirs and stay in Receive
  // until the destructor stops them.
  updateChan_.reset();
  return {};
}

// With a queue in place, this returns after a receiver took the event or the client stopped, so a
// slow listener holds back its caller.
base::Error Client::handleNamespaceUpdate(const std::string& namespace_name) {
  base::Result<std::optional<ChangeEvent>> r = sync(namespace_name);
  if (r.err) return r.err;
  if (!r.value) return {};
  deliveryChangeEvent(std::move(*r.value));
  return {};
}

void Client::deliveryChangeEvent(ChangeEvent event) {
  std::shared_ptr<EventQueue> q;
  {
    // The pointer is copied and mu_ released before Send, which can block for long; holding the
    // lock would stall Stop and OnConfigChange.
    base::MutexLock l(&mu_);
    q = updateChan_;
  }
  if (!q) return;  // no listener yet: dropped
  (void)q->Send(std::move(event), ctx_.get_token());
}

// Listeners share one queue, so with several installed each event reaches one of them, not all.
void Client::OnConfigChange(std::function<void(const ChangeEvent&)> fn) {
  base::MutexLock l(&mu_);
  if (!updateChan_) updateChan_ = std::make_shared<EventQueue>();
  std::shared_ptr<EventQueue> q = updateChan_;
  // The thread owns its queue and callback and does not capture the client; the jthread supplies
  // the stop token that ends Receive.
  listeners_.emplace_back([q, fn = std::move(fn)](std::stop_token st) {
    while (std::optional<ChangeEvent> ev = q->Receive(st)) fn(*ev);
  });
}

std::shared_ptr<EventQueue> Client::WatchUpdate() {
  base::MutexLock l(&mu_);
  if (!updateChan_) updateChan_ = std::make_shared<EventQueue>();
  return updateChan_;
}

base::Result<std::optional<ChangeEvent>> Client::sync(const std::string& namespace_name) {
  // The key is empty until a first answer for the namespace has been stored.
  std::string key = releaseKeyRepo_.get(namespace_name).value_or("");
  base::Result<std::string> body = requester_.request(configURL(*conf_, namespace_name, key));
  if (body.err) return body.err;
  // An empty body means nothing new: caches and release key stay untouched.
  if (body.value.empty()) return std::optional<ChangeEvent>();
  base::Result<result> r = decodeResult(body.value);
  if (r.err) return r.err;
  return handleResult(r.value);
}

// Compares the answer with a copy taken before any edit. From {a:1, b:2} to {b:3, c:4} the event
// lists a as DELETE, b as MODIFY and c as ADD; a key with an equal value is not listed.
std::optional<ChangeEvent> Client::handleResult(const result& r) {
  ChangeEvent ev;
  ev.Namespace = r.NamespaceName;
  std::shared_ptr<cache> c = caches_.mustGetCache(r.NamespaceName);
  std::map<std::string, std::string> old = c->dump();
  for (const auto& [k, v] : old) {
    if (r.Configurations.count(k) == 0) {
      c->del(k);
      ev.Changes[k] = Change{v, "", ChangeType::DELETE};
    }
  }
  for (const auto& [k, v] : r.Configurations) {
    c->set(k, v);
    auto it = old.find(k);
    if (it == old.end()) {
      ev.Changes[k] = Change{"", v, ChangeType::ADD};
    } else if (it->second != v) {
      ev.Changes[k] = Change{it->second, v, ChangeType::MODIFY};
    }
  }
  // Stored after the values, so the key is not recorded ahead of the contents it stands for.
  releaseKeyRepo_.set(r.NamespaceName, r.ReleaseKey);
  // Writes all namespaces, even when this one did not change. A failed write is ignored, so it
  // does not hold back the update in memory.
  if (conf_->EnableLocalCache) (void)caches_.dump(backupPath());
  if (ev.Changes.empty()) return std::nullopt;
  return ev;
}

// ---- decoding ---------------------------------------------------------------

namespace {

// A document's top-level map, or an empty map when the text does not parse
// to one: a broken document contributes no keys.
decode::Value MapOrEmpty(base::Result<decode::Value> doc) {
  if (doc.err || !doc.value.is_map()) return decode::Value::MakeMap();
  return std::move(doc.value);
}

// Every namespace as one map from namespace name to its value, walked under
// the read side of the namespace lock.
decode::Value Combined(const namespaceCache& caches) {
  decode::Value combined = decode::Value::MakeMap();
  caches.forEach([&](const std::string& name, const cache& c) {
    // The suffix may stand anywhere in the name, and YAML wins: "a.json.yaml" is parsed as YAML.
    const bool yaml = name.find(".yaml") != std::string::npos;
    const bool json = !yaml && name.find(".json") != std::string::npos;
    if (yaml || json) {
      std::optional<std::string> content = c.get("content");
      // Without content the namespace is left out altogether, whereas a broken document still adds
      // an empty map. This matters to Source, which counts entries.
      if (!content || content->empty()) return;
      combined.as_map().push_back(decode::MapEntry{
          decode::Value::String(name), MapOrEmpty(yaml ? decode::ParseYAML(*content) : decode::ParseJSON(*content))});
      return;
    }
    decode::Value plain = decode::Value::MakeMap();
    for (auto& [k, v] : c.dump()) {
      plain.as_map().push_back(decode::MapEntry{decode::Value::String(k), decode::Value::String(v)});
    }
    combined.as_map().push_back(decode::MapEntry{decode::Value::String(name), std::move(plain)});
  });
  return combined;
}

// The result refers into combined, which must outlive it. With no namespace, or more than one, the
// mode has no effect and the whole map is used.
const decode::Value& Source(const decode::Value& combined, bool one_namespace) {
  if (one_namespace && combined.as_map().size() == 1) return combined.as_map().front().value;
  return combined;
}

}  // namespace

base::Error Client::Unmarshal(const base::TypeDesc* type, void* record) {
  decode::Value combined = Combined(caches_);
  return decode::Decode(Source(combined, conf_->OneNamespaceMode), type, record, conf_->TagName);
}

base::Error Client::ReplaceUnmarshal(const base::TypeDesc* type, void* record) {
  // Null arguments must leave here, before type is dereferenced below.
  if (type == nullptr || record == nullptr) return decode::Decode(decode::Value(), type, record, conf_->TagName);
  decode::Value combined = Combined(caches_);
  const decode::Value& src = Source(combined, conf_->OneNamespaceMode);
  // A trial run over the same source, type and tag, made before the record is touched. Combined
  // was built once, so a fetch arriving in between cannot make the real decoding see other values.
  if (base::Error err = decode::Check(src, type, conf_->TagName)) return err;
  type->zero(record);
  return decode::Decode(src, type, record, conf_->TagName);
}

// ---- getters ----------------------------------------------------------------

std::string Client::GetStringValueWithNameSpace(const std::string& namespace_name, const std::string& key,
                                                const std::string& default_value) {
  // A stored empty value counts as missing and yields the default. Asking for an unknown namespace
  // also creates its empty cache, which later snapshots include.
  std::optional<std::string> v = caches_.mustGetCache(namespace_name)->get(key);
  if (v && !v->empty()) return *v;
  return default_value;
}

std::string Client::GetStringValue(const std::string& key, const std::string& default_value) {
  return GetStringValueWithNameSpace("application", key, default_value);
}

// Reads the same "content" key from which Combined takes a YAML or JSON document, and returns the
// raw text.
std::string Client::GetNameSpaceContent(const std::string& namespace_name, const std::string& default_value) {
  return GetStringValueWithNameSpace(namespace_name, "content", default_value);
}

// The keys come in no particular order.
std::vector<std::string> Client::GetAllKeys(const std::string& namespace_name) {
  return caches_.mustGetCache(namespace_name)->keys();
}

}  // namespace corvel
