#include "lib/logs/logs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/sync.h"

namespace logs {

namespace detail {
std::atomic<int64_t> g_level{2};
}  // namespace detail

namespace {

using Clock = std::chrono::system_clock;

constexpr size_t kQueueRoom = 100;
constexpr size_t kFlushBytes = size_t{64} * 1024;
constexpr size_t kKeptBytes = size_t{1024} * 1024;  // storage kept by the writer's buffers
constexpr std::chrono::microseconds kLinger{50};
constexpr int kFullSpins = 4096;  // a few tens of microseconds
// After a take the writer lets lines gather this long before it looks
// again, so the callers' hand-offs and its writes come in batches.
constexpr std::chrono::microseconds kGather{2};
constexpr size_t kPrefetchBytes = 192;  // a typical line and a half

// Whole seconds and microseconds of `t`, rounded towards the past so times
// before the epoch still get a fraction in [0, 1e6).
void Split(Clock::time_point t, time_t* sec, int64_t* micros) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t s = us / 1000000;
  int64_t f = us % 1000000;
  if (f < 0) {
    f += 1000000;
    s -= 1;
  }
  *sec = static_cast<time_t>(s);
  *micros = f;
}

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A mutex for the hand-off, held for the copy of one line: a caller that
// finds it taken spins a little before it sleeps, so threads logging at once
// wait for each other's copy instead of for the kernel. States: 0 free,
// 1 held, 2 held with possible sleepers.
class CAPABILITY("mutex") HandoffLock {
 public:
  void lock() ACQUIRE() {
    int c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; ++i) {
      Pause();
      c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(c, 1, std::memory_order_acquire)) {
        return;
      }
    }
    c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() RELEASE() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  static constexpr int kSpins = 200;
  std::atomic<int> state_{0};
};

// Holds a HandoffLock for its lifetime but between Unlock() and Lock().
// lock()/unlock() serve std::condition_variable_any's waits, which give the
// lock back while they wait and hold it again when they return.
class SCOPED_CAPABILITY HandoffGuard {
 public:
  explicit HandoffGuard(HandoffLock* mu) ACQUIRE(mu) : mu_(mu) { mu->lock(); }
  ~HandoffGuard() RELEASE() {
    if (held_) mu_->unlock();
  }
  HandoffGuard(const HandoffGuard&) = delete;
  HandoffGuard& operator=(const HandoffGuard&) = delete;
  void Unlock() RELEASE() {
    mu_->unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->lock();
    held_ = true;
  }
  void lock() NO_THREAD_SAFETY_ANALYSIS { mu_->lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mu_->unlock(); }

 private:
  HandoffLock* const mu_;
  bool held_ = true;
};

// Asks for the cache line at `p` in a state that lets this core write it
// (a no-op where the instruction is not known).
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

struct Settings {
  std::string dir = "../log";
  std::string file = "logs";
  int64_t level = 2;
  bool savefile = false;
  std::string prefix;
  Options options;

  Clock::time_point Now() const { return options.clock != nullptr ? options.clock() : Clock::now(); }
};

class Writer;
Writer& TheWriter();

struct Day {
  int year = 0, month = 0, mday = 0;
  bool operator==(const Day&) const = default;
};

// The process-wide writer record: settings, queue and the writer thread.
// Made on first use and never destroyed, so logging from other static
// destructors stays safe. Lock order: mu_ before settings_mu_ (a line
// written after the writer has ended reads the settings under mu_).
class Writer {
 public:
  // The settings in force, as one unit. Each thread keeps a plain pointer to
  // the set it saw last and looks again only when Init has run since.
  const Settings& Current() {
    thread_local uint64_t seen = ~uint64_t{0};
    thread_local const Settings* held = nullptr;
    if (generation_.load(std::memory_order_acquire) != seen) {
      base::MutexLock l(&settings_mu_);
      held = settings_;
      seen = generation_.load(std::memory_order_relaxed);
    }
    return *held;
  }

  void Replace(std::string_view dir, std::string_view file, int64_t level, bool savefile,
               const std::string_view* prefix, const Options* options) {
    {
      base::MutexLock l(&settings_mu_);
      Settings next = *settings_;
      next.dir.assign(dir);
      next.file.assign(file);
      next.level = level;
      next.savefile = savefile;
      if (prefix != nullptr) next.prefix = base::Sprintf("[%v] ", *prefix);
      if (options != nullptr) next.options = *options;
      // Earlier sets stay: other threads may still be reading them. Init
      // runs a handful of times in the life of the process.
      settings_ = &all_settings_.emplace_back(std::move(next));
      generation_.fetch_add(1, std::memory_order_release);
      detail::g_level.store(level, std::memory_order_relaxed);
    }
    StartOnce();
  }

