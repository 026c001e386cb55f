// Package state of the prop client that lives without a connection: the
// error values and status-code table, five single-width byte pools, the
// package zlib processor, the package multi-width byte pool and the package
// logger. All of it is built once, by Init() (the main program calls it at
// start-up) or by the first accessor used, in that order; it lives until the
// process ends. Accessors are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/tarnel/prop/bytepool.h"
#include "lib/tarnel/prop/zlib.h"
#include "platform/base/error.h"
#include "platform/base/format.h"

namespace prop {

// Builds the package state. Runs once; later calls do nothing.
void Init();

// "client has closed"; ErrClientClosedStack() is the call stack recorded
// where it was created, one frame a line.
const base::Error& ErrClientClosed();
const std::string& ErrClientClosedStack();
// "request timeout".
const base::Error& ErrRequestTimeout();
// Status codes of the prop service and their errors: 1 "need try again",
// 2 "user not logined", 3 "invalid session", 4 "data overflow", 5 "user
// locked in room", 6 "invalid param", 8 "operated timeout". No other entries.
const std::unordered_map<int8_t, base::Error>& StatusErrors();
// The error of a status code; absent when the table has no entry.
base::Error StatusError(int8_t code);

// The single-width pools: width 64 and 36 keep at most 2048 buffers; 8, 24
// and 28 at most 10240.
RatedBytePool& BytePool64();
RatedBytePool& BytePool36();
RatedBytePool& BytePool8();
RatedBytePool& BytePool24();
RatedBytePool& BytePool28();
// The package zlib processor.
ZlibProcessor& Zlib();
// Widths 64, 128, ... 1048576, at most 1024 idle buffers each.
MutliRatedBytePool& MultiBytePool();

// The package's logging interface, printf-style (format texts as
// base::Sprintf takes them). Implementations must be thread-safe.
class Logger {
 public:
  enum class Level { kDebug, kInfo, kWarn, kError };
  virtual ~Logger() = default;
  virtual void Write(Level level, std::string_view message) = 0;

  template <class... A>
  void Debugf(std::string_view fmt, const A&... a) {
    Write(Level::kDebug, base::Sprintf(fmt, a...));
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... a) {
    Write(Level::kInfo, base::Sprintf(fmt, a...));
  }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... a) {
    Write(Level::kWarn, base::Sprintf(fmt, a...));
  }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... a) {
    Write(Level::kError, base::Sprintf(fmt, a...));
  }
};

// The development preset: human-readable lines "LEVEL\tmessage", every level
// from debug up, handed to `out` (by default the platform's standard logger
// on standard error, which puts the date and time in front).
class DevelopmentLogger : public Logger {
 public:
  explicit DevelopmentLogger(std::function<void(std::string_view line)> out = {});
  void Write(Level level, std::string_view message) override;

 private:
  std::function<void(std::string_view)> out_;
};

// The package logger, a DevelopmentLogger.
Logger& Log();

}  // namespace prop
