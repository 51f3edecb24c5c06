/*
 * Counts the places handed out per peer and in all, with total_ kept equal to the sum of counts_
 * under mutex_. admit() raises both and returns a Ticket, whose release() leads back to
 * giveBack(), which lowers both again.
 */
#include "net/PeerAdmission.h"

#include <utility>

namespace kelvane {

// The source loses its owner, so its destructor gives nothing back and the place is counted once.
PeerAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(std::move(other.peer_)) {}

PeerAdmission::Ticket& PeerAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back before owner_ and peer_, which identify it, are overwritten.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

void PeerAdmission::Ticket::release() {
  if (PeerAdmission* owner = std::exchange(owner_, nullptr)) owner->giveBack(peer_);
}

PeerAdmission::PeerAdmission(int maxPerPeer, int maxTotal) : maxPerPeer_(maxPerPeer), maxTotal_(maxTotal) {}

std::optional<PeerAdmission::Ticket> PeerAdmission::admit(const std::string& peer, Refusal* why) {
  MutexLock lock(mutex_);
  auto it = counts_.find(peer);
  const int count = it == counts_.end() ? 0 : it->second;
  std::optional<Refusal> refusal;
  // Tested first, so kPeer is reported when both caps are reached.
  if (maxPerPeer_ > 0 && count >= maxPerPeer_)
    refusal = Refusal::kPeer;
  else if (maxTotal_ > 0 && total_ >= maxTotal_)
    refusal = Refusal::kTotal;
  if (refusal) {
    if (why) *why = *refusal;
    return std::nullopt;
  }
  ++counts_[peer];
  ++total_;
  return Ticket(this, peer);
}

int PeerAdmission::total() const {
  MutexLock lock(mutex_);
  return total_;
}

int PeerAdmission::holding(const std::string& peer) const {
  MutexLock lock(mutex_);
  auto it = counts_.find(peer);
  return it == counts_.end() ? 0 : it->second;
}

void PeerAdmission::giveBack(const std::string& peer) {
  MutexLock lock(mutex_);
  auto it = counts_.find(peer);
  if (it == counts_.end()) return;
  --total_;
  // Dropping a peer at zero keeps the map as small as the current holders.
  if (--it->second <= 0) counts_.erase(it);
}

}  // namespace kelvane
