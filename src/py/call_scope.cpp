#include "py/call_scope.hpp"

#include <utility>

#include "py/process_generation.hpp"

namespace norvo::py {
namespace {

// Waits ask every slice, some loops more often; the handlers need not run more often than
// this, and the interpreter lock is not taken more often either.
constexpr auto kSignalCheckEvery = std::chrono::milliseconds(20);

thread_local CallScope* t_current = nullptr;
thread_local int t_handlers_under_locks = 0;

struct HandlersUnderLocks {
  explicit HandlersUnderLocks(bool active) : active_(active) {
    if (active_) ++t_handlers_under_locks;
  }
  ~HandlersUnderLocks() {
    if (active_) --t_handlers_under_locks;
  }
  HandlersUnderLocks(const HandlersUnderLocks&) = delete;
  HandlersUnderLocks& operator=(const HandlersUnderLocks&) = delete;

 private:
  bool active_;
};

// The exception a delivery outside any call left for the interpreter to raise (main thread
// only, so the interpreter lock guards it).
struct RaisedLater {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
RaisedLater g_raised_later;

int raise_later(void*) {
  RaisedLater kept = std::exchange(g_raised_later, RaisedLater{});
  if (kept.type == nullptr) return 0;
  PyErr_Restore(kept.type, kept.value, kept.traceback);
  return -1;
}

bool must_reach_caller() {
  return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

}  // namespace

void keep_or_clear_python_error() {
  if (CallScope* scope = CallScope::current()) {
    scope->keep_or_clear_error();
    return;
  }
  if (_PyOS_IsMainThread() != 0 && g_raised_later.type == nullptr && must_reach_caller()) {
    PyErr_Fetch(&g_raised_later.type, &g_raised_later.value, &g_raised_later.traceback);
    if (Py_AddPendingCall(raise_later, nullptr) == 0) return;
    // The interpreter's queue is full: the exception is dropped as before.
    RaisedLater kept = std::exchange(g_raised_later, RaisedLater{});
    PyErr_Restore(kept.type, kept.value, kept.traceback);
  }
  PyErr_Clear();
}

bool signal_handlers_running_under_locks() { return t_handlers_under_locks > 0; }

CallScope::CallScope()
    : outer_(t_current),
      main_thread_(_PyOS_IsMainThread() != 0),
      process_generation_(process_generation()) {
  t_current = this;
}

CallScope::~CallScope() {
  t_current = outer_;
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

CallScope* CallScope::current() { return t_current; }

bool CallScope::forked() const { return process_generation() != process_generation_; }

bool CallScope::check_signals(bool refusing_device_calls) {
  if (cut()) return true;
  if (!main_thread_) return false;
  const auto at = std::chrono::steady_clock::now();
  if (at - last_check_ < kSignalCheckEvery) return false;
  last_check_ = at;

  PyGILState_STATE gil = PyGILState_Ensure();
  {
    HandlersUnderLocks refusing(refusing_device_calls);
    // Whatever a handler raises ends the call, an Exception included.
    if (PyErr_CheckSignals() < 0 && type_ == nullptr) PyErr_Fetch(&type_, &value_, &traceback_);
    PyErr_Clear();
  }
  PyGILState_Release(gil);
  return cut();
}

void CallScope::keep_or_clear_error() {
  if (type_ == nullptr && must_reach_caller()) {
    PyErr_Fetch(&type_, &value_, &traceback_);
    return;
  }
  PyErr_Clear();
}

PyObject* CallScope::raise_cut() {
  raised_ = true;
  if (type_ != nullptr) {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    return nullptr;
  }
  if (forked()) return raise_inherited();
  PyErr_SetString(PyExc_SystemError, "a module call was cut without a cause");
  return nullptr;
}

PyObject* CallScope::finish(PyObject* result) {
  if (raised_ || !cut()) return result;
  Py_XDECREF(result);
  PyErr_Clear();
  return raise_cut();
}

}  // namespace norvo::py
