// Adapter settings besides the controller mode: the bit rate, the LED mode, the stored device
// name, the interface name, the termination switch and identify blinking, and the waits for
// the adapter to store its settings.
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/bit_timing.hpp"
#include "py/device.hpp"
#include "py/device_query.hpp"
#include "py/interrupt.hpp"
#include "py/session.hpp"
#include "usb/control.hpp"
#include "usb/log.hpp"
#include "usb/queries.hpp"
#include "usb/settings.hpp"

namespace norvo::py {
namespace {

using usb::NorvoDevice;

// Inclusive: 1,000,000 is accepted and 1,000,001 is refused.
constexpr std::uint32_t kClassicBitrateMax = 1'000'000;
// Counts the name alone; write_interface_name adds a terminating zero, so the longest payload is
// 32 bytes.
constexpr std::size_t kInterfaceNameMaxBytes = 31;
constexpr const char* kMustBeStopped = "CAN must be stopped before changing this setting";

// A status from the adapter may lie outside the table, so the index is checked before use: 7 gives
// "stuck", 8 gives "unknown". The returned text is static, and so can be handed out of the
// unlocked section without a copy.
const char* settings_status_name(usb::SettingsSaveStatus status) {
  const auto index = static_cast<std::size_t>(status);
  return index < kSettingsStatusNames.size() ? kSettingsStatusNames[index] : "unknown";
}

// Turns a USB result into one that the Python layer can finish. It runs with the interpreter lock
// released, so it only builds the error; the exception is raised later by finish_none.
PyResult<void> device_result(const Result<void>& result) {
  if (!result) return runtime_error_from_device_error(result.error());
  return {};
}

// Runs `steps(state, device)` with the interpreter lock released and the handle state lock
// held (see lock_state), once the handle has been found open.
template <class F>
PyResult<void> on_open_device(NativeDeviceRecord& record, F&& steps) {
  // Because `steps` runs without the interpreter lock, it must not touch Python objects; the
  // methods below convert their arguments first and capture plain values. Both `lock` and `device`
  // live until `steps` has returned, so a group of requests made in it is not interleaved with
  // another call that takes the state lock.
  HandleShared& shared = *record.shared;
  return without_gil([&]() -> PyResult<void> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    auto device = ensure_open(shared.state);
    if (!device) return std::move(device).error();
    return steps(shared.state, *device.value());
  });
}

// Success means that the adapter reported the requested mode back, not merely that it accepted the
// request. The mode has no range check of its own, so a value the adapter does not take shows up
// as a mismatch.
Result<void> write_led_mode(const NorvoDevice& device, std::uint32_t mode) {
  if (auto sent = usb::control_out(device, usb::VendorRequest::LedMode, 0, usb::le32_bytes(mode));
      !sent) {
    return sent;
  }
  auto reply = usb::control_in(device, usb::VendorRequest::LedMode, 0, 4, usb::kControlTimeout);
  if (!reply) return std::move(reply).error();
  // Puts the reply together lowest byte first: 02 01 00 00 gives 2 + (1 << 8) = 258. Bytes past
  // the fourth are ignored, and any missing from a short reply count as zero.
  std::uint32_t actual = 0;
  for (std::size_t i = 0; i < reply->size() && i < 4; ++i) {
    actual |= static_cast<std::uint32_t>((*reply)[i]) << (8 * i);
  }
  if (actual != mode) {
    // The level is tested first so that the message is formatted only when it will be logged; the
    // error is returned either way.
    if (log::enabled(log::Level::Error, log::kDeviceTarget)) {
      log::emit(
          log::Level::Error, log::kDeviceTarget,
          fmt::format("LED mode verification failed! Requested: {}, Actual: {}", mode, actual),
          usb::kDeviceSourceFile, 1158);
    }
    return DeviceError::Hardware(
        fmt::format("LED mode verification failed: Requested {}, Actual {}", mode, actual));
  }
  return {};
}

Result<void> write_interface_name(const NorvoDevice& device, const std::string& name) {
  // The size is in bytes, so a name with multi-byte characters reaches the limit before 31
  // characters. An embedded NUL is refused because the name is sent NUL-terminated and would
  // appear to end there.
  if (name.size() > kInterfaceNameMaxBytes || name.find('\0') != std::string::npos) {
    return DeviceError::InvalidParameter(
        "interface name must be at most 31 bytes with no embedded NUL");
  }
  std::vector<std::uint8_t> data(name.begin(), name.end());
  // An empty name is allowed and goes out as this single zero byte.
  data.push_back(0);
  return usb::control_out(device, usb::VendorRequest::SetInterfaceName, 0, data);
}

// The persistence waits: the handle state lock within the call's limit, held for the whole
// wait so no other call changes the settings meanwhile. `before_wait` runs first (with the
// time checked before it) and may refuse. close() raises the closed flag before it waits
// for the lock, and every request of the wait ends on it, so a close never waits out the
// caller's limit. Returns the status name, or nullptr with an exception set.
template <class F>
PyObject* wait_for_persistence(NativeDeviceRecord& record, std::uint64_t timeout_ms,
                               F&& before_wait) {
  HandleShared& shared = *record.shared;
  // Built while the interpreter lock is held and kept outside the lambda, because by_signal() is
  // asked after the lock has been taken back. Locks::Held, where receive_frame passes Locks::None,
  // goes with the state lock being kept through the wait.
  CallInterrupt interrupt(shared.status.get(), CallInterrupt::Locks::Held);
  auto result = without_gil([&]() -> PyResult<const char*> {
    // The clock starts before the state lock is taken, so one limit covers the whole call: with
    // 1000 ms, 300 ms spent on the lock leave 700 ms for `before_wait` and the wait together.
    const CallDeadline deadline = CallDeadline::from_ms(timeout_ms);
    auto lock = lock_until(shared, deadline, interrupt.signals());
    // No lock can also mean that a signal handler raised during the wait for it. The timeout error
    // is then dropped, because by_signal() is tested before the result is used.
    if (!lock) return lock_timeout_error();
    auto device = ensure_open(shared.state);
    if (!device) return std::move(device).error();
    if (auto left = remaining_until(deadline); !left) return std::move(left).error();
    if (auto done = before_wait(*device.value(), deadline); !done) return std::move(done).error();
    // Worked out afresh, since `before_wait` may have spent part of the time on USB requests.
    auto left = remaining_until(deadline);
    if (!left) return std::move(left).error();
    auto status = usb::wait_settings_persisted(
        *device.value(), std::chrono::duration_cast<usb::Duration>(left.value()),
        interrupt.signals_or_close());
    // A close during the wait surfaces as NotOpen and is reported with the text that receive_frame
    // also uses for a closed handle; other errors go through map_timeout_op.
    if (!status) {
      if (status.error().is(DeviceError::Kind::NotOpen)) {
        return runtime_error_from_str("Device is closed");
      }
      return map_timeout_op(status.error());
    }
    // A status such as "flash_error" is a normal return value, not an exception, so the Python
    // caller has to look at the name.
    return settings_status_name(status.value());
  });
  // The adapter goes on saving; its status can be read later.
  if (interrupt.by_signal()) return interrupt.raise_signal();
  return finish(std::move(result), [](const char* status) { return new_str(status); });
}

}  // namespace

