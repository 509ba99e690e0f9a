#include "py/call_scope.hpp"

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
// only, so the interpreter lock guards it). Never cleared at process exit: the interpreter
// may be gone by then.
KeptError g_raised_later;

int raise_later(void*) {
  if (!g_raised_later.held()) return 0;
  g_raised_later.restore();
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
  if (_PyOS_IsMainThread() != 0 && !g_raised_later.held() && must_reach_caller()) {
    g_raised_later.fetch();
    if (Py_AddPendingCall(raise_later, nullptr) == 0) return;
    // The interpreter's queue is full: the exception is dropped as before.
    g_raised_later.clear();
    return;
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
  kept_.clear();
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
    run_signal_handlers();
  }
  PyGILState_Release(gil);
  return cut();
}

bool CallScope::run_signal_handlers() {
  // Whatever a handler raises ends the call, an Exception included.
  if (PyErr_CheckSignals() < 0 && !kept_.held()) kept_.fetch();
  PyErr_Clear();
  return cut();
}

void CallScope::keep_or_clear_error() {
  if (!kept_.held() && must_reach_caller()) {
    kept_.fetch();
    return;
  }
  PyErr_Clear();
}

PyObject* CallScope::raise_cut() {
  raised_ = true;
  if (kept_.held()) return kept_.restore();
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
