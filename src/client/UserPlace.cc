/*
 * Moves a client between a pending ticket and a counted user's place. The held_ flag records
 * whether this object has added one to the shared counter, so that the destructor and giveBack
 * subtract it just once.
 */
#include "client/UserPlace.h"

#include "base/Refusal.h"
#include "base/SharedMutex.h"
#include "client/ConnectionCounters.h"
#include "config/Config.h"

namespace kelvane {

UserPlace::~UserPlace() {
  if (held_) --counters_.open;
}

// Does not look at held_, so callers that take must check it first, as require does. A failed
// exchange reloads open and the limit is tested again, so two threads cannot both take the last
// place.
std::optional<int> UserPlace::claim(int maxUsers, bool take) {
  int open = counters_.open.load();
  for (;;) {
    if (open >= maxUsers) return open;
    if (!take) return std::nullopt;
    if (counters_.open.compare_exchange_weak(open, open + 1)) {
      held_ = true;
      pending_.reset();  // a user now, no longer pending
      return std::nullopt;
    }
  }
}

void UserPlace::require(const Config& config) {
  if (held_) return;
  int maxOpenConnections;
  {
    ReaderLock reading(config.reloadMutex());
    maxOpenConnections = config.maxOpenConnections;
  }
  if (std::optional<int> full = claim(maxOpenConnections, true)) throw Refusal::maximumUsers(*full);
}

void UserPlace::giveBack(PeerAdmission::Ticket ticket) {
  if (!held_) return;
  held_ = false;
  --counters_.open;
  pending_ = std::move(ticket);
}

void UserPlace::holdPending(PeerAdmission::Ticket ticket) {
  if (!held_) pending_ = std::move(ticket);
}

}  // namespace kelvane
