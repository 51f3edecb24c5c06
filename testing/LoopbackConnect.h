// connectToLoopback: a test's plain TCP connection to a port on 127.0.0.1.
#pragma once

#include <string>

#include "base/UniqueFd.h"

namespace kelvane::testing {

/// A connected blocking socket, or an invalid UniqueFd when the connection
/// is refused.
UniqueFd connectToLoopback(int port);
/// The same from the loopback address source (such as "127.0.0.2"), so
/// that one test plays several clients.
UniqueFd connectToLoopback(int port, const std::string& source);

}  // namespace kelvane::testing
