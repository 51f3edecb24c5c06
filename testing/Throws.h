// thrownText: what a test expects of a refusal, the text of the Exception a
// call throws. Header only.
#pragma once

#include <functional>
#include <string>

#include "base/Exception.h"

namespace kelvane::testing {

/// The message of the Exception f throws; "<no exception>" when it returns.
/// Anything else it throws goes on to the test.
inline std::string thrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message();
  }
  return "<no exception>";
}

}  // namespace kelvane::testing
