// Helpers shared by the fuzz targets: one scratch directory per fuzzing
// process and a socket pair whose far end a server function serves while a
// second thread feeds it the input and drains the replies. Single-threaded
// use by the fuzzing loop.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/UniqueFd.h"
#include "net/Socket.h"
#include "testing/TempDir.h"

namespace kelvane::fuzz {

/// The scratch directory of this process, removed at exit.
inline const testing::TempDir& scratch() {
  static testing::TempDir dir;
  return dir;
}

/// Writes a small instance into dir: spool, home and export directories, a
/// configuration of small limits with anonymous use, and empty message and
/// account files. A regular file stands where the log directory would be,
/// so nothing is logged to disk (the saved unknown lines would fill it).
inline void writeInstance(const testing::TempDir& dir) {
  for (const char* d : {"spool", "home", "export"}) std::filesystem::create_directories(dir.file(d));
  testing::writeFile(dir.file("nolog"), "");
  testing::writeFile(dir.file("config"),
                     "spoolDir = " + dir.file("spool") + "\nhomeDir = " + dir.file("home") +
                         "\nlogDir = " + dir.file("nolog/log") + "\nexportDir = " + dir.file("export") +
                         "\nanonymousUse = on\nDVDSupport = off\nmaxMBytesPerSession = 2\n"
                         "maxMBytesInSpoolDir = 20\nwaitForCD = 1\n");
  testing::writeFile(dir.file("greeting"), "");
  testing::writeFile(dir.file("waitForCD"), "insert\n");
  testing::writeFile(dir.file("accounts"), "");
}

/// Serves input to serve(socket) over a fresh socket pair: the other end
/// writes input, shuts its side down and reads everything sent back, so the
/// server never blocks on a full buffer. Returns the bytes sent back.
inline std::string exchange(const std::string& input, const std::function<void(Socket&)>& serve) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  UniqueFd client(fds[1]);
  std::string replies;
  std::thread peer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::send(client.get(), input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(client.get(), SHUT_WR);
    char buf[8192];
    ssize_t n;
    while ((n = ::read(client.get(), buf, sizeof buf)) > 0) replies.append(buf, static_cast<size_t>(n));
  });
  {
    auto socket = std::make_unique<Socket>(UniqueFd(fds[0]));
    socket->setDrainWait(std::chrono::milliseconds(1));
    serve(*socket);
  }
  peer.join();
  return replies;
}

}  // namespace kelvane::fuzz
