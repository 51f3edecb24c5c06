// PeerAdmission: counts, per peer address and in all, what connections
// hold of one kind (the daemon's: connections that have not yet shown who
// they are, still in the wait for their first byte, reading their request,
// or greeted and not logged in; API connections kept open between
// requests; event streams), and refuses more than a cap of them, so that
// one address cannot hold every descriptor and thread of the server. Shared by the connection threads; mutex_
// guards the counts. Outlives every Ticket it hands out (the daemon's one is never destroyed).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class PeerAdmission {
 public:
  /// One admitted connection's place; gives it back when released or
  /// destroyed. Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    /// Gives the place back (once; later calls do nothing).
    void release();

   private:
    friend class PeerAdmission;
    Ticket(PeerAdmission* owner, std::string peer) : owner_(owner), peer_(std::move(peer)) {}
    PeerAdmission* owner_ = nullptr;
    std::string peer_;
  };

  /// Which cap refused a connection.
  enum class Refusal { kPeer, kTotal };

  /// maxPerPeer places for each address, maxTotal for all together; 0 or
  /// less: no cap.
  explicit PeerAdmission(int maxPerPeer, int maxTotal = 0);
  PeerAdmission(const PeerAdmission&) = delete;
  PeerAdmission& operator=(const PeerAdmission&) = delete;

  /// A place for a new connection of peer, or nullopt when the peer
  /// already holds maxPerPeer or all hold maxTotal (*why, when given, then
  /// says which).
  std::optional<Ticket> admit(const std::string& peer, Refusal* why = nullptr);

  /// Places peer holds now.
  int holding(const std::string& peer) const;
  /// Places all peers hold now.
  int total() const;

 private:
  void giveBack(const std::string& peer);

  const int maxPerPeer_;
  const int maxTotal_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, int> counts_ GUARDED_BY(mutex_);
  int total_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kelvane
