// ConnectionPool: the threads that take connections from the listening
// socket and serve them. Idle threads wait in accept() themselves, so a
// connection costs neither a new thread nor a hand-over from one thread to
// another. The thread that takes the last idle place starts a new one before
// it serves, so the next client never waits for a busy connection; after a
// burst up to maxIdle threads stay, the others end. Threads are detached and
// share the pool's state (listener included) with the object, so the object
// may go before them. The state's mutex guards the counts and the failure.
#pragma once

#include <functional>
#include <memory>

#include "base/Exception.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"

namespace kelvane {

class ConnectionPool {
 public:
  /// Serves one connection on the calling thread; must not throw.
  using Handler = std::function<void(std::unique_ptr<Socket>)>;
  static constexpr int kMaxIdle = 64;

  ConnectionPool(std::unique_ptr<ServerSocket> listener, Handler handler, int maxIdle = kMaxIdle);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  /// Leaves the threads running on the shared state.
  ~ConnectionPool();

  /// Starts the first thread.
  void start();

  /// Blocks until accepting fails for good and returns that failure (the
  /// listener's "accept() failed on port N"). Meanwhile, whenever no thread
  /// waits for connections because none could be made, tries again every
  /// second.
  Exception waitForFailure();

  /// Living threads, and those of them waiting for a connection (for tests
  /// and the curious; the figures may change at once).
  int threads() const;
  int idleThreads() const;

 private:
  struct State;
  static bool startThread(const std::shared_ptr<State>& state);
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace kelvane
