#include "py/periodic_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>

#include "py/deadline.hpp"
#include "usb/queries.hpp"
#include "usb/tx_session.hpp"

namespace norvo::py {
namespace {

using namespace std::chrono_literals;

// Each wait on the wake condition is cut to this, because the library adds the wait to the
// current instant and a period of centuries would overflow that sum. The loop around the
// wait finishes the rest.
constexpr Clock::duration kLongestWaitSlice = 24h;

Clock::duration floor_at_zero(Clock::duration d) { return std::max(d, Clock::duration::zero()); }

// A run time beyond what the clock can count never ends within the life of the process.
Clock::duration run_time(std::uint64_t duration_ms) {
  constexpr auto kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  if (duration_ms > static_cast<std::uint64_t>(kMaxMs)) return Clock::duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(duration_ms));
}

// One frame within the cycle's budget. The handle state lock is held for the unconfirmed
// send and the confirmed submission, never while waiting for the confirmation.
PyResult<void> send_one(const PeriodicStartValues& start, const usb::CanFrame& frame) {
  const CallDeadline deadline{Clock::now(), kPeriodicCycleBudget};
  HandleShared& shared = *start.shared;
  auto lock = lock_until(shared, deadline);
  if (!lock) return lock_timeout_error();
  // A task belongs to the session it was started under, even when the bus runs again.
  if (shared.status->generation.load() != start.generation) {
    return runtime_error_from_str("Periodic task stopped after CAN session changed");
  }
  HandleState& state = shared.state;
  if (auto device = ensure_open(state); !device) return std::move(device).error();
  if (!state.session) return runtime_error_from_str("CAN bus is stopped");
  // The state keeps the session alive while the lock is held: no reference of the worker's
  // own could be the last one.
  usb::TxSession& session = *state.session;

  auto remaining = remaining_until(deadline);
  if (!remaining) return std::move(remaining).error();
  if (!state.tx_confirmation) {
    if (auto sent = usb::send_unconfirmed(session, frame, *remaining); !sent) {
      return map_timeout_tx(sent.error());
    }
    return {};
  }

  usb::SubmitResult submitted = usb::submit_confirmed(session, frame, *remaining);
  if (submitted.kind() == usb::SubmitResult::Kind::Rejected) {
    return map_timeout_tx(submitted.error());
  }
  lock->unlock();
  if (submitted.kind() == usb::SubmitResult::Kind::DeliveryUncertain) {
    return runtime_error_from_string(fmt::format(
        "Periodic TX delivery uncertain after USB error: {}", submitted.error().display()));
  }
  remaining = remaining_until(deadline);
  if (!remaining) return std::move(remaining).error();
  auto outcome = usb::wait_ticket(*submitted.handle().ticket, *remaining);
  if (!outcome) return map_timeout_tx(outcome.error());
  if (!outcome->terminal() || outcome->result().status != usb::TxStatus::Success) {
    return runtime_error_from_string(
        fmt::format("Periodic TX did not succeed: {}", usb::debug(outcome.value())));
  }
  return {};
}

}  // namespace

std::string periodic_error_text(const PyError& error) {
  // A cut has no type: the worker runs outside any call, so it is named as raising it there
  // would name it.
  const bool cut = error.type == nullptr;
  // The worker's errors are built-in exception types: their qualified name is tp_name, a
  // static text that needs no interpreter lock to read.
  const char* type_name =
      reinterpret_cast<PyTypeObject*>(cut ? PyExc_SystemError : error.type)->tp_name;
  const std::string_view text = cut ? std::string_view(kCutOutsideCall) : error.text;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return fmt::format("{}: {}", type_name,
                     usb::decode_utf8_lossy(std::span<const std::uint8_t>(bytes, text.size())));
}

void periodic_send_loop(PeriodicStartValues start) {
  const Clock::time_point started = Clock::now();
  // Any 64-bit period is admitted: one beyond the clock's range saturates, and so does the
  // next due instant, so such a task sends once and then waits until it is stopped.
  const Clock::duration period = saturating_microseconds(start.period_us);
  std::optional<Clock::duration> run_for;
  if (start.duration_ms) run_for = run_time(*start.duration_ms);
  Clock::time_point next_due = Clock::now();  // the first frame goes out at once
  std::uint32_t position = 0;
  std::optional<PyError> failure;
  {
    // The first cycle waits until start_periodic has released the handle state lock.
    std::unique_lock<std::mutex> wake(start.wake->mutex);
    start.wake->cv.wait(wake, [&] { return start.wake->admitted || start.stop->load(); });
  }

  while (!start.stop->load()) {
    if (run_for && floor_at_zero(Clock::now() - started) >= *run_for) break;

    usb::CanFrame frame;
    {
      // Copied out so that modify_periodic never waits for a send.
      std::lock_guard<std::mutex> lock(start.frames->lock);
      const auto& frames = start.frames->frames;
      if (frames.empty()) break;
      position %= static_cast<std::uint32_t>(frames.size());
      frame = frames[position];
    }

    if (auto sent = send_one(start, frame); !sent) {
      failure = std::move(sent).error();
      break;
    }

    // No catch-up: a late cycle moves the schedule to a full period after it noticed.
    Clock::time_point now = Clock::now();
    next_due = saturating_instant(next_due, period);
    if (next_due < now) next_due = saturating_instant(now, period);
    Clock::duration wait = floor_at_zero(next_due - now);
    if (run_for) {
      // The run-time check of the next cycle falls on the end time.
      wait = std::min(wait, floor_at_zero(*run_for - floor_at_zero(now - started)));
    }

    // The stop flag is read under the wake mutex before every wait and set under it, so a
    // signal either comes before the wait or ends it.
    std::unique_lock<std::mutex> wake(start.wake->mutex);
    ++position;
    const Clock::time_point wait_start = Clock::now();
    for (;;) {
      if (start.stop->load()) break;
      const Clock::duration elapsed = floor_at_zero(Clock::now() - wait_start);
      if (elapsed > wait) break;
      start.wake->cv.wait_for(wake, std::min(wait - elapsed, kLongestWaitSlice));
    }
  }

  if (failure) {
    std::string text = periodic_error_text(*failure);
    std::lock_guard<std::mutex> lock(start.error->lock);
    start.error->text = std::move(text);
  }
  start.stop->store(true);
}

}  // namespace norvo::py
