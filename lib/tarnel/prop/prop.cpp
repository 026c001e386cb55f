/*
 * Holds the package's shared objects in one State, built on the first call to Get() and never
 * freed. Init and the accessors all go through Get(), so whichever runs first builds everything,
 * and the references they return stay valid until the process ends. The default logger passes each
 * finished line to the platform's standard log.
 */
#include "lib/tarnel/prop/prop.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/base/stdlog.h"

namespace prop {
namespace {

std::string CallStack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  std::string out;
  // One allocation holds the array and its strings, so a single free releases both. On failure it
  // is null, and each frame is written as "?" to keep one line per frame.
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// Everything the package builds at start-up, in this order.
struct State {
  base::Error client_closed;
  std::string client_closed_stack;
  base::Error request_timeout;
  std::unordered_map<int8_t, base::Error> status;
  std::unique_ptr<RatedBytePool> pool64, pool36, pool8, pool24, pool28;
  std::unique_ptr<ZlibProcessor> zlib;
  std::unique_ptr<MutliRatedBytePool> multi;
  std::unique_ptr<Logger> logger;

  State() {
    // Recorded during construction, so the stack shows which caller first needed the package
    // state.
    client_closed_stack = CallStack();
    client_closed = base::Error::New("client has closed");
    request_timeout = base::Error::New("request timeout");
    // Code 7 has no entry, so looking it up yields an empty error.
    status = {{1, base::Error::New("need try again")},      {2, base::Error::New("user not logined")},
              {3, base::Error::New("invalid session")},     {4, base::Error::New("data overflow")},
              {5, base::Error::New("user locked in room")}, {6, base::Error::New("invalid param")},
              {8, base::Error::New("operated timeout")}};

    pool64 = NewRatedBytePool(2048, 64);
    pool36 = NewRatedBytePool(2048, 36);
    pool8 = NewRatedBytePool(10240, 8);
    pool24 = NewRatedBytePool(10240, 24);
    pool28 = NewRatedBytePool(10240, 28);

    zlib = NewZlibProcessor();

    // The widths run from 64 to 64 << 14 = 1048576.
    auto multi_pool = NewMutliRatedBytePool(64, 15, 1024);
    if (multi_pool.err) {  // cannot happen with these numbers
      // Written to the standard log directly, because logger is not set yet and Log() would
      // re-enter Get() during construction.
      base::stdlog::Output(multi_pool.err.text());
      std::abort();
    }
    multi = std::move(multi_pool.value);

    logger = std::make_unique<DevelopmentLogger>();
  }
};

State& Get() {
  // The language runs this initialiser once, and other threads wait until it is done. The State
  // constructor must not call Get() or an accessor, since re-entering the initialiser is
  // undefined.
  static State* const state = new State();  // never destroyed: lives with the process
  return *state;
}

const char* LevelName(Logger::Level l) {
  switch (l) {
    case Logger::Level::kDebug: return "DEBUG";
    case Logger::Level::kInfo: return "INFO";
    case Logger::Level::kWarn: return "WARN";
    case Logger::Level::kError: return "ERROR";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "?";
}

}  // namespace

void Init() { (void)Get(); }

const base::Error& ErrClientClosed() { return Get().client_closed; }
const std::string& ErrClientClosedStack() { return Get().client_closed_stack; }
const base::Error& ErrRequestTimeout() { return Get().request_timeout; }
const std::unordered_map<int8_t, base::Error>& StatusErrors() { return Get().status; }
base::Error StatusError(int8_t code) {
  const auto& table = Get().status;
  auto it = table.find(code);
  return it == table.end() ? base::Error() : it->second;
}

RatedBytePool& BytePool64() { return *Get().pool64; }
RatedBytePool& BytePool36() { return *Get().pool36; }
RatedBytePool& BytePool8() { return *Get().pool8; }
RatedBytePool& BytePool24() { return *Get().pool24; }
RatedBytePool& BytePool28() { return *Get().pool28; }
ZlibProcessor& Zlib() { return *Get().zlib; }
MutliRatedBytePool& MultiBytePool() { return *Get().multi; }
Logger& Log() { return *Get().logger; }

DevelopmentLogger::DevelopmentLogger(std::function<void(std::string_view)> out) : out_(std::move(out)) {
  // Calling an empty std::function would throw, so the default is filled in here once and Write
  // needs no test.
  if (!out_) out_ = [](std::string_view line) { base::stdlog::Output(line); };
}

void DevelopmentLogger::Write(Level level, std::string_view message) {
  std::string line = LevelName(level);
  line += '\t';
  line += message;
  // No lock is held here, so out_ must itself allow calls from several threads. The view it gets
  // is valid only during the call.
  out_(line);
}

}  // namespace prop
