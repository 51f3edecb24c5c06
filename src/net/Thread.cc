#include "net/Thread.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/Exception.h"
#include "base/Log.h"

namespace kelvane {

bool Thread::start() {
  try {
    std::thread([this] {
      // An exception leaving run() would end the whole process; log it and
      // let only this thread end.
      try {
        run();
      } catch (const Exception& e) {
        Log::get().log(1, "Exception: " + e.message());
      } catch (const ConstantError& e) {
        Log::get().log(1, std::string("Catched: ") + e.text);
      } catch (const std::exception& e) {
        Log::get().log(1, std::string("Exception: ") + e.what());
      } catch (...) {
        Log::get().log(1, "Exception: unknown");
      }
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
