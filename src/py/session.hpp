// Session control of a NativeNorvoDevice: starting and stopping the managed transmit
// session that pairs with a running bus, the guard against configuration changes while
// confirmed tickets are pending, the stop/apply/restart sequence every CAN setter runs, and
// closing the handle (explicitly or when the Python object is released).
//
// Everything here runs with the interpreter lock released. The functions that take a HandleState
// expect the caller to hold that handle's state lock (see the lock order in py/handle.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "py/binding.hpp"
#include "py/device.hpp"
#include "py/handle.hpp"
#include "usb/device.hpp"

namespace norvo::py {

// ensure_open, then RuntimeError "Confirmed TX tickets are pending; ..." when confirmation
// is on and the running session still has pending tickets.
PyResult<void> ensure_no_pending_tickets(HandleState& state);

// Raises the generation (always), then fences the running session, waits for calls in
// flight, folds its counts into the totals and drops it. A fence failure is sticky.
PyResult<void> stop_can_session(HandleState& state, HandleShared& shared);

// What a running session has counted so far.
TrafficCounts session_counts(const usb::TxSession& session);

// Nothing when a session runs. Otherwise: read the mode word (refusing CAN FD), prepare the
// transmit results, switch the bus on with readback and attach a managed session; an
// attach failure is sticky. Raises the generation on success.
PyResult<void> start_can_session(HandleState& state, std::uint32_t features_supported);

// What steps 3 to 9 of a configuration change leave for the apply step.
struct PausedSession {
  bool was_running = false;                  // a session ran when the change began
  std::shared_ptr<usb::NorvoDevice> device;  // kept for the apply and the restart
};

// The first half of a configuration change, under the handle state lock: refuses while
// tickets are pending, signals every periodic task to stop, stops the session, wakes the
// state waiters and switches the bus off (with readback) when a session was running.
PyResult<PausedSession> pause_for_change(NativeDeviceRecord& record, HandleState& state);

// The second half: starts a new session when one was running before the change.
PyResult<void> resume_after_change(NativeDeviceRecord& record, HandleState& state,
                                   const PausedSession& paused);

// The whole stop/apply/restart sequence of a CAN setter, called with the interpreter lock
// released: takes the handle state lock (lock_state), pause_for_change, `apply` on the
// device, resume_after_change, and wakes the state waiters around the release of the lock.
PyResult<void> reconfigure(NativeDeviceRecord& record,
                           const std::function<PyResult<void>(usb::NorvoDevice&)>& apply);

// The handle's close: takes the handle state lock itself. A second close after a
// successful one returns at once; after an attach failure it refuses every time. A bus off
// or ResetCan that fails because the adapter is gone (Usb(NoDevice)) still releases the
// session and the device and succeeds; any other failure of theirs keeps the device, so a
// retry can switch the bus off.
PyResult<void> close_device(NativeDeviceRecord& record);

// close_device (its error discarded), then frees the session and the device whatever it
// reported.
void close_on_drop(NativeDeviceRecord& record);

// What the release of the Python object runs (also declared in py/device.hpp), without
// the interpreter lock: close_on_drop, then drops the shared handle, the host filters and
// the periodic registry in that order.
void release_device_record(std::unique_ptr<NativeDeviceRecord> record);

}  // namespace norvo::py
