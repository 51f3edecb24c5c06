// What the browser tests need on the machine: Debian's chromium and
// chromedriver and python3-selenium (scripts/install-deps adds them). A test
// skips without them.
#pragma once

namespace kelvane::testing {

/// True when chromium, chromedriver and python3-selenium are installed.
bool browserPresent();

}  // namespace kelvane::testing
