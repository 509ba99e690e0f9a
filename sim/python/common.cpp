// Conversions between Python values and the simulator's types.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "sim/python/common.hpp"

namespace norvo::sim::py {

// Shared integer gate: the fixed-width converters, byte items, errno numbers and use counts go
// through here with their own max. PyNumber_Index takes ints and objects with __index__ but raises
// TypeError for floats, so 1.5 is refused and not truncated.
bool to_u64(PyObject* obj, std::uint64_t max, const char* what, std::uint64_t* out) {
  // Bools are stored as 0 or 1 straight away, without looking at max.
  if (PyBool_Check(obj)) {
    *out = obj == Py_True;
    return true;
  }
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  // Tested before the unsigned conversion so that the error names the argument; the conversion
  // would raise its own general message for a negative int.
  if (_PyLong_Sign(index.get()) < 0) {
    PyErr_Format(PyExc_OverflowError, "%s must not be negative", what);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is both the error marker and the valid value 2^64-1, so only a pending exception
  // tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "%s must be at most %llu", what,
                 static_cast<unsigned long long>(max));
    return false;
  }
  *out = v;
  return true;
}

bool to_u8(PyObject* obj, const char* what, std::uint8_t* out) {
  std::uint64_t v;
  // The limit makes the narrowing below lossless: 255 passes, 256 raises OverflowError.
  if (!to_u64(obj, 0xFF, what, &v)) return false;
  *out = static_cast<std::uint8_t>(v);
  return true;
}

bool to_u16(PyObject* obj, const char* what, std::uint16_t* out) {
  std::uint64_t v;
  if (!to_u64(obj, 0xFFFF, what, &v)) return false;
  *out = static_cast<std::uint16_t>(v);
  return true;
}

bool to_u32(PyObject* obj, const char* what, std::uint32_t* out) {
  std::uint64_t v;
  if (!to_u64(obj, 0xFFFFFFFF, what, &v)) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_bool(PyObject* obj, bool* out) {
  int t = PyObject_IsTrue(obj);
  if (t < 0) return false;
  *out = t != 0;
  return true;
}

bool to_bytes(PyObject* obj, const char* what, std::vector<std::uint8_t>* out) {
  // Cleared up front because the sequence path appends; if an item fails there, the items before
  // it stay in the vector.
  out->clear();
  if (PyObject_CheckBuffer(obj)) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(view.buf);
    // The bytes are copied before the view is released, so the result doesn't depend on the Python
    // object afterwards.
    out->assign(p, p + view.len);
    PyBuffer_Release(&view);
    return true;
  }
  // A str is itself a sequence, so without this test an empty one would convert to an empty
  // vector.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s: expected bytes, not str", what);
    return false;
  }
  // A list or tuple is used as it is; another iterable is first collected into a list. The items
  // fetched below are borrowed from it, so seq must outlive the loop.
  Ref seq(PySequence_Fast(obj, "expected bytes or a sequence of ints"));
  if (!seq) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::uint8_t b;
    if (!to_u8(PySequence_Fast_GET_ITEM(seq.get(), i), what, &b)) return false;
    out->push_back(b);
  }
  return true;
}

bool to_optional_text(PyObject* obj, const char* what, std::optional<std::string>* out) {
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s: expected str or None", what);
    return false;
  }
  Py_ssize_t n;
  // The text belongs to the str object, hence the copy. Taking the length keeps embedded NUL
  // characters.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!text) return false;
  *out = std::string(text, static_cast<std::size_t>(n));
  return true;
}

bool to_duration_ms(PyObject* obj, const char* what, Duration* out) {
  double ms = PyFloat_AsDouble(obj);
  if (ms == -1.0 && PyErr_Occurred()) return false;
  // The negated comparison also catches NaN. The cap keeps the cast in range: 1e12 ms is 1e18 ns,
  // which still fits a signed 64-bit count.
  if (!(ms >= 0) || !std::isfinite(ms) || ms > 1e12) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite number of milliseconds >= 0", what);
    return false;
  }
  *out = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
  return true;
}

