#include "qlib/memory/late_object.h"

#include <gtest/gtest.h>

namespace {

struct counted {
  static int alive;
  int value;
  explicit counted(int v = 0) : value(v) { ++alive; }
  ~counted() { --alive; }
};
int counted::alive = 0;

// A second make replaces the object (the first one's destructor runs), and destroy leaves
// nothing behind however often it is called.
TEST(late_object, builds_replaces_and_destroys_exactly_once) {
  late_object<counted> object;
  EXPECT_EQ(object.get(), nullptr);
  EXPECT_EQ(object.make(1)->value, 1);
  EXPECT_EQ(object.make(2)->value, 2);
  EXPECT_EQ(counted::alive, 1);
  EXPECT_EQ(object.get()->value, 2);
  object.destroy();
  object.destroy();
  EXPECT_EQ(counted::alive, 0);
  EXPECT_EQ(object.get(), nullptr);
}

}  // namespace
