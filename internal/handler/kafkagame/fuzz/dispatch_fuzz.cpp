// libFuzzer target: one raw Kafka message value through FamilyGameStart,
// with a registry of recording handlers under the five flags (none of them
// touches a database). Checked for every input:
//  - dispatch never crashes and returns the handler's pair when the event
//    decodes and its flag is registered, else (true, none);
//  - the handler runs exactly then, once, with the decoded record;
//  - every decoded text is well-formed UTF-8, and the record written back as
//    a JSON object of strings (plain, and with every optional escape) decodes
//    to the same record;
//  - where nlohmann-json accepts the input as strict JSON, the decoder agrees
//    with it: a null or an object of strings and nulls decodes to the same
//    members, anything else is refused.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/handler/kafkagame/event_decode.h"
#include "internal/handler/kafkagame/kafkagame.h"
#include "lib/logs/logs.h"
#include "platform/base/utf8.h"

namespace {

using kafkagame::Event;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "dispatch_fuzz: %s\n", what);
  std::abort();
}

class Recorder : public kafkagame::FamilyGameHandler {
 public:
  explicit Recorder(std::pair<bool, base::Error> verdict) : verdict_(std::move(verdict)) {}
  std::pair<bool, base::Error> HandleMessage(Event& data) override {
    ++calls;
    seen = data;
    return verdict_;
  }
  const std::pair<bool, base::Error>& verdict() const { return verdict_; }

  int calls = 0;
  Event seen;

 private:
  std::pair<bool, base::Error> verdict_;
};

struct Flags {
  // Verdicts of every kind a handler gives, so each is seen passed through.
  std::shared_ptr<Recorder> handlers[5] = {
      std::make_shared<Recorder>(std::pair{true, base::Error()}),
      std::make_shared<Recorder>(std::pair{false, base::Error()}),
      std::make_shared<Recorder>(std::pair{false, base::Error::New("insert failed")}),
      std::make_shared<Recorder>(std::pair{true, base::Error::New("bad member")}),
      std::make_shared<Recorder>(std::pair{true, base::Error()}),
  };
  const char* names[5] = {"1", "2", "3", "4", "99"};
  kafkagame::Registry registry;

  Flags() {
    for (int i = 0; i < 5; ++i) registry.Register(names[i], handlers[i]);
  }
  Recorder* Find(const std::string& flag) const {
    for (int i = 0; i < 5; ++i) {
      if (flag == names[i]) return handlers[i].get();
    }
    return nullptr;
  }
};

Flags& TheFlags() {
  static Flags* const flags = new Flags();
  return *flags;
}

bool WellFormed(std::string_view s) {
  while (!s.empty()) {
    const size_t n = base::Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string Encode(const Event& event, base::JSONEscapes escapes, const char* blank) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : event) {
    if (!first) out += ",";
    first = false;
    out += blank;
    base::AppendJSONString(out, k, escapes);
    out += blank;
    out += ":";
    out += blank;
    base::AppendJSONString(out, v, escapes);
  }
  out += blank;
  out += "}";
  return out;
}

// What a strict JSON reader makes of the input; `parsed` is false when it
// refuses it or the input is outside what the comparison covers.
struct Strict {
  bool parsed = false;
  bool event = false;  // null, or an object of strings and nulls
  Event members;
};

Strict ReadStrict(std::string_view in) {
  Strict s;
  // nlohmann-json skips a leading byte-order mark and ends its input at a
  // NUL byte; the event decoder does neither.
  if (in.starts_with("\xef\xbb\xbf") || in.find('\0') != std::string_view::npos) return s;
  nlohmann::json j = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
  if (j.is_discarded()) return s;
  s.parsed = true;
  if (j.is_null()) {
    s.event = true;
    return s;
  }
  if (!j.is_object()) return s;
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) {
      s.members[k] = "";
    } else if (v.is_string()) {
      s.members[k] = v.get<std::string>();
    } else {
      return s;
    }
  }
  s.event = true;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The debug line formats every raw value; the log lines go nowhere.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  logs::Init("", "", 3, false);
  TheFlags();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Flags& flags = TheFlags();

  Event event;
  const base::Error err = kafkagame::DecodeEvent(in, &event);
  // One member read alone (the lanes' routing) is the record's.
  for (const char* name : {"uuid", "flag"}) {
    std::optional<std::string> want;
    if (!err) {
      auto it = event.find(name);
      if (it != event.end()) want = it->second;
    }
    Check(kafkagame::DecodeMember(in, name) == want, "a member read alone differs from the record's");
  }

  int calls_before[5];
  for (int i = 0; i < 5; ++i) calls_before[i] = flags.handlers[i]->calls;
  const auto [commit, dispatch_err] = kafkagame::FamilyGameStart(in, flags.registry);

  Recorder* expected = nullptr;
  if (!err) {
    auto flag = event.find("flag");
    if (flag != event.end()) expected = flags.Find(flag->second);
  }
  for (int i = 0; i < 5; ++i) {
    const int ran = flags.handlers[i]->calls - calls_before[i];
    Check(ran == (flags.handlers[i].get() == expected ? 1 : 0), "a handler ran other than once for its flag");
  }
  if (expected != nullptr) {
    Check(expected->seen == event, "the handler got another record than the decoder makes");
    Check(commit == expected->verdict().first, "the commit flag is not the handler's");
    const base::Error& want = expected->verdict().second;
    Check(want ? dispatch_err.Is(want) : !dispatch_err, "the error is not the handler's");
  } else {
    Check(commit && !dispatch_err, "a dropped event did not yield (true, none)");
  }

  const Strict strict = ReadStrict(in);
  if (strict.parsed) {
    Check(!err == strict.event, "the decoder and a strict JSON reader disagree on the input");
    if (!err) Check(event == strict.members, "the decoder and a strict JSON reader read other members");
  }

  if (err) return 0;
  for (const auto& [k, v] : event) {
    Check(WellFormed(k) && WellFormed(v), "a decoded text is not well-formed UTF-8");
  }
  const base::JSONEscapes all{.html = true, .line_separators = true};
  const std::string encodings[] = {Encode(event, {}, ""), Encode(event, all, " \n\t\r")};
  for (const std::string& json : encodings) {
    Event again;
    Check(!kafkagame::DecodeEvent(json, &again), "the record written back does not decode");
    Check(again == event, "the record written back decodes to another record");
  }
  return 0;
}
