/*
 * Pins the arithmetic of call limits at the edges of the clock's range: zero, spent, huge and
 * future-dated deadlines, and the saturating helpers that turn counts and sums into clock values.
 * Each expectation holds at a boundary where plain signed arithmetic would wrap.
 */
#include <gtest/gtest.h>

#include "py/deadline.hpp"

namespace norvo::py {
namespace {

using namespace std::chrono_literals;

TEST(CallDeadlineTest, LimitFromMilliseconds) {
  EXPECT_EQ(CallDeadline::from_ms(0).limit, 0ns);
  EXPECT_EQ(CallDeadline::from_ms(1500).limit, 1500ms);
  // 9e12 ms is 9e18 ns, just under 2^63 - 1 (about 9.22e18), so it must still convert exactly.
  EXPECT_EQ(CallDeadline::from_ms(9'000'000'000'000ull).limit, std::chrono::hours(2'500'000));
  // Beyond the clock's range the limit saturates rather than wrapping to a short one.
  EXPECT_EQ(CallDeadline::from_ms(UINT64_MAX).limit, Clock::duration::max());
  // This count fits a signed 64-bit integer, but 9.3e21 ns does not: the overflow lies in the unit
  // conversion.
  EXPECT_EQ(CallDeadline::from_ms(9'300'000'000'000'000ull).limit, Clock::duration::max());
  EXPECT_TRUE(time_left(CallDeadline::from_ms(UINT64_MAX)).has_value());
}

TEST(CallDeadlineTest, ElapsedIsZeroWhenTheClockReadsEarlier) {
  // The start lies an hour ahead. Unclamped, elapsed would be -1h and the time left 1h + 1s
  // instead of 1s.
  CallDeadline future{Clock::now() + 1h, 1s};
  EXPECT_EQ(future.elapsed(), Clock::duration::zero());
  EXPECT_EQ(time_left(future), Clock::duration(1s));
}

TEST(CallDeadlineTest, NoTimeLeftOnceTheLimitIsReached) {
  EXPECT_FALSE(time_left(CallDeadline::from_ms(0)).has_value());
  EXPECT_FALSE(time_left(CallDeadline{Clock::now() - 2s, 1s}).has_value());
  auto left = time_left(CallDeadline::from_ms(10'000));
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 5s);
  // Equality is allowed because the clock may not have advanced between the two calls.
  EXPECT_LE(*left, 10s);
}

TEST(SaturatingTimeTest, MicrosecondsBeyondTheClockGiveTheLongestDuration) {
  constexpr std::uint64_t kLastCountable = 9'223'372'036'854'775ull;  // microseconds in 2^63 - 1 ns
  EXPECT_EQ(saturating_microseconds(1), Clock::duration(1us));
  EXPECT_EQ(saturating_microseconds(kLastCountable),
            Clock::duration(std::chrono::microseconds(static_cast<std::int64_t>(kLastCountable))));
  // The first value overflows only when multiplied by 1000; the other two do not even fit a signed
  // count.
  for (std::uint64_t us : {kLastCountable + 1, std::uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(us);
    EXPECT_EQ(saturating_microseconds(us), Clock::duration::max());
  }
}

TEST(SaturatingTimeTest, InstantsStopAtTheLastOneTheClockHolds) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(saturating_instant(now, 5s), now + 5s);
  EXPECT_EQ(saturating_instant(now, Clock::duration::zero()), now);
  EXPECT_EQ(saturating_instant(now, Clock::duration::max()), Clock::time_point::max());
  const Clock::time_point last = Clock::time_point::max();
  // This sum lands exactly on the last instant; the next one would pass it by 1 ns.
  EXPECT_EQ(saturating_instant(last - 1s, 1s), last);
  EXPECT_EQ(saturating_instant(last - 1s, 1s + 1ns), last);
  EXPECT_EQ(saturating_instant(last, 1ns), last);
}

}  // namespace
}  // namespace norvo::py
