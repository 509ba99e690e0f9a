// The time limit of one Python call. Plain C++ (no interpreter types), so it is tested on
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace norvo::py {

using Clock = std::chrono::steady_clock;

// Counted from when the call released the interpreter lock.
struct CallDeadline {
  Clock::time_point start;
  Clock::duration limit;

  static CallDeadline from_ms(std::uint64_t timeout_ms);
  // Now minus start; zero if the clock reads earlier than start.
  Clock::duration elapsed() const;
};

// The time left, always positive; nullopt once it is zero or less.
std::optional<Clock::duration> time_left(const CallDeadline& deadline);

// `us` microseconds as a clock duration; the longest duration when the clock cannot count
// that many (beyond about 292 years).
Clock::duration saturating_microseconds(std::uint64_t us);

// `at` + `d` for a `d` of zero or more; the last instant the clock can represent when the
// sum lies beyond it, so that a wait until then lasts for the life of the process.
Clock::time_point saturating_instant(Clock::time_point at, Clock::duration d);

}  // namespace norvo::py
