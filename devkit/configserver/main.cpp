// The local configuration server: serves the namespaces of a directory for
// one application and cluster until SIGINT or SIGTERM. Editing a file of the
// directory publishes it; removing it unpublishes it.
//
//   configserver --dir deploy/configcenter [--app roomsub] [--cluster default]
//                [--port 8080] [--hold-ms 60000] [--secret KEY]
//
// With --secret every request must be signed with that access key; others
// are answered 401.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "devkit/configserver/config_server.h"
#include "platform/base/format.h"

int main(int argc, char** argv) {
  configserver::Options options;
  options.port = 8080;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        base::Printf("configserver: %s needs a value\n", arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--dir") options.dir = next();
    else if (arg == "--app") options.app_id = next();
    else if (arg == "--cluster") options.cluster = next();
    else if (arg == "--port") options.port = static_cast<uint16_t>(std::atoi(next().c_str()));
    else if (arg == "--hold-ms") options.hold = std::chrono::milliseconds(std::atoll(next().c_str()));
    else if (arg == "--secret") options.secret = next();
    else {
      base::Printf(
          "usage: configserver --dir DIR [--app APP] [--cluster CLUSTER] [--port PORT] [--hold-ms MS] [--secret "
          "KEY]\n");
      return 2;
    }
  }
  if (options.dir.empty()) {
    base::Printf("configserver: --dir is required\n");
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  configserver::ConfigServer server(options);
  if (base::Error err = server.Start()) {
    base::Printf("configserver: %s\n", err.text());
    return 1;
  }
  base::Printf("configserver: serving %s as appId %s cluster %s on %s (hold %dms%s)\n", options.dir, options.app_id,
               options.cluster, server.address(), options.hold.count(),
               options.secret.empty() ? "" : ", access key required");
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
