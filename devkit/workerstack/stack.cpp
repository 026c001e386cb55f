/*
 * Brings up everything one worker needs for an end-to-end test, runs it as a child process and
 * watches what it prints. Stack::Start builds the parts in order of need: the database and its
 * optional relay, the mock Kafka cluster with its publisher and notice reader, the log sink, and
 * last the configuration document, filled with those parts' addresses and passwords and served by
 * the config server. StartWorker gives the child that server's address by environment or settings
 * file. A Worker's two reader threads and its reaper share one mutex and condition variable, on
 * which the waiting calls sleep.
 */
#include "devkit/workerstack/stack.h"

#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "platform/base/format.h"
#include "platform/base/testing/eventually.h"

#ifndef ROOMSUB_SOURCE_DIR
#error "ROOMSUB_SOURCE_DIR must name the project root"
#endif
#ifndef ROOMSUB_BINARY
#error "ROOMSUB_BINARY must name the built worker"
#endif

namespace workerstack {

bool Eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout) {
  return base::Eventually(probe, timeout, 20ms);
}

// Occurrences do not overlap, since the search resumes behind the whole needle: "aaaa" holds "aa"
// twice, not three times. The needle must not be empty, or the search would never move on.
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// A last line without a newline is returned too, so text read while the worker is writing can end
// in half a line. A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LinesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : Lines(text)) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Looks only at the latest rebalance line, so an older assignment does not show through: when that
// line has no "map[", the result is empty. The closing brace is cut off: a line ending in
// "{assigned map[x:[0]]}" gives "map[x:[0]]".
std::string Held(const std::string& out) {
  auto lines = LinesWith(out, "kafka consumer rebalance:");
  if (lines.empty()) return "";
  const std::string& last = lines.back();
  const size_t at = last.rfind("map[");
  return at == std::string::npos ? "" : last.substr(at, last.rfind('}') - at);
}

std::string Tail(const std::string& text, size_t n) {
  return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

// The whole line has to match, time stamp included, so a line with anything more on it is left
// out. Order and repeats are kept, which lets a caller compare the result with the expected list
// and notice a stop line that came twice or too early. Only the message, without its time, is
// returned.
std::vector<std::string> StopLines(const std::string& err) {
  static const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
      R"((Received the signal to exit kafka server |To send cancel signal|Waitgroup all kafka done))");
  std::vector<std::string> stops;
  for (auto& l : Lines(err)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) stops.push_back(m[1]);
  }
  return stops;
}

// Errors go into ec instead of being thrown: a missing directory gives an empty map, and a failure
// on the way ends the walk with what was read so far. The keys are paths that begin with dir as it
// was passed.
std::map<std::string, std::string> ReadFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out[it->path().string()] = text.str();
  }
  return out;
}

