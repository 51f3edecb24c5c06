/*
 * Runs a self-renewing set of detached threads on one listening socket. Each worker loops in
 * work(): it accepts, leaves the idle count, starts a successor through startThread() if it was
 * the last idle one, runs the handler, then goes back to accept() or ends. Counts, failure and
 * wantThread change under State's mutex, and changed wakes waitForFailure(), which returns the
 * stored accept failure or retries a thread creation that failed.
 */
#include "net/ConnectionPool.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/Log.h"
#include "base/Mutex.h"
#include "base/ThreadTop.h"

namespace kelvane {

struct ConnectionPool::State {
  State(std::unique_ptr<ServerSocket> l, Handler h, int m)
      : listener(std::move(l)), handler(std::move(h)), maxIdle(m) {}

  const std::unique_ptr<ServerSocket> listener;
  const Handler handler;
  const int maxIdle;

  mutable Mutex mutex;
  std::condition_variable_any changed;
  int threads GUARDED_BY(mutex) = 0;  // living workers
  int idle GUARDED_BY(mutex) = 0;     // workers in accept() or on their way back to it
  // No worker accepts and the last attempt to make one failed.
  bool wantThread GUARDED_BY(mutex) = false;
  std::optional<Exception> failure GUARDED_BY(mutex);
  int accepted GUARDED_BY(mutex) = 0;
};

ConnectionPool::ConnectionPool(std::unique_ptr<ServerSocket> listener, Handler handler, int maxIdle)
    : state_(std::make_shared<State>(std::move(listener), std::move(handler), maxIdle < 1 ? 1 : maxIdle)) {}

ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::start() { startThread(state_); }

bool ConnectionPool::startThread(const std::shared_ptr<State>& state) {
  {
    // The worker is counted before it exists, so its own decrements after accept() find it
    // included. If creation fails, the catch takes both counts back.
    MutexLock guard(state->mutex);
    ++state->threads;
    ++state->idle;
  }
  try {
    std::thread([state] { runAtThreadTop([&state] { work(state); }); }).detach();
    return true;
  } catch (const std::system_error& e) {
    Log::get().log(1, std::string("cannot create thread: ") + e.what());
    MutexLock guard(state->mutex);
    --state->threads;
    --state->idle;
    state->wantThread = true;
    state->changed.notify_all();
    return false;
  }
}

void ConnectionPool::work(const std::shared_ptr<State>& state) {
  Log& log = Log::get();
  for (;;) {
    log.verbose("waiting for request...");
    std::unique_ptr<Socket> socket;
    try {
      socket = state->listener->accept();
    } catch (const Exception& e) {
      MutexLock guard(state->mutex);
      --state->idle;
      --state->threads;
      if (!state->failure) state->failure = e;
      state->changed.notify_all();
      return;
    }
    bool another;
    int number;
    {
      MutexLock guard(state->mutex);
      number = ++state->accepted;
      // With idle at 1 this accept brings it to 0 and a successor is due; from 2 it drops to 1 and
      // another worker still accepts. After a failure no successor is started.
      another = --state->idle == 0 && !state->failure;
    }
    if (log.level() > 3) log.verbose("Connection " + std::to_string(number) + " accepted");
    if (another) startThread(state);

    // The handler catches what a connection throws; anything else must
    // still not end the process.
    runAtThreadTop([&] { state->handler(std::move(socket)); });

    MutexLock guard(state->mutex);
    // This worker is not in idle here: with maxIdle 3 it stays when two others are idle and ends
    // when three are.
    if (state->failure || state->idle >= state->maxIdle) {
      --state->threads;
      state->changed.notify_all();
      return;
    }
    ++state->idle;
  }
}

Exception ConnectionPool::waitForFailure() {
  State& state = *state_;
  for (;;) {
    {
      MutexLock guard(state.mutex);
      while (!state.failure && !(state.wantThread && state.idle == 0)) state.changed.wait(state.mutex);
      if (state.failure) return *state.failure;
      // Cleared before the retry, because a failing startThread() sets it again for the next
      // round.
      state.wantThread = false;
    }
    if (!startThread(state_)) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int ConnectionPool::threads() const {
  MutexLock guard(state_->mutex);
  return state_->threads;
}

int ConnectionPool::idleThreads() const {
  MutexLock guard(state_->mutex);
  return state_->idle;
}

}  // namespace kelvane
