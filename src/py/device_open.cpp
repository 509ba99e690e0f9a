// Opening a NativeNorvoDevice: choosing the adapter, opening and claiming it, and the
// open-time initialisation that brings it to a known quiet state.
#include <chrono>
#include <thread>

#include "py/call_scope.hpp"
#include "py/device.hpp"
#include "usb/bulk.hpp"
#include "usb/control.hpp"
#include "usb/log.hpp"
#include "usb/queries.hpp"
#include "usb/settings.hpp"

namespace norvo::py {
namespace {

using namespace std::chrono_literals;
using usb::NorvoDevice;

// The NORVO records of an enumeration, in enumeration order.
Result<std::vector<usb::DeviceRecord>> norvo_records() {
  auto records = usb::default_host().enumerate();
  // Whatever made the enumeration fail, callers see only a USB error of kind Other.
  if (!records) return DeviceError::Usb(UsbErrorKind::Other);
  std::vector<usb::DeviceRecord> kept;
  for (auto& r : records.value()) {
    if (r.vendor_id == usb::kNorvoVendorId && r.product_id == usb::kNorvoProductId) {
      kept.push_back(std::move(r));
    }
  }
  return kept;
}

// A record without a serial is rejected before the dereference, so callers may use *serial on
// whatever passes.
bool accepted(const usb::DeviceRecord& r) { return r.serial && usb::is_accepted_serial(*r.serial); }

// The result points into `records`, so the vector must stay alive and unchanged while it is used.
// On both paths a returned record has a serial, which open_by_serial relies on.
Result<const usb::DeviceRecord*> choose(const std::vector<usb::DeviceRecord>& records,
                                        const std::optional<std::string>& serial) {
  // A requested serial is compared exactly, without consulting accepted(); among duplicates the
  // first in enumeration order wins.
  if (serial) {
    for (const auto& r : records) {
      if (r.serial && *r.serial == *serial) return &r;
    }
    return DeviceError::DeviceNotFound();
  }
  std::vector<const usb::DeviceRecord*> candidates;
  for (const auto& r : records) {
    if (accepted(r)) candidates.push_back(&r);
  }
  if (candidates.empty()) return DeviceError::DeviceNotFound();
  // Without a serial the choice must be unambiguous: two accepted records give an error carrying
  // both serials, so the caller can name one.
  if (candidates.size() > 1) {
    std::vector<std::string> serials;
    for (const auto* r : candidates) serials.push_back(*r->serial);
    return DeviceError::MultipleDevicesFound(std::move(serials));
  }
  return candidates.front();
}

}  // namespace

// Empties the receive endpoint of records queued before this open.
Result<void> discard_startup_rx(NorvoDevice& device) {
  auto opened = usb::open_bulk_in_stream(device, usb::kBulkInEndpoint, 512, 4);
  if (!opened) return std::move(opened).error();
  usb::BulkInStream stream = std::move(opened).value();
  std::vector<std::uint8_t> buffer(512, 0);
  const auto start = std::chrono::steady_clock::now();
  // Bytes read in the loop and bytes reaped later share this count, because a record may be split
  // between them: 40 read plus 8 reaped make 48, two whole records of 24.
  std::uint64_t discarded = 0;
  bool quiet = false;
  std::optional<DeviceError> pending;
  // Rounds, time and bytes are all bounded, so a device that keeps sending cannot hold up the
  // open. Leaving through a bound keeps `quiet` false and ends in the limit error.
  for (int round = 0; round < 256; ++round) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= 100ms) break;
    if (discarded >= 65536) break;
    // Only a timeout after a full 5 ms wait counts as silence. At 94 ms the wait is 5 ms and can
    // prove quiet; at 97 ms it is 3 ms, and a timeout then leaves `quiet` false.
    const bool full_slice = elapsed < 95ms;
    const auto limit = full_slice ? usb::Duration(5ms) : usb::Duration(100ms - elapsed);
    auto read = usb::read_stream(stream, buffer, limit);
    if (read) {
      if (read.value() > 0) {
        discarded += read.value();
      } else {
        // The pause keeps a run of empty reads from using up the 256 rounds in moments. At 99.4 ms
        // it shrinks to 0.6 ms.
        std::this_thread::sleep_for(elapsed <= 99ms ? usb::Duration(1ms)
                                                    : usb::Duration(100ms - elapsed));
      }
      continue;
    }
    if (read.error().is(DeviceError::Kind::Timeout)) {
      quiet = full_slice;
    } else {
      // Kept rather than returned, so that the transfers still in flight are cancelled and reaped
      // first.
      pending = read.error();
    }
    break;
  }

  // The stream's transfers are reaped here rather than drained, so that data still
  // arriving is counted.
  usb::BulkInEndpoint& endpoint = stream.endpoint();
  endpoint.cancel_all();
  std::optional<DeviceError> reap_failure;
  const auto reap_start = std::chrono::steady_clock::now();
  // All waits share one second: after 0.3 s the next may take at most 0.7 s.
  while (endpoint.outstanding() > 0) {
    auto elapsed = std::chrono::steady_clock::now() - reap_start;
    if (elapsed >= 1s) {
      reap_failure = DeviceError::Timeout();
      break;
    }
    auto done = endpoint.wait_oldest(1s - elapsed);
    if (!done) {
      reap_failure = DeviceError::Timeout();
      break;
    }
    // Reaping goes on after a failed completion, so no transfer is left behind.
    if (done->status == usb::TransferStatus::Completed ||
        done->status == usb::TransferStatus::Cancelled) {
      discarded += done->data.size();
    } else {
      // A later failure replaces an earlier one, and whichever remains takes precedence over
      // `pending`.
      reap_failure = DeviceError::Usb(usb::usb_error_kind(done->status));
    }
  }
  if (reap_failure) return *reap_failure;
  if (pending) return *pending;
  // The byte limit is tested again because reaped data can push the total past it after the loop's
  // own check. A total of 0 or 72 passes; 70 leaves a remainder of 22 and is an error.
  if (quiet && discarded <= 65536) {
    if (discarded % 24 == 0) return {};
    return DeviceError::Communication("Startup RX discard ended with an incomplete record");
  }
  return DeviceError::Communication("Startup RX discard limit reached; initialization stopped");
}

