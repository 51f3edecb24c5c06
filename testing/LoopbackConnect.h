// connectToLoopback: a test's plain TCP connection to a port on 127.0.0.1.
#pragma once

#include "base/UniqueFd.h"

namespace kelvane::testing {

/// A connected blocking socket, or an invalid UniqueFd when the connection
/// is refused.
UniqueFd connectToLoopback(int port);

}  // namespace kelvane::testing