  // Hands a finished line to the writer thread, waiting while 100 lines are
  // already waiting. The line's bytes are appended to one buffer shared by
  // all waiting lines, so a hand-off allocates nothing once the buffers have
  // grown. After the writer has ended (process exit) the line is written
  // here.
  void Put(std::string_view line) {
    HandoffGuard l(&mu_);
    if (waiting_lines_ >= kQueueRoom && !ended_) {
      // The writer takes every waiting line at once, mostly within
      // microseconds: look again for a moment before sleeping.
      l.Unlock();
      for (int i = 0; i < kFullSpins && queued_.load(std::memory_order_relaxed) >= kQueueRoom; ++i) Pause();
      l.Lock();
      if (waiting_lines_ >= kQueueRoom && !ended_) {
        ++full_waiters_;
        not_full_.wait(l, [&]() REQUIRES(mu_) { return waiting_lines_ < kQueueRoom || ended_; });
        --full_waiters_;
      }
    }
    if (ended_) {
      TakeLines(line);
      Flush();
      return;
    }
    waiting_.append(line);
    ++waiting_lines_;
    // The storage the next line goes to was last read on the writer's core:
    // ask for it now, so it arrives while that line is being formed.
    if (waiting_.capacity() - waiting_.size() >= kPrefetchBytes) {
      const char* next = waiting_.data() + waiting_.size();
      for (size_t at = 0; at < kPrefetchBytes; at += 64) PrefetchForWrite(next + at);
    }
    // Written on the changes its readers look for (something waits, the
    // queue is full), so a steady stream does not pull the line holding it
    // away from a writer that watches it.
    if (waiting_lines_ == 1 || waiting_lines_ >= kQueueRoom) queued_.store(waiting_lines_, std::memory_order_relaxed);
    if (writer_idle_) {
      writer_idle_ = false;
      l.Unlock();
      not_empty_.notify_one();
    }
  }

 private:
  Writer() : settings_(&all_settings_.emplace_back()) {}
  friend Writer& TheWriter();

  void StartOnce() {
    HandoffGuard l(&mu_);
    if (started_) return;
    started_ = true;
    thread_ = std::jthread([this] { Run(); });
    // Lines still queued when the process ends normally are written before
    // it goes, so a start-up failure line reaches the file.
    std::atexit([] { TheWriter().Drain(); });
  }

  void Drain() {
    {
      HandoffGuard l(&mu_);
      stopping_ = true;
    }
    not_empty_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    std::string taken;
    for (;;) {
      {
        HandoffGuard l(&mu_);
        if (waiting_lines_ == 0 && !stopping_) {
          // Lines gathered while more kept coming go to the file as soon as
          // the queue runs dry, before the writer waits.
          if (!buffer_.empty()) {
            l.Unlock();
            Flush();
            continue;
          }
          // Lines come in bursts: look again for a moment before sleeping,
          // so a steady stream is not paid for with a wake-up per line.
          l.Unlock();
          const bool more = AwaitShortly();
          l.Lock();
          if (more) continue;
          writer_idle_ = true;
          not_empty_.wait(l, [&]() REQUIRES(mu_) { return waiting_lines_ != 0 || stopping_; });
          writer_idle_ = false;
        }
        if (waiting_lines_ == 0) {  // stopping, and everything is taken
          Flush();
          ended_ = true;
          not_full_.notify_all();
          return;
        }
        // Every waiting line is taken at once; the emptied buffer of the
        // last take goes back to the callers.
        taken.swap(waiting_);
        waiting_lines_ = 0;
        queued_.store(0, std::memory_order_relaxed);
        if (full_waiters_ > 0) not_full_.notify_all();
      }
      TakeLines(taken, &taken);
      taken.clear();
      if (taken.capacity() > kKeptBytes) std::string().swap(taken);  // after a burst of long lines
      Gather();
    }
  }

