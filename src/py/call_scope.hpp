// CallScope: one call into the module on this thread, from its entry to its return.
//
// Python runs signal handlers only on the main thread, between bytecodes or when C code asks.
// During a call they run in two places: in the call's own waits, which ask between slices
// (check_signals), and inside any Python code the call runs on its thread, such as the
// delivery of one of the module's log records. An exception such a handler raises belongs to
// the call: it is kept here, every later wait of the call ends at once as its limit would,
// and the call raises it when it returns, in place of what it was going to return. Ordinary
// failures of that Python code (an Exception from a logging handler) are dropped as before;
// KeyboardInterrupt, SystemExit and the like never are.
//
// A handler may also fork. A call that finds itself in the child ends at once with the
// inherited-device error and touches nothing of the parent's.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>

#include "py/binding.hpp"

namespace norvo::py {

class CallScope {
 public:
  // Both with the interpreter lock held. The destructor drops a kept exception that was
  // never raised.
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The innermost call on this thread, or nullptr.
  static CallScope* current();

  bool on_main_thread() const { return main_thread_; }

  // True once a signal handler raised during the call, or the call's process changed.
  bool cut() const { return kept_.held() || forked(); }
  bool forked() const;

  // With the interpreter lock released: runs the pending signal handlers on the main thread,
  // at most once per pace interval; true once cut(). With `refusing_device_calls` the
  // handlers may not call into a device or ticket (the call holds a device's locks).
  bool check_signals(bool refusing_device_calls);

  // With the interpreter lock held: runs the pending signal handlers now, unpaced, and keeps
  // what they raise; true once cut(). For a call that holds no device lock.
  bool run_signal_handlers();

  // With the interpreter lock held, and an exception set by Python code the call ran: keeps
  // it when it must reach the caller (not an Exception, and none kept yet), else clears it.
  void keep_or_clear_error();

  // With the interpreter lock held: sets the kept exception (or the inherited-device error)
  // as the current one; nullptr.
  PyObject* raise_cut();

  // With the interpreter lock held: what the call returns, `result` unless the call was cut;
  // then `result` and any exception set are dropped for raise_cut().
  PyObject* finish(PyObject* result);

 private:
  CallScope* const outer_;
  const bool main_thread_;
  const std::uint64_t process_generation_;
  // The waits ask only after their first try, so the first check runs at once; a call whose
  // first try succeeds never reads the clock.
  std::chrono::steady_clock::time_point last_check_{};
  bool raised_ = false;  // raise_cut() has run
  KeptError kept_;       // the exception that cut the call, owned
};

// With the interpreter lock held, and an exception set by Python code that the module ran on
// this thread (a log record's delivery): the current call keeps it (keep_or_clear_error).
// Outside any call, the main thread's exception that is not an Exception is raised by the
// interpreter at its next check, as a signal's is: a device released by `del`, whose close
// logs, cannot raise it itself. Anything else is cleared.
void keep_or_clear_python_error();

// True while this thread runs signal handlers from a wait that holds a device's locks.
bool signal_handlers_running_under_locks();

// Runs `method(args...)` inside a CallScope and returns what the scope's finish() gives.
template <class F, class... Args>
PyObject* call_in_scope(F&& method, Args&&... args) {
  CallScope scope;
  return scope.finish(method(static_cast<Args&&>(args)...));
}

}  // namespace norvo::py
