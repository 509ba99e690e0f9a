// CallInterrupt: how a call that waits with the interpreter lock released learns that it
// should stop waiting: its device is being closed, or its call was cut (a signal handler
// raised, see py/call_scope.hpp). When a handler raises, the wait ends as its time limit
// would, and the call then raises that exception instead of its own result. A handler that
// does not raise lets the wait go on.
//
// Some calls hold the handle state lock and the transmit locks while they wait; a handler
// that ran then and called back into a device or ticket would wait for those very locks, so
// such calls are refused while handlers run (signal_handlers_running_under_locks).
#pragma once

#include <functional>

#include "py/binding.hpp"
#include "py/call_scope.hpp"
#include "py/handle.hpp"

namespace norvo::py {

class CallInterrupt {
 public:
  // Whether the call holds the device's locks while it waits.
  enum class Locks : bool { None = false, Held = true };

  // Built inside the call's scope. `status` (may be null) is the device whose close ends
  // the waits that watch for it.
  CallInterrupt(const HandleStatus* status, Locks locks);
  CallInterrupt(const CallInterrupt&) = delete;
  CallInterrupt& operator=(const CallInterrupt&) = delete;

  // For waits whose end a close brings on its own (a lock that close takes next, a queue
  // or a ticket that close ends): true once the call was cut.
  std::function<bool()> signals();
  // For waits on the adapter: true once the call was cut or the device is closed.
  std::function<bool()> signals_or_close();

  // Runs pending signal handlers (lock released; main thread only), paced. True once the
  // call was cut.
  bool check_signals();

  // True where signal handlers run: on the main thread.
  bool on_main_thread() const { return scope_ != nullptr && scope_->on_main_thread(); }

  // With the interpreter lock held: runs the pending signal handlers now (main thread
  // only). True once the call was cut.
  bool run_signal_handlers() { return scope_ != nullptr && scope_->run_signal_handlers(); }

  // True once the call was cut; it must then end with raise_signal().
  bool by_signal() const { return scope_ != nullptr && scope_->cut(); }
  // True once a handler forked and this is the child: nothing of the parent's is touched.
  bool forked() const { return scope_ != nullptr && scope_->forked(); }
  // With the interpreter lock held: sets the handler's exception; returns nullptr.
  PyObject* raise_signal() { return scope_->raise_cut(); }

 private:
  bool ask(bool watch_close);

  const HandleStatus* status_;
  CallScope* const scope_;
  const Locks locks_;
  bool closed_ = false;
};

}  // namespace norvo::py