namespace {

// The reads come first, so a device that fails them, or reports a channel count other than one, is
// turned away before this function writes to it.
PyResult<std::unique_ptr<NativeDeviceRecord>> initialise_opened_device(
    std::shared_ptr<NorvoDevice> device) {
  auto fail = [](const DeviceError& e) { return runtime_error_from_device_error(e); };
  auto info = usb::read_device_info(*device);
  if (!info) return fail(info.error());
  if (info->channel_count != 1) {
    return runtime_error_from_str("Only single-channel NORVO devices are supported");
  }
  auto capabilities = usb::read_capabilities(*device);
  if (!capabilities) return fail(capabilities.error());
  auto bt_const = usb::read_bt_const(*device);
  if (!bt_const) return fail(bt_const.error());
  // The bus goes off before the resets and the discard; traffic still arriving could keep
  // refilling the receive endpoint until the discard hits its limits.
  if (auto r = usb::write_bus_state(*device, false); !r) return fail(r.error());
  if (auto r = usb::control_out(*device, usb::VendorRequest::ResetCan, 0, {}); !r) {
    return fail(r.error());
  }
  if (auto r = usb::control_out(*device, usb::VendorRequest::FlushTxQueue, 0, {}); !r) {
    return fail(r.error());
  }
  if (auto r = discard_startup_rx(*device); !r) return fail(r.error());
  // A stall is how a USB device refuses a control request, so an adapter that rejects the
  // timestamp reset still opens. Other errors are fatal.
  if (auto r = usb::control_out(*device, usb::VendorRequest::ResetTimestamp, 0, {});
      !r && !r.error().is_usb(UsbErrorKind::Stall)) {
    return fail(r.error());
  }
  // Built only after every step has succeeded, so a caller gets an initialised record or an error.
  // `device` is moved last because the steps above still use it.
  auto record = std::make_unique<NativeDeviceRecord>();
  record->capabilities = capabilities.value();
  record->bt_const = bt_const.value();
  record->shared = std::make_shared<HandleShared>(std::move(device));
  return record;
}

void log_opened() {
  if (log::enabled(log::Level::Debug, log::kDeviceTarget)) {
    log::emit(log::Level::Debug, log::kDeviceTarget,
              fmt::format("Opened NORVO device: VID={:04x} PID={:04x}", usb::kNorvoVendorId,
                          usb::kNorvoProductId),
              usb::kDeviceSourceFile, 548);
  }
}

PyResult<std::unique_ptr<NativeDeviceRecord>> open_by_serial(
    const std::optional<std::string>& serial) {
  auto records = norvo_records();
  if (!records) return runtime_error_from_device_error(records.error());
  auto chosen = choose(records.value(), serial);
  if (!chosen) return runtime_error_from_device_error(chosen.error());
  const usb::DeviceRecord& record = *chosen.value();
  auto device = usb::open_device(usb::default_host(), record, *record.serial);
  if (!device) return runtime_error_from_device_error(device.error());
  // Logged before initialisation, so this message can be followed by a failed open.
  log_opened();
  return initialise_opened_device(std::move(device).value());
}

// Each accepted adapter has to be opened to read its stored name. Only the single match goes on to
// initialisation; the others are not reset.
PyResult<std::unique_ptr<NativeDeviceRecord>> open_named(const std::string& name) {
  auto records = norvo_records();
  if (!records) return runtime_error_from_device_error(records.error());
  std::shared_ptr<NorvoDevice> match;
  for (const auto& record : records.value()) {
    if (!accepted(record)) continue;
    auto device = usb::open_device(usb::default_host(), record, *record.serial);
    // An adapter that cannot be opened is passed over, as is one whose name cannot be read, so the
    // scan may end in DeviceNotFound although such a device is attached.
    if (!device) continue;
    auto stored = usb::read_device_name_strict(*device.value());
    if (!stored || stored.value() != name) continue;  // closes the adapter again
    // The scan stops at the second match, so the error names two serials even if more adapters
    // share the name.
    if (match) {
      return runtime_error_from_device_error(
          DeviceError::MultipleDevicesFound({match->serial, device.value()->serial}));
    }
    // The match stays open for the rest of the scan and is initialised without being reopened.
    match = std::move(device).value();
  }
  if (!match) return runtime_error_from_device_error(DeviceError::DeviceNotFound());
  return initialise_opened_device(std::move(match));
}

PyObject* construct_device(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"serial", nullptr};
  PyObject* serial_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:NativeNorvoDevice",
                                   const_cast<char**>(kKeywords), &serial_arg)) {
    return nullptr;
  }
  auto serial = to_optional_str(serial_arg, "serial");
  if (!serial) return nullptr;
  if (*serial && (*serial)->empty()) serial->reset();
  auto opened = without_gil([&] { return open_by_serial(*serial); });
  if (!opened) return opened.error().raise();
  return wrap_device_record(type, std::move(opened).value());
}

}  // namespace

// Opening logs on this thread; a device opened by a call that is then cut is released.
PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_in_scope(construct_device, type, args, kwargs);
}

PyObject* device_open_by_name(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"name", nullptr};
  PyObject* name_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:open_by_name", const_cast<char**>(kKeywords),
                                   &name_arg)) {
    return nullptr;
  }
  // Unlike the serial, an empty name is not dropped; it is compared as given.
  auto name = to_str(name_arg, "name");
  if (!name) return nullptr;
  // Fetched before the scan, so a failure here leaves the adapters unopened.
  PyObject* type = device_type_object();
  if (type == nullptr) return nullptr;
  auto opened = without_gil([&] { return open_named(*name); });
  if (!opened) return opened.error().raise();
  return wrap_device_record(reinterpret_cast<PyTypeObject*>(type), std::move(opened).value());
}

}  // namespace norvo::py
