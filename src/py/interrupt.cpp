/*
 * Lets a wait without the interpreter lock poll for a reason to stop. The returned predicates
 * capture this object, so it must outlive them; both go through ask() to check_signals(), which
 * keeps a raised exception until raise_signal() hands it back.
 */
#include "py/interrupt.hpp"

namespace norvo::py {
namespace {

// Waits ask every slice, some loops more often; the handlers need not run more often than
// this, and the interpreter lock is not taken more often either.
constexpr auto kSignalCheckEvery = std::chrono::milliseconds(20);

// A count, so a nested scope that ends does not clear the outer one.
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

}  // namespace

bool signal_handlers_running_under_locks() { return t_handlers_under_locks > 0; }

// The thread is tested once, here, so the object belongs to the thread that built it.
CallInterrupt::CallInterrupt(const HandleStatus* status, Locks locks)
    : status_(status), main_thread_(_PyOS_IsMainThread() != 0), locks_(locks) {}

CallInterrupt::~CallInterrupt() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

std::function<bool()> CallInterrupt::signals() {
  return [this] { return ask(false); };
}

std::function<bool()> CallInterrupt::signals_or_close() {
  return [this] { return ask(true); };
}

bool CallInterrupt::ask(bool watch_close) {
  // A signal outranks a close: it is never replaced by Close, while a later signal can replace
  // Close.
  if (cause_ == Cause::Signal) return true;
  if (watch_close && (cause_ == Cause::Close || (status_ != nullptr && status_->closed.load()))) {
    cause_ = Cause::Close;
    return true;
  }
  return check_signals();
}

bool CallInterrupt::check_signals() {
  if (cause_ == Cause::Signal) return true;
  if (!main_thread_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kSignalCheckEvery) return false;
  last_check_ = now;

  PyGILState_STATE gil = PyGILState_Ensure();
  {
    HandlersUnderLocks refusing(locks_ == Locks::Held);
    if (PyErr_CheckSignals() < 0) {
      // Fetching clears the thread's error indicator and moves ownership into the members.
      PyErr_Fetch(&type_, &value_, &traceback_);
      cause_ = Cause::Signal;
    }
  }
  PyGILState_Release(gil);
  return cause_ == Cause::Signal;
}

PyObject* CallInterrupt::raise_signal() {
  PyErr_Restore(type_, value_, traceback_);
  // PyErr_Restore took the references, so the destructor must not drop them again.
  type_ = value_ = traceback_ = nullptr;
  return nullptr;
}

}  // namespace norvo::py
