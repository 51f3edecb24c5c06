// UserPlace: a client's place among the daemon's users (one of
// maxOpenConnections, counted in ConnectionCounters::open) and, until it
// has one, its place among its address's pending connections (a ticket of
// the admission it came through). A protocol client becomes a user at its
// greeting (anonymous use) or its login; an API log-in once it opens a
// session or starts a job, and it may give the place back when it holds
// neither again. Used by its connection's threads one at a time.
#pragma once

#include <optional>

#include "net/PeerAdmission.h"

namespace kelvane {

class Config;
struct ConnectionCounters;

class UserPlace {
 public:
  explicit UserPlace(ConnectionCounters& counters) : counters_(counters) {}
  /// Gives the user's place back.
  ~UserPlace();
  UserPlace(const UserPlace&) = delete;
  UserPlace& operator=(const UserPlace&) = delete;

  /// Takes one of maxUsers places when take (else only looks); the number
  /// of users already there when all are taken.
  std::optional<int> claim(int maxUsers, bool take);
  /// Takes a place unless one is held; throws "N users (the maximum) are
  /// already connected" when all of maxOpenConnections are taken.
  void require(const Config& config);
  /// True while a user's place is held.
  bool held() const { return held_; }
  /// Gives the user's place back; ticket holds the client's place among
  /// the pending ones again. Nothing when no place is held.
  void giveBack(PeerAdmission::Ticket ticket);
  /// Keeps ticket until the client becomes a user (nothing when it is one).
  void holdPending(PeerAdmission::Ticket ticket);
  /// Lets the pending place go (a client that logged in).
  void dropPending() { pending_.reset(); }

 private:
  ConnectionCounters& counters_;
  bool held_ = false;
  std::optional<PeerAdmission::Ticket> pending_;
};

}  // namespace kelvane
