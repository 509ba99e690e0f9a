// NativeNorvoDevice methods that control the session and the controller: close, switching
// the bus on and off, the mode word, the channel, controller reset, transmit queue flush
// and timestamp reset.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "py/device.hpp"
#include "py/session.hpp"
#include "usb/control.hpp"
#include "usb/queries.hpp"
#include "usb/settings.hpp"

namespace norvo::py {
namespace {

// A setter's apply step that sends one vendor OUT request without reading it back.
std::function<PyResult<void>(usb::NorvoDevice&)> send_request(usb::VendorRequest request,
                                                              std::vector<std::uint8_t> data) {
  // The lambda owns the bytes through the move, because it outlives this function:
  // reconfigure_call keeps it and the sequence runs it later. Failures come back as a PyResult
  // value and nothing is raised here, since the step runs while the interpreter lock is released.
  return [request, data = std::move(data)](usb::NorvoDevice& device) -> PyResult<void> {
    if (auto r = usb::control_out(device, request, 0, data); !r) {
      return runtime_error_from_device_error(r.error());
    }
    return {};
  };
}

// Runs the stop/apply/restart sequence with the interpreter lock released.
PyObject* reconfigure_call(PyObject* self, usb::VendorRequest request,
                           std::vector<std::uint8_t> data) {
  // The record is looked up while the interpreter lock is still held. The reference stays good
  // during the unlocked part because the caller of a method holds a reference to `self` until the
  // call returns.
  NativeDeviceRecord& record = record_of(self);
  auto apply = send_request(request, std::move(data));
  auto result = without_gil([&] { return reconfigure(record, apply); });
  return finish_none(result);
}

// Parses a single required argument given by position or keyword.
bool parse_one(PyObject* args, PyObject* kwargs, const char* format, const char* name,
               PyObject** out) {
  // The name arrives at run time, so the keyword table is built for each call; it only has to last
  // through the parse. With the "O" format `out` receives a borrowed reference, which must not be
  // released by the methods that use it.
  const char* keywords[] = {name, nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out) != 0;
}

// The work sits in an inner lambda so that each early return drops the handle state lock before
// the last wake below.
PyResult<void> bus_on(NativeDeviceRecord& record) {
  HandleShared& shared = *record.shared;
  PyResult<void> result = [&]() -> PyResult<void> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    HandleState& state = shared.state;
    if (auto open = ensure_open(state); !open) return std::move(open).error();
    if (auto r = start_can_session(state, record.capabilities.features_supported); !r) return r;
    wake_state_waiters(shared);
    return {};
  }();
  // Reached on every outcome, a refused or failed start included, and with the handle state lock
  // already released, so a woken waiter does not run into a lock this call still holds.
  wake_state_waiters(shared);
  return result;
}

// The order matters: the refusal for pending tickets comes before anything is touched, so a
// refused call leaves the periodic senders and the session as they were. The periodic senders are
// told to stop before the session they send through is taken down.
PyResult<void> bus_off(NativeDeviceRecord& record) {
  HandleShared& shared = *record.shared;
  PyResult<void> result = [&]() -> PyResult<void> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    HandleState& state = shared.state;
    if (auto open = ensure_open(state); !open) return std::move(open).error();
    if (auto r = ensure_no_pending_tickets(state); !r) return r;
    signal_all_periodic_stop(record.periodic);
    if (auto r = stop_can_session(state, shared); !r) return r;
    // The device is looked up again after the stop instead of reusing the first check, so the
    // request goes to the device that the state holds now, or the call fails if the handle is no
    // longer open.
    auto open = ensure_open(state);
    if (!open) return std::move(open).error();
    // Switched off whether or not a session ran, so the adapter's bus is off afterwards.
    if (auto off = usb::write_bus_state(*open.value(), false); !off) {
      return runtime_error_from_device_error(off.error());
    }
    wake_state_waiters(shared);
    return {};
  }();
  wake_state_waiters(shared);
  return result;
}

// A read-modify-write of the mode word under one hold of the handle state lock, so two callers
// changing different modes cannot overwrite each other's bits. Returns the full word now in
// effect, not only the bits named by `mask`.
PyResult<std::uint32_t> change_modes(NativeDeviceRecord& record, std::uint32_t mask,
                                     std::uint32_t flags) {
  HandleShared& shared = *record.shared;
  PyResult<std::uint32_t> result = [&]() -> PyResult<std::uint32_t> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    HandleState& state = shared.state;
    auto open = ensure_open(state);
    if (!open) return std::move(open).error();
    std::shared_ptr<usb::NorvoDevice> device = std::move(open).value();
    auto current = usb::read_mode(*device);
    if (!current) return runtime_error_from_device_error(current.error());
    // Bits outside `mask` keep their value and bits inside it come from `flags`. With a current
    // word of 0101, a mask of 0011 and flags of 0010 (binary), 0100 is kept and the result is
    // 0110. The caller has already checked that `flags` lies within `mask`; otherwise the OR would
    // set bits that were not named.
    const std::uint32_t wanted = (current.value() & ~mask) | flags;
    // Nothing to change: the running session is left alone.
    if (wanted == current.value()) return wanted;

    auto paused = pause_for_change(record, state);
    if (!paused) return std::move(paused).error();
    const auto bytes = usb::le32_bytes(wanted);
    if (auto r = usb::control_out(*paused->device, usb::VendorRequest::Mode, 0, bytes); !r) {
      return runtime_error_from_device_error(r.error());
    }
    // The word is read again before the session is resumed, so a session never restarts here on a
    // mode that the adapter did not take. The whole word is compared, including the bits that were
    // meant to stay.
    auto read_back = usb::read_mode(*paused->device);
    if (!read_back) return runtime_error_from_device_error(read_back.error());
    if (read_back.value() != wanted) {
      return runtime_error_from_str("CAN mode readback does not match the requested setting");
    }
    if (auto r = resume_after_change(record, state, *paused); !r) return std::move(r).error();
    return wanted;
  }();
  wake_state_waiters(shared);
  return result;
}