PyObject* device_set_bitrate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"bitrate", "sample_point", nullptr};
  PyObject* bitrate_arg = nullptr;
  PyObject* sample_point_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_bitrate", const_cast<char**>(kKeywords),
                                   &bitrate_arg, &sample_point_arg)) {
    return nullptr;
  }
  auto bitrate = to_u32(bitrate_arg, "bitrate");
  if (!bitrate) return nullptr;
  auto sample_point = to_u32(sample_point_arg, "sample_point");
  if (!sample_point) return nullptr;
  // Checked before the timing search. The rate has no lower check here; a rate for which the
  // search finds no timing, like an unusable sample point, ends in the "Invalid bit timing
  // parameters" error below.
  if (*bitrate > kClassicBitrateMax) {
    return runtime_error_from_str("Classic CAN bitrate exceeds 1,000,000 bps").raise();
  }
  NativeDeviceRecord& record = record_of(self);
  // The limits and the clock never change after open, so the search needs neither the
  // adapter nor the handle state.
  const std::optional<core::BitTiming> timing = core::compute_bit_timing(
      record.capabilities.clock_freq, record.bt_const, *bitrate, *sample_point);
  if (!timing) return runtime_error_from_str("Invalid bit timing parameters").raise();
  // The state lock is held from the bus-state check through the write, so no session can
  // start in between.
  return finish_none(
      on_open_device(record, [&](HandleState& state, const NorvoDevice& device) -> PyResult<void> {
        // Both checks are needed: the first spares a USB request when this handle runs a session,
        // the second covers an adapter whose bus is on without one. The call refuses rather than
        // pausing the session, unlike device_set_termination.
        if (state.session) return runtime_error_from_str(kMustBeStopped);
        auto bus = usb::read_bus_state(device);
        if (!bus) return runtime_error_from_device_error(bus.error());
        // Sleeping (5) does not count: the controller takes a new timing only when stopped.
        if (bus->state != usb::bus_state::kStopped) return runtime_error_from_str(kMustBeStopped);
        return device_result(usb::write_bit_timing(device, *timing));
      }));
}

