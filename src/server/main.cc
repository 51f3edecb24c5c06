// The daemon's entry point: options, background, pid file, privileges,
// configuration check and the accept loop.
#include <cstdio>
#include <cstring>

#include "base/Version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fg") == 0 || strcmp(argv[i], "--stdout") == 0) continue;
    printf("%s %s\n", kelvane::kProductName, kelvane::kVersion);
    printf("Network CD/DVD writing server\n");
    printf("Usage: %s [options]\n", argv[0]);
    printf("\t--fg\t\tdo not go to the background\n");
    printf("\t--stdout\twrite the log to stdout\n");
    printf("\n");
    return 0;
  }
  return 0;
}
