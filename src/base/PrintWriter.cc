#include "base/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/Channel.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"

namespace kelvane {

namespace {
constexpr const char* kCategory = "PrintWriter::write";
}  // namespace

PrintWriter::PrintWriter(int fd, std::chrono::milliseconds writeWait) : writeWait_(writeWait) {
  fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!fd_) {
    int err = errno;
    throw Exception::format("PrintWriter::PrintWriter: dup %d %s", err, errorText(err).c_str());
  }
}

PrintWriter PrintWriter::borrowing(int fd, std::chrono::milliseconds writeWait) {
  return PrintWriter(UniqueFd(fd), false, writeWait);
}

PrintWriter PrintWriter::through(Channel* channel, int fd, std::chrono::milliseconds writeWait) {
  PrintWriter out(UniqueFd(fd), false, writeWait);
  out.channel_ = channel;
  return out;
}

void PrintWriter::writeThroughChannel(const char* bytes, size_t length) {
  while (length > 0) {
    long n = channel_->transmit(bytes, length);
    if (n == Channel::kWouldBlock) {
      if (!Channel::waitFor(fd_.get(), channel_->waitEvents(), std::chrono::steady_clock::now() + writeWait_))
        throw Exception("timeout");
      continue;
    }
    if (n <= 0) {
      Log::get().debug(kCategory, "write: the encrypted connection failed");
      return;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void PrintWriter::close() {
  if (!fd_) return;
  flush();
  if (owned_)
    fd_.reset();
  else
    fd_.release();
}

void PrintWriter::write(const char* bytes, size_t offset, size_t length) {
  if (channel_) {
    if (fd_) writeThroughChannel(bytes + offset, length);
    return;
  }
  using Clock = std::chrono::steady_clock;
  bool isSocket = true;
  // A socket with room takes the bytes at once; the poll (and its time
  // limit) is needed only once it has none.
  bool tryAtOnce = true;
  while (length > 0) {
    if (!fd_) return;
    const bool polling = !(tryAtOnce && isSocket);
    if (polling) {
      // poll, not a fixed-size descriptor set: any descriptor number works.
      struct pollfd p = {fd_.get(), POLLOUT, 0};
      const auto deadline = Clock::now() + writeWait_;
      int r;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r >= 0 || errno != EINTR) break;
      }
      if (r < 0) {
        int err = errno;
        Log::get().debug(kCategory, strprintf("select: errno = %d <%s>", err, errorText(err).c_str()));
      } else if (r == 0) {
        throw TimeoutError();
      }
    }

    ssize_t n;
    for (;;) {
      // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
      // MSG_DONTWAIT: being writable means some room, not room for all;
      // the descriptor's own flags are shared with the caller's copy and
      // stay as they are. A pipe takes PIPE_BUF bytes without blocking.
      n = isSocket ? ::send(fd_.get(), bytes + offset, length,
                            MSG_NOSIGNAL | MSG_DONTWAIT | (closedAfter_ ? MSG_MORE : 0))
                   : ::write(fd_.get(), bytes + offset, std::min<size_t>(length, PIPE_BUF));
      if (n < 0 && errno == ENOTSOCK && isSocket) {
        isSocket = false;
        if (!polling) break;  // a pipe is written only once it has room
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (n < 0 && !isSocket && !polling) continue;  // found out it is a pipe
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        tryAtOnce = false;
        continue;
      }
      Log::get().debug(kCategory, strprintf("write: errno = %d <%s>", err, errorText(err).c_str()));
      return;
    }
    if (n == 0) return;
    offset += static_cast<size_t>(n);
    length -= static_cast<size_t>(n);
  }
}

}  // namespace kelvane
