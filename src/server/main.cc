// The daemon's entry point: options, background, pid file, privileges,
// configuration check, engine start and the accept loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "base/Version.h"
#include "config/Config.h"
#include "server/Startup.h"

namespace {

void printUsage(const char* argv0) {
  printf("%s %s\n", kelvane::kProductName, kelvane::kVersion);
  printf("Network CD/DVD writing server\n");
  printf("Usage: %s [options]\n", argv0);
  printf("\t--fg\t\tdo not go to the background\n");
  printf("\t--stdout\twrite the log to stdout\n");
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  kelvane::DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fg") == 0) {
      options.foreground = true;
    } else if (strcmp(argv[i], "--stdout") == 0) {
      options.toStdout = true;
    } else {
      printUsage(argv[0]);
      return 0;
    }
  }
  // The configuration is read before anything else, as the log and the
  // start-up need it.
  // Never destroyed, like the services made from it: detached threads read
  // it while the process exits.
  auto* config = new kelvane::Config(kelvane::Config::daemonConfigFile());
  return kelvane::runDaemon(options, *config);
}
