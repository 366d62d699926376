/*
 * Exercises a fixed-capacity object pool through an element type that counts its live instances,
 * so construction and destruction can be seen from outside the pool. The first test compares that
 * static count with absolute numbers, which holds only if no such object is alive when it starts.
 * Pointers are compared by address to tell reuse from a fresh slot.
 */
#include "qlib/base/object_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

struct counted {
  static int alive;
  int value;
  // The value 7 shows that take() ran the constructor rather than handing out bare storage.
  counted() : value(7) { ++alive; }
  ~counted() { --alive; }
};
int counted::alive = 0;

TEST(object_pool, hands_out_each_object_once_up_to_its_capacity) {
  object_pool<counted> pool;
  ASSERT_TRUE(pool.init("test pool", 3));
  EXPECT_STREQ(pool.name(), "test pool");
  std::set<counted*> taken;
  for (int i = 0; i < 3; ++i) {
    counted* c = pool.take();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 7);
    taken.insert(c);
  }
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(pool.take(), nullptr);
  EXPECT_EQ(pool.used_count(), 3u);
  EXPECT_EQ(counted::alive, 3);

  counted* back = *taken.begin();
  EXPECT_TRUE(pool.give_back(back));
  EXPECT_EQ(counted::alive, 2);
  EXPECT_FALSE(pool.give_back(back)) << "an object given back twice is refused";
  EXPECT_EQ(pool.take(), back) << "the freed object is reused";
  pool.shutdown();
  EXPECT_EQ(counted::alive, 0) << "shutdown destroys the objects still in use";
}

TEST(object_pool, refuses_what_it_did_not_hand_out) {
  object_pool<counted> pool;
  ASSERT_TRUE(pool.init("a", 2));
  counted outside;
  counted* inside = pool.take();
  EXPECT_FALSE(pool.give_back(&outside));
  EXPECT_FALSE(pool.give_back(nullptr));
  // This address lies inside the pool's storage but not at the start of an object, so a range
  // check alone would accept it.
  EXPECT_FALSE(pool.give_back(reinterpret_cast<counted*>(reinterpret_cast<char*>(inside) + 1)));
  EXPECT_FALSE(pool.is_in_use(&outside));
  EXPECT_TRUE(pool.is_in_use(inside));
  EXPECT_FALSE(pool.init("again", 2)) << "a pool is set up once until shut down";
  object_pool<counted> empty;
  EXPECT_FALSE(empty.init("none", 0));
  EXPECT_EQ(empty.take(), nullptr);
}

TEST(object_pool, walks_every_object_in_use_for_shutdown) {
  object_pool<counted> pool;
  ASSERT_TRUE(pool.init("walk", 5, 64));
  std::vector<counted*> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(pool.take());
  for (counted* c : taken) EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % alignof(counted), 0u);
  pool.give_back(taken[1]);
  int walked = 0;
  // The loop ends only because give_back() removes the object first_used() returned. Four taken
  // less one returned early leaves three to walk, with a gap among them.
  while (counted* c = pool.first_used()) {
    EXPECT_TRUE(pool.give_back(c));
    ++walked;
  }
  EXPECT_EQ(walked, 3);
  EXPECT_EQ(pool.free_count(), 5u);
}

}  // namespace
