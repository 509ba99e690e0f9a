/*
 * Runs tables of CAN bit timings through validate_configured_timing and timing_metadata_consistent
 * and compares one string per case. Each case starts from a known good 500 kbit/s timing and the
 * bxCAN limits, then changes only what it is about. The first test checks divider and segment
 * lengths against fixed bounds and adapter limits. The second checks that the stored bitrate,
 * sample point and time quantum agree with the values those fields give at a clock rate.
 */
#include "core/bit_timing.hpp"
#include "tests/unit/bit_timing_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace norvo::core {
namespace {

using testing::bxcan_limits;

// 500 kbit/s at 48 MHz: brp 6, 16 quanta, sample point 87.5 %.
BitTiming kbit500() { return BitTiming{500'000, 875, 125, 6, 7, 2, 1, 6}; }

// Folds the three outcomes into one string, so a single expected column covers an error, an unset
// timing and the accepted fields. The error is tested first, since the optional inside exists only
// on success.
std::string validation(const BitTiming& t, const BtConst& limits) {
  auto r = validate_configured_timing(t, limits);
  if (!r) return r.error().display();
  if (!r.value()) return "unset";
  const AcceptedTiming& a = *r.value();
  return fmt::format("brp={} tseg1={} tseg2={} sjw={}", a.brp, a.tseg1, a.tseg2, a.sjw);
}

std::string consistency(const BitTiming& t, std::uint32_t clock, const BtConst& limits) {
  auto r = timing_metadata_consistent(t, clock, limits);
  if (!r) return r.error().display();
  return *r ? "consistent" : "inconsistent";
}

// Every refused timing gives this same text, so only the case name tells which bound was meant to
// fire.
constexpr const char* kOutside =
    "Invalid parameter: configured CAN timing is outside the supported limits";

// Changes a copy of the good timing, so a refusal can come only from the edited fields.
template <class F>
BitTiming with(F change) {
  BitTiming t = kbit500();
  change(t);
  return t;
}

template <class F>
BtConst limits_with(F change) {
  BtConst c = bxcan_limits();
  change(c);
  return c;
}

TEST(BitTimingTest, Validation) {
  struct Case {
    const char* what;
    BitTiming timing;
    BtConst limits;
    std::string expected;
  };
  // The limits are widened where a fixed bound is under test: prop_seg 6 plus phase_seg1 11 is 17,
  // refused although the adapter allows 32. In the overflow case 0xFFFFFFFF + 1 would wrap to 0 in
  // 32 bits.
  const Case cases[] = {
      {"all zero", BitTiming{}, bxcan_limits(), "unset"},
      {"all zero, no limits", BitTiming{}, BtConst{}, "unset"},
      {"500k", kbit500(), bxcan_limits(), "brp=6 tseg1=13 tseg2=2 sjw=1"},
      {"only bitrate set", BitTiming{500'000, 0, 0, 0, 0, 0, 0, 0}, bxcan_limits(), kOutside},
      {"tseg1 overflows", with([](BitTiming& t) { t.prop_seg = 0xFFFFFFFF, t.phase_seg1 = 1; }),
       bxcan_limits(), kOutside},
      {"tseg1 17", with([](BitTiming& t) { t.phase_seg1 = 11; }),
       limits_with([](BtConst& c) { c.tseg1_max = 32; }), kOutside},
      {"tseg1 16", with([](BitTiming& t) { t.phase_seg1 = 10; }), bxcan_limits(),
       "brp=6 tseg1=16 tseg2=2 sjw=1"},
      {"tseg2 9", with([](BitTiming& t) { t.phase_seg2 = 9; }),
       limits_with([](BtConst& c) { c.tseg2_max = 16; }), kOutside},
      {"tseg2 0", with([](BitTiming& t) {
         t.phase_seg2 = 0;
         t.sjw = 0;
       }),
       bxcan_limits(), kOutside},
      {"sjw 0", with([](BitTiming& t) { t.sjw = 0; }), bxcan_limits(), kOutside},
      {"sjw above tseg2", with([](BitTiming& t) {
         // sjw 4 is accepted in the next case, so here only its relation to tseg2 3 causes the
         // refusal.
         t.sjw = 4;
         t.phase_seg2 = 3;
       }),
       bxcan_limits(), kOutside},
      {"sjw 4 with tseg2 4", with([](BitTiming& t) {
         t.sjw = 4;
         t.phase_seg2 = 4;
       }),
       bxcan_limits(), "brp=6 tseg1=13 tseg2=4 sjw=4"},
      {"sjw above sjw_max", with([](BitTiming& t) { t.sjw = 2; }),
       limits_with([](BtConst& c) { c.sjw_max = 1; }), kOutside},
      {"brp 1025", with([](BitTiming& t) { t.brp = 1025; }),
       limits_with([](BtConst& c) { c.brp_max = 2048; }), kOutside},
      {"brp 0", with([](BitTiming& t) { t.brp = 0; }),
       limits_with([](BtConst& c) { c.brp_min = 0; }), kOutside},
      {"tseg1 below adapter min", kbit500(), limits_with([](BtConst& c) { c.tseg1_min = 14; }),
       kOutside},
      {"tseg1 above adapter max", kbit500(), limits_with([](BtConst& c) { c.tseg1_max = 12; }),
       kOutside},
      {"tseg2 below adapter min", kbit500(), limits_with([](BtConst& c) { c.tseg2_min = 3; }),
       kOutside},
      {"tseg2 above adapter max", kbit500(), limits_with([](BtConst& c) { c.tseg2_max = 1; }),
       kOutside},
      {"brp below adapter min", kbit500(), limits_with([](BtConst& c) { c.brp_min = 8; }),
       kOutside},
      {"brp above adapter max", kbit500(), limits_with([](BtConst& c) { c.brp_max = 4; }),
       kOutside},
      {"brp_inc 0", kbit500(), limits_with([](BtConst& c) { c.brp_inc = 0; }), kOutside},
      {"brp off the increment", kbit500(), limits_with([](BtConst& c) {
         // Steps count from brp_min: 2, 5, 8 leaves out 6. Counting from zero would wrongly accept
         // it, as 6 is a multiple of 3.
         c.brp_min = 2;
         c.brp_inc = 3;
       }),
       kOutside},
      {"brp on the increment", kbit500(), limits_with([](BtConst& c) {
         // The reverse check: 2, 6, 10 contains 6, though 6 is no multiple of 4.
         c.brp_min = 2;
         c.brp_inc = 4;
       }),
       "brp=6 tseg1=13 tseg2=2 sjw=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validation(c.timing, c.limits), c.expected) << c.what;
  }
}

TEST(BitTimingTest, MetadataConsistency) {
  struct Case {
    const char* what;
    BitTiming timing;
    std::uint32_t clock;
    BtConst limits;
    std::string expected;
  };
  // 333,333.33 bit/s at 16 MHz with brp 3: sample point 875, tq 187.5 ns.
  const BitTiming k333{333'333, 875, 187, 6, 7, 2, 1, 3};
  // Exact results allow no slack: 48 MHz / (6 * 16) is 500,000, so 500,001 fails. A fractional
  // result may be stored rounded either way. Zero metadata or a zero clock gives "inconsistent",
  // while an invalid timing stays an error.
  const Case cases[] = {
      {"unset", BitTiming{}, 48'000'000, bxcan_limits(), "inconsistent"},
      {"invalid timing", with([](BitTiming& t) { t.brp = 2000; }), 48'000'000, bxcan_limits(),
       kOutside},
      {"500k", kbit500(), 48'000'000, bxcan_limits(), "consistent"},
      {"zero clock", kbit500(), 0, bxcan_limits(), "inconsistent"},
      {"sample point 870", with([](BitTiming& t) { t.sample_point = 870; }), 48'000'000,
       bxcan_limits(), "inconsistent"},
      {"bitrate off by one", with([](BitTiming& t) { t.bitrate = 500'001; }), 48'000'000,
       bxcan_limits(), "inconsistent"},
      {"tq off by one", with([](BitTiming& t) { t.tq = 126; }), 48'000'000, bxcan_limits(),
       "inconsistent"},
      {"zero bitrate", with([](BitTiming& t) { t.bitrate = 0; }), 48'000'000, bxcan_limits(),
       "inconsistent"},
      {"zero sample point", with([](BitTiming& t) { t.sample_point = 0; }), 48'000'000,
       bxcan_limits(), "inconsistent"},
      {"zero tq", with([](BitTiming& t) { t.tq = 0; }), 48'000'000, bxcan_limits(), "inconsistent"},
      {"fractional, lower", k333, 16'000'000, bxcan_limits(), "consistent"},
      {"fractional, upper",
       [&] {
         // Both values rounded up: 333,333.33 to 333,334 and 187.5 ns to 188.
         BitTiming t = k333;
         t.bitrate = 333'334;
         t.tq = 188;
         return t;
       }(),
       16'000'000, bxcan_limits(), "consistent"},
      {"fractional, two off",
       [&] {
         BitTiming t = k333;
         // 1.67 above the real rate, so neither rounding reaches it.
         t.bitrate = 333'335;
         return t;
       }(),
       16'000'000, bxcan_limits(), "inconsistent"},
      {"fractional tq 189",
       [&] {
         BitTiming t = k333;
         t.tq = 189;
         return t;
       }(),
       16'000'000, bxcan_limits(), "inconsistent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consistency(c.timing, c.clock, c.limits), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace norvo::core