// Unlike the reconfigure calls, this one does not pause and restart a running session; it refuses
// instead. The handle state lock is held from the checks to the request, so bus_on cannot start a
// session in between.
PyResult<void> timestamps_reset(NativeDeviceRecord& record) {
  HandleShared& shared = *record.shared;
  auto lock = lock_state(shared);
  if (!lock) return call_cut();
  HandleState& state = shared.state;
  auto open = ensure_open(state);
  if (!open) return std::move(open).error();
  constexpr const char* kMustBeStopped = "CAN must be stopped before changing this setting";
  // The handle's own session is checked first, which costs no USB request. The adapter is then
  // asked as well, because its bus may be on without a session of this handle.
  if (state.session) return runtime_error_from_str(kMustBeStopped);
  auto bus = usb::read_bus_state(*open.value());
  if (!bus) return runtime_error_from_device_error(bus.error());
  // Exactly stopped: a sleeping adapter is refused too.
  if (bus->state != usb::bus_state::kStopped) return runtime_error_from_str(kMustBeStopped);
  if (auto r = usb::control_out(*open.value(), usb::VendorRequest::ResetTimestamp, 0, {}); !r) {
    return runtime_error_from_device_error(r.error());
  }
  return {};
}

}  // namespace

PyObject* device_close(PyObject* self, PyObject*) {
  NativeDeviceRecord& record = record_of(self);
  // The interpreter lock must be free here: the close waits for the handle state lock, and a call
  // that holds that lock may need the interpreter lock before it can finish.
  auto result = without_gil([&] { return close_device(record); });
  return finish_none(result);
}

PyObject* device_set_bus_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* on_arg = nullptr;
  if (!parse_one(args, kwargs, "O:set_bus_state", "on", &on_arg)) return nullptr;
  // `on` is an optional: the test below catches a failed conversion, with the exception already
  // set, while a converted False passes and selects bus_off.
  auto on = to_bool(on_arg, "on");
  if (!on) return nullptr;
  NativeDeviceRecord& record = record_of(self);
  auto result = without_gil([&] { return *on ? bus_on(record) : bus_off(record); });
  return finish_none(result);
}

// Replaces the whole mode word, so modes missing from `ctrlmode` are switched off.
// device_configure_modes is the call that leaves other modes alone and reads the result back.
PyObject* device_set_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* mode_arg = nullptr;
  if (!parse_one(args, kwargs, "O:set_mode", "ctrlmode", &mode_arg)) return nullptr;
  auto ctrlmode = to_u32(mode_arg, "ctrlmode");
  if (!ctrlmode) return nullptr;
  if ((*ctrlmode & usb::ctrlmode::kFdMask) != 0) {
    return value_error("CAN FD transport is not supported").raise();
  }
  const auto bytes = usb::le32_bytes(*ctrlmode);
  return reconfigure_call(self, usb::VendorRequest::Mode, {bytes.begin(), bytes.end()});
}

PyObject* device_configure_modes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"mask", "flags", nullptr};
  PyObject* mask_arg = nullptr;
  PyObject* flags_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:configure_modes",
                                   const_cast<char**>(kKeywords), &mask_arg, &flags_arg)) {
    return nullptr;
  }
  auto mask = to_u32(mask_arg, "mask");
  if (!mask) return nullptr;
  auto flags = to_u32(flags_arg, "flags");
  if (!flags) return nullptr;
  // Flags outside the mask are refused: mask 01 with flags 11 (binary) leaves 10 after `& ~mask`.
  // This is what lets change_modes OR the flags in without masking them again.
  if (*mask > usb::ctrlmode::kClassicMask || (*flags & ~*mask) != 0) {
    return value_error("Only named Classic CAN modes can be changed").raise();
  }
  NativeDeviceRecord& record = record_of(self);
  // Only the bits to be switched on are compared with the capabilities. Naming a mode in `mask`
  // with its flag clear passes, so a mode the firmware lacks may still be asked to be off.
  if ((*flags & ~record.capabilities.ctrlmode_supported) != 0) {
    return runtime_error_from_str("Firmware does not support the requested CAN mode").raise();
  }
  auto result = without_gil([&] { return change_modes(record, *mask, *flags); });
  return finish(std::move(result),
                [](std::uint32_t mode) { return PyLong_FromUnsignedLong(mode); });
}

PyObject* device_reset_can(PyObject* self, PyObject*) {
  return reconfigure_call(self, usb::VendorRequest::ResetCan, {});
}

PyObject* device_flush_tx_queue(PyObject* self, PyObject*) {
  return reconfigure_call(self, usb::VendorRequest::FlushTxQueue, {});
}

PyObject* device_reset_timestamps(PyObject* self, PyObject*) {
  NativeDeviceRecord& record = record_of(self);
  auto result = without_gil([&] { return timestamps_reset(record); });
  return finish_none(result);
}

PyObject* device_set_channel_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* channel_arg = nullptr;
  if (!parse_one(args, kwargs, "O:set_channel_id", "channel_id", &channel_arg)) return nullptr;
  auto channel_id = to_u32(channel_arg, "channel_id");
  if (!channel_id) return nullptr;
  if (*channel_id != 0) return value_error("Only channel 0 is supported").raise();
  // Channel 0 as a 32-bit word. The parentheses matter: they make four zero bytes, whereas braces
  // would make the two bytes 4 and 0.
  return reconfigure_call(self, usb::VendorRequest::Channel, std::vector<std::uint8_t>(4, 0));
}

}  // namespace norvo::py
