// Entries of the configuration-center client. StartWithConf (and every entry
// built on it) makes a client from the settings, installs it as the
// process-wide default client and starts it; the default client lives until
// the process ends or a later start replaces it.
//
//   Start()                    settings from the environment, else "corvel.json"
//   StartWithConfFile(path)    settings from a JSON file
//   StartWithConf(conf)        given settings (TagName "" becomes "config")
//   StartAndUnmarshal(&rec)    Start, then decode every namespace into rec
//   StartAndUnmarshalOnChange(&rec, cb)
//                              also, after each change event, decode into a fresh
//                              record, assign it to rec only when that succeeded,
//                              and call cb(event, decoding error)
//
// Records are decoded by the settings' TagName (platform/decode/decode.h), in
// one-namespace mode with one namespace from that one alone. After start the
// record of StartAndUnmarshalOnChange is written only on the client's
// listener thread; readers elsewhere keep their own guarded copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/corvel/change.h"
#include "lib/corvel/client.h"
#include "lib/corvel/conf.h"
#include "platform/base/error.h"
#include "platform/base/record.h"

namespace corvel {

using ChangeCallback = std::function<void(const ChangeEvent&, base::Error)>;

base::Error Start();
base::Error StartWithConfFile(const std::string& path);
// `options` tunes the client's pauses and time-outs; the defaults are the
// service's (poll pause 2 s, poll time-out 90 s, fetch time-out 2 s).
base::Error StartWithConf(std::shared_ptr<Conf> conf, ClientOptions options = {});

// Decodes into the record `record` of type `type` (a record description from
// base::TypeOf). On a start error the record is untouched; on a decoding
// error it may be partly filled.
base::Error StartAndUnmarshal(const base::TypeDesc* type, void* record);
template <class T>
base::Error StartAndUnmarshal(T* record) {
  return StartAndUnmarshal(base::TypeOf<T>(), record);
}

// The non-template form re-decodes into `record` itself after a check that
// the decoding will succeed (zeroing it first, so the result equals a fresh
// record's); the template form decodes into a fresh T and move-assigns it.
// On a start or first-decoding error no listener is installed and the
// client never reports changes.
base::Error StartAndUnmarshalOnChange(const base::TypeDesc* type, void* record, ChangeCallback on_change);
template <class T>
base::Error StartAndUnmarshalOnChange(T* record, ChangeCallback on_change);

// The default client, or null before the first StartWithConf.
std::shared_ptr<Client> DefaultClient();

// Getters on the default client (the default value when there is none).
std::string GetStringValueWithNameSpace(const std::string& namespace_name, const std::string& key,
                                        const std::string& default_value);
std::string GetStringValue(const std::string& key, const std::string& default_value);
std::string GetNameSpaceContent(const std::string& namespace_name, const std::string& default_value);
std::vector<std::string> GetAllKeys(const std::string& namespace_name);
// Stops the default client (no effect without one); always absent.
base::Error Stop();

namespace corvel_detail {
// Installs the listener after StartAndUnmarshal; `redecode` makes the new
// record and assigns it on success.
base::Error StartAndUnmarshalOnChangeWith(const base::TypeDesc* type, void* record,
                                          std::function<base::Error(Client&)> redecode, ChangeCallback on_change);
}  // namespace corvel_detail

template <class T>
base::Error StartAndUnmarshalOnChange(T* record, ChangeCallback on_change) {
  std::function<base::Error(Client&)> redecode = [record](Client& client) -> base::Error {
    T fresh{};
    base::Error err = client.Unmarshal(&fresh);
    if (!err) *record = std::move(fresh);
    return err;
  };
  // Arguments of non-dependent types: the call is resolved in the template,
  // where clang-tidy then sees on_change moved, not copied.
  const base::TypeDesc* type = base::TypeOf<T>();
  return corvel_detail::StartAndUnmarshalOnChangeWith(type, static_cast<void*>(record), std::move(redecode),
                                                      std::move(on_change));
}

}  // namespace corvel
