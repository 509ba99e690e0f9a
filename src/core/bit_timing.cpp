/*
 * Judges stored CAN bit timings against fixed and adapter limits, and searches for a timing that
 * gives a requested bit rate. The metadata check builds on the range validation, so its divisions
 * see only non-zero segments and prescaler. Both it and the search count a bit as one fixed
 * quantum plus tseg1 plus tseg2. The check works in doubles and allows rounding either way, while
 * the search uses truncating integers.
 */
#include "core/bit_timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvo::core {
namespace {

// Ranges that hold for every classic CAN controller, whatever the adapter reports.
constexpr std::uint32_t kTseg1Max = 16;
constexpr std::uint32_t kTseg2Max = 8;
constexpr std::uint32_t kSjwMax = 4;
constexpr std::uint32_t kBrpMax = 1024;

DeviceError outside_limits() {
  return DeviceError::InvalidParameter("configured CAN timing is outside the supported limits");
}

bool within(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return lo <= v && v <= hi; }

// The stored value must be non-zero and within the integers around the exact one.
bool matches(std::uint32_t stored, double expected) {
  // A stored 83 or 84 matches an exact 83.33, so rounding down and rounding up are both accepted,
  // but 85 is not; an exact whole number accepts only itself.
  const double value = static_cast<double>(stored);
  return stored != 0 && std::floor(expected) <= value && value <= std::ceil(expected);
}

}  // namespace

bool BitTiming::all_zero() const {
  return bitrate == 0 && sample_point == 0 && tq == 0 && prop_seg == 0 && phase_seg1 == 0 &&
         phase_seg2 == 0 && sjw == 0 && brp == 0;
}

Result<std::optional<AcceptedTiming>> validate_configured_timing(const BitTiming& timing,
                                                                 const BtConst& limits) {
  if (timing.all_zero()) return std::optional<AcceptedTiming>();
  // Checked before the sum below, because unsigned addition would wrap and a huge prop_seg could
  // come out as a small, acceptable tseg1.
  if (timing.prop_seg > std::numeric_limits<std::uint32_t>::max() - timing.phase_seg1) {
    return outside_limits();
  }
  const AcceptedTiming t{timing.brp, timing.prop_seg + timing.phase_seg1, timing.phase_seg2,
                         timing.sjw};
  const bool fixed_ok = within(t.tseg1, 1, kTseg1Max) && within(t.tseg2, 1, kTseg2Max) &&
                        within(t.sjw, 1, kSjwMax) && t.sjw <= t.tseg2 && within(t.brp, 1, kBrpMax);
  // The order of the terms matters: brp is known to be at least brp_min and brp_inc to be non-zero
  // before the remainder is taken, so nothing wraps or divides by zero. With brp_min 1 and brp_inc
  // 2, prescaler 5 passes and 6 fails.
  const bool adapter_ok = t.sjw <= limits.sjw_max &&
                          within(t.tseg1, limits.tseg1_min, limits.tseg1_max) &&
                          within(t.tseg2, limits.tseg2_min, limits.tseg2_max) &&
                          within(t.brp, limits.brp_min, limits.brp_max) && limits.brp_inc != 0 &&
                          (t.brp - limits.brp_min) % limits.brp_inc == 0;
  if (!fixed_ok || !adapter_ok) return outside_limits();
  return std::optional<AcceptedTiming>(t);
}