std::vector<std::string> FindSecrets(const std::vector<std::string>& secrets, const std::string& where,
                                     const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& secret : secrets) {
    // An empty secret is skipped because find() reports an empty string in every text.
    if (!secret.empty() && text.find(secret) != std::string::npos) {
      found.push_back(where + " shows the secret " + secret);
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Worker

base::Result<std::unique_ptr<Worker>> Worker::Start(const std::string& binary, const std::string& dir,
                                                    const std::vector<std::string>& env,
                                                    const std::vector<std::string>& args) {
  // Index 0 is the read end kept here, index 1 the write end for the child. O_CLOEXEC keeps both
  // out of programs started meanwhile by other threads: a stray copy of a write end would hold
  // back end-of-file, and with it WaitExit. The dup2 calls in the child give it copies without
  // that flag.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return base::Errorf("pipe: %s", std::strerror(errno));
  }
  // Everything the child needs is made before the fork: after it, the child
  // of this multi-threaded process may only make async-signal-safe calls.
  std::vector<std::string> env_copy = env;
  // execve wants arrays of char* ended by a null pointer. The pointers lead into env_copy (and
  // args_copy below), so neither may change once they are taken.
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  std::vector<std::string> args_copy = args;
  std::vector<char*> argv = {path.data()};
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The signal mask is inherited through fork and execve. The child sets this empty one, so a
  // signal blocked in the starting thread still reaches the worker.
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, so a test process that ignores SIGINT or
    // SIGPIPE would otherwise pass that on to the worker.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // Standard input is at end-of-file from the start, so the worker cannot wait on the terminal
    // of the test run.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir or execve is not an error of Start, which has forked by then: it shows as
    // exit status 126 or 127 from WaitExit. _exit is used because exit would run the test
    // process's exit handlers and flush its copied stdio buffers a second time.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);

  std::unique_ptr<Worker> w(new Worker());
  w->pid_ = pid;
  // The threads keep this plain pointer. The Worker is on the heap, so its address stays the same
  // when the unique_ptr is moved to the caller.
  Worker* self = w.get();
  // The readers reach end-of-file only because this process has just closed its own copies of the
  // write ends; with one left open, ReadLoop would block for good after the child is gone.
  w->out_reader_ = std::jthread([self, fd = out[0]] { self->ReadLoop(fd, &self->out_, &self->out_closed_); });
  w->err_reader_ = std::jthread([self, fd = err[0]] { self->ReadLoop(fd, &self->err_, &self->err_closed_); });
  // The one place that waits for the child. It blocks in waitpid without the lock, so the other
  // calls go on meanwhile, and stores the raw status, which WaitExit decodes.
  w->reaper_ = std::jthread([self] {
    int status = 0;
    while (::waitpid(self->pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(self->mu_);
    self->exited_ = true;
    self->status_ = status;
    self->cv_.notify_all();
  });
  return w;
}

// Reads without the lock and takes it only to append, so a silent worker does not block Stdout()
// or the waiting calls. Each chunk wakes the waiters, and a chunk may end in the middle of a line.
// End-of-file and a read error both count as closed. The loop owns fd and closes it.
void Worker::ReadLoop(int fd, std::string* into, bool* closed) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> l(mu_);
    if (n <= 0) {
      *closed = true;
      cv_.notify_all();
      break;
    }
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

// A worker still running is killed outright, with no orderly stop. A test that wants to see the
// stop lines has to use Signal and WaitExit first.
Worker::~Worker() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  // The member threads are joined as they are destroyed: the reaper once
  // the child is gone, the readers when its pipes close.
}

// Returns a copy made under the lock, because the reader thread may be appending to the original.
std::string Worker::Stdout() const {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

std::string Worker::Stderr() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

// The predicate runs with mu_ held, so it must use the two texts it is given: calling Stdout() or
// Stderr() from it would lock the same mutex again. The wait ends early once the child has exited
// and both pipes are closed, as no more text can come.
bool Worker::WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate is asked again because the wait also ends when the worker is gone; only a match
  // in the text counts as success.
  return cv_.wait_for(l, timeout, [&] { return pred(out_, err_) || (exited_ && out_closed_ && err_closed_); }) &&
         pred(out_, err_);
}

// Counts from the start of the worker, not from this call. To wait for a new occurrence, pass the
// present count plus one: with two already printed, times must be 3.
bool Worker::WaitStdout(std::string_view text, std::chrono::milliseconds timeout, size_t times) {
  return WaitFor([&](const std::string& out, const std::string&) { return Count(out, text) >= times; }, timeout);
}

bool Worker::WaitStderr(std::string_view text, std::chrono::milliseconds timeout, size_t times) {
  return WaitFor([&](const std::string&, const std::string& err) { return Count(err, text) >= times; }, timeout);
}

void Worker::Signal(int sig) {
  std::lock_guard<std::mutex> l(mu_);
  // A process id can be given to another process once its owner has been waited for, so nothing is
  // sent after the exit is recorded.
  if (!exited_) ::kill(pid_, sig);
}

// Waits for both pipes to close as well as for the exit, so that Stdout() and Stderr() are
// complete afterwards. No value means the time ran out; -1 means a signal ended the worker. An
// exit with 2 gives 2, a SIGKILL gives -1.
std::optional<int> Worker::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return exited_ && out_closed_ && err_closed_; })) return std::nullopt;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Worker::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return !exited_;
}

// ---------------------------------------------------------------------------
// NoticeReader

namespace {
// Replaces librdkafka's default logger, which would write to the test's stderr.
void Quiet(const rd_kafka_t*, int, const char*, const char*) {}
}  // namespace

