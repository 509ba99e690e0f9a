// Module entry: multi-phase initialisation whose one exec step installs the logging bridge
// and adds the classes and functions, each also listed in __all__.
#include "py/binding.hpp"
#include "py/deferred_release.hpp"
#include "py/device.hpp"
#include "py/logging_bridge.hpp"
#include "py/reports.hpp"
#include "usb/device.hpp"
#include "usb/log.hpp"

namespace norvo::py {
namespace {

// Enumeration runs with the interpreter lock released and touches only C++ values; the Python list
// is built after the lock is held again. An enumeration failure leaves as an exception, never as a
// partial list.
PyObject* list_devices(PyObject*, PyObject*) {
  auto listed = without_gil([]() -> Result<std::vector<std::string>> {
    auto records = usb::default_host().enumerate();
    if (!records) return DeviceError::Usb(UsbErrorKind::Other);
    std::vector<std::string> serials;
    for (const usb::DeviceRecord& r : records.value()) {
      if (r.vendor_id != usb::kNorvoVendorId || r.product_id != usb::kNorvoProductId) continue;
      // Matching vendor and product ids are not enough: a record with no serial, or one that
      // is_accepted_serial rejects, is traced and left out. The presence test comes first because
      // the serial is dereferenced right after it.
      if (!r.serial || !usb::is_accepted_serial(*r.serial)) {
        NORVO_LOG(log::Level::Trace, log::kDeviceTarget,
                  "enumerate: skipping non-NORVO device VID:{:04x} PID:{:04x} bus:{} addr:{}",
                  r.vendor_id, r.product_id, r.bus_id, r.address);
        continue;
      }
      serials.push_back(*r.serial);
    }
    return serials;
  });
  if (!listed) return runtime_error_from_device_error(listed.error()).raise();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& serial : listed.value()) {
    Ref s = Ref::steal(new_str(serial));
    // PyList_Append takes its own reference, so `s` gives up its one on every turn, and an early
    // return also frees the unfinished list.
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* library_versions(PyObject*, PyObject*) { return library_versions_dict(); }

// CPython reads the text before the "--" line as the signature and shows an empty docstring.
PyMethodDef kListDevices = {"list_devices", list_devices, METH_NOARGS, "list_devices()\n--\n\n"};
PyMethodDef kLibraryVersions = {"library_versions", library_versions, METH_NOARGS,
                                "library_versions()\n--\n\n"};

// Consumes the reference to `value`, on failure too. A null `value` means its creation failed, and
// the exception already set is passed on, so callers can nest the creating call.
int add_public(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // The first call on a fresh module finds no `__all__`, so the lookup error is cleared and an
  // empty list installed; later calls append to that list.
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  }
  Ref py_name = Ref::steal(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all.get(), py_name.get()) < 0) return -1;
  return PyModule_AddObjectRef(module, name, owned.get());
}

PyObject* finish_releases_at_exit(PyObject*, PyObject*) {
  finish_deferred_releases();
  Py_RETURN_NONE;
}

PyMethodDef kFinishReleases = {"_norvo_finish_releases", finish_releases_at_exit, METH_NOARGS,
                               nullptr};

// Registered after the logging bridge's own exit hook, so it runs first: closes handed to
// the closer thread may still log while they finish.
int register_exit_hook() {
  // The flag is per process while the exec step runs per module object, so a second module object
  // adds no second hook. It is set only after success, so a failed registration is tried again.
  static bool registered = false;
  if (registered) return 0;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref hook = Ref::steal(PyCFunction_New(&kFinishReleases, nullptr));
  if (!atexit || !hook) return -1;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return -1;
  registered = true;
  return 0;
}

int exec_module(PyObject* module) {
  if (install_logging_bridge() < 0) return -1;
  if (register_exit_hook() < 0) return -1;
  Ref device_type = Ref::borrow(device_type_object());
  if (!device_type) return -1;
  if (add_public(module, "NativeNorvoDevice", device_type.release()) < 0) return -1;
  Ref ticket_type = Ref::borrow(tx_ticket_type_object());
  if (!ticket_type) return -1;
  if (add_public(module, "NativeTxTicket", ticket_type.release()) < 0) return -1;
  if (add_public(module, "list_devices", PyCFunction_NewEx(&kListDevices, module, nullptr)) < 0) {
    return -1;
  }
  return add_public(module, "library_versions",
                    PyCFunction_NewEx(&kLibraryVersions, module, nullptr));
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

// The zero is the per-module state size; a module definition with slots may not have a negative
// one.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "norvo_pythoncan_ext",
                       "",
                       0,
                       nullptr,
                       kSlots,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace
}  // namespace norvo::py

// Returns the definition, not a module: the import machinery creates the module and then runs
// exec_module.
PyMODINIT_FUNC PyInit_norvo_pythoncan_ext() { return PyModuleDef_Init(&norvo::py::kModule); }
