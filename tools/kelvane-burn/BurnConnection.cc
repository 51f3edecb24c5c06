/*
 * Carries one conversation with the server over a socket, plain or encrypted. Commands go out
 * through sendAll and come back through readReply, which takes lines from readLine until a final
 * one; readLine cuts them out of buffer_ and has receiveSome refill it. The signal handler only
 * sets a flag, and the send and receive loops look at that flag between waits, so the real work of
 * a Ctrl-C happens in interrupted(), in ordinary code. The constructor must get through the
 * greeting before a command is sent, since otherwise greeting lines would be read as the command's
 * reply.
 */
#include "kelvane-burn/BurnConnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

#include "base/Exception.h"
#include "base/Format.h"
#include "kelvane-burn/ExitStatus.h"

namespace kelvane::burn {
namespace {

// The server reads a command line into 1024 bytes: 1023 and its end. A longer
// line would be taken as two commands, so it is never sent.
constexpr size_t kMaxLine = 1023;
// The server greets a silent client after ten seconds; allow for a slow start.
constexpr std::chrono::seconds kGreetingWait{30};

// Shared by the whole process, not held per connection. It is a flag and not a count: two Ctrl-C
// presses before the next look at it act as one.
volatile sig_atomic_t interruptSeen = 0;

void onSigint(int) { interruptSeen = 1; }

UniqueFd connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0)
    throw ClientError{ExitStatus::kCannotConnect, "cannot find the server " + host + ": " + gai_strerror(rc)};
  std::string failure = "no address";
  UniqueFd fd;
  for (addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      failure = errorText(errno);
      continue;
    }
    int r = connect(s.get(), a->ai_addr, a->ai_addrlen);
    // No interrupt handler can be set while the connection is still being built, so Ctrl-C here
    // restores the default action and ends the process.
    if (r != 0 && errno == EINTR && interruptSeen) {
      signal(SIGINT, SIG_DFL);
      raise(SIGINT);
    }
    if (r == 0) {
      fd = std::move(s);
      break;
    }
    failure = errorText(errno);
  }
  freeaddrinfo(found);
  if (!fd)
    throw ClientError{ExitStatus::kCannotConnect,
                      strprintf("cannot connect to %s port %d: ", host.c_str(), port) + failure};
  // A server that vanishes without closing is noticed within about two
  // minutes instead of the system's two hours.
  int on = 1, idle = 60, interval = 10, count = 6;
  // The probes start after 60 idle seconds and 6 of them go out 10 seconds apart: 60 + 6 * 10 =
  // 120 seconds. Results are ignored because the connection works without these settings.
  setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return fd;
}

}  // namespace

BurnConnection::BurnConnection(const std::string& host, int port, bool klvpRequest, LineObserver observer,
                               const Encryption& encryption)
    : fd_(connectTo(host, port)), observer_(std::move(observer)) {
  if (encryption.tls) {
    // Verified before anything of ours (a password above all) goes out.
    try {
      // The session works on the descriptor that fd_ owns, so fd_ has to stay open as long as tls_
      // is in use.
      tls_ = TLSSession::connect(fd_.get(), TLSContext::forClient(encryption.caFile), host);
      tls_->handshake(std::chrono::steady_clock::now() + kGreetingWait);
    } catch (const Exception& e) {
      throw ClientError{
          ExitStatus::kCannotConnect,
          strprintf("no secure connection to %s port %d: ", host.c_str(), port) + e.message() +
              (encryption.caFile.empty() ? " (for a private authority give its certificate with --ca FILE)"
                                         : "")};
    }
  }
  if (klvpRequest) sendAll("KLVP / HTTP/1.0\r\n\r\n", "the greeting");
  for (;;) {
    // The 30 seconds apply to each greeting line anew, not to the greeting as a whole.
    std::string line = readLine(kGreetingWait, "the greeting");
    greeting_.push_back(line);
    if (!isFinal(line)) continue;
    // Tested before the general refusal below, which this line would also match, so that the user
    // gets the advice about --tls.
    if (line == "ERR this server needs TLS")
      throw ClientError{ExitStatus::kRefused,
                        "the server accepts only encrypted connections: retry with --tls (and "
                        "--ca FILE when its certificate comes from a private authority)"};
    if (line.compare(0, 3, "OK ") != 0)
      throw ClientError{ExitStatus::kRefused, "the server refused the connection", line};
    break;
  }
}

// The goodbye needs the socket, and this body runs before the members, fd_ among them, are
// destroyed.
BurnConnection::~BurnConnection() {
  if (tls_) tls_->close();
}

void BurnConnection::catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait in poll() must end with EINTR
  sigaction(SIGINT, &action, nullptr);
  // A parent may have left SIGINT blocked (masks are inherited across exec).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Returns at once when nothing is pending. With a handler set, it returns after the call and the
