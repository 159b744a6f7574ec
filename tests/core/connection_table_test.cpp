// The connection table the servers share: who is admitted, who makes room
// and who is refused, step by step over small bounds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_table.h"

namespace ostrel {
namespace {

// A table whose closers note which connection (by name) was closed.
struct Table {
  explicit Table(ConnectionLimits limits) : table(limits) {}
  // Admits `name` from `address`; false when refused.
  bool admit(const std::string& name, const std::string& address) {
    auto id = table.admit(address, [this, name] { closed.push_back(name); });
    if (id) ids[name] = *id;
    return id.has_value();
  }
  ConnectionTable table;
  std::map<std::string, ConnectionTable::Id> ids;
  std::vector<std::string> closed;
};

using Names = std::vector<std::string>;

TEST(ConnectionTable, WaitingConnectionsMakeRoomKeptOnesAreNeverTaken) {
  // 6 in all, 3 from one address; 4 waiting in all, 2 from one address.
  Table t({6, 3, 4, 2});
  ASSERT_TRUE(t.admit("a1", "A"));
  ASSERT_TRUE(t.admit("a2", "A"));
  // A's waiting share is full: its own that waited longest goes.
  ASSERT_TRUE(t.admit("a3", "A"));
  EXPECT_EQ(t.closed, Names{"a1"});
  ASSERT_TRUE(t.admit("b1", "B"));
  ASSERT_TRUE(t.admit("b2", "B"));
  EXPECT_EQ(t.table.waiting(), 4u);
  // The waiting share in all is full: of A and B (two each), the one that
  // waited longest goes.
  ASSERT_TRUE(t.admit("c1", "C"));
  EXPECT_EQ(t.closed, (Names{"a1", "a2"}));
  // Kept connections are never chosen; with the table full, the waiting
  // one of the address holding the most goes.
  t.table.keep(t.ids["c1"]);
  t.table.keep(t.ids["a3"]);
  ASSERT_TRUE(t.admit("d1", "D"));
  ASSERT_TRUE(t.admit("d2", "D"));
  EXPECT_EQ(t.table.size(), 6u);
  t.table.keep(t.ids["d1"]);
  t.table.keep(t.ids["d2"]);
  ASSERT_TRUE(t.admit("d3", "D"));
  EXPECT_EQ(t.closed, (Names{"a1", "a2", "b1"}));
  t.table.keep(t.ids["d3"]);
  // An address whose kept connections fill its share is refused.
  EXPECT_FALSE(t.admit("d4", "D"));
  ASSERT_TRUE(t.admit("e1", "E"));
  EXPECT_EQ(t.closed, (Names{"a1", "a2", "b1", "b2"}));
  t.table.keep(t.ids["e1"]);
  // Kept connections fill the table: everyone is refused.
  EXPECT_EQ(t.table.waiting(), 0u);
  EXPECT_FALSE(t.admit("f1", "F"));
  EXPECT_EQ(t.table.made_room(), 4u);
  // A released place serves the next one; releasing one closed to make
  // room, or releasing twice, changes nothing.
  t.table.release(t.ids["e1"]);
  t.table.release(t.ids["e1"]);
  t.table.release(t.ids["a1"]);
  EXPECT_EQ(t.table.size(), 5u);
  ASSERT_TRUE(t.admit("f1", "F"));
  ASSERT_TRUE(t.admit("f2", "F"));
  EXPECT_EQ(t.closed.back(), "f1");
}

TEST(ConnectionTable, WaitingAgainMayMakeRoomFromThen) {
  Table t({3, 3, 2, 2});
  for (const char* n : {"a1", "a2", "a3"}) {
    ASSERT_TRUE(t.admit(n, "A"));
    t.table.keep(t.ids[n]);
  }
  EXPECT_FALSE(t.admit("b1", "B"));
  // Answered, they wait for their next request: a2 has waited longest.
  t.table.wait_again(t.ids["a2"]);
  t.table.wait_again(t.ids["a1"]);
  ASSERT_TRUE(t.admit("b1", "B"));
  EXPECT_EQ(t.closed, Names{"a2"});
  t.table.keep(t.ids["b1"]);
  ASSERT_TRUE(t.admit("b2", "B"));
  EXPECT_EQ(t.closed, (Names{"a2", "a1"}));
  // A changed closer is the one called; once the connection made room, a
  // new closer is refused (the one who set it ends the connection).
  bool swapped = false;
  EXPECT_TRUE(t.table.set_closer(t.ids["b2"], [&] { swapped = true; }));
  ASSERT_TRUE(t.admit("b3", "B"));
  EXPECT_TRUE(swapped);
  EXPECT_FALSE(t.table.set_closer(t.ids["b2"], [] {}));
}

TEST(ConnectionTable, ShutRefusesAndHandsTheClosersOver) {
  Table t({4, 4, 4, 4});
  ASSERT_TRUE(t.admit("a1", "A"));
  ASSERT_TRUE(t.admit("a2", "A"));
  auto closers = t.table.shut();
  EXPECT_EQ(closers.size(), 2u);
  EXPECT_FALSE(t.admit("a3", "A"));
  EXPECT_FALSE(t.table.wait_empty(std::chrono::milliseconds(10)));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.table.release(t.ids["a1"]);
    t.table.release(t.ids["a2"]);
  });
  EXPECT_TRUE(t.table.wait_empty(std::chrono::seconds(30)));
  later.join();
}

}  // namespace
}  // namespace ostrel