// Assigns the partition by hand instead of subscribing, so there is no rebalance to wait for, and
// starts at the beginning, so notices sent before the reader was opened are read too. Only
// partition 0 is read, which is why Stack::Start creates this topic with one partition.
base::Result<std::unique_ptr<NoticeReader>> NoticeReader::Open(const std::string& bootstrap, const std::string& topic) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, Quiet);
  const std::pair<const char*, std::string> settings[] = {{"bootstrap.servers", bootstrap},
                                                          {"group.id", "e2e-notice-reader"},
                                                          {"enable.auto.commit", "false"},
                                                          {"auto.offset.reset", "earliest"},
                                                          {"fetch.wait.max.ms", "20"}};
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return base::Errorf("notice reader setting %s: %s", k, errstr);
    }
  }
  std::unique_ptr<NoticeReader> r(new NoticeReader());
  r->topic_ = topic;
  r->rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (r->rk_ == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds, so it is destroyed here on failure and
    // must not be after a success.
    rd_kafka_conf_destroy(conf);
    return base::Errorf("notice reader: %s", errstr);
  }
  // Sends the handle's other events to the consumer queue as well, so that rd_kafka_consumer_poll
  // is the only call that has to be served.
  rd_kafka_poll_set_consumer(r->rk_);
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_resp_err_t err = rd_kafka_assign(r->rk_, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("notice reader assign: %s", rd_kafka_err2str(err));
  return r;
}

NoticeReader::~NoticeReader() {
  // The handle is null when Open failed before or in rd_kafka_new. Closing comes before
  // destroying, as the consumer has to be shut down while its handle still exists.
  if (rk_ != nullptr) {
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
  }
}

// Values pile up over the calls, so n is a total since Open and not a number of new ones: Read(2)
// after Read(1) waits for one more and returns both. On a time-out the result is shorter than n.
std::vector<std::string> NoticeReader::Read(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (values_.size() < n && std::chrono::steady_clock::now() < deadline) {
    // One poll lasts up to 100 ms, so a call can overrun its deadline by about that much. Messages
    // that carry an error are dropped and the wait goes on.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      values_.emplace_back(static_cast<const char*>(m->payload), m->len);
    }
    rd_kafka_message_destroy(m);
  }
  return values_;
}

// The high watermark is the offset the next message will get. Offsets start at 0, so it is also
// the number of notices written: three have offsets 0 to 2 and give 3. Nothing is consumed, so
// Read is not affected.
base::Result<int64_t> NoticeReader::Published() {
  int64_t lo = 0, hi = 0;
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(rk_, topic_.c_str(), 0, &lo, &hi, 5000);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("watermarks: %s", rd_kafka_err2str(err));
  return hi;
}

// A consumer handle of the test's own that logs nothing, in `group` when it
// is not empty; the caller destroys it.
static base::Result<rd_kafka_t*> QuietConsumer(const std::string& bootstrap, const std::string& group) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, Quiet);
  if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
      (!group.empty() &&
       rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK)) {
    rd_kafka_conf_destroy(conf);
    return base::Error::New(errstr);
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Error::New(errstr);
  }
  return rk;
}

// Asks for the group's stored offset without subscribing, so it does not join the group or set off
// a rebalance among its members. If the group has committed nothing for the partition, the value
// is librdkafka's negative RD_KAFKA_OFFSET_INVALID, not an error.
base::Result<int64_t> CommittedOffset(const std::string& bootstrap, const std::string& group, const std::string& topic,
                                      int32_t partition) {
  auto [rk, cerr] = QuietConsumer(bootstrap, group);
  if (cerr) return base::Errorf("committed offset: %s", cerr.text());
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(parts, topic.c_str(), partition);
  rd_kafka_resp_err_t err = rd_kafka_committed(rk, parts, 10000);
  base::Result<int64_t> out;
  // The request can succeed as a whole while the partition has an error of its own. p points into
  // parts, so it has to be read before the list is destroyed.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = p->err;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    out.err = base::Errorf("committed offset: %s", rd_kafka_err2str(err));
  } else {
    out.value = p->offset;
  }
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(rk);
  return out;
}

// The offset names the next message to read, not the last one done: committing 5 means 0 to 4 are
// finished and the group resumes at 5.
base::Error CommitOffset(const std::string& bootstrap, const std::string& group, const std::string& topic,
                         int32_t partition, int64_t offset) {
  auto [rk, cerr] = QuietConsumer(bootstrap, group);
  if (cerr) return base::Errorf("commit offset: %s", cerr.text());
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), partition)->offset = offset;
  // The last argument 0 makes the commit synchronous, so the partition's own result is in the list
  // when the call returns.
  rd_kafka_resp_err_t err = rd_kafka_commit(rk, parts, 0);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = parts->elems[0].err;
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(rk);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("commit offset: %s", rd_kafka_err2str(err));
  return {};
}

