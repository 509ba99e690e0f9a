// Classic CAN bit timing as the adapter stores it, the adapter's timing limits, the
// two checks that judge a stored timing (whether its segments are acceptable for this
// controller, and whether its descriptive values agree with what the segments give), and
// the search that finds a timing for a requested bit rate. Pure: no I/O, no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "usb/error.hpp"

namespace norvo::core {

// Eight words as the adapter stores them. All zero: no timing configured.
struct BitTiming {
  std::uint32_t bitrate = 0;       // bit/s
  std::uint32_t sample_point = 0;  // per mille
  std::uint32_t tq = 0;            // time quantum, ns
  std::uint32_t prop_seg = 0;      // segments and jump width in time quanta
  std::uint32_t phase_seg1 = 0;
  std::uint32_t phase_seg2 = 0;
  std::uint32_t sjw = 0;
  std::uint32_t brp = 0;  // prescaler

  bool all_zero() const;
  friend bool operator==(const BitTiming&, const BitTiming&) = default;
};

// The controller's bit-timing limits and its name as the adapter reports them.
struct BtConst {
  std::array<std::uint8_t, 16> name{};  // as received, zero-padded
  std::uint32_t tseg1_min = 0;
  std::uint32_t tseg1_max = 0;
  std::uint32_t tseg2_min = 0;
  std::uint32_t tseg2_max = 0;
  std::uint32_t sjw_max = 0;
  std::uint32_t brp_min = 0;
  std::uint32_t brp_max = 0;
  std::uint32_t brp_inc = 0;

  friend bool operator==(const BtConst&, const BtConst&) = default;
};

// The controller parameters of an accepted timing.
struct AcceptedTiming {
  std::uint32_t brp = 0;
  std::uint32_t tseg1 = 0;  // prop_seg + phase_seg1
  std::uint32_t tseg2 = 0;  // phase_seg2
  std::uint32_t sjw = 0;

  friend bool operator==(const AcceptedTiming&, const AcceptedTiming&) = default;
};

// nullopt when no timing is configured (all zero); the accepted parameters when the
// segments lie in the fixed classic CAN ranges and in `limits`; otherwise
// InvalidParameter("configured CAN timing is outside the supported limits").
Result<std::optional<AcceptedTiming>> validate_configured_timing(const BitTiming& timing,
                                                                 const BtConst& limits);

// Whether the stored bit rate, sample point and time quantum match what the segments and
// `clock_hz` give (each within the floor and ceiling of the exact value). False for an
// unset timing or a zero clock; the validation's error is passed on.
Result<bool> timing_metadata_consistent(const BitTiming& timing, std::uint32_t clock_hz,
                                        const BtConst& limits);

// The classic CAN timing for a requested bit rate (bit/s) and sample point (per mille)
// on a controller clocked at `clock_freq` Hz within `limits` (the name is not used).
// Each prescaler gets the one quanta count that reaches the rate or overshoots it;
// the rate error is weighed before the sample-point error, and among equal scores the
// smallest prescaler wins. nullopt when the inputs are unusable or nothing fits.
std::optional<BitTiming> compute_bit_timing(std::uint32_t clock_freq, const BtConst& limits,
                                            std::uint32_t bitrate, std::uint32_t sample_point);

}  // namespace norvo::core
