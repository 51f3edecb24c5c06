// ConnectionCounters: the protocol connections of one daemon, counted: how
// many are users holding one of maxOpenConnections (the greeting's limit,
// the status pages; a client not yet logged in, or an API log-in without a
// session or job, is not one), the number the next one gets, and how many
// unknown command lines have been kept. Shared by the connection threads;
// every counter is atomic.
#pragma once

#include <atomic>

namespace kelvane {

struct ConnectionCounters {
  std::atomic<int> open{0};
  std::atomic<int> nextId{1};
  std::atomic<int> lineStrFiles{0};
};

}  // namespace kelvane
