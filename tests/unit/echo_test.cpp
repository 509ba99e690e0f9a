// Echo slot tables and their process-wide registry.
#include "usb/echo.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvo::usb {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(EchoSlotTable, HandsOutIdsInTurnAndWraps) {
  EchoSlotTable table;
  // Fills the table. Sequences and ids both start at 1, so they match during the first round, and
  // after id 16 the search position is back at 0.
  for (std::uint8_t id = 1; id <= 16; ++id) {
    EXPECT_EQ(allocate_echo_slot(table, 1), (EchoAllocation{id, id}));
  }
  EXPECT_EQ(table.next_index, 0u);
  EXPECT_FALSE(allocate_echo_slot(table, 1).has_value());

  // A freed id 1 is found by the wrapped search; id 3 becomes the next after it.
  ASSERT_TRUE(release_echo_slot(table, 1, 1));
  ASSERT_TRUE(release_echo_slot(table, 3, 3));
  // The sequence keeps counting while ids are reused: 17 goes with id 1. The next search starts at
  // id 2, which is still pending, and so takes id 3.
  EXPECT_EQ(allocate_echo_slot(table, 1), (EchoAllocation{17, 1}));
  EXPECT_EQ(allocate_echo_slot(table, 1), (EchoAllocation{18, 3}));
  EXPECT_EQ(table.next_index, 3u);
}

TEST(EchoSlotTable, SearchStartsAtNextIndex) {
  EchoSlotTable table;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(allocate_echo_slot(table, 1));
  // Moves the search back to ids 1 to 3, which are pending, so it has to step over them. Index 4
  // afterwards stands for id 5.
  table.next_index = 0;
  EXPECT_EQ(allocate_echo_slot(table, 1), (EchoAllocation{4, 4}));
  EXPECT_EQ(table.next_index, 4u);
}

TEST(EchoSlotTable, StaleGenerationClosedSlotsAndUsedUpSequenceGiveNone) {
  EchoSlotTable table;
  // A new table is at generation 1, so a request for generation 2 is refused.
  EXPECT_FALSE(allocate_echo_slot(table, 2).has_value());  // stale (or future) generation

  ASSERT_TRUE(allocate_echo_slot(table, 1));
  ASSERT_TRUE(close_echo_slot(table, 1, 1));
  EXPECT_EQ(echo_slot(table, 1)->state, EchoSlotState::Closed);
  table.next_index = 0;
  EXPECT_EQ(allocate_echo_slot(table, 1)->echo_id, 2);  // the closed id is skipped

  table.next_sequence = kMax;
  // The last sequence value is never handed out. The refusal leaves the slot untouched, as id 3 is
  // still free.
  EXPECT_FALSE(allocate_echo_slot(table, 1).has_value());
  EXPECT_EQ(echo_slot(table, 3)->state, EchoSlotState::Free);
}

TEST(EchoSlotTable, ReleaseAndCloseNeedTheSameSequence) {
  EchoSlotTable table;
  ASSERT_TRUE(allocate_echo_slot(table, 1));
  // The slot was given out with sequence 1. A late release that carries another sequence must not
  // free an id that has since been reused.
  EXPECT_FALSE(release_echo_slot(table, 1, 2));
  EXPECT_FALSE(close_echo_slot(table, 1, 2));
  // Valid ids run from 1 to 16; 0 and 17 lie just outside and are refused without touching a slot.
  EXPECT_FALSE(release_echo_slot(table, 0, 1));
  EXPECT_FALSE(release_echo_slot(table, 17, 1));
  EXPECT_EQ(echo_slot(table, 0), nullptr);
  EXPECT_EQ(echo_slot(table, 17), nullptr);
  EXPECT_EQ(echo_slot(table, 1)->state, EchoSlotState::Pending);
  EXPECT_TRUE(release_echo_slot(table, 1, 1));
  EXPECT_FALSE(release_echo_slot(table, 1, 1));  // already free
}

TEST(EchoSlotTable, NewGenerationClosesOnlyTheCurrentOnesPendingSlots) {
  EchoSlotTable table;
  ASSERT_TRUE(allocate_echo_slot(table, 1));  // id 1, generation 1
  ASSERT_TRUE(allocate_echo_slot(table, 1));  // id 2
  ASSERT_TRUE(release_echo_slot(table, 2, 2));
  auto next = next_echo_generation(table);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), 2u);
  EXPECT_EQ(table.generation, 2u);
  EXPECT_EQ(echo_slot(table, 1)->state, EchoSlotState::Closed);
  EXPECT_EQ(echo_slot(table, 2)->state, EchoSlotState::Free);
  EXPECT_FALSE(allocate_echo_slot(table, 1).has_value());
  auto fresh = allocate_echo_slot(table, 2);
  ASSERT_TRUE(fresh);
  // The search position carries over into the new generation, so id 3 follows ids 1 and 2 although
  // id 2 is free.
  EXPECT_EQ(fresh->echo_id, 3);
  EXPECT_EQ(echo_slot(table, 3)->generation, 2u);

  // Closing an older generation leaves the current one's slots alone.
  close_echo_generation(table, 1);
  EXPECT_EQ(echo_slot(table, 3)->state, EchoSlotState::Pending);
  close_echo_generation(table, 2);
  EXPECT_EQ(echo_slot(table, 3)->state, EchoSlotState::Closed);

  table.generation = kMax;
  auto exhausted = next_echo_generation(table);
  ASSERT_FALSE(exhausted.ok());
  // The generation counter does not wrap: the call fails and leaves the table's generation as it
  // was.
  EXPECT_TRUE(exhausted.error().is(DeviceError::Kind::TxBusy));
  EXPECT_EQ(table.generation, kMax);
}

TEST(EchoSlotRegistry, OneTablePerSerial) {
  // The registry outlives a single test, so these serials should stay unique to this one; the
  // checks on b expect an unused table.
  auto a = echo_slot_table_for("registry-test-A");
  auto again = echo_slot_table_for("registry-test-A");
  auto b = echo_slot_table_for("registry-test-B");
  EXPECT_EQ(a, again);
  ASSERT_NE(a, b);
  {
    std::lock_guard<std::mutex> lock(a->mutex);
    ASSERT_TRUE(next_echo_generation(*a).ok());
    ASSERT_TRUE(allocate_echo_slot(*a, a->generation));
  }
  std::lock_guard<std::mutex> lock(b->mutex);
  EXPECT_EQ(b->generation, 1u);
  EXPECT_EQ(b->next_sequence, 1u);
  EXPECT_EQ(echo_slot(*b, 1)->state, EchoSlotState::Free);
}

}  // namespace
}  // namespace norvo::usb
