#include "py/session.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "py/periodic.hpp"
#include "usb/control.hpp"
#include "usb/queries.hpp"
#include "usb/settings.hpp"
#include "usb/tx_session.hpp"

namespace norvo::py {
namespace {

PyError device_failure(const DeviceError& error) { return runtime_error_from_device_error(error); }

// Waits, with the handle state lock held by the caller, until no call works on the session
// outside that lock. New such calls need the handle state lock to begin, so none can start.
void wait_calls_in_flight(HandleShared& shared) {
  std::unique_lock<std::mutex> lock(shared.in_flight_lock);
  shared.in_flight_changed.wait(lock, [&] { return shared.calls_in_flight == 0; });
}

}  // namespace

PyResult<void> ensure_no_pending_tickets(HandleState& state) {
  if (auto open = ensure_open(state); !open) return std::move(open).error();
  // With confirmation off no confirmed ticket can exist, so the count is not consulted.
  if (state.tx_confirmation && state.session &&
      usb::pending_ticket_count(*state.session->state) != 0) {
    return runtime_error_from_str(
        "Confirmed TX tickets are pending; await/cancel them before changing CAN configuration");
  }
  return {};
}

TrafficCounts session_counts(const usb::TxSession& session) {
  TrafficCounts counts;
  counts.tx_frames = session.tx_frames.load();
  counts.tx_data = session.tx_bytes.load();
  if (const usb::NorvoChannel* channel = session.channel.get()) {
    counts.rx_frames = channel->rx_frames();
    counts.rx_data = channel->rx_bytes();
    counts.overruns = channel->overruns();
    counts.bus_warnings = channel->bus_warnings();
    counts.bus_off = channel->bus_off();
  }
  return counts;
}

PyResult<void> stop_can_session(HandleState& state, HandleShared& shared) {
  // Raised also without a session, so every ticket, receive and periodic worker of the
  // configuration before this call sees the change.
  state.status->generation.fetch_add(1);
  if (!state.session) return {};
  if (auto fenced = usb::shutdown_tx_session(*state.session); !fenced) {
    std::string text =
        fmt::format("Session shutdown failed; reopen the device: {}", fenced.error().display());
    state.failure = text;
    state.status->failed.store(true);
    return runtime_error_from_string(std::move(text));
  }
  wait_calls_in_flight(shared);
  state.totals.add(session_counts(*state.session));
  state.session.reset();
  return {};
}

PyResult<void> start_can_session(HandleState& state, std::uint32_t features_supported) {
  if (state.session) return {};
  auto open = ensure_open(state);
  if (!open) return std::move(open).error();
  std::shared_ptr<usb::NorvoDevice> device = std::move(open).value();

  auto mode = usb::read_mode(*device);
  if (!mode) return device_failure(mode.error());
  const std::uint32_t mode_word = mode.value();
  if ((mode_word & usb::ctrlmode::kFdMask) != 0) {
    return runtime_error_from_str("CAN FD transport is not supported");
  }
  const bool listen_only = (mode_word & usb::ctrlmode::kListenOnly) != 0;
  const usb::TxPath path = listen_only             ? usb::TxPath::ReceiveOnly
                           : state.tx_confirmation ? usb::TxPath::Confirmed
                                                   : usb::TxPath::Unconfirmed;

  if ((features_supported & usb::feature::kTxResults) != 0) {
    // Explicit results whatever the path: the result endpoint's record format must be known.
    auto written = usb::write_tx_result_mode(
        *device, static_cast<std::uint32_t>(usb::TxResultFormat::ExplicitResults));
    if (!written) return device_failure(written.error());
  } else if (state.tx_confirmation && (mode_word & usb::ctrlmode::kPresumeAck) != 0) {
    // Legacy echoes are suppressed by PRESUME_ACK; the adapter keeps the cleared bit.
    const auto bytes = usb::le32_bytes(mode_word & 0xFFFFFF1Fu);
    if (auto r = usb::control_out(*device, usb::VendorRequest::Mode, 0, bytes); !r) {
      return device_failure(r.error());
    }
  }

  if (auto on = usb::write_bus_state(*device, true); !on) return device_failure(on.error());

  auto attached = usb::attach_tx_session(device, usb::ChannelConfig{2, 1024}, path);
  if (!attached) {
    state.attach_failed = true;
    std::string text = fmt::format(
        "Session attachment failed; endpoint cleanup cannot be verified, release this handle and "
        "reopen: {}",
        attached.error().display());
    state.failure = text;
    state.status->failed.store(true);
    return runtime_error_from_string(std::move(text));
  }
  state.listen_only = listen_only;
  state.session = std::move(attached).value();
  state.status->generation.fetch_add(1);
  return {};
}

PyResult<PausedSession> pause_for_change(NativeDeviceRecord& record, HandleState& state) {
  if (auto r = ensure_no_pending_tickets(state); !r) return std::move(r).error();
  PausedSession paused;
  paused.was_running = state.session != nullptr;
  signal_all_periodic_stop(record.periodic);
  if (auto r = stop_can_session(state, *record.shared); !r) return std::move(r).error();
  wake_state_waiters(*record.shared);
  auto open = ensure_open(state);
  if (!open) return std::move(open).error();
  paused.device = std::move(open).value();
  if (paused.was_running) {
    if (auto off = usb::write_bus_state(*paused.device, false); !off) {
      return device_failure(off.error());
    }
  }
  return paused;
}

PyResult<void> resume_after_change(NativeDeviceRecord& record, HandleState& state,
                                   const PausedSession& paused) {
  if (!paused.was_running) return {};
  return start_can_session(state, record.capabilities.features_supported);
}

PyResult<void> reconfigure(NativeDeviceRecord& record,
                           const std::function<PyResult<void>(usb::NorvoDevice&)>& apply) {
  HandleShared& shared = *record.shared;
  PyResult<void> result = [&]() -> PyResult<void> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    HandleState& state = shared.state;
    // Declared after the lock, so the device reference goes before the lock is released.
    auto paused = pause_for_change(record, state);
    if (!paused) return std::move(paused).error();
    if (auto r = apply(*paused->device); !r) return r;
    if (auto r = resume_after_change(record, state, *paused); !r) return r;
    wake_state_waiters(shared);
    return {};
  }();
  wake_state_waiters(shared);
  return result;
}

