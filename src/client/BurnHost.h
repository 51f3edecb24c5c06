// BurnHost: what a burn job (BurnJob) needs from the connection it runs for:
// who the client is, its burn options and open session, where the job's
// events and texts go, and the client's input (which cancels a wait). The
// protocol handler implements it; used on the connection's thread only.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "client/BurnOptions.h"

namespace kelvane {

class Session;
class ToolReporter;

class BurnHost {
 public:
  /// The client as the job's history entries, drive tables and mail name it.
  struct Identity {
    int connectionId = 0;
    time_t connectionStart = 0;
    time_t sessionStart = 0;
    std::string userName;        // the account, "unknown" before a login
    std::string clientUserName;  // the account once logged in, else the declared name
    std::string peerName;
    std::string holderName;  // the drive tables' holder: "<client user name>@<peer>"
    bool loggedIn = false;
    std::optional<bool> notify;  // the client's "setNotify"; unset: notifyOnJobEnd
  };

  virtual ~BurnHost() = default;

  virtual Identity identity() const = 0;
  /// The connection's options; a job changes them only as the client would
  /// see it after the job (a multisession write retried closing the disc).
  virtual BurnOptions& options() = 0;
  /// The open session, or nullptr.
  virtual Session* session() = 0;
  /// Where the tool steps report their typed events and raw lines.
  virtual ToolReporter& reporter() = 0;
  /// A non-final "INFO" / "HINT" line with a ready text.
  virtual void info(const std::string& text) = 0;
  virtual void hint(const std::string& text) = 0;
  /// The writer is held for the client until deadline: which one (from 1),
  /// its type and the minutes of the wait, as values for a front end that
  /// words the instruction itself; the reservation text follows as info.
  virtual void reserved(int /*writerNo*/, const std::string& /*writerType*/, int /*minutes*/,
                        time_t /*deadline*/) {}
  /// A stored (UTF-8) name as the client's texts show it.
  virtual std::string shownName(const std::string& name) const = 0;
  /// The job's final success reply "OK <text>".
  virtual void succeeded(const std::string& text) = 0;
  /// Replies "OK <text>" and sends nothing more: the job goes on offline.
  virtual void goOffline(const std::string& text) = 0;
  /// True when client input arrives within the time (left unread).
  virtual bool inputWithin(std::chrono::milliseconds timeout) = 0;
};

}  // namespace kelvane
