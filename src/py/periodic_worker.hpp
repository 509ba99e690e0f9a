// The body of one periodic transmission thread: the task's frames in turn, one per cycle,
// at fixed intervals. Every cycle obeys the rules of a frame call on the device handle: the
// handle state lock within a time limit, the CAN session the task was started under, and
// the transmit path the handle is configured for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "py/binding.hpp"
#include "py/handle.hpp"
#include "py/periodic.hpp"

namespace norvo::py {

// One cycle, from the wait for the handle state lock to the adapter's confirmation.
inline constexpr std::chrono::milliseconds kPeriodicCycleBudget{50};

// What start_periodic hands a new worker; the worker owns it until it ends.
struct PeriodicStartValues {
  std::optional<std::uint64_t> duration_ms;  // none: the task has no end time
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PeriodicFrames> frames;
  std::shared_ptr<HandleShared> shared;  // keeps the handle's state alive past a close
  std::shared_ptr<PeriodicError> error;
  std::shared_ptr<WakePair> wake;
  std::uint64_t period_us = 1;   // at least 1
  std::uint64_t generation = 0;  // the session generation the task was admitted under
};

// Sends until the task is signalled to stop, its run time is over, its frame list is empty
// or a cycle fails; a failure's text goes to the error cell. Sets the stop flag when done.
void periodic_send_loop(PeriodicStartValues start);

// The stored form of a worker's error: the exception type's name, ": ", the message, with
// invalid UTF-8 replaced.
std::string periodic_error_text(const PyError& error);

}  // namespace norvo::py