// The first value is the oldest offset still kept, the second the one the next message will get,
// so their difference is 0 for an empty partition. This needs no group, hence the empty name.
base::Result<std::pair<int64_t, int64_t>> Watermarks(const std::string& bootstrap, const std::string& topic,
                                                     int32_t partition) {
  auto [rk, cerr] = QuietConsumer(bootstrap, "");
  if (cerr) return base::Errorf("watermarks: %s", cerr.text());
  int64_t low = -1, high = -1;
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &low, &high, 10000);
  rd_kafka_destroy(rk);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Errorf("watermarks: %s", rd_kafka_err2str(err));
  return std::make_pair(low, high);
}

// ---------------------------------------------------------------------------
// Stack

namespace {

base::Result<std::string> RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as not set.
  if (v == nullptr || *v == '\0') return base::Errorf("%s is not set; run the tests through scripts/test", name);
  return std::string(v);
}

bool ValidName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Fills every ${NAME} of `text` from `values`; a placeholder without a
// value is an error, so the document never reaches the worker half filled.
base::Result<std::string> Substitute(const std::string& text, const std::map<std::string, std::string>& values) {
  // Worked example: in "a ${X} b" with X = 1, open is 2 and close is 5, so "a " and "1" are
  // appended, at becomes 6 and the rest " b" follows, giving "a 1 b". A filled-in value is not
  // searched again, so a password that contains "${" arrives unchanged.
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = text.find("${", at);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open);
    if (close == std::string::npos) return base::Error::New("unterminated placeholder in the configuration");
    std::string name = text.substr(open + 2, close - open - 2);
    if (!ValidName(name)) {  // as envsubst: not a variable, kept as it is
      out.append(text, at, close + 1 - at);
      at = close + 1;
      continue;
    }
    auto it = values.find(name);
    if (it == values.end()) return base::Errorf("no value for ${%s}", name);
    out.append(text, at, open - at);
    out += it->second;
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Runs a program (the servers script) to its end; an error unless it
// exits with status 0.
base::Error RunCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as a path, with no search of PATH. posix_spawn returns its error number
  // instead of setting errno, hence strerror(rc).
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return base::Errorf("cannot run %s: %s", args[0], std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("waiting for %s: %s", args[0], std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Names the program and its first argument only; the Redis password is a later argument and so
    // stays out of the message. The status is the raw one from waitpid, so on Linux an exit with 1
    // is shown as 256.
    return base::Errorf("%s %s failed (status %d)", args[0], args.size() > 1 ? args[1] : "", status);
  }
  return {};
}

// A few random hex digits, so that a stack's own passwords occur nowhere
// but where the stack put them.
std::string RandomHex() {
  std::random_device rd;
  return base::Sprintf("%08x%08x", rd(), rd());
}

base::Result<std::string> MakeTempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/roomsub-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Errorf("mkdtemp: %s", std::strerror(errno));
  return std::string(tmpl);
}