// interrupted wait goes on.
void BurnConnection::interrupted() {
  if (!interruptSeen) return;
  // Cleared before the handler runs, so that a Ctrl-C during the handler counts as a new one.
  interruptSeen = 0;
  if (onInterrupt_) {
    onInterrupt_();
    return;
  }
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

// The blank after the word is part of the test: "OK done" is final, "OKAY" is not. Lines shorter
// than the prefix simply compare unequal.
bool BurnConnection::isFinal(const std::string& line) {
  return line.compare(0, 3, "OK ") == 0 || line.compare(0, 4, "ERR ") == 0;
}

Reply BurnConnection::command(const std::string& line) { return commandWithData(line, {}); }

Reply BurnConnection::commandWithData(const std::string& line, std::string_view data) {
  const std::string what = commandName(line);
  // Checked before a byte is sent, so the connection is still in step after this error. The
  // newline and the data do not count towards the limit.
  if (line.size() > kMaxLine)
    throw ClientError{ExitStatus::kUsage, "a name is too long for the protocol (" + what + " line of " +
                                              std::to_string(line.size()) + " bytes, at most 1023)"};
  std::string bytes = line + "\n";
  bytes.append(data);
  sendAll(bytes, what);
  return readReply(what);
}

Reply BurnConnection::readReply(const std::string& what) {
  // The limit restarts with each line: with 60 seconds, a job that reports every 50 seconds can
  // run for hours. The value -1 makes readLine wait without a deadline.
  std::chrono::milliseconds timeout =
      silenceLimit_.count() > 0 ? std::chrono::milliseconds(silenceLimit_) : std::chrono::milliseconds(-1);
  for (;;) {
    std::string line = readLine(timeout, what);
    if (line.compare(0, 3, "OK ") == 0) return Reply{true, line.substr(3), line};
    if (line.compare(0, 4, "ERR ") == 0) return Reply{false, line.substr(4), line};
  }
}

// Loops because one call may take only part of the bytes; what was taken is cut off the front.
// Sending has no time limit.
void BurnConnection::sendAll(std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n;
    if (tls_) {
      n = tls_->transmit(bytes.data(), bytes.size());
      if (n == Channel::kWouldBlock) {
        // An encrypted session may have to read before it can write, so the events come from the
        // session. The same bytes are then offered again.
        pollfd p{fd_.get(), tls_->waitEvents(), 0};
        if (poll(&p, 1, 500) < 0 && errno == EINTR) interrupted();
        continue;
      }
      if (n == 0)
        throw ClientError{ExitStatus::kDropped, "the connection to the server broke while sending " + what +
                                                    ": " + tls_->failure()};
    } else {
      // MSG_NOSIGNAL turns a closed connection into an error return; SIGPIPE would end the process
      // before ClientError could be thrown.
      n = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (n < 0 && errno == EINTR) {
      interrupted();
      continue;
    }
    if (n <= 0)
      throw ClientError{ExitStatus::kDropped,
                        "the connection to the server broke while sending " + what + ": " + errorText(errno)};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string BurnConnection::readLine(std::chrono::milliseconds timeout, const std::string& what) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole line, however many pieces it comes in. For a negative timeout
  // the value is meaningless and is not looked at.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      // Bytes after the newline stay for the next call: "a\r\nb" yields "a" and leaves "b". A
      // complete line already here is returned even when the deadline has passed.
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (observer_) observer_(line);
      return line;
    }
    int wait = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        throw ClientError{ExitStatus::kDropped, "the server said nothing for too long during " + what};
      wait = static_cast<int>(left.count());
    }
    // A Ctrl-C that came while no poll() was waiting shows up here within
    // half a second.
    interrupted();
    constexpr int kSignalCheck = 500;
    // A remaining time of 1200 ms is thus waited out in slices of about 500, 500 and 200.
    if (wait < 0 || wait > kSignalCheck) wait = kSignalCheck;
    char chunk[4096];
    long n = receiveSome(chunk, sizeof chunk, wait, what);
    if (n < 0) continue;  // the deadline check above ends the wait
    if (n == 0) throw ClientError{ExitStatus::kDropped, "the server closed the connection during " + what};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// A return of 0 comes only from a plain connection; the end of an encrypted one throws here, with
// the session's own reason.
long BurnConnection::receiveSome(char* chunk, size_t size, int wait, const std::string& what) {
  short events = POLLIN;
  if (tls_) {
    // Decrypted bytes may be waiting that no poll would show.
    long n = tls_->receive(chunk, size);
    if (n > 0) return n;
    if (n == 0)
      throw ClientError{ExitStatus::kDropped,
                        "the encrypted connection ended (" + tls_->failure() + ") during " + what};
    events = tls_->waitEvents();
  }
  pollfd p{fd_.get(), events, 0};
  int r = poll(&p, 1, wait);
  if (r < 0 && errno == EINTR) interrupted();
  // Timeout, interruption and poll failure all return -1, and readLine decides whether time is
  // left for another round.
  if (r <= 0) return -1;
  if (tls_) return -1;  // the next call decrypts what came
  ssize_t n = recv(fd_.get(), chunk, size, 0);
  if (n < 0 && errno == EINTR) {
    interrupted();
    return -1;
  }
  if (n < 0)
    throw ClientError{ExitStatus::kDropped, "the connection broke (" + errorText(errno) + ") during " + what};
  return n;
}

}  // namespace kelvane::burn
