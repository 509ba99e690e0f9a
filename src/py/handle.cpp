#include "py/handle.hpp"

#include <thread>

namespace norvo::py {

HandleShared::HandleShared(std::shared_ptr<usb::NorvoDevice> device)
    : status(std::make_shared<HandleStatus>()) {
  state.status = status;
  state.device = std::move(device);
}

CallDeadline CallDeadline::from_ms(std::uint64_t timeout_ms) {
  auto limit = std::chrono::seconds(timeout_ms / 1000) +
               std::chrono::nanoseconds((timeout_ms % 1000) * 1'000'000);
  return {Clock::now(), std::chrono::duration_cast<Clock::duration>(limit)};
}

Clock::duration CallDeadline::elapsed() const {
  auto now = Clock::now();
  return now > start ? now - start : Clock::duration::zero();
}

std::optional<std::unique_lock<std::mutex>> lock_until(HandleShared& shared,
                                                       const CallDeadline& deadline) {
  std::unique_lock<std::mutex> lock(shared.state_lock, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  for (;;) {
    auto elapsed = deadline.elapsed();
    if (elapsed > deadline.limit) return std::nullopt;
    auto remaining = deadline.limit - elapsed;
    auto nap = std::min<Clock::duration>(remaining, std::chrono::milliseconds(1));
    // sleep_for resumes after a signal for the rest of its time.
    if (nap > Clock::duration::zero()) std::this_thread::sleep_for(nap);
    if (lock.try_lock()) return lock;
  }
}

PyResult<Clock::duration> remaining_until(const CallDeadline& deadline) {
  auto elapsed = deadline.elapsed();
  if (elapsed >= deadline.limit) return timeout_error("Operation deadline expired");
  return deadline.limit - elapsed;
}

PyResult<std::shared_ptr<usb::NorvoDevice>> ensure_open(const HandleState& state) {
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
  std::lock_guard<std::mutex> lock(shared.state_changed_lock);
  shared.state_changed.notify_all();
}

PyError lock_timeout_error() {
  return timeout_error("Operation timed out waiting for native configuration");
}

}  // namespace norvo::py