// Makes a double-quoted YAML string, so that a name made of digits, say, stays a string. Quotes
// and backslashes are escaped, a"b becoming "a\"b"; control characters are not, so the input must
// have none.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// The order matters: the document needs the address or password of every part before it, and the
// relay needs the database's address. On an early return the half-built Stack is destroyed, so its
// destructor has to cope with members that were not set.
base::Result<std::unique_ptr<Stack>> Stack::Start(StackOptions options) {
  std::unique_ptr<Stack> s(new Stack());
  s->options_ = options;

  auto env = sqltest::FromEnv();
  if (env.err) return env.err;
  auto redis_addr = RequiredEnv("TEST_REDIS_AUTH_ADDR");
  if (redis_addr.err) return redis_addr.err;
  auto redis_password = RequiredEnv("TEST_REDIS_AUTH_PASSWORD");
  if (redis_password.err) return redis_password.err;

  s->redis_addr_ = redis_addr.value;
  s->servers_script_ = env.value.servers_script;
  s->secrets_.mysql_password = env.value.server.password;
  s->secrets_.redis_password = redis_password.value;
  s->secrets_.alilog_secret = "e2e-Alilog-Secret-7f3a";
  s->secrets_.gsdk_key = "e2e-Gsdk-AuthKey-91c2";
  // The stack's own secrets come in two steps: its Redis server starts here, while the MySQL user
  // has to wait until there is a database to grant rights on.
  if (options.own_secrets) {
    if (s->servers_script_.empty())
      return base::Error::New("TEST_SERVERS_SCRIPT is not set; run the tests through scripts/test");
    const std::string tag = RandomHex();
    s->secrets_.redis_password = "Own-Redis-Pass-" + tag;
    auto dir = MakeTempDir();
    if (dir.err) return dir.err;
    auto port = sqltest::FreePort();
    if (port.err) return port.err;
    // Recorded before the server is started, so that the destructor still stops it and removes the
    // directory if redis-start fails half way.
    s->redis_dir_ = dir.value;
    if (base::Error err = RunCommand({s->servers_script_, "redis-start", s->redis_dir_, std::to_string(port.value),
                                      s->secrets_.redis_password})) {
      return err;
    }
    s->redis_addr_ = base::Sprintf("127.0.0.1:%d", port.value);
  }

  sql::Config server = env.value.server;
  if (options.private_mysql) {
    auto ps = sqltest::PrivateServer::Start(env.value.servers_script, env.value.server.password);
    if (ps.err) return ps.err;
    s->private_server_ = std::move(ps.value);
    server = s->private_server_->config();
  }
  auto database = sqltest::TempDatabase::Create(server, "e2e", env.value.schema_file);
  if (database.err) return database.err;
  s->database_ = std::move(database.value);
  std::string mysql_user = server.user;
  if (options.own_secrets) {
    // A user for the worker alone, allowed on the stack's database only.
    const std::string password = "Own-MySQL-Pass-" + RandomHex();
    // Taken from the database's name, so it is as distinct as that name. The user and the password
    // go into the statements below as they are, so both must stay free of quotes; RandomHex yields
    // only hex digits.
    const std::string user = "w" + s->database_->name();
    auto created = s->db().Exec(base::Sprintf("CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s'", user, password));
    if (created.err) return created.err;
    // Recorded before the GRANT, so that the destructor drops the user even if the grant fails.
    s->mysql_user_ = user;
    auto granted =
        s->db().Exec(base::Sprintf("GRANT ALL PRIVILEGES ON `%s`.* TO '%s'@'127.0.0.1'", s->database_->name(), user));
    if (granted.err) return granted.err;
    s->secrets_.mysql_password = password;
    mysql_user = user;
  }

  // A delay alone is enough to get a relay. From here on mysql_addr() returns the relay's port, so
  // this has to come before the document is filled. The database's own config() still leads
  // straight to the server, so a pool opened from it is not held up by a frozen relay.
  if (options.mysql_relay || options.mysql_delay.count() > 0) {
    const sql::Config c = s->database_->config();
    auto relay = Relay::Start(c.host, c.port, options.mysql_delay);
    if (relay.err) return relay.err;
    s->relay_ = std::move(relay.value);
  }

  auto cluster = devkit::kafka::MockCluster::Start(std::max(1, options.kafka_brokers));
  if (cluster.err) return cluster.err;
  s->kafka_ = std::move(cluster.value);
  if (base::Error err = s->kafka_->CreateTopic(kFamilyGame, options.family_game_partitions)) return err;
  if (base::Error err = s->kafka_->CreateTopic(kTopicMsg, 1)) return err;
  // With several brokers, the leader of every partition and the group's coordinator are set to
  // broker 1, so it is fixed which broker the worker depends on.
  if (options.kafka_brokers > 1) {
    for (int32_t p = 0; p < options.family_game_partitions; ++p) {
      if (base::Error err = s->kafka_->SetPartitionLeader(kFamilyGame, p, 1)) return err;
    }
    if (base::Error err = s->kafka_->SetPartitionLeader(kTopicMsg, 0, 1)) return err;
    // The group of deploy/config.yaml.
    if (base::Error err = s->kafka_->SetGroupCoordinator("roomsub", 1)) return err;
  }
  auto publisher = devkit::kafka::Publisher::Connect(s->kafka_->Bootstrap());
  if (publisher.err) return publisher.err;
  s->publisher_ = std::move(publisher.value);
  auto notices = NoticeReader::Open(s->kafka_->Bootstrap(), kTopicMsg);
  if (notices.err) return notices.err;
  s->notices_ = std::move(notices.value);

  logsink::SinkOptions sink_options;
  sink_options.access_key_id = "e2e-akid";
  sink_options.access_key_secret = s->secrets_.alilog_secret;
  auto sink = logsink::Sink::Start(sink_options);
  if (sink.err) return sink.err;
  s->sink_ = std::move(sink.value);

  auto sample = sqltest::ReadFile(std::string(ROOMSUB_SOURCE_DIR) + "/deploy/config.yaml");
  if (sample.err) return sample.err;
  // Substitute fails on a placeholder that has no value here, so a new ${NAME} in
  // deploy/config.yaml needs an entry in this list.
  auto filled = Substitute(sample.value, {
                                             {"MYSQL_ADDR", s->mysql_addr()},
                                             {"MYSQL_PASSWORD", s->secrets_.mysql_password},
                                             {"REDIS_ADDR", s->redis_addr_},
                                             {"REDIS_PASSWORD", s->secrets_.redis_password},
                                             {"KAFKA_BROKER", s->kafka_->Bootstrap()},
                                             {"ALILOG_ENDPOINT", s->sink_->endpoint()},
                                             {"ALILOG_ACCESS_KEY_ID", sink_options.access_key_id},
                                             {"ALILOG_ACCESS_KEY_SECRET", s->secrets_.alilog_secret},
                                             {"GSDK_AUTH_KEY", s->secrets_.gsdk_key},
                                         });
  if (filled.err) return filled.err;
  s->config_ = filled.value;
  // The database and user names are replaced by key and not by placeholder. SetConfig edits
  // config_, so the filled text has to be stored there first.
  if (!s->SetConfig("mysql", "database", Quoted(s->database_->name()))) {
    return base::Error::New("deploy/config.yaml has no mysql database key");
  }
  if (!s->SetConfig("mysql", "username", Quoted(mysql_user)) ||
      !s->SetConfig("mysql_zhanji", "username", Quoted(mysql_user))) {
    return base::Error::New("deploy/config.yaml has no mysql username key");
  }

  configserver::Options cs;
  cs.app_id = "roomsub";
  cs.cluster = "default";
  cs.secret = options.config_secret;
  s->config_server_ = std::make_unique<configserver::ConfigServer>(cs);
  if (base::Error err = s->config_server_->Start()) return err;
  s->PublishConfig();

  auto dir = MakeTempDir();
  if (dir.err) return dir.err;
  s->work_dir_ = dir.value;
  return s;
}

