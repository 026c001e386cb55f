/*
 * Keeps one process-wide client in a slot guarded by a mutex and offers free functions over it. A
 * start turns settings into a client, swaps it into the slot and only then starts it, so after a
 * failed start the slot holds the new client, not the earlier one. Getters copy the shared pointer
 * under the lock and use the client after releasing it, falling back to the caller's default when
 * the slot is empty.
 */
#include "lib/corvel/corvel.h"

#include <mutex>

namespace corvel {
namespace {

base::Mutex default_mu;
// Call only with default_mu held; the returned reference has no protection of its own.
std::shared_ptr<Client>& DefaultSlot() {
  static std::shared_ptr<Client> slot;
  return slot;
}

}  // namespace

// Returns a copy, so the client stays alive for the caller even if another start replaces it
// meanwhile.
std::shared_ptr<Client> DefaultClient() {
  base::MutexLock l(&default_mu);
  return DefaultSlot();
}

base::Error Start() {
  base::Result<std::shared_ptr<Conf>> conf = NewConfWithENV();
  // The environment's error is dropped; the caller sees only the outcome of the file.
  if (conf.err) return StartWithConfFile("corvel.json");
  return StartWithConf(conf.value);
}

base::Error StartWithConfFile(const std::string& path) {
  base::Result<std::shared_ptr<Conf>> conf = NewConf(path);
  if (conf.err) return conf.err;
  return StartWithConf(conf.value);
}

base::Error StartWithConf(std::shared_ptr<Conf> conf, ClientOptions options) {
  // Has to precede the move below, and it changes the caller's own record, since the pointer is
  // shared.
  if (conf->TagName.empty()) conf->TagName = "config";
  std::shared_ptr<Client> client = NewClient(std::move(conf), std::move(options));
  std::shared_ptr<Client> previous;
  {
    base::MutexLock l(&default_mu);
    previous = std::exchange(DefaultSlot(), client);
  }
  previous.reset();  // a replaced client ends its threads here, outside the lock
  return client->Start();
}

base::Error StartAndUnmarshal(const base::TypeDesc* type, void* record) {
  if (base::Error err = Start()) return err;
  return DefaultClient()->Unmarshal(type, record);
}

base::Error StartAndUnmarshalOnChange(const base::TypeDesc* type, void* record, ChangeCallback on_change) {
  // The record is captured as a bare pointer, so it must outlive the listener.
  auto redecode = [type, record](Client& client) { return client.ReplaceUnmarshal(type, record); };
  return corvel_detail::StartAndUnmarshalOnChangeWith(type, record, std::move(redecode), std::move(on_change));
}

namespace corvel_detail {

base::Error StartAndUnmarshalOnChangeWith(const base::TypeDesc* type, void* record,
                                          std::function<base::Error(Client&)> redecode, ChangeCallback on_change) {
  if (base::Error err = StartAndUnmarshal(type, record)) return err;
  std::shared_ptr<Client> client = DefaultClient();
  // The listener belongs to the client and ends with it.
  Client* raw = client.get();
  // Capturing the shared pointer instead would make the client own itself and never be destroyed.
  client->OnConfigChange(
      [raw, redecode = std::move(redecode), on_change = std::move(on_change)](const ChangeEvent& event) {
        base::Error err = redecode(*raw);
        if (on_change) on_change(event, err);
      });
  return {};
}

}  // namespace corvel_detail

std::string GetStringValueWithNameSpace(const std::string& namespace_name, const std::string& key,
                                        const std::string& default_value) {
  std::shared_ptr<Client> c = DefaultClient();
  return c ? c->GetStringValueWithNameSpace(namespace_name, key, default_value) : default_value;
}

std::string GetStringValue(const std::string& key, const std::string& default_value) {
  std::shared_ptr<Client> c = DefaultClient();
  return c ? c->GetStringValue(key, default_value) : default_value;
}

std::string GetNameSpaceContent(const std::string& namespace_name, const std::string& default_value) {
  std::shared_ptr<Client> c = DefaultClient();
  return c ? c->GetNameSpaceContent(namespace_name, default_value) : default_value;
}

std::vector<std::string> GetAllKeys(const std::string& namespace_name) {
  std::shared_ptr<Client> c = DefaultClient();
  return c ? c->GetAllKeys(namespace_name) : std::vector<std::string>{};
}

base::Error Stop() {
  std::shared_ptr<Client> c = DefaultClient();
  if (c) return c->Stop();
  return {};
}

}  // namespace corvel
