// The process's own figures, read from /proc/self at scrape time.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/metrics/metrics.h"

namespace metrics {
namespace {

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses, so the scan starts after its last ')').
bool ReadStat(double* cpu_seconds, double* start_seconds, double* rss_bytes) {
  std::ifstream f("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  // Field 3 is the state; utime and stime are 14 and 15, starttime 22, rss 24.
  double utime = 0, stime = 0, start_ticks = 0, rss_pages = 0;
  for (int i = 3; i <= 24 && (in >> field); ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
    if (i == 22) start_ticks = std::stod(field);
    if (i == 24) rss_pages = std::stod(field);
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  *cpu_seconds = (utime + stime) / ticks;
  *rss_bytes = rss_pages * static_cast<double>(sysconf(_SC_PAGESIZE));
  // starttime counts ticks since boot; the boot time is in /proc/stat.
  std::ifstream ps("/proc/stat");
  std::string line;
  double btime = 0;
  while (std::getline(ps, line)) {
    if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
  }
  *start_seconds = btime + start_ticks / ticks;
  return true;
}

double OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

void Collect(Writer& w) {
  double cpu = 0, start = 0, rss = 0;
  if (ReadStat(&cpu, &start, &rss)) {
    w.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}, cpu);
    w.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", {}, rss);
    w.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {}, start);
  }
  w.Gauge("process_open_fds", "Number of open file descriptors.", {}, OpenFds());
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    w.Gauge("process_max_fds", "Maximum number of open file descriptors.", {}, static_cast<double>(rl.rlim_cur));
  }
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  static std::mutex mu;
  static std::vector<Registry*> done;
  std::lock_guard<std::mutex> l(mu);
  for (Registry* r : done) {
    if (r == &registry) return;
  }
  done.push_back(&registry);
  registry.AddCollector(&Collect);
}

}  // namespace metrics