PyResult<void> close_device(NativeDeviceRecord& record) {
  HandleShared& shared = *record.shared;
  PyResult<void> result;
  // Raised before the lock is waited for: a call that holds the lock while it waits on the
  // adapter (the settings persistence waits) sees the flag between polls and lets go.
  shared.status->closed.store(true);
  wake_state_waiters(shared);
  {
    std::lock_guard<TurnLock> lock(shared.state_lock);
    HandleState& state = shared.state;
    // Only a close leaves the handle without a device.
    if (!state.device) return {};
    result = [&]() -> PyResult<void> {
      if (state.attach_failed) {
        // The endpoints of the failed attach may still be in use: only the release of the
        // object frees the adapter.
        return runtime_error_from_str(
            "Session attachment cleanup is uncertain; release this native handle before "
            "reopening");
      }
      if (auto r = stop_can_session(state, shared); !r) return r;
      if (state.device) {
        Result<void> stopped = usb::write_bus_state(*state.device, false);
        if (stopped) stopped = usb::control_out(*state.device, usb::VendorRequest::ResetCan, 0, {});
        // An adapter that is gone has no bus left to stop and a retry could never succeed: it
        // is released as after a stop. Any other failure keeps the device for a retry.
        if (!stopped && !stopped.error().is_usb(UsbErrorKind::NoDevice)) {
          return device_failure(stopped.error());
        }
      }
      wait_calls_in_flight(shared);
      std::shared_ptr<usb::TxSession> session = std::move(state.session);
      std::shared_ptr<usb::NorvoDevice> device = std::move(state.device);
      session.reset();
      device.reset();
      return {};
    }();
  }
  // The workers take the handle state lock every cycle: join them only once it is free.
  stop_all_periodic_tasks(record.periodic);
  return result;
}

void close_on_drop(NativeDeviceRecord& record) {
  (void)close_device(record);
  std::shared_ptr<usb::TxSession> session;
  std::shared_ptr<usb::NorvoDevice> device;
  {
    std::lock_guard<TurnLock> lock(record.shared->state_lock);
    session = std::move(record.shared->state.session);
    device = std::move(record.shared->state.device);
  }
  session.reset();
  device.reset();
}

void release_device_record(std::unique_ptr<NativeDeviceRecord> record) {
  if (!record) return;
  // Its locks, workers and adapter belong to the parent process.
  if (!made_in_this_process(record->process_generation)) {
    (void)record.release();
    return;
  }
  if (record->shared) close_on_drop(*record);
  record->shared.reset();
  {
    std::lock_guard<std::mutex> lock(record->host_filters.lock);
    record->host_filters.set = HostFilterSet{};
  }
  std::unordered_map<std::uint32_t, PeriodicTask> left;
  {
    std::lock_guard<std::mutex> lock(record->periodic.tasks_lock);
    left.swap(record->periodic.tasks);
  }
  left.clear();  // detaches the workers still here (see PeriodicThread)
}

}  // namespace norvo::py
