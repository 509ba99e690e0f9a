// The NativeNorvoDevice and NativeTxTicket classes: their records, type objects and the
// methods that the per-concern files (device_open.cpp, ...) implement.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>

#include "py/handle.hpp"
#include "usb/queries.hpp"

namespace norvo::py {

// The payload of a NativeNorvoDevice.
struct NativeDeviceRecord {
  std::shared_ptr<HandleShared> shared;
  usb::DeviceCapabilities capabilities;     // read once at open
  std::array<std::uint8_t, 48> bt_const{};  // the GetBtConst reply as received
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
// Releases what a record holds: the session, then the adapter.
void release_device_record(std::unique_ptr<NativeDeviceRecord> record);

// Methods (device_open.cpp).
PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* device_open_by_name(PyObject* cls, PyObject* args, PyObject* kwargs);

}  // namespace norvo::py
