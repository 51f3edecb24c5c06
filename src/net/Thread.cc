/*
 * Hands the object to a detached thread through a raw this pointer, so exactly one side, the
 * thread's lambda or the catch block, deletes it.
 */
#include "net/Thread.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/Log.h"
#include "base/ThreadTop.h"

namespace kelvane {

bool Thread::start() {
  try {
    std::thread([this] {
      runAtThreadTop([this] { run(); });
      delete this;
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    Log::get().log(1, std::string("cannot create thread: ") + e.what());
    delete this;
    return false;
  }
}

}  // namespace kelvane
