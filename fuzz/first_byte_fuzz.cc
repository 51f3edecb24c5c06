// A connection's first bytes as any peer may send them: the decision
// between a TLS handshake, a browser and a protocol client, the handshake
// with whatever follows a record type of 22, the refusal of plain peers
// when TLS is required, and, through a real session, the same decision
// inside the encrypted channel. The first input byte picks the case: bit 0
// refuses plain peers, bit 1 sends the rest inside a TLS session.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "fuzz/FuzzSupport.h"
#include "net/Socket.h"
#include "net/TLSSession.h"
#include "server/ConnectionSecurity.h"
#include "server/ConnectionThread.h"
#include "server/DaemonServices.h"

using namespace kelvane;

namespace {

// Commands that wait for a drive or start a tool: they would only measure
// time-outs (the protocol's own target covers the rest).
constexpr const char* kKeptOut[] = {"blank",    "burnCopy",  "burnSession",
                                    "putTrack", "linkTrack", "newAccount"};

// Two scratch instances: one that allows plain peers, one that refuses them.
DaemonServices* tlsAllowed = nullptr;
DaemonServices* tlsOnly = nullptr;
std::shared_ptr<const TLSContext> client;

// The peer: sends input (plain, or inside a session it opens), closes its
// side and reads everything the server sends until it closes.
void peer(int fd, const std::string& input, bool encrypted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::unique_ptr<TLSSession> session;
  if (encrypted) {
    session = TLSSession::connect(fd, client, "localhost");
    try {
      session->handshake(deadline);
    } catch (const Exception&) {
      abort();  // the server must complete a handshake with a real client
    }
  }
  size_t done = 0;
  while (done < input.size()) {
    long n = session ? session->transmit(input.data() + done, input.size() - done)
                     : ::send(fd, input.data() + done, input.size() - done, MSG_NOSIGNAL);
    if (n == Channel::kWouldBlock && session) {
      if (!Channel::waitFor(fd, session->waitEvents(), deadline)) break;
      continue;
    }
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (session) session->close();
  shutdown(fd, SHUT_WR);
  char buf[8192];
  for (;;) {
    long n = session ? session->receive(buf, sizeof buf) : ::read(fd, buf, sizeof buf);
    if (n == Channel::kWouldBlock && session) {
      if (!Channel::waitFor(fd, session->waitEvents(), deadline + std::chrono::seconds(10))) break;
      continue;
    }
    if (n <= 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = fuzz::scratch();
  fuzz::writeInstance(dir);
  testing::writeFile(dir.file("status.html"), "<html><head></head><!-- status --></html>");
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 2 -subj /CN=localhost -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  if (system(make.c_str()) != 0) abort();
  // Never destroyed, like the daemon's: one configuration and services for every input.
  Config* config = new Config(dir.file("config"));
  // Every input is a connection from 127.0.0.1: the per-address limits
  // would soon refuse them all.
  config->maxTLSHandshakesPerMinute = 0;
  config->maxPendingConnectionsPerPeer = 0;
  Log::get().setLevel(0);
  tlsAllowed = new DaemonServices(*config);
  tlsAllowed->security.configure(cert, key, false, 12411);
  tlsOnly = new DaemonServices(*config);
  tlsOnly->security.configure(cert, key, true, 12411);
  client = TLSContext::forClient(cert);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const bool refusePlain = data[0] & 1;
  const bool encrypted = data[0] & 2;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const char* word : kKeptOut)
    if (input.find(word) != std::string::npos) return 0;
  // Silence would be a protocol client after ten seconds: every input ends
  // (the peer closes), so the first wait never runs out.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  UniqueFd far(fds[1]);
  std::thread other(peer, far.get(), std::cref(input), encrypted);
  auto socket = std::make_unique<Socket>(UniqueFd(fds[0]));
  socket->setDrainWait(std::chrono::milliseconds(1));
  ConnectionThread::serve(std::move(socket), refusePlain ? *tlsOnly : *tlsAllowed);
  other.join();
  return 0;
}
