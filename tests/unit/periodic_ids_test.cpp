/*
 * Checks that task ids count up from a counter the caller holds and pass over zero and ids still
 * in use.
 */
#include "py/periodic_ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace norvo::py {
namespace {

TEST(PeriodicTaskIds, IncreaseFromTheCounter) {
  std::set<std::uint32_t> live;
  std::uint32_t next = 1;
  auto taken = [&](std::uint32_t id) { return live.count(id) != 0; };
  EXPECT_EQ(allocate_task_id(next, taken), 1u);
  EXPECT_EQ(allocate_task_id(next, taken), 2u);
  EXPECT_EQ(next, 3u);
}

TEST(PeriodicTaskIds, WrapSkippingZeroAndLiveIds) {
  std::set<std::uint32_t> live = {1, 2, 4};
  std::uint32_t next = 0xFFFFFFFFu;
  auto taken = [&](std::uint32_t id) { return live.count(id) != 0; };
  EXPECT_EQ(allocate_task_id(next, taken), 0xFFFFFFFFu);
  // The counter may rest at 0; the next call steps over 0, 1 and 2 and returns 3.
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(allocate_task_id(next, taken), 3u);
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(allocate_task_id(next, taken), 5u);
}

}  // namespace
}  // namespace norvo::py
