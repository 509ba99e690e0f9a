/*
 * Runs compute_bit_timing() over a table of clocks, controller limits, bit rates and sample
 * points, and compares each outcome with an expected line of text. The limits start from the
 * shared bxCAN-like fixture, altered per row where a boundary is the point, or from a stricter set
 * built in the test. A last test passes one computed timing to the checks for configured timings,
 * so that search and validation agree.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/bit_timing.hpp"
#include "tests/unit/bit_timing_fixture.hpp"

namespace norvo::core {
namespace {

// With this clock, prescaler 6 gives a time quantum of 125 ns.
constexpr std::uint32_t k48MHz = 48'000'000;

using testing::bxcan_limits;

// Works on a copy, so a row changes only the limits it names and the other rows keep the fixture's
// values.
template <class F>
BtConst bxcan_with(F change) {
  BtConst c = bxcan_limits();
  change(c);
  return c;
}

std::string search(std::uint32_t clock, const BtConst& limits, std::uint32_t bitrate,
                   std::uint32_t sample_point) {
  auto t = compute_bit_timing(clock, limits, bitrate, sample_point);
  // Any refusal becomes the same word, so the table shows that a case has no result but not why.
  if (!t) return "none";
  return fmt::format("{} {} {} {} {} {} {} {}", t->bitrate, t->sample_point, t->tq, t->prop_seg,
                     t->phase_seg1, t->phase_seg2, t->sjw, t->brp);
}

TEST(BitTimingSearchTest, Cases) {
  struct Case {
    const char* what;
    std::uint32_t clock;
    BtConst limits;
    std::uint32_t bitrate;
    std::uint32_t sample_point;
    const char* expected;  // bitrate sample_point tq prop_seg phase_seg1 phase_seg2 sjw brp
  };
  // With sjw_max 1 the expected sjw is 1 although phase_seg2 is 2; in the bxCAN rows sjw is the
  // smaller of phase_seg2 and 4.
  const BtConst sja1000_like = [] {
    BtConst c;
    c.tseg1_min = 3;
    c.tseg1_max = 16;
    c.tseg2_min = 2;
    c.tseg2_max = 8;
    c.sjw_max = 1;
    c.brp_min = 1;
    c.brp_max = 64;
    c.brp_inc = 1;
    return c;
  }();
  // The first row by hand: 48 MHz / 6 is 8 MHz, and 1 + 0 + 13 + 2 = 16 quanta give 500000 bit/s,
  // sampled after 14 of 16, or 875 per mille. Fractions are cut off: prescaler 3 gives 62.5 ns,
  // listed as 62. For 20 bit/s, 65536 leaves about 36.6 quanta, more than the 25 that fit; for 45
  // bit/s it leaves about 16.3, so 16 are used.
  const Case cases[] = {
      {"500k exact", k48MHz, bxcan_limits(), 500'000, 875, "500000 875 125 0 13 2 2 6"},
      {"250k", k48MHz, bxcan_limits(), 250'000, 875, "250000 875 250 0 13 2 2 12"},
      {"300k", k48MHz, bxcan_limits(), 300'000, 875, "300000 875 208 0 13 2 2 10"},
      {"1M at 80%: smallest of equal scores", k48MHz, bxcan_limits(), 1'000'000, 800,
       "1000000 750 62 0 11 4 4 3"},
      {"1M at 100%: tseg1 at its maximum", k48MHz, bxcan_limits(), 1'000'000, 1000,
       "1000000 708 41 0 16 7 4 2"},
      {"1M at 0%: tseg1 at its minimum", k48MHz, bxcan_limits(), 1'000'000, 0,
       "1000000 250 125 0 1 6 4 6"},
      {"33.333k", k48MHz, bxcan_limits(), 33'333, 875, "33333 875 1875 0 13 2 2 90"},
      {"80 MHz", 80'000'000, bxcan_limits(), 1'000'000, 800, "1000000 800 50 0 15 4 4 4"},
      {"16 MHz, sjw limited, tq truncated", 16'000'000, sja1000_like, 1'000'000, 875,
       "1000000 875 62 0 13 2 1 1"},
      {"brp step 2", k48MHz,
       bxcan_with([](BtConst& c) { c.brp_min = 2, c.brp_max = 512, c.brp_inc = 2; }), 83'333, 875,
       "83333 875 750 0 13 2 2 36"},
      {"no prescaler leaves tseg2 within 8", k48MHz, bxcan_with([](BtConst& c) { c.brp_max = 64; }),
       33'333, 0, "none"},
      {"bitrate 0", k48MHz, bxcan_limits(), 0, 875, "none"},
      {"clock 0", 0, bxcan_limits(), 500'000, 875, "none"},
      {"brp_inc 0 steps by 1", k48MHz, bxcan_with([](BtConst& c) { c.brp_inc = 0; }), 300'000, 875,
       "300000 875 208 0 13 2 2 10"},
      {"brp_min 0 starts at 1", k48MHz, bxcan_with([](BtConst& c) { c.brp_min = 0; }), 1'000'000,
       1000, "1000000 708 41 0 16 7 4 2"},
      // A rate that needs a prescaler above 65536 is reached only when the cap is ignored.
      {"brp_max above 65536 stops there", k48MHz,
       bxcan_with([](BtConst& c) { c.brp_min = 65'536, c.brp_max = 0xFFFFFFFF; }), 20, 875, "none"},
      {"brp 65536 itself is tried", k48MHz,
       bxcan_with([](BtConst& c) { c.brp_min = 65'536, c.brp_max = 0xFFFFFFFF; }), 45, 500,
       "45 500 1365333 0 7 8 4 65536"},
      {"brp_min above brp_max", k48MHz,
       bxcan_with([](BtConst& c) { c.brp_min = 8, c.brp_max = 7; }), 500'000, 875, "none"},
      {"tseg1_max 4097", k48MHz, bxcan_with([](BtConst& c) { c.tseg1_max = 4097; }), 500'000, 875,
       "none"},
      {"tseg2_max 4097", k48MHz, bxcan_with([](BtConst& c) { c.tseg2_max = 4097; }), 500'000, 875,
       "none"},
      {"tseg1_min above tseg1_max", k48MHz, bxcan_with([](BtConst& c) { c.tseg1_min = 17; }),
       500'000, 875, "none"},
      {"tseg2_min above tseg2_max", k48MHz, bxcan_with([](BtConst& c) { c.tseg2_min = 9; }),
       500'000, 875, "none"},
      {"rate above the clock", k48MHz, bxcan_limits(), 48'000'001, 875, "none"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing row by its
  // description.
  for (const Case& c : cases) {
    EXPECT_EQ(search(c.clock, c.limits, c.bitrate, c.sample_point), c.expected) << c.what;
  }
}

TEST(BitTimingSearchTest, ResultPassesTheStoredTimingChecks) {
  auto t = compute_bit_timing(k48MHz, bxcan_limits(), 500'000, 875);
  ASSERT_TRUE(t);
  // Two layers are checked: value() takes the outer result, and has_value() requires that the
  // check returned a timing inside it.
  EXPECT_TRUE(validate_configured_timing(*t, bxcan_limits()).value().has_value());
  EXPECT_TRUE(timing_metadata_consistent(*t, k48MHz, bxcan_limits()).value());
}

}  // namespace
}  // namespace norvo::core