namespace {

struct StatusName {
  const char* name;
  TransferStatus status;
  int error_code;
};

// Read in both directions: to_status looks up by name, status_to_py by status. The errno is the
// default for a status given by name.
constexpr StatusName kStatusNames[] = {
    {"completed", TransferStatus::Completed, 0},
    {"cancelled", TransferStatus::Cancelled, ENOENT},
    {"stall", TransferStatus::Stall, EPIPE},
    {"disconnected", TransferStatus::Disconnected, ENODEV},
    {"fault", TransferStatus::Fault, EPROTO},
    {"invalid_argument", TransferStatus::InvalidArgument, EINVAL},
    {"unknown", TransferStatus::Unknown, EIO},
};

}  // namespace

bool to_status(PyObject* obj, TransferStatus* status, int* error_code) {
  if (PyUnicode_Check(obj)) {
    const char* text = PyUnicode_AsUTF8(obj);
    if (!text) return false;
    for (const auto& s : kStatusNames) {
      if (std::strcmp(text, s.name) == 0) {
        *status = s.status;
        // For names, error_code is also an input and must be set by the caller: "stall" with 0
        // becomes EPIPE, while a nonzero code is kept.
        if (*error_code == 0) *error_code = s.error_code;
        return true;
      }
    }
    PyErr_Format(PyExc_ValueError,
                 "unknown status '%s' (completed, cancelled, stall, disconnected, fault, "
                 "invalid_argument, unknown, or an errno number)",
                 text);
    return false;
  }
  std::uint64_t code;
  // A number replaces whatever code the caller passed in, and the status is derived from it.
  if (!to_u64(obj, 4095, "errno", &code)) return false;
  *status = usb::status_from_errno(static_cast<int>(code));
  *error_code = static_cast<int>(code);
  return true;
}

bool to_uses(PyObject* obj, std::size_t* out) {
  if (obj == nullptr || obj == Py_None) {
    *out = kForever;
    return true;
  }
  std::uint64_t v;
  // None is the way to ask for kForever; 0 is accepted and stored as 0.
  if (!to_u64(obj, UINT32_MAX, "uses", &v)) return false;
  *out = static_cast<std::size_t>(v);
  return true;
}

PyObject* status_to_py(TransferStatus status) {
  for (const auto& s : kStatusNames) {
    if (s.status == status) return PyUnicode_FromString(s.name);
  }
  // Reached only for a status that has no row in the table.
  return PyUnicode_FromString("unknown");
}

PyObject* bytes_to_py(const std::vector<std::uint8_t>& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

bool dict_put(PyObject* dict, const char* key, PyObject* value) {
  // Takes over the reference even when the insert fails; the dict adds its own. A null value
  // returns false with its exception still pending, so callers can pass a freshly created object
  // unchecked.
  Ref owned(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* record_to_py(const DeviceRecord& record) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* serial;
  if (record.serial) {
    // Bytes that are not valid UTF-8 become replacement characters, so an odd serial doesn't make
    // the whole record fail.
    serial = PyUnicode_DecodeUTF8(record.serial->data(),
                                  static_cast<Py_ssize_t>(record.serial->size()), "replace");
  } else {
    // dict_put consumes a reference, so None needs one of its own here.
    serial = Py_NewRef(Py_None);
  }
  // The chain stops at the first failure, and the Ref then drops the partly filled dict.
  if (!dict_put(dict.get(), "vendor_id", PyLong_FromLong(record.vendor_id)) ||
      !dict_put(dict.get(), "product_id", PyLong_FromLong(record.product_id)) ||
      !dict_put(dict.get(), "serial", serial) ||
      !dict_put(dict.get(), "bus_number", PyLong_FromLong(record.bus_number)) ||
      !dict_put(dict.get(), "address", PyLong_FromLong(record.address)) ||
      !dict_put(dict.get(), "bus_id", PyUnicode_FromString(record.bus_id.c_str())) ||
      !dict_put(dict.get(), "sysfs_path", PyUnicode_FromString(record.sysfs_path.c_str())) ||
      !dict_put(dict.get(), "node_path",
                PyUnicode_FromString(usb::device_node_path("/dev/bus/usb", record).c_str()))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace norvo::sim::py
