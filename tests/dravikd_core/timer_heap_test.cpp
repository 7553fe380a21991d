// The loop's timer heap: deadlines come out earliest first, a timer moved
// or taken out is where it was put or gone, and an owner is queued once.
#include "dravikd/timer_heap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace dravik::daemon {
namespace {

struct Item {
  int id = 0;
  TimerHook<Item> hook{this};
};

// What comes out when every timer is due, in order.
std::vector<int> Drain(TimerHeap<Item>* heap) {
  std::vector<int> out;
  while (Item* item = heap->PopDue(TimerHeap<Item>::kNone - 1)) {
    out.push_back(item->id);
  }
  return out;
}

// One step of a case: set item `id` to `at`, or cancel it (at < 0).
struct Op {
  int id;
  std::int64_t at;
};

struct Case {
  std::string name;
  std::vector<Op> ops;
  std::vector<int> order;  // the ids when drained
};

TEST(TimerHeap, TimersComeOutEarliestFirstMovedOrCancelledAsAsked) {
  const std::vector<Case> cases = {
      {"in order", {{0, 10}, {1, 20}, {2, 30}}, {0, 1, 2}},
      {"reversed", {{0, 30}, {1, 20}, {2, 10}}, {2, 1, 0}},
      {"moved later", {{0, 10}, {1, 20}, {0, 30}}, {1, 0}},
      {"moved earlier", {{0, 10}, {1, 20}, {2, 30}, {2, 5}}, {2, 0, 1}},
      {"the root cancelled", {{0, 10}, {1, 20}, {2, 30}, {0, -1}}, {1, 2}},
      {"a leaf cancelled", {{0, 10}, {1, 20}, {2, 30}, {2, -1}}, {0, 1}},
      {"the last cancelled", {{0, 10}, {0, -1}}, {}},
      {"cancelled twice", {{0, 10}, {1, 20}, {0, -1}, {0, -1}}, {1}},
      {"never queued, cancelled", {{1, 20}, {3, -1}}, {1}},
      {"cancelled and queued again", {{0, 10}, {1, 20}, {0, -1}, {0, 30}}, {1, 0}},
      // Four children a node: the last entry (5, under 2) takes the place
      // of 60, under 50, and has to move up past 50.
      {"cancelled where the last entry must move up",
       {{0, 1},
        {1, 50},
        {2, 2},
        {3, 3},
        {4, 4},
        {5, 60},
        {6, 70},
        {7, 80},
        {8, 90},
        {9, 5},
        {5, -1}},
       {0, 2, 3, 4, 9, 1, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<Item, 10> items;
    for (int i = 0; i < 10; ++i) {
      items[static_cast<std::size_t>(i)].id = i;
    }
    TimerHeap<Item> heap;
    for (const Op& op : c.ops) {
      Item& item = items[static_cast<std::size_t>(op.id)];
      if (op.at < 0) {
        heap.Cancel(&item.hook);
      } else {
        heap.Set(&item.hook, op.at);
      }
    }
    EXPECT_EQ(heap.size(), c.order.size());
    EXPECT_EQ(Drain(&heap), c.order);
    for (const Item& item : items) {
      EXPECT_FALSE(heap.Holds(&item.hook));
    }
  }
}

TEST(TimerHeap, OnlyTimersDueByNowComeOut) {
  std::array<Item, 3> items;
  TimerHeap<Item> heap;
  EXPECT_EQ(heap.next_at(), TimerHeap<Item>::kNone);
  EXPECT_EQ(heap.PopDue(100), nullptr);
  for (int i = 0; i < 3; ++i) {
    items[static_cast<std::size_t>(i)].id = i;
    heap.Set(&items[static_cast<std::size_t>(i)].hook, std::int64_t{100} * (i + 1));
  }
  EXPECT_EQ(heap.next_at(), 100);
  EXPECT_EQ(heap.PopDue(99), nullptr);
  Item* first = heap.PopDue(100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 0);
  EXPECT_EQ(heap.PopDue(150), nullptr);
  EXPECT_EQ(heap.next_at(), 200);
}

// Two heaps, an owner in one of them: a cancel in the other leaves it be
// (the loop keeps a fiber's timer in one of two heaps and cancels in both).
TEST(TimerHeap, ACancelInAHeapThatDoesNotHoldTheTimerLeavesItWhereItIs) {
  std::array<Item, 2> items;
  items[0].id = 0;
  items[1].id = 1;
  TimerHeap<Item> a;
  TimerHeap<Item> b;
  a.Set(&items[0].hook, 10);
  b.Set(&items[1].hook, 20);
  b.Cancel(&items[0].hook);  // index 0 in `a`, and `b` has an entry at 0 too
  a.Cancel(&items[1].hook);
  EXPECT_EQ(Drain(&a), std::vector<int>{0});
  EXPECT_EQ(Drain(&b), std::vector<int>{1});
}

// Against a plain model, over many random sets, moves, cancels and pops:
// the earliest deadline is always the one that comes out.
TEST(TimerHeap, AgreesWithAModelOverRandomOperations) {
  constexpr int kItems = 64;
  std::array<Item, kItems> items;
  for (int i = 0; i < kItems; ++i) {
    items[static_cast<std::size_t>(i)].id = i;
  }
  TimerHeap<Item> heap;
  std::map<int, std::int64_t> model;  // id -> deadline
  std::mt19937 random(23);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same sequence every run
  std::uniform_int_distribution<int> pick(0, kItems - 1);
  std::uniform_int_distribution<int> what(0, 9);
  std::uniform_int_distribution<std::int64_t> when(0, 1000);
  std::int64_t now = 0;
  for (int step = 0; step < 20000; ++step) {
    const int id = pick(random);
    Item& item = items[static_cast<std::size_t>(id)];
    const int w = what(random);
    if (w < 5) {
      const std::int64_t at = now + when(random);
      heap.Set(&item.hook, at);
      model[id] = at;
    } else if (w < 7) {
      heap.Cancel(&item.hook);
      model.erase(id);
    } else {
      now += 50;
      while (Item* due = heap.PopDue(now)) {
        ASSERT_TRUE(model.contains(due->id));
        const std::int64_t at = model[due->id];
        EXPECT_LE(at, now);
        for (const auto& [other, other_at] : model) {
          EXPECT_LE(at, other_at) << "timer " << due->id << " came out before " << other;
        }
        model.erase(due->id);
      }
      for (const auto& [other, other_at] : model) {
        EXPECT_GT(other_at, now) << "timer " << other << " was due and stayed";
      }
    }
    ASSERT_EQ(heap.size(), model.size());
    for (const Item& i : items) {
      ASSERT_EQ(heap.Holds(&i.hook), model.contains(i.id));
    }
  }
}

}  // namespace
}  // namespace dravik::daemon
