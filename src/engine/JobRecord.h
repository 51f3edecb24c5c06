// JobRecord: what a finished job tells the history, and the row of the
// recent jobs that the history hands to its listeners (the status
// documents). Plain values, made by the job's connection.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kelvane {

/// What a job tells the history about itself and its disc.
struct JobRecord {
  time_t connectionStart = 0;
  std::string userName = "unknown";        // the connection's user
  std::string clientUserName = "unknown";  // the user on the client machine
  std::string peerName = "unknown";
  time_t sessionStart = 0;  // when the session was opened
  time_t burnStart = 0;     // when the burn command started
  time_t writeStart = 0;    // when writing started
  // Facts about the disc.
  int64_t blocksTotal = 0;
  int64_t blocksCurrent = 0;
  int64_t blocksRemaining = 0;
  int sectorSize = 2048;
  int manufacturerIndex = -1;
  bool erasable = false;
  int writeSpeed = 0;
  std::string kind;    // "S" data session, "I" track session, "C" copy
  std::string status;  // "OK" or the error message
};

/// One row of the status page's list of recent jobs.
struct RecentJob {
  std::string date;  // "YYYYMMDD"
  std::string time;  // "HH:MM:SS"
  std::string user;  // client user name "@" peer name
  int64_t kBytes = 0;
  std::string status;
};

}  // namespace kelvane
