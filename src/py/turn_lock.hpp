// TurnLock: a mutex whose waiters take turns in the order they came. Plain C++ (no
// interpreter types), so it is tested on its own.
//
// A thread that releases a plain mutex and takes it again at once (a sender that writes
// records back to back) almost always wins against the waiters, whether they block or poll.
// Here a release hands the lock straight to the longest waiter, and a thread that comes back
// for it queues behind those already waiting; nobody polls.
//
// A waiter may step aside for a while to ask its interrupt (which may run signal handlers
// that call into the same device): it keeps its place, but the lock passes over it
// meanwhile, so it holds up nobody and a handler's own call can still get its turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "usb/deadline.hpp"

namespace norvo::py {

class TurnLock {
 public:
  using Clock = std::chrono::steady_clock;

  TurnLock() = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  // Waits for the lock in arrival order until `deadline` (none: without limit). A free lock
  // that nobody waits for is taken even when the deadline has passed; otherwise a passed
  // deadline gives up at once. `interrupt` is asked every `slice` while the wait lasts, with
  // the waiter stepped aside and no inner lock held; true gives up the wait. In a forked
  // child (the interrupt tells it so by giving up) the wait leaves without touching the
  // parent's copy of the lock, whose inner mutex a vanished thread may hold.
  bool lock_until(std::optional<Clock::time_point> deadline,
                  const std::function<bool()>& interrupt = {},
                  Clock::duration slice = usb::kInterruptSlice) {
    return try_lock() || lock_in_turn(deadline, interrupt, slice);
  }

  // The Lockable operations, for std::unique_lock and friends.
  void lock() { lock_until(std::nullopt); }
  bool try_lock() {
    int free = kFree;
    return state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  // Hands the lock to the longest waiter that has not stepped aside, or frees it.
  void unlock() {
    int held = kHeld;
    if (!state_.compare_exchange_strong(held, kFree, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      hand_over();
    }
  }

  // Threads in the queue, stepped aside or not (for tests and diagnostics).
  std::size_t waiters() const;

 private:
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool granted = false;  // the lock was handed over: it is this waiter's now
    bool aside = false;    // asking its interrupt: passed over by unlock()
    std::condition_variable cv;
  };

  // The lock word. Taking a free lock and giving back one that nobody waits for touch only
  // this word. A waiter marks it kContended before it queues, so that the release goes
  // through hand_over(), which passes the lock to the first in line or frees it.
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;       // nobody is queued but for waiters stepped aside
  static constexpr int kContended = 2;  // held; the queue may hold waiters

  bool lock_in_turn(std::optional<Clock::time_point> deadline,
                    const std::function<bool()>& interrupt, Clock::duration slice);
  void hand_over();
  // Under mutex_: takes a free lock (true), or marks a held one contended before its caller
  // queues up.
  bool take_or_mark_contended();
  Waiter* first_in_line() const;
  void append(Waiter& w);
  void unlink(Waiter& w);

  std::atomic<int> state_{kFree};
  mutable std::mutex mutex_;
  // Guarded by mutex_. While the word is not kContended no waiter that has not stepped
  // aside is queued.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace norvo::py
