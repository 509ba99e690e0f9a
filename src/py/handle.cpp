/*
 * Gives method calls their first steps on a handle: take the state lock in turn, then check under
 * it that the device is open or a session runs. An empty optional from the lock functions means
 * the lock is not held. The checks take no lock themselves and return failures as PyError values.
 */
#include "py/handle.hpp"

#include "py/call_scope.hpp"

namespace norvo::py {

HandleShared::HandleShared(std::shared_ptr<usb::NorvoDevice> device)
    : status(std::make_shared<HandleStatus>()) {
  state.status = status;
  state.device = std::move(device);
}

namespace {

std::optional<StateLock> lock_in_turn(HandleShared& shared,
                                      std::optional<TurnLock::Clock::time_point> deadline,
                                      const std::function<bool()>& interrupt) {
  if (!shared.state_lock.lock_until(deadline, interrupt)) return std::nullopt;
  // lock_until already took the lock; adopt_lock passes on the duty to unlock without locking
  // again.
  return StateLock(shared.state_lock, std::adopt_lock);
}

}  // namespace

std::optional<StateLock> lock_until(HandleShared& shared, const CallDeadline& deadline,
                                    const std::function<bool()>& interrupt) {
  return lock_in_turn(shared, saturating_instant(deadline.start, deadline.limit), interrupt);
}

std::optional<StateLock> lock_state(HandleShared& shared) {
  CallScope* scope = CallScope::current();
  if (scope == nullptr || !scope->on_main_thread()) return StateLock(shared.state_lock);
  // Elsewhere signal handlers never run, so only the main thread asks between slices.
  return lock_in_turn(shared, std::nullopt, [scope] { return scope->check_signals(false); });
}

PyResult<Clock::duration> remaining_until(const CallDeadline& deadline) {
  auto left = time_left(deadline);
  if (!left) return timeout_error("Operation deadline expired");
  return *left;
}

PyResult<std::shared_ptr<usb::NorvoDevice>> ensure_open(const HandleState& state) {
  // Tested before the device pointer: close() sets the flag before it waits for the lock, so a
  // call that gets the lock first is refused although the device is still there.
  if (state.status->closed.load()) return runtime_error_from_str("Device is closed");
  if (state.failure) return runtime_error_from_string(*state.failure);
  if (state.device) return state.device;
  return runtime_error_from_str("Device is closed");
}

PyResult<std::shared_ptr<usb::TxSession>> ensure_started(const HandleState& state) {
  auto device = ensure_open(state);
  if (!device) return std::move(device).error();
  if (state.session) return state.session;
  return runtime_error_from_str("CAN bus is stopped");
}

void wake_state_waiters(HandleShared& shared) {
  // A waiter that holds this mutex from its check until it sleeps cannot miss the notification.
  std::lock_guard<std::mutex> lock(shared.state_changed_lock);
  shared.state_changed.notify_all();
}

PyError lock_timeout_error() {
  return timeout_error("Operation timed out waiting for native configuration");
}

}  // namespace norvo::py