Result<bool> timing_metadata_consistent(const BitTiming& timing, std::uint32_t clock_hz,
                                        const BtConst& limits) {
  auto validated = validate_configured_timing(timing, limits);
  if (!validated) return std::move(validated).error();
  if (!validated.value()) return false;
  const AcceptedTiming& t = *validated.value();
  if (clock_hz == 0 || t.brp == 0 || t.tseg1 == 0 || t.tseg2 == 0 || t.sjw == 0) return false;

  const double clock = static_cast<double>(clock_hz);
  const double brp = static_cast<double>(t.brp);
  const double tseg1 = static_cast<double>(t.tseg1);
  const double total = 1.0 + tseg1 + static_cast<double>(t.tseg2);

  // For 48 MHz, brp 6, tseg1 13 and tseg2 2 a bit has 16 quanta, which gives 500000 bit/s, a
  // sample point of 875 and a tq of 125 ns.
  if (!matches(timing.bitrate, clock / (brp * total))) return false;
  if (!matches(timing.sample_point, 10.0 * ((100.0 * (tseg1 + 1.0)) / total))) return false;
  return matches(timing.tq, (brp * 1'000'000'000.0) / clock);
}

std::optional<BitTiming> compute_bit_timing(std::uint32_t clock_freq, const BtConst& limits,
                                            std::uint32_t bitrate, std::uint32_t sample_point) {
  // Prescalers beyond 16 bits exist on no controller; the bound also caps the rounds.
  constexpr std::uint32_t kBrpBound = 0x10000;
  constexpr std::uint32_t kSegmentBound = 4096;
  const std::uint32_t brp_first = limits.brp_min == 0 ? 1 : limits.brp_min;
  // A step of at least one keeps the loop moving, and capping it keeps brp += brp_step from
  // wrapping past 32 bits.
  const std::uint32_t brp_step = std::min(limits.brp_inc == 0 ? 1 : limits.brp_inc, kBrpBound);
  const std::uint32_t brp_last = std::min(limits.brp_max, kBrpBound);
  if (bitrate == 0 || clock_freq == 0) return std::nullopt;
  if (limits.tseg1_min > limits.tseg1_max || limits.tseg2_min > limits.tseg2_max) {
    return std::nullopt;
  }
  if (limits.tseg1_max > kSegmentBound || limits.tseg2_max > kSegmentBound) return std::nullopt;
  if (brp_first > brp_last) return std::nullopt;
  // The bounds above keep these sums far from overflowing.
  const std::uint32_t total_min = limits.tseg1_min + limits.tseg2_min;
  const std::uint32_t total_max = limits.tseg1_max + limits.tseg2_max;

  std::optional<BitTiming> best;
  std::uint64_t best_score = std::numeric_limits<std::uint64_t>::max();
  for (std::uint32_t brp = brp_first; brp <= brp_last; brp += brp_step) {
    const std::uint32_t q = clock_freq / brp;
    // Without this, n would be zero and n - 1 would wrap.
    if (bitrate > q) continue;
    // The largest quanta count whose rate is not below the request.
    const std::uint32_t n = q / bitrate;
    const std::uint32_t total = n - 1;
    if (total < total_min || total > total_max) continue;
    // The sample point falls on the last whole quantum at or before the requested one.
    const std::uint64_t quanta_to_sample = static_cast<std::uint64_t>(n) * sample_point / 1000;
    const std::uint64_t target = quanta_to_sample <= 1 ? 0 : quanta_to_sample - 1;
    // At 48 MHz, 500000 bit/s and 875 per mille, brp 6 gives n 16, total 15 and target 13, so
    // tseg1 is 13 and tseg2 is 2. When the clamp moves tseg1, tseg2 takes up the difference, which
    // keeps the bit rate and costs only sample-point accuracy.
    const std::uint32_t tseg1 = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(target, limits.tseg1_min, limits.tseg1_max));
    const std::uint32_t tseg2 = tseg1 > total ? 0 : total - tseg1;
    if (tseg2 < limits.tseg2_min || tseg2 > limits.tseg2_max) continue;

    const std::uint64_t achieved_bitrate = clock_freq / (static_cast<std::uint64_t>(n) * brp);
    const std::uint64_t achieved_sample_point = (1 + static_cast<std::uint64_t>(tseg1)) * 1000 / n;
    const auto distance = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
    // One bit/s of rate error weighs as much as 1000 per mille of sample-point error.
    const std::uint64_t score =
        distance(achieved_bitrate, bitrate) * 1000 + distance(achieved_sample_point, sample_point);
    if (score < best_score) {
      // A jump width longer than tseg2 or above 4 would fail validate_configured_timing, so a
      // tseg2 of 2 allows at most 2.
      std::uint32_t sjw = std::min(tseg2, limits.sjw_max);
      if (sjw == 0) sjw = 1;
      if (sjw > 4) sjw = 4;
      best = BitTiming{
          static_cast<std::uint32_t>(achieved_bitrate),
          static_cast<std::uint32_t>(achieved_sample_point),
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(brp) * 1'000'000'000 / clock_freq),
          0,
          tseg1,
          tseg2,
          sjw,
          brp,
      };
      best_score = score;
    }
    if (score == 0) break;
  }
  return best;
}

}  // namespace norvo::core
