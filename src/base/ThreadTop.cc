#include "base/ThreadTop.h"

#include <exception>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"

namespace kelvane {

void runAtThreadTop(const std::function<void()>& body) {
  try {
    body();
  } catch (const Exception& e) {
    Log::get().log(1, "Exception: " + e.message());
  } catch (const std::exception& e) {
    // Not ours (allocation, a library): still ends only this thread's work.
    Log::get().log(1, std::string("Exception: ") + e.what());
  } catch (...) {
    Log::get().log(1, "Exception: unknown");
  }
}

}  // namespace kelvane
