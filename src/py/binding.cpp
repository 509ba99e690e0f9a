/*
 * Turns Python arguments into C++ values, C++ results into Python objects, and failures into
 * Python exceptions. Failures of device work travel as plain PyError values and become exceptions
 * only in raise(), which needs the interpreter lock. The argument converters set the exception
 * themselves, add the argument's name through fail_with_note and return nullopt, so the lock must
 * be held for them too. No state is kept here between calls.
 */
#include "py/binding.hpp"

#include <cstring>

#include "py/call_scope.hpp"

namespace norvo::py {

PyObject* PyError::raise() const {
  // A null type is the mark left by call_cut(): the cause lives in the thread's CallScope, not in
  // this value. It must be tested first, as PyErr_SetString needs a real exception type.
  if (type == nullptr) {
    if (CallScope* scope = CallScope::current()) return scope->raise_cut();
    PyErr_SetString(PyExc_SystemError, kCutOutsideCall);
    return nullptr;
  }
  PyErr_SetString(type, text.c_str());
  return nullptr;
}

PyError runtime_error_from_string(std::string text) {
  return {PyExc_RuntimeError, std::move(text)};
}
PyError runtime_error_from_str(const char* text) { return {PyExc_RuntimeError, text}; }
PyError runtime_error_from_device_error(const DeviceError& error) {
  return {PyExc_RuntimeError, error.display()};
}
PyError map_timeout_op(const DeviceError& error) {
  if (error.is(DeviceError::Kind::Timeout)) return {PyExc_TimeoutError, "Operation timed out"};
  return runtime_error_from_device_error(error);
}
PyError map_timeout_tx(const DeviceError& error) {
  if (error.is(DeviceError::Kind::Timeout)) {
    return {PyExc_TimeoutError, "TX result or submission timed out; delivery may be uncertain"};
  }
  return runtime_error_from_device_error(error);
}
PyError call_cut() { return {nullptr, {}}; }
PyError value_error(std::string text) { return {PyExc_ValueError, std::move(text)}; }
PyError timeout_error(std::string text) { return {PyExc_TimeoutError, std::move(text)}; }

// The shortening must follow PyType_FromSpec, which takes __module__ from the dotted name:
// "pkg.Thing" gives __module__ "pkg", then tp_name moves on to "Thing". Only the pointer moves;
// nothing is allocated.
PyObject* new_type_in_module(PyType_Spec& spec) {
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // tp_name points into the type's own copy of the PyType_Spec name, which lives as long as it.
  if (const char* dot = std::strrchr(tp->tp_name, '.')) tp->tp_name = dot + 1;
  return type;
}

// Takes the exception out of the indicator, because Python code must not be called with one set,
// and puts it back at the end. Does nothing when no exception is set.
void add_note_to_current(const std::string& note) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // A fetched value may not be an exception instance yet; add_note needs one.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (value != nullptr) {
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    // A failing add_note loses only the note; the original exception is still restored.
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
  PyErr_Restore(type, value, traceback);
}

namespace {

// The exception must already be set when this is called, or the note has nothing to attach to.
template <class T>
std::optional<T> fail_with_note(const char* name) {
  add_note_to_current(std::string("while processing '") + name + "'");
  return std::nullopt;
}

// Accepts ints and objects with __index__, so a float is refused. For to_u8, 256 exceeds max 255
// and is too large, while -1 passes the error test below, as no exception is set, and is then
// refused as too small.
std::optional<long> to_small(PyObject* obj, const char* name, long max) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return fail_with_note<long>(name);
  long v = PyLong_AsLong(index.get());
  if (v == -1 && PyErr_Occurred()) return fail_with_note<long>(name);
  if (v > max) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return fail_with_note<long>(name);
  }
  if (v < 0) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return fail_with_note<long>(name);
  }
  return v;
}

void set_type_error(PyObject* obj, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%.100s' object cannot be converted to '%s'",
               Py_TYPE(obj)->tp_name, expected);
}

}  // namespace

std::optional<bool> to_bool(PyObject* obj, const char* name) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // numpy's bool scalars count by their truth value.
  const char* type_name = Py_TYPE(obj)->tp_name;
  // Comparing type names avoids importing numpy; the scalar type goes by either name, depending on
  // the numpy version.
  if (std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return fail_with_note<bool>(name);
    return truth == 1;
  }
  // Ints are refused as well, so 0 and 1 do not pass for False and True.
  set_type_error(obj, "PyBool");
  return fail_with_note<bool>(name);
}

std::optional<std::uint8_t> to_u8(PyObject* obj, const char* name) {
  auto v = to_small(obj, name, 0xFF);
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::uint16_t> to_u16(PyObject* obj, const char* name) {
  auto v = to_small(obj, name, 0xFFFF);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint64_t> to_u64(PyObject* obj, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return fail_with_note<std::uint64_t>(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit value equals the error marker, so only a set exception tells failure from a
  // valid 2^64-1. Negative numbers fail here with Python's own OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return fail_with_note<std::uint64_t>(name);
  }
  return static_cast<std::uint64_t>(v);
}

// Does not go through to_small: where long has 32 bits, 0xFFFFFFFF does not fit in it.
std::optional<std::uint32_t> to_u32(PyObject* obj, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return fail_with_note<std::uint32_t>(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return fail_with_note<std::uint32_t>(name);
  }
  if (v > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return fail_with_note<std::uint32_t>(name);
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> to_bytes(PyObject* obj, const char* name) {
  if (!PyBytes_Check(obj)) {
    set_type_error(obj, "PyBytes");
    return fail_with_note<std::string>(name);
  }
  // The explicit size keeps embedded zero bytes.
  return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

std::optional<std::string> to_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    set_type_error(obj, "PyString");
    return fail_with_note<std::string>(name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  // A str with lone surrogates has no UTF-8 form and fails here.
  if (data == nullptr) return fail_with_note<std::string>(name);
  return std::string(data, static_cast<std::size_t>(size));
}

// The outer optional tells failure from success, the inner one None from a string, so callers must
// test the outer one first.
std::optional<std::optional<std::string>> to_optional_str(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
  auto s = to_str(obj, name);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

PyObject* new_str(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_bytes(const std::string& bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

std::string take_exception_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string text = "unknown error";
  if (value != nullptr) {
    Ref s = Ref::steal(PyObject_Str(value));
    if (s) {
      const char* utf8 = PyUnicode_AsUTF8(s.get());
      if (utf8 != nullptr) text = utf8;
    }
  }
  // Drops what str() or the UTF-8 conversion may have raised; the original exception already left
  // the indicator with the fetch.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace norvo::py