// The body does what still needs the members: DROP USER goes through database_, and redis-stop
// needs the directory, so it runs before that is removed. The stack does not own its workers; they
// have to be gone first, as their working directories are deleted here.
Stack::~Stack() {
  if (config_server_) config_server_->Stop();
  std::error_code ec;
  if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_, ec);
  for (const std::string& dir : more_dirs_) std::filesystem::remove_all(dir, ec);
  if (!mysql_user_.empty() && database_) {
    (void)database_->pool().Exec(base::Sprintf("DROP USER IF EXISTS '%s'@'127.0.0.1'", mysql_user_));
  }
  if (!redis_dir_.empty()) {
    (void)RunCommand({servers_script_, "redis-stop", redis_dir_});
    std::filesystem::remove_all(redis_dir_, ec);
  }
}

base::Result<std::string> Stack::NewWorkDir() {
  auto dir = MakeTempDir();
  if (!dir.err) more_dirs_.push_back(dir.value);
  return dir;
}

std::string ThrowingWorkerBinary() { return ROOMSUB_THROWING_BINARY; }

std::string Stack::mysql_addr() const {
  if (relay_) return base::Sprintf("127.0.0.1:%d", relay_->port());
  const sql::Config c = database_->config();
  return base::Sprintf("%s:%d", c.host, c.port);
}

