// The NativeNorvoDevice and NativeTxTicket classes: their records, type objects and the
// methods that the per-concern files (device_open.cpp, ...) implement.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "py/handle.hpp"
#include "py/host_filters.hpp"
#include "py/periodic.hpp"
#include "py/process_generation.hpp"
#include "usb/queries.hpp"

namespace norvo::py {

// The payload of a NativeNorvoDevice.
struct NativeDeviceRecord {
  std::shared_ptr<HandleShared> shared;
  HostFilters host_filters;
  PeriodicRegistry periodic;
  usb::DeviceCapabilities capabilities;  // read once at open
  usb::BtConst bt_const;                 // the GetBtConst reply, read once at open
  // The process generation it was made under; another one means it was inherited through
  // fork() and is never used or released here.
  std::uint64_t process_generation = py::process_generation();
};

struct DeviceObject {
  PyObject_HEAD NativeDeviceRecord* record;  // owned; null only while the object is being built
};

// The type objects, built on first use and kept for the life of the process. Borrowed
// references, or nullptr with an exception set.
PyObject* device_type_object();
PyObject* tx_ticket_type_object();

// Wraps a record in a new NativeNorvoDevice (taking it over, also on failure).
PyObject* wrap_device_record(PyTypeObject* type, std::unique_ptr<NativeDeviceRecord> record);
// Closes the handle and releases what the record holds; called without the interpreter
// lock (defined in session.cpp). An inherited record is left alone (leaked).
void release_device_record(std::unique_ptr<NativeDeviceRecord> record);

// The record of a NativeNorvoDevice object.
inline NativeDeviceRecord& record_of(PyObject* self) {
  return *reinterpret_cast<DeviceObject*>(self)->record;
}

// The constructor (device_open.cpp).
PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// The methods, in method-table order; each file of the device's concerns implements some.
PyObject* device_open_by_name(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_close(PyObject* self, PyObject* unused);
PyObject* device_configure_confirmation(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_confirmation_info(PyObject* self, PyObject* unused);
PyObject* device_set_bus_state(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_set_bitrate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_set_mode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_get_mode(PyObject* self, PyObject* unused);
PyObject* device_configure_modes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_reset_can(PyObject* self, PyObject* unused);
PyObject* device_flush_tx_queue(PyObject* self, PyObject* unused);
PyObject* device_reset_timestamps(PyObject* self, PyObject* unused);
PyObject* device_get_bus_state(PyObject* self, PyObject* unused);
PyObject* device_set_led_mode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_get_led_mode(PyObject* self, PyObject* unused);
PyObject* device_get_device_name(PyObject* self, PyObject* unused);
PyObject* device_set_device_name(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_set_device_name_and_wait(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_get_serial_number(PyObject* self, PyObject* unused);
PyObject* device_get_channel_id(PyObject* self, PyObject* unused);
PyObject* device_set_channel_id(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_set_interface_name(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_get_termination(PyObject* self, PyObject* unused);
PyObject* device_set_termination(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_get_bittiming(PyObject* self, PyObject* unused);
PyObject* device_get_bittiming_snapshot(PyObject* self, PyObject* unused);
PyObject* device_get_settings_status(PyObject* self, PyObject* unused);
PyObject* device_wait_settings_saved(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_get_last_error(PyObject* self, PyObject* unused);
PyObject* device_get_diagnostics(PyObject* self, PyObject* unused);
PyObject* device_identify(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_get_temperatures(PyObject* self, PyObject* unused);
PyObject* device_get_identity(PyObject* self, PyObject* unused);
PyObject* device_get_bittiming_limits(PyObject* self, PyObject* unused);
PyObject* device_get_statistics(PyObject* self, PyObject* unused);
PyObject* device_get_device_capabilities(PyObject* self, PyObject* unused);
PyObject* device_get_device_info(PyObject* self, PyObject* unused);
PyObject* device_set_filters(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_clear_filters(PyObject* self, PyObject* unused);
PyObject* device_dropped_frame_count(PyObject* self, PyObject* unused);
PyObject* device_send_frame(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_submit_frame(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_cancel_ticket(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_receive_frame(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_start_periodic(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_stop_periodic(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_modify_periodic(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_is_periodic_alive(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_periodic_error(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* device_stop_all_periodic(PyObject* self, PyObject* unused);
PyObject* device_library_versions(PyObject* self, PyObject* unused);
PyObject* device_compatibility_report(PyObject* self, PyObject* unused);

}  // namespace norvo::py