PyObject* device_set_led_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"mode", nullptr};
  PyObject* mode_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_led_mode", const_cast<char**>(kKeywords),
                                   &mode_arg)) {
    return nullptr;
  }
  auto mode = to_u32(mode_arg, "mode");
  if (!mode) return nullptr;
  return finish_none(on_open_device(record_of(self), [&](HandleState&, const NorvoDevice& device) {
    return device_result(write_led_mode(device, *mode));
  }));
}

PyObject* device_set_device_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"name", nullptr};
  PyObject* name_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_device_name", const_cast<char**>(kKeywords),
                                   &name_arg)) {
    return nullptr;
  }
  auto name = to_str(name_arg, "name");
  if (!name) return nullptr;
  // Returns once the name has been written, without checking the bus state, reading the name back
  // or waiting for it to be stored; device_set_device_name_and_wait does all three.
  return finish_none(on_open_device(record_of(self), [&](HandleState&, const NorvoDevice& device) {
    return device_result(usb::write_device_name(device, *name));
  }));
}

PyObject* device_set_device_name_and_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"name", "timeout_ms", nullptr};
  PyObject* name_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_device_name_and_wait",
                                   const_cast<char**>(kKeywords), &name_arg, &timeout_arg)) {
    return nullptr;
  }
  // Both arguments are converted before the wait begins, so a bad timeout is reported before the
  // adapter is touched.
  auto name = to_str(name_arg, "name");
  if (!name) return nullptr;
  auto timeout_ms = to_u64(timeout_arg, "timeout_ms");
  if (!timeout_ms) return nullptr;
  return wait_for_persistence(
      record_of(self), *timeout_ms,
      [&](const NorvoDevice& device, const CallDeadline& deadline) -> PyResult<void> {
        // This runs as the `before_wait` step, under the state lock that is then kept for the
        // wait, so another call on this handle cannot turn the bus on or change the name between
        // the check and the stored status.
        auto bus = usb::read_bus_state(device);
        if (!bus) return runtime_error_from_device_error(bus.error());
        if (bus->state != usb::bus_state::kStopped) {
          return runtime_error_from_str("Settings save requires stopped CAN");
        }
        // Tested right before the write, so a call whose time is already up leaves the name
        // unchanged.
        if (auto left = remaining_until(deadline); !left) return std::move(left).error();
        if (auto written = usb::write_device_name(device, *name); !written) {
          return runtime_error_from_device_error(written.error());
        }
        // From here on the name has been sent: a timeout reported by this check or by the later
        // wait does not mean that the old name is still in place.
        if (auto left = remaining_until(deadline); !left) return std::move(left).error();
        auto stored = usb::read_device_name(device);
        if (!stored) return runtime_error_from_device_error(stored.error());
        // The wait reports only a save status, not which name was saved, so the name is compared
        // first. The comparison is exact: a name the adapter shortened or altered fails here.
        if (stored.value() != *name) return runtime_error_from_str("Device name readback mismatch");
        return {};
      });
}