  // Waits kGather, or less once the queue is full, touching nothing the
  // callers write on every line.
  void Gather() const {
    const auto until = std::chrono::steady_clock::now() + kGather;
    while (queued_.load(std::memory_order_relaxed) < kQueueRoom && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 8; ++i) Pause();
    }
  }

  // True when a line arrives within kLinger; the queue's size is read
  // without the lock.
  bool AwaitShortly() const {
    const auto until = std::chrono::steady_clock::now() + kLinger;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (queued_.load(std::memory_order_relaxed) != 0) return true;
        Pause();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Whole lines taken together: their file is chosen by the time of taking.
  // When `owner` holds the lines and nothing is gathered yet, its buffer is
  // taken over instead of copied (and it gets the emptied one back).
  void TakeLines(std::string_view lines, std::string* owner = nullptr) {
    const Settings& s = Current();
    const Clock::time_point now = s.Now();
    const Day day = DayOf(now);
    if (fd_ < 0 || !have_prev_ || day != prev_day_ || s.dir != open_dir_ || s.file != open_file_) {
      Flush();
      if (fd_ >= 0) ::close(fd_);
      fd_ = Open(s, day);
      open_dir_ = s.dir;
      open_file_ = s.file;
    }
    prev_day_ = day;
    have_prev_ = true;
    if (fd_ < 0) return;
    if (owner != nullptr && buffer_.empty()) {
      buffer_.swap(*owner);
    } else {
      buffer_.append(lines);
    }
    if (buffer_.size() >= kFlushBytes) Flush();
  }

  static int Open(const Settings& s, const Day& day) {
    struct stat st;
    if (::stat(s.dir.c_str(), &st) != 0 && !MakeDirs(s.dir)) return -1;
    const std::string path = base::Sprintf("%s/%s-%04d-%02d-%02d.log", s.dir, s.file, day.year, day.month, day.mday);
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
  }

  // mkdir -p with mode 0777 before the umask.
  static bool MakeDirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i != dir.size() && dir[i] != '/') continue;
      const std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Write errors are ignored: the bytes are dropped.
  void Flush() {
    size_t done = 0;
    while (fd_ >= 0 && done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    if (buffer_.capacity() > kKeptBytes) std::string().swap(buffer_);
  }

  Day DayOf(Clock::time_point t) {
    time_t sec;
    int64_t micros;
    Split(t, &sec, &micros);
    if (!have_day_sec_ || sec != day_sec_) {
      std::tm tm{};
      localtime_r(&sec, &tm);
      day_ = Day{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
      day_sec_ = sec;
      have_day_sec_ = true;
    }
    return day_;
  }

  // Settings, replaced as a whole; every set ever made is kept.
  base::Mutex settings_mu_;
  std::deque<Settings> all_settings_ GUARDED_BY(settings_mu_);
  const Settings* settings_ GUARDED_BY(settings_mu_);
  // Read by every line: kept apart from the hand-off's lock, which the
  // writer thread keeps taking.
  alignas(64) std::atomic<uint64_t> generation_{0};

  // Queue and thread state, guarded by mu_.
  alignas(64) HandoffLock mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::string waiting_ GUARDED_BY(mu_);       // the waiting lines, one after another
  size_t waiting_lines_ GUARDED_BY(mu_) = 0;  // how many
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool writer_idle_ GUARDED_BY(mu_) = false;  // the writer waits for a line
  int full_waiters_ GUARDED_BY(mu_) = 0;      // callers waiting for room
  // Readable without mu_: 0 when no line waits, at least kQueueRoom when the
  // queue is full, and between the two otherwise (not the exact count). On a
  // line of its own, as the idle writer watches it.
  alignas(64) std::atomic<size_t> queued_{0};
  std::jthread thread_;

  // The file side, touched by the writer thread (or, once it has ended,
  // by callers holding mu_).
  int fd_ = -1;
  std::string open_dir_, open_file_;
  Day prev_day_;
  bool have_prev_ = false;
  std::string buffer_;
  time_t day_sec_ = 0;
  bool have_day_sec_ = false;
  Day day_;
};

Writer& TheWriter() {
  static Writer* const w = new Writer();
  return *w;
}

// Parses one bracketed group starting at `i` (f[i] is `open`) and returns the
// index after its matching close, or f.size() when it is unterminated.
// Inside parentheses angle brackets are not counted (comparisons in
// template arguments), and "->" never closes an angle bracket.
size_t SkipGroup(std::string_view f, size_t i, char open) {
  int angle = 0, paren = 0;
  for (size_t j = i; j < f.size(); ++j) {
    const char c = f[j];
    if (c == '(') {
      ++paren;
    } else if (c == ')') {
      --paren;
      if (open == '(' && paren == 0) return j + 1;
    } else if (paren == 0 && open == '<') {
      if (c == '<') {
        ++angle;
      } else if (c == '>' && !(j > 0 && f[j - 1] == '-')) {
        if (--angle == 0) return j + 1;
      }
    }
  }
  return f.size();
}

bool IsIdent(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

namespace detail {

std::string QualifiedName(std::string_view f) {
  // GCC appends the template arguments of the instance as " [with T = int]".
  if (size_t w = f.find(" [with "); w != std::string_view::npos) f = f.substr(0, w);
  std::string out;   // enclosing scopes, each followed by "::"
  std::string comp;  // the component being read
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    const char c = f[i];
    if (c == 'o' && f.substr(i, 8) == "operator" && (i == 0 || !IsIdent(f[i - 1])) &&
        (i + 8 >= n || !IsIdent(f[i + 8]))) {
      size_t j = i + 8;
      if (j < n && f[j] == ' ') {
        // Conversion operator or operator new/delete: up to the parameter list.
        while (j < n && f[j] != '(') j = f[j] == '<' ? SkipGroup(f, j, '<') : j + 1;
      } else if (f.substr(j, 2) == "()" || f.substr(j, 2) == "[]") {
        j += 2;
      } else {
        while (j < n && std::string_view("+-*/%^&|~!=<>,").find(f[j]) != std::string_view::npos) ++j;
      }
      comp.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '<') {
      const size_t j = SkipGroup(f, i, '<');
      if (comp.empty()) {
        // A scope without a name: "<lambda(int)>", "<unnamed struct>".
        comp = f.substr(i + 1, 6) == "lambda" ? "<lambda>" : std::string(f.substr(i, j - i));
      }
      // Otherwise template arguments of the component: left out.
      i = j;
      continue;
    }
    if (c == '(') {
      const size_t j = SkipGroup(f, i, '(');
      if (comp.empty() && f.substr(i, 10) == "(anonymous") {
        comp.assign(f.substr(i, j - i));
        i = j;
        continue;
      }
      if (comp.empty() && out.empty()) {
        // A declarator around the name, as in "void (* ns::Get())(int)".
        return QualifiedName(f.substr(i + 1, j - i - 2 < n ? j - i - 2 : 0));
      }
      if (f.substr(j, 2) == "::") {
        // The function encloses a lambda or a local class.
        out.append(comp).append("::");
        comp.clear();
        i = j + 2;
        continue;
      }
      break;  // the parameter list of the function itself
    }
    if (c == ':' && i + 1 < n && f[i + 1] == ':') {
      out.append(comp).append("::");
      comp.clear();
      i += 2;
      continue;
    }
    if (c == ' ' || c == '*' || c == '&') {
      // Part of the return type or a specifier: the name starts afresh.
      out.clear();
      comp.clear();
      ++i;
      continue;
    }
    comp.push_back(c);
    ++i;
  }
  return out + comp;
}

namespace {

// Appends the time text of `t`; returns its length.
size_t AppendTime(std::string* out, Clock::time_point t) {
  time_t sec;
  int64_t micros;
  Split(t, &sec, &micros);
  // The date and time of day change once a second; keep the last one.
  thread_local time_t last_sec = 0;
  thread_local bool have = false;
  thread_local char last[64];
  if (!have || sec != last_sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    std::snprintf(last, sizeof last, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    last_sec = sec;
    have = true;
  }
  const size_t start = out->size();
  out->append(last);
  if (micros != 0) {
    char frac[7];
    int64_t v = micros;
    for (int i = 5; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    size_t len = 6;
    while (frac[len - 1] == '0') --len;  // micros != 0, so a digit stays
    out->push_back('.');
    out->append(frac, len);
  }
  return out->size() - start;
}

}  // namespace

std::string TimeText(Clock::time_point t) {
  std::string out;
  AppendTime(&out, t);
  return out;
}

const char* Tag(int level) {
  switch (level) {
    case 0: return "ERR";
    case 1: return "WRN";
    case 2: return "INF";
    case 3: return "DBG";
    case 4: return "TRC";
    default: return "unknown";
  }
}

// Qualified names of call sites, per thread. The compiler's name text is
// static, so its address identifies the call site; the last one is looked
// at first, as a thread often logs from the same place in a row.
struct NameCache {
  std::unordered_map<const char*, std::string> names;
  const char* last_function = nullptr;
  const std::string* last_name = nullptr;
  static inline thread_local bool gone = false;  // trivially destroyed, so readable to the end
  ~NameCache() { gone = true; }
};

void AppendName(std::string* line, const char* function) {
  thread_local NameCache cache;
  if (NameCache::gone) {  // a line written while this thread is ending
    line->append(QualifiedName(function));
    return;
  }
  if (function != cache.last_function) {
    auto it = cache.names.find(function);
    if (it == cache.names.end()) it = cache.names.emplace(function, QualifiedName(function)).first;
    cache.last_function = function;
    cache.last_name = &it->second;  // nodes of the map stay where they are
  }
  line->append(*cache.last_name);
}

// "(<line>): "
void AppendLineNumber(std::string* line, uint32_t n) {
  char digits[16];
  char* p = digits + sizeof digits;
  *--p = ' ';
  *--p = ':';
  *--p = ')';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  *--p = '(';
  line->append(p, static_cast<size_t>(digits + sizeof digits - p));
}

// The line being formed, per thread, so its storage is reused from one
// line to the next. `busy` while a line is being formed: a value whose text
// form logs by itself gets storage of its own for that line.
struct LineBuffer {
  std::string text;
  bool busy = false;
  static inline thread_local bool gone = false;  // trivially destroyed, so readable to the end
  ~LineBuffer() { gone = true; }
};

// Forms the line around the message that `append` writes and hands it on.
template <class AppendMessage>
void Form(int level, const Caller& caller, const AppendMessage& append) {
  Writer& w = TheWriter();
  const Settings& s = w.Current();
  if (s.level < level) return;  // Init lowered the level after the gate
  const bool savefile = s.savefile;
  thread_local LineBuffer buffer;
  std::string own;  // a line written while this thread is ending, or inside another
  const bool use_own = LineBuffer::gone || buffer.busy;
  std::string& line = use_own ? own : buffer.text;
  struct Release {  // the thread's storage is free again however this ends
    LineBuffer* b;
    ~Release() {
      if (b != nullptr) b->busy = false;
    }
  } release{use_own ? nullptr : &buffer};
  if (!use_own) buffer.busy = true;
  line.clear();
  // "%s%-26s [%s] %s(%d): %s\n", built piece by piece.
  line.append(s.prefix);
  const size_t time_len = AppendTime(&line, s.Now());
  if (time_len < 26) line.append(26 - time_len, ' ');
  line.append(" [").append(Tag(level)).append("] ");
  AppendName(&line, caller.function);
  AppendLineNumber(&line, caller.line);
  append(line);
  line.push_back('\n');
  if (savefile) {
    w.Put(line);
  } else {
    base::WriteStdout(line);
  }
  // A rare long line does not keep its storage for the life of the thread.
  if (line.capacity() > size_t{16} * 1024) std::string().swap(line);
}

void Emit(int level, const Caller& caller, const std::string& message) {
  Form(level, caller, [&](std::string& line) { line.append(message); });
}

void EmitFormat(int level, const Caller& caller, std::string_view format, const base::fmt_detail::Arg* args, size_t n) {
  Form(level, caller, [&](std::string& line) { base::fmt_detail::FormatTo(line, format, args, n); });
}

void EmitArgs(int level, const Caller& caller, const base::fmt_detail::Arg* args, size_t n) {
  Form(level, caller, [&](std::string& line) { base::fmt_detail::ConcatTo(line, args, n, false); });
}

}  // namespace detail

void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile) {
  TheWriter().Replace(dir, file, level, savefile, nullptr, nullptr);
}

void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
          std::initializer_list<std::string_view> prefix) {
  TheWriter().Replace(dir, file, level, savefile, prefix.size() > 0 ? prefix.begin() : nullptr, nullptr);
}

void Init(std::string_view dir, std::string_view file, int64_t level, bool savefile,
          std::initializer_list<std::string_view> prefix, const Options& options) {
  TheWriter().Replace(dir, file, level, savefile, prefix.size() > 0 ? prefix.begin() : nullptr, &options);
}

}  // namespace logs
