// Deadlines of the transport's operations, and DeadlineMutex: a mutex taken within a
// deadline (the session's TX lock, the bulk OUT endpoint's lock). Built on a condition variable
// rather than std::timed_mutex so that thread checkers see every acquisition: ThreadSanitizer
// misses std::timed_mutex's steady-clock waits and then reports their unlocks as errors.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace norvo::usb {

using DeadlineClock = std::chrono::steady_clock;

// Asked between the slices of a wait that may last long, never under the lock that the wait
// itself is on; true cuts the wait short as its time limit would have at that moment, so a
// close or a signal never waits out a caller's limit. Empty: never.
using WaitInterrupt = std::function<bool()>;

// The longest stretch a wait goes without asking its interrupt.
inline constexpr std::chrono::milliseconds kInterruptSlice{50};

// True when `interrupt` is set and asks for the wait to end.
inline bool interrupt_requested(const WaitInterrupt& interrupt) { return interrupt && interrupt(); }

// How a wait on a condition variable ended.
enum class WaitEnd : std::uint8_t { Ready, Deadline, Interrupted };

// Waits on `cv` (with `lock` held) until `ready()`, until `deadline` (none: without limit) or
// until `interrupt` asks; the interrupt is asked every slice with `lock` released. `ready` is
// asked first, so a condition that holds already ends the wait even past the deadline, and
// again after the interrupt asked. Far deadlines are waited for in steps, so that no clock
// arithmetic of the wait overflows.
template <class Ready>
WaitEnd wait_interruptible(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::optional<DeadlineClock::time_point> deadline, Ready ready,
                           const WaitInterrupt& interrupt) {
  const DeadlineClock::duration step =
      interrupt ? DeadlineClock::duration(kInterruptSlice) : std::chrono::hours(1);
  for (;;) {
    if (ready()) return WaitEnd::Ready;
    const DeadlineClock::time_point now = DeadlineClock::now();
    if (deadline && now >= *deadline) return WaitEnd::Deadline;
    const bool step_ends_first = !deadline || *deadline - now > step;
    cv.wait_until(lock, step_ends_first ? now + step : *deadline, ready);
    if (ready() || !interrupt || !step_ends_first) continue;
    lock.unlock();
    const bool cut = interrupt();
    lock.lock();
    if (cut) return ready() ? WaitEnd::Ready : WaitEnd::Interrupted;
  }
}

// start + limit (start itself for a limit of zero or less), or none when that instant
// cannot be represented.
inline std::optional<DeadlineClock::time_point> deadline_after(DeadlineClock::time_point start,
                                                               std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return start;
  if (limit > DeadlineClock::time_point::max() - start) return std::nullopt;
  return start + std::chrono::duration_cast<DeadlineClock::duration>(limit);
}

// The limit minus the time elapsed since `start`; none when nothing is left.
inline std::optional<std::chrono::nanoseconds> deadline_remaining(DeadlineClock::time_point start,
                                                                  std::chrono::nanoseconds limit) {
  const std::chrono::nanoseconds elapsed = DeadlineClock::now() - start;
  if (elapsed >= limit) return std::nullopt;
  return limit - elapsed;
}

class DeadlineMutex {
 public:
  using Clock = DeadlineClock;

  // Waits for the lock until `deadline` at most (none: without limit); false on time-out.
  // A free lock is taken even when the deadline has passed.
  // `interrupt`, asked every slice with the inner lock released, gives up the wait as the
  // deadline would.
  bool lock_until(std::optional<Clock::time_point> deadline, const WaitInterrupt& interrupt = {}) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (wait_interruptible(
            guard, released_, deadline, [this] { return !held_; }, interrupt) != WaitEnd::Ready) {
      return false;
    }
    held_ = true;
    return true;
  }

  // The Lockable and TimedLockable operations, for std::unique_lock and friends.
  void lock() { lock_until(std::nullopt); }
  bool try_lock() { return lock_until(Clock::now()); }
  bool try_lock_until(Clock::time_point deadline) { return lock_until(deadline); }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;  // guarded by mutex_
};

}  // namespace norvo::usb
