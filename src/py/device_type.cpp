// The NativeNorvoDevice and NativeTxTicket type objects and their method tables.
#include "py/device.hpp"
#include "py/reports.hpp"

namespace norvo::py {

PyObject* wrap_device_record(PyTypeObject* type, std::unique_ptr<NativeDeviceRecord> record) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    without_gil([&] { release_device_record(std::move(record)); });
    return nullptr;
  }
  reinterpret_cast<DeviceObject*>(self)->record = record.release();
  return self;
}

namespace {

void device_dealloc(PyObject* self) {
  std::unique_ptr<NativeDeviceRecord> record(reinterpret_cast<DeviceObject*>(self)->record);
  reinterpret_cast<DeviceObject*>(self)->record = nullptr;
  // Closing waits on the adapter and on worker threads: never with the interpreter lock.
  if (record) without_gil([&] { release_device_record(std::move(record)); });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* device_library_versions(PyObject*, PyObject*) { return library_versions_dict(); }

#define NORVO_KW_METHOD(name, fn, flags, doc) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, doc }

PyMethodDef kDeviceMethods[] = {
    NORVO_KW_METHOD("open_by_name", device_open_by_name, METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                    "open_by_name(name)\n--\n\n"),
    {"library_versions", device_library_versions, METH_NOARGS, "library_versions($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kDeviceSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(device_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_methods, kDeviceMethods},
    {Py_tp_doc, const_cast<char*>("NativeNorvoDevice(serial=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kDeviceSpec = {"NativeNorvoDevice", sizeof(DeviceObject), 0, Py_TPFLAGS_DEFAULT,
                           kDeviceSlots};

struct TicketObject {
  PyObject_HEAD
};

PyMethodDef kTicketMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTicketSlots[] = {
    {Py_tp_methods, kTicketMethods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec kTicketSpec = {"NativeTxTicket", sizeof(TicketObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kTicketSlots};

// Built under the interpreter lock, so the check-then-create needs no lock of its own.
PyObject* cached_type(PyObject*& cache, PyType_Spec& spec) {
  if (cache == nullptr) cache = PyType_FromSpec(&spec);
  return cache;
}

PyObject* g_device_type = nullptr;
PyObject* g_ticket_type = nullptr;

}  // namespace

PyObject* device_type_object() { return cached_type(g_device_type, kDeviceSpec); }
PyObject* tx_ticket_type_object() { return cached_type(g_ticket_type, kTicketSpec); }

}  // namespace norvo::py
