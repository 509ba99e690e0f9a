// The thin layer between the module and the CPython C API.
//
// - Ref: an owned reference; borrowed references stay plain PyObject*.
// - PyError: a Python error as a plain (type, text) value, so that it can be built while
//   the interpreter lock is released and raised once it is held again.
// - KeptError: an exception taken out of the error indicator and set again later.
// - without_gil(): runs a callable with the interpreter lock released.
// - Argument conversion for the kinds the methods accept, with the note
//   "while processing '<name>'" on every conversion failure.
// Every function that returns a PyObject* returns a new reference, or nullptr with a
// Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "py/interpreter_exit.hpp"
#include "usb/error.hpp"
#include "usb/expected.hpp"

namespace norvo::py {

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// A Python error that has not been raised yet. `type` is one of the interpreter's
// built-in exception types, which live as long as the interpreter.
struct PyError {
  PyObject* type;  // nullptr: call_cut()
  std::string text;

  // Sets the error as the current exception; returns nullptr for convenience.
  PyObject* raise() const;
};

template <class T>
using PyResult = Expected<T, PyError>;

// An exception taken out of the interpreter's error indicator, to be raised later. Plain
// data: its owner gives the references back with restore() or drops them with clear(), both
// with the interpreter lock held.
struct KeptError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  bool held() const { return type != nullptr; }
  // Takes the current exception.
  void fetch() { PyErr_Fetch(&type, &value, &traceback); }
  // Sets it as the current exception again and lets go of it; returns nullptr.
  PyObject* restore() {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
    return nullptr;
  }
  void clear() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    type = value = traceback = nullptr;
  }
};

PyError runtime_error_from_string(std::string text);
PyError runtime_error_from_str(const char* text);
PyError runtime_error_from_device_error(const DeviceError& error);
// The variant Timeout becomes TimeoutError "Operation timed out"; the rest RuntimeError.
PyError map_timeout_op(const DeviceError& error);
// The variant Timeout becomes TimeoutError "TX result or submission timed out; delivery
// may be uncertain"; the rest RuntimeError.
PyError map_timeout_tx(const DeviceError& error);
// The call was cut (py/call_scope.hpp): raise() sets the exception that cut it, or, on a
// thread outside any call, SystemError with kCutOutsideCall.
PyError call_cut();
inline constexpr char kCutOutsideCall[] = "a module call was cut outside a call";
PyError value_error(std::string text);
PyError timeout_error(std::string text);

// Raises a PyResult's error, or converts its value with `convert` (called with the lock
// held).
template <class T, class F>
PyObject* finish(PyResult<T>&& result, F&& convert) {
  if (!result) return result.error().raise();
  return convert(std::move(result).value());
}
inline PyObject* finish_none(const PyResult<void>& result) {
  if (!result) return result.error().raise();
  Py_RETURN_NONE;
}

// Releases the interpreter lock for the lifetime of the guard. Hold no Ref across it:
// nothing here may touch Python objects while the lock is released. Destroy it only after
// the call's own locks are gone: at exit it may park the thread for good. Not noexcept: at
// exit the interpreter may end the thread by a forced unwind as it takes the lock back.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  GilRelease release;
  return f();
}

// A heap type from a spec named "<module>.<name>": __module__ is <module> (set in the type's
// dict), while __name__, __qualname__ and the interpreter's messages, which print tp_name,
// say the bare <name>. A new reference, or nullptr with an exception set.
PyObject* new_type_in_module(PyType_Spec& spec);

// Argument conversion. Each returns nullopt with a Python exception set (carrying the
// note "while processing '<name>'") when `obj` is not of the kind.
std::optional<bool> to_bool(PyObject* obj, const char* name);
std::optional<std::uint8_t> to_u8(PyObject* obj, const char* name);
std::optional<std::uint16_t> to_u16(PyObject* obj, const char* name);
std::optional<std::uint32_t> to_u32(PyObject* obj, const char* name);
std::optional<std::uint64_t> to_u64(PyObject* obj, const char* name);
std::optional<std::string> to_bytes(PyObject* obj, const char* name);
std::optional<std::string> to_str(PyObject* obj, const char* name);
// None or absent (nullptr) gives an empty optional inside the result.
std::optional<std::optional<std::string>> to_optional_str(PyObject* obj, const char* name);

// Attaches a note to the exception currently set.
void add_note_to_current(const std::string& note);

// Builders for results; each returns a new reference or nullptr with an exception set.
PyObject* new_str(const std::string& text);
PyObject* new_bytes(const std::string& bytes);

// The text of the exception currently set (cleared), for use in logs.
std::string take_exception_text();

}  // namespace norvo::py
