/*
 * Tests two fixed paths for execute permission and, when both pass, lets python3 try to import
 * selenium.
 */
#include "testing/Browser.h"

#include <unistd.h>

#include <string>

#include "testing/Daemon.h"

namespace kelvane::testing {

bool browserPresent() {
  std::string out;
  return access("/usr/bin/chromium", X_OK) == 0 && access("/usr/bin/chromedriver", X_OK) == 0 &&
         runCommand({"/usr/bin/python3", "-c", "import selenium"}, &out) == 0;
}

}  // namespace kelvane::testing
