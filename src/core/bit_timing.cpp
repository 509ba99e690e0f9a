#include "core/bit_timing.hpp"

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
  if (timing.prop_seg > std::numeric_limits<std::uint32_t>::max() - timing.phase_seg1) {
    return outside_limits();
  }
  const AcceptedTiming t{timing.brp, timing.prop_seg + timing.phase_seg1, timing.phase_seg2,
                         timing.sjw};
  const bool fixed_ok = within(t.tseg1, 1, kTseg1Max) && within(t.tseg2, 1, kTseg2Max) &&
                        within(t.sjw, 1, kSjwMax) && t.sjw <= t.tseg2 && within(t.brp, 1, kBrpMax);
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

  if (!matches(timing.bitrate, clock / (brp * total))) return false;
  if (!matches(timing.sample_point, 10.0 * ((100.0 * (tseg1 + 1.0)) / total))) return false;
  return matches(timing.tq, (brp * 1'000'000'000.0) / clock);
}

}  // namespace norvo::core
