// runAtThreadTop: the one catch at the top of every thread of the daemon. An
// exception leaving a thread's function would end the whole process; this
// logs it at level 1 (the line the log readers know: "Exception: <text>")
// and lets only that thread's work end.
#pragma once

#include <functional>

namespace kelvane {

void runAtThreadTop(const std::function<void()>& body);

}  // namespace kelvane
