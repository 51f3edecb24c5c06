/*
 * Tests the admission counts through the life of the tickets: places come back on destruction,
 * release or the end of a temporary, and the caps hold for one peer, for all together and under
 * contention.
 */
#include "net/PeerAdmission.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvane {
namespace {

TEST(PeerAdmissionTest, CapsEachPeerAndTakesPlacesBackWithTheTickets) {
  PeerAdmission admission(2);
  std::optional<PeerAdmission::Ticket> a = admission.admit("10.0.0.1");
  std::optional<PeerAdmission::Ticket> b = admission.admit("10.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(admission.admit("10.0.0.1"));
  EXPECT_TRUE(admission.admit("10.0.0.2"));  // given back at once: a temporary
  EXPECT_EQ(0, admission.holding("10.0.0.2"));
  // Moved tickets give their place back once, wherever they end.
  PeerAdmission::Ticket moved = std::move(*a);
  // The optional still holds the moved-from ticket; destroying it must leave the count at 2.
  a.reset();
  EXPECT_EQ(2, admission.holding("10.0.0.1"));
  moved.release();
  moved.release();
  EXPECT_EQ(1, admission.holding("10.0.0.1"));
  EXPECT_TRUE(admission.admit("10.0.0.1"));
  b.reset();
  EXPECT_EQ(0, admission.holding("10.0.0.1"));
}

TEST(PeerAdmissionTest, CapsAllPeersTogetherAndSaysWhichCapRefused) {
  PeerAdmission admission(2, 3);
  std::vector<PeerAdmission::Ticket> tickets;
  tickets.push_back(std::move(*admission.admit("a")));
  tickets.push_back(std::move(*admission.admit("a")));
  // Starts as the other value, so the check for kPeer shows that admit() wrote it.
  PeerAdmission::Refusal why = PeerAdmission::Refusal::kTotal;
  EXPECT_FALSE(admission.admit("a", &why));
  EXPECT_EQ(why, PeerAdmission::Refusal::kPeer);
  tickets.push_back(std::move(*admission.admit("b")));
  EXPECT_FALSE(admission.admit("c", &why));
  EXPECT_EQ(why, PeerAdmission::Refusal::kTotal);
  EXPECT_EQ(3, admission.total());
  EXPECT_EQ(0, admission.holding("c"));  // a refusal leaves no entry behind
  // Destroys the ticket of "b": the total falls from 3 to 2, which leaves room for "c" until its
  // temporary ticket ends.
  tickets.pop_back();
  EXPECT_TRUE(admission.admit("c"));
  EXPECT_EQ(2, admission.total());
}

TEST(PeerAdmissionTest, NoCapWhenTheLimitIsZero) {
  PeerAdmission admission(0);
  std::vector<PeerAdmission::Ticket> tickets;
  for (int i = 0; i < 100; ++i) tickets.push_back(std::move(*admission.admit("p")));
  EXPECT_EQ(100, admission.holding("p"));
}

TEST(PeerAdmissionTest, ConcurrentConnectionsNeverExceedTheCap) {
  PeerAdmission admission(5);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (std::optional<PeerAdmission::Ticket> ticket = admission.admit("p")) {
          int now = ++inside;
          int seen = most.load();
          // A failed exchange reloads seen, so the loop ends once most holds now or something
          // higher.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Comes before the ticket's destructor at the end of the if block. The other way round,
          // another thread could take the freed place first and inside would read 6 under a cap of
          // 5.
          --inside;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 5);
  EXPECT_EQ(0, admission.holding("p"));
}

}  // namespace
}  // namespace kelvane