// Edits the text line by line rather than parsing YAML: a section is an unindented line that is
// exactly "name:", and its keys are indented by two spaces. Only the first match changes, and the
// value is written as given, so strings must come quoted. Without a match it returns false and
// leaves config_ alone. A worker sees the change only after PublishConfig.
bool Stack::SetConfig(const std::string& section, const std::string& key, const std::string& value) {
  std::istringstream in(config_);
  std::string line, out;
  bool in_section = false, done = false;
  while (std::getline(in, line)) {
    // Blank, indented and comment lines do not end a section. Comparing the whole line keeps
    // "mysql" apart from "mysql_zhanji", just as the colon in the test below keeps a key apart
    // from a longer one that begins with it.
    if (!line.empty() && line[0] != ' ' && line[0] != '#') in_section = line == section + ":";
    if (in_section && !done && line.rfind("  " + key + ":", 0) == 0) {
      line = "  " + key + ": " + value;
      done = true;
    }
    out += line;
    out += '\n';
  }
  if (done) config_ = out;
  return done;
}

void Stack::PublishConfig() { config_server_->PublishText(kNamespace, config_); }

base::Result<std::unique_ptr<Worker>> Stack::StartWorker(bool settings_file) {
  WorkerOptions options;
  options.settings_file = settings_file;
  return StartWorker(options);
}

base::Result<std::unique_ptr<Worker>> Stack::StartWorker(const WorkerOptions& options) {
  const std::string dir = options.work_dir.empty() ? work_dir_ : options.work_dir;
  const std::string ip = config_server_->address();
  // The child does not inherit the test's environment; it gets this short list and what is added
  // below. A variable the worker should see has to be passed on here or through options.env.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  // A sanitizer build's worker reports under the same options as the test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  // An earlier start in the same directory may have left a settings file, which would otherwise
  // still be there for a worker meant to be configured by its environment.
  std::filesystem::remove(dir + "/corvel.json");
  if (options.settings_file) {
    std::ofstream f(dir + "/corvel.json");
    f << base::Sprintf(R"({"appId": "roomsub", "cluster": "default", "namespaceNames": ["%s"], "ip": "%s", )"
                       R"("oneNamespaceMode": true, "tagname": "yaml", "enable_local_cache": %t})",
                       kNamespace, ip, options.local_backup);
    // The stream is closed at the end of this block, before Worker::Start, so the file is complete
    // when the child looks for it.
    if (!f) return base::Error::New("cannot write corvel.json");
  } else {
    env.push_back("corvel_appid=roomsub");
    env.push_back("corvel_cluster=default");
    env.push_back(std::string("corvel_namespaces=") + kNamespace);
    env.push_back("corvel_ip=" + ip);
    env.push_back("corvel_tagname=yaml");
    env.push_back("corvel_onenamespacemode=1");
    if (options.local_backup) env.push_back("corvel_enable_local_cache=1");
    if (!options.backup_dir.empty()) env.push_back("corvel_backup_dir=" + options.backup_dir);
  }
  // Added to the list and not merged: a name already set above would be in the environment twice.
  for (const std::string& e : options.env) env.push_back(e);
  return Worker::Start(options.binary.empty() ? ROOMSUB_BINARY : options.binary, dir, env, options.args);
}

base::Error Stack::PublishEvent(const std::string& json, int32_t partition, std::optional<std::string_view> key) {
  return publisher_->Publish(kFamilyGame, json, partition, key);
}

// ---------------------------------------------------------------------------
// Queries

std::map<std::string, std::string> QueryOne(sql::Pool& pool, const std::string& query,
                                            std::initializer_list<sql::Param> params) {
  // An empty map stands for no row and for a failed query alike. Only the first row is read, each
  // value as text; if two columns share a name, the later one wins, so a join may need aliases.
  std::map<std::string, std::string> row;
  auto rows = pool.Query(query, params);
  if (rows.err) return row;
  auto columns = rows.value.Columns();
  if (!columns.err && rows.value.Next()) {
    auto values = rows.value.Values();
    for (size_t i = 0; i < values.size() && i < columns.value.size(); ++i) row[columns.value[i]] = values[i].Text();
  }
  (void)rows.value.Close();
  return row;
}

// Returns -1 when the query fails or finds no row, so it suits counts and ids that cannot be -1
// themselves.
int64_t QueryInt(sql::Pool& pool, const std::string& query, std::initializer_list<sql::Param> params) {
  int64_t v = -1;
  sql::Row row = pool.QueryRow(query, params);
  if (row.Scan(&v)) return -1;
  return v;
}

}  // namespace workerstack
