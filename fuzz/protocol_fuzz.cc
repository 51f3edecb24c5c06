// The protocol's command lines as a client sends them: line splitting,
// control characters, the word splitting and the argument decoding of both
// protocol generations, the password masking, the anonymous gate and the
// session commands on a scratch instance. Commands that wait for a drive or
// start a tool are kept out (they would only measure timeouts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/Log.h"
#include "config/Config.h"
#include "fuzz/FuzzSupport.h"
#include "server/DaemonServices.h"
#include "server/Server.h"

using namespace kelvane;

namespace {

constexpr const char* kKeptOut[] = {"blank",    "burnCopy",  "burnSession",
                                    "putTrack", "linkTrack", "newAccount"};
DaemonServices* services = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = fuzz::scratch();
  fuzz::writeInstance(dir);
  std::filesystem::create_directories(dir.file("export/cd"));
  testing::writeFile(dir.file("export/cd/track.wav"), "RIFF");
  // Never destroyed, like the daemon's: one set of services for every input.
  services = new DaemonServices(*new Config(dir.file("config")));
  Log::get().setLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Anywhere, not only at a line's start: an overlong line is read in
  // pieces, and each piece is a command of its own.
  for (const char* word : kKeptOut)
    if (input.find(word) != std::string::npos) return 0;
  fuzz::exchange(input, [](Socket& socket) {
    {
      Server server(socket, services->protocol());
      server.run();
    }
    socket.release();  // the server closed the descriptor
  });
  return 0;
}
