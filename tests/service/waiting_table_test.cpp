// Who gives way when the listener's table of waiting connections is full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/waiting_table.h"

namespace {

// The tests call the waiting table directly, with plain numbers as times and no real connections.
// Each case fills a table, asks whether a newcomer may enter, and checks the decision, the entry
// that gave way and the number left. Admitting only decides and, where needed, takes one entry
// out; adding the newcomer is the caller's next step. The second test repeats both steps as a
// flood would.
constexpr char kLocal[] = "127.0.0.1";

// The time is both the entry's age and its mark: it tells the test which entry was evicted.
struct Waiting {
  std::string peer;
  uint64_t sinceMs;
};

TEST(WaitingTable, TheOldestOfTheBusiestGivesWayAndLoopbackKeepsItsShare) {
  // A table of 8: two kept for 127.0.0.1, three at most from one remote address.
  const WaitingCaps caps{8, 2, 3, 8, 3};
  struct Case {
    const char* name;
    // The room can be smaller than the table's cap of 8: one case has 4, and with 0 even a
    // loopback newcomer is refused.
    size_t room;
    std::vector<Waiting> waiting;
    std::string newcomer;
    WaitingTable::Admission want;
    // Checked only when an entry is evicted; the other rows hold 0.
    uint64_t victimSince;  // of the one that gives way
  } cases[] = {
      {"room left", 8, {{"127.0.0.5", 1}}, "127.0.0.6", WaitingTable::kAdmit, 0},
      {"an address at its cap loses its own oldest, even with room left",
       8,
       {{"127.0.0.5", 3}, {"127.0.0.5", 1}, {"127.0.0.5", 2}},
       "127.0.0.5",
       WaitingTable::kAdmitAfterEvicting,
       1},
      {"remote share full: the busiest address gives way, not the newcomer",
       8,
       {{"127.0.0.5", 1},
        {"127.0.0.5", 2},
        {"127.0.0.5", 3},
        {"127.0.0.6", 4},
        {"127.0.0.6", 5},
        {"127.0.0.7", 6}},
       "127.0.0.8",
       WaitingTable::kAdmitAfterEvicting,
       1},
      {"busiest addresses tie: the one with the oldest connection gives way",
       8,
       {{"127.0.0.5", 5},
        {"127.0.0.5", 6},
        {"127.0.0.6", 7},
        {"127.0.0.6", 1},
        {"127.0.0.7", 3},
        {"127.0.0.7", 4}},
       "127.0.0.8",
       WaitingTable::kAdmitAfterEvicting,
       1},
      {"a remote crowd never pushes out the loopback share",
       8,
       {{"127.0.0.5", 1},
        {"127.0.0.5", 2},
        {"127.0.0.5", 3},
        {"127.0.0.6", 4},
        {"127.0.0.6", 5},
        {"127.0.0.6", 6},
        {kLocal, 7},
        {kLocal, 8}},
       "127.0.0.9",
       WaitingTable::kAdmitAfterEvicting,
       1},
      {"full, loopback at its share: the oldest local socket gives way for a worker",
       8,
       {{"127.0.0.5", 1},
        {"127.0.0.5", 2},
        {"127.0.0.5", 3},
        {"127.0.0.6", 4},
        {"127.0.0.6", 5},
        {"127.0.0.6", 6},
        {kLocal, 10},
        {kLocal, 11}},
       kLocal,
       WaitingTable::kAdmitAfterEvicting,
       10},
      {"local sockets may borrow free room",
       8,
       {{kLocal, 1}, {kLocal, 2}, {kLocal, 3}, {kLocal, 4}, {kLocal, 5}},
       kLocal,
       WaitingTable::kAdmit,
       0},
      {"borrowed room goes back to a remote newcomer, oldest local first",
       8,
       {{kLocal, 1},
        {kLocal, 2},
        {kLocal, 3},
        {kLocal, 4},
        {kLocal, 5},
        {"127.0.0.5", 6},
        {"127.0.0.5", 7},
        {"127.0.0.6", 8}},
       "127.0.0.7",
       WaitingTable::kAdmitAfterEvicting,
       1},
      {"room shrank below what remote peers hold: a worker still gets its share",
       4,
       {{"127.0.0.5", 1}, {"127.0.0.5", 2}, {"127.0.0.6", 3}, {"127.0.0.6", 4}},
       kLocal,
       WaitingTable::kAdmitAfterEvicting,
       1},
      {"no room at all", 0, {}, kLocal, WaitingTable::kRefuse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingTable table(caps, c.room);
    for (const Waiting& w : c.waiting)
      table.Add(w.peer, w.peer == kLocal, WaitingEntry{w.sinceMs, nullptr, w.sinceMs});
    // Some rows list their entries out of age order, such as 3, 1, 2 in the second, so they are
    // sorted before the oldest is asked for.
    table.SortByAge();
    const size_t before = table.Total();
    WaitingEntry victim;
    EXPECT_EQ(table.Admit(c.newcomer, c.newcomer == kLocal, &victim), c.want);
    if (c.want == WaitingTable::kAdmitAfterEvicting) {
      EXPECT_EQ(victim.sinceMs, c.victimSince);
      // The victim is already out of the table and the newcomer not yet in it, so the total drops
      // by one.
      EXPECT_EQ(table.Total(), before - 1);
    } else {
      EXPECT_EQ(table.Total(), before);
    }
  }
}

// A flood from one address keeps cycling through its own few slots; every other
// address and the loopback share stay as they were.
TEST(WaitingTable, AFloodFromOneAddressOnlyCyclesItsOwnSlots) {
  const WaitingCaps caps{64, 16, 6, 8, 6};
  WaitingTable table(caps, 64);
  // The times only rise from here on, so this test needs no sorting.
  for (uint64_t t = 0; t < 10; ++t) table.Add(kLocal, true, WaitingEntry{t, nullptr, t});
  table.Add("127.0.0.9", false, WaitingEntry{10, nullptr, 10});
  // The first six rounds fill the address's own places; each of the other 994 evicts one of its
  // entries before adding the next.
  for (uint64_t t = 100; t < 1100; ++t) {
    WaitingEntry victim;
    const WaitingTable::Admission a = table.Admit("127.0.0.5", false, &victim);
    ASSERT_NE(a, WaitingTable::kRefuse);
    if (a == WaitingTable::kAdmitAfterEvicting) {
      // The loopback entries have times 0 to 9 and the other address has 10, so a victim below 100
      // would be someone else's.
      ASSERT_GE(victim.sinceMs, 100u) << "only its own connections go";
    }
    table.Add("127.0.0.5", false, WaitingEntry{t, nullptr, t});
  }
  EXPECT_EQ(table.CountOf("127.0.0.5"), caps.perPeer);
  EXPECT_EQ(table.CountOf("127.0.0.9"), 1u);
  EXPECT_EQ(table.LoopbackCount(), 10u);
}

}  // namespace
