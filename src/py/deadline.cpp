/*
 * Turns millisecond and microsecond counts into clock durations that saturate, and measures a
 * limit from a stored start. Because start and limit travel together, a lock wait and a later
 * time_left on the same CallDeadline draw on one budget.
 */
#include "py/deadline.hpp"

#include <algorithm>
#include <thread>

#include "usb/deadline.hpp"

namespace norvo::py {

CallDeadline CallDeadline::from_ms(std::uint64_t timeout_ms) {
  // Limits beyond what the clock can count (about 292 years) saturate instead of wrapping.
  constexpr std::uint64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (timeout_ms / 1000 > kMaxSeconds) return {Clock::now(), Clock::duration::max()};
  // Whole seconds and the rest are converted apart, so the multiplication stays below one second's
  // worth of nanoseconds: 1500 ms becomes 1 s plus 500000000 ns.
  auto limit = std::chrono::seconds(timeout_ms / 1000) +
               std::chrono::nanoseconds((timeout_ms % 1000) * 1'000'000);
  return {Clock::now(), std::chrono::duration_cast<Clock::duration>(limit)};
}

Clock::duration CallDeadline::elapsed() const {
  auto now = Clock::now();
  return now > start ? now - start : Clock::duration::zero();
}

std::optional<std::unique_lock<std::mutex>> lock_mutex_until(
    std::mutex& mutex, const CallDeadline& deadline, const std::function<bool()>& interrupt) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  Clock::time_point next_ask = Clock::now() + usb::kInterruptSlice;
  for (;;) {
    if (interrupt && Clock::now() >= next_ask) {
      if (interrupt()) return std::nullopt;
      next_ask = Clock::now() + usb::kInterruptSlice;
    }
    auto elapsed = deadline.elapsed();
    // Strictly greater, so at exactly the limit the nap is zero and one more try is made. With 0.3
    // ms left it sleeps that long and tries again.
    if (elapsed > deadline.limit) return std::nullopt;
    auto nap = std::min<Clock::duration>(deadline.limit - elapsed, std::chrono::milliseconds(1));
    // sleep_for resumes after a signal for the rest of its time.
    if (nap > Clock::duration::zero()) std::this_thread::sleep_for(nap);
    if (lock.try_lock()) return lock;
  }
}

Clock::duration saturating_microseconds(std::uint64_t us) {
  constexpr auto kMaxUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
  // Compared unsigned, before the cast could turn a huge count negative.
  if (us > static_cast<std::uint64_t>(kMaxUs)) return Clock::duration::max();
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

Clock::time_point saturating_instant(Clock::time_point at, Clock::duration d) {
  // Tests against the room left rather than the sum, because the addition itself could overflow.
  if (at.time_since_epoch() > Clock::duration::max() - d) return Clock::time_point::max();
  return at + d;
}

std::optional<Clock::duration> time_left(const CallDeadline& deadline) {
  auto elapsed = deadline.elapsed();
  if (elapsed >= deadline.limit) return std::nullopt;
  return deadline.limit - elapsed;
}

}  // namespace norvo::py
