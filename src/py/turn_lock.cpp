#include "py/turn_lock.hpp"

#include <algorithm>
#include <cstdint>

#include "usb/process_generation.hpp"

namespace norvo::py {
namespace {

// Far deadlines are waited for in steps, so that no clock arithmetic of the wait overflows.
constexpr TurnLock::Clock::duration kLongestStep = std::chrono::hours(1);

}  // namespace

bool TurnLock::lock_until(std::optional<Clock::time_point> deadline,
                          const std::function<bool()>& interrupt, Clock::duration slice) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  if (deadline && Clock::now() >= *deadline) return false;

  Waiter me;
  append(me);
  const std::uint64_t generation = usb::process_generation();
  Clock::time_point next_ask = interrupt ? Clock::now() + slice : Clock::time_point::max();
  for (;;) {
    if (me.granted) return true;  // unlink()ed by the thread that handed it over
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      unlink(me);
      return false;
    }
    if (now >= next_ask) {
      me.aside = true;
      guard.unlock();
      const bool give_up = interrupt();
      if (give_up && usb::process_generation() != generation) {
        // `me` stays linked into a copy of the queue that nothing in this process reads.
        return false;
      }
      guard.lock();
      me.aside = false;
      // Passed over while aside, so never granted meanwhile; a lock freed then is free for
      // whoever comes first.
      if (give_up) {
        unlink(me);
        return false;
      }
      if (!held_) {
        unlink(me);
        held_ = true;
        return true;
      }
      next_ask = Clock::now() + slice;
      continue;
    }
    Clock::time_point until = std::min(next_ask, now + kLongestStep);
    if (deadline) until = std::min(until, *deadline);
    me.cv.wait_until(guard, until);
  }
}

void TurnLock::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Waiter* w = head_; w != nullptr; w = w->next) {
    if (w->aside) continue;
    unlink(*w);
    w->granted = true;
    // Under the inner mutex: the waiter's condition variable lives on its stack, and the
    // waiter cannot return before it gets the inner mutex back.
    w->cv.notify_one();
    return;
  }
  held_ = false;
}

std::size_t TurnLock::waiters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t n = 0;
  for (const Waiter* w = head_; w != nullptr; w = w->next) ++n;
  return n;
}

void TurnLock::append(Waiter& w) {
  w.prev = tail_;
  w.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
}

void TurnLock::unlink(Waiter& w) {
  if (w.prev != nullptr) {
    w.prev->next = w.next;
  } else {
    head_ = w.next;
  }
  if (w.next != nullptr) {
    w.next->prev = w.prev;
  } else {
    tail_ = w.prev;
  }
  w.prev = w.next = nullptr;
}

}  // namespace norvo::py