PyObject* device_set_interface_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"name", nullptr};
  PyObject* name_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_interface_name",
                                   const_cast<char**>(kKeywords), &name_arg)) {
    return nullptr;
  }
  auto name = to_str(name_arg, "name");
  if (!name) return nullptr;
  // The length and NUL checks are made inside write_interface_name, so a closed handle is reported
  // before an unsuitable name.
  return finish_none(on_open_device(record_of(self), [&](HandleState&, const NorvoDevice& device) {
    return device_result(write_interface_name(device, *name));
  }));
}

PyObject* device_set_termination(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"enabled", nullptr};
  PyObject* enabled_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_termination", const_cast<char**>(kKeywords),
                                   &enabled_arg)) {
    return nullptr;
  }
  auto enabled = to_bool(enabled_arg, "enabled");
  if (!enabled) return nullptr;
  NativeDeviceRecord& record = record_of(self);
  // Tested before reconfigure, so firmware without the switch does not cost a running session a
  // stop and restart.
  if (!record.capabilities.has_feature(usb::feature::kTermination)) {
    return runtime_error_from_str("Firmware does not advertise termination control").raise();
  }
  // Goes through reconfigure rather than on_open_device, so the switch can be changed while a
  // session runs: it is stopped, the setting applied and the session restarted.
  return finish_none(without_gil([&] {
    return reconfigure(record, [&](usb::NorvoDevice& device) {
      return device_result(usb::write_termination(device, *enabled));
    });
  }));
}

// Changes nothing on the adapter: its `before_wait` step is empty, so it can pick up a save begun
// by an earlier call, including one whose own wait timed out.
PyObject* device_wait_settings_saved(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"timeout_ms", nullptr};
  PyObject* timeout_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:wait_settings_saved",
                                   const_cast<char**>(kKeywords), &timeout_arg)) {
    return nullptr;
  }
  auto timeout_ms = to_u64(timeout_arg, "timeout_ms");
  if (!timeout_ms) return nullptr;
  // The persistence wait checks the bus state itself.
  return wait_for_persistence(
      record_of(self), *timeout_ms,
      [](const NorvoDevice&, const CallDeadline&) -> PyResult<void> { return {}; });
}

PyObject* device_identify(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"duration_ms", nullptr};
  PyObject* duration_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:identify", const_cast<char**>(kKeywords),
                                   &duration_arg)) {
    return nullptr;
  }
  auto duration_ms = to_u16(duration_arg, "duration_ms");
  if (!duration_ms) return nullptr;
  // The 16-bit conversion has already bounded the top of the range, so only zero is left to
  // refuse.
  if (*duration_ms == 0) return value_error("duration_ms must be between 1 and 65535").raise();
  NativeDeviceRecord& record = record_of(self);
  if (!record.capabilities.has_feature(usb::feature::kIdentify)) {
    return runtime_error_from_str("Firmware does not advertise identify blinking").raise();
  }
  // The adapter blinks on its own; the call does not wait for the blinking to end.
  return finish_none(on_open_device(record, [&](HandleState&, const NorvoDevice& device) {
    // The duration travels in the request's 16-bit value, where the other requests here pass 0,
    // and the payload is empty.
    return device_result(usb::control_out(device, usb::VendorRequest::Identify, *duration_ms, {}));
  }));
}

}  // namespace norvo::py
