// logsink: a local stand-in of the log service for a local run. Listens on
// 127.0.0.1, accepts PutLogs requests signed with the key pair from the
// environment (LOGSINK_ACCESS_KEY_ID, LOGSINK_ACCESS_KEY_SECRET) and prints
// every accepted entry as one JSON line on standard output; GET /entries
// shows all of them again. Stops on SIGINT or SIGTERM.
//
//   logsink [port]     (default 0: a free port, printed on standard error)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devkit/logsink/sink.h"
#include "platform/base/format.h"

int main(int argc, char** argv) {
  logsink::SinkOptions opts;
  if (const char* id = std::getenv("LOGSINK_ACCESS_KEY_ID")) opts.access_key_id = id;
  if (const char* secret = std::getenv("LOGSINK_ACCESS_KEY_SECRET")) opts.access_key_secret = secret;
  if (argc > 1) {
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
      std::fprintf(stderr, "usage: logsink [port]\n");
      return 2;
    }
    opts.port = static_cast<int>(port);
  }
  opts.on_entry = [](const logsink::SinkEntry& e) { base::WriteStdout(logsink::Sink::ToJson(e) + "\n"); };

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto sink = logsink::Sink::Start(opts);
  if (sink.err) {
    std::fprintf(stderr, "logsink: %s\n", sink.err.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "logsink: listening on %s, access key id %s\n", sink.value->endpoint().c_str(),
               opts.access_key_id.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "logsink: stopping, %lld entries received\n", static_cast<long long>(sink.value->entry_count()));
  return 0;
}
