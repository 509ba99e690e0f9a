// CallInterrupt: how a call that waits with the interpreter lock released learns that it
// should stop waiting: its device is being closed, or a signal handler raised.
//
// Python runs signal handlers only on the main thread, and only when C code asks. A call
// made on the main thread asks every slice of its waits: it takes the interpreter lock for
// a moment and runs the pending handlers. When one raises (KeyboardInterrupt), the wait ends
// as its time limit would, and the call then raises that exception instead of its own
// result. A handler that does not raise lets the wait go on.
//
// Some calls hold the handle state lock and the transmit locks while they wait; a handler
// that ran then and called back into a device or ticket would wait for those very locks, so
// such calls are refused while handlers run (signal_handlers_running_under_locks).
#pragma once

#include <chrono>
#include <functional>

#include "py/binding.hpp"
#include "py/handle.hpp"

namespace norvo::py {

class CallInterrupt {
 public:
  // Whether the call holds the device's locks while it waits.
  enum class Locks : bool { None = false, Held = true };

  // Built with the interpreter lock held. `status` (may be null) is the device whose close
  // ends the waits that watch for it.
  CallInterrupt(const HandleStatus* status, Locks locks);
  // With the interpreter lock held: drops an exception that was never raised.
  ~CallInterrupt();
  CallInterrupt(const CallInterrupt&) = delete;
  CallInterrupt& operator=(const CallInterrupt&) = delete;

  // For waits whose end a close brings on its own (a lock that close takes next, a queue
  // or a ticket that close ends): true once a signal handler raised.
  std::function<bool()> signals();
  // For waits on the adapter: true once a signal handler raised or the device is closed.
  std::function<bool()> signals_or_close();

  // Runs pending signal handlers now (lock released; main thread only). True once one has
  // raised.
  bool check_signals();

  // True once a handler raised; the call must then end with raise_signal().
  bool by_signal() const { return cause_ == Cause::Signal; }
  // True once a close cut a wait.
  bool by_close() const { return cause_ == Cause::Close; }
  // With the interpreter lock held: sets the handler's exception; returns nullptr.
  PyObject* raise_signal();

 private:
  enum class Cause { None, Close, Signal };
  bool ask(bool watch_close);

  const HandleStatus* status_;
  const bool main_thread_;
  const Locks locks_;
  Cause cause_ = Cause::None;
  std::chrono::steady_clock::time_point last_check_{};
  PyObject* type_ = nullptr;  // the handler's exception, owned
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// True while this thread runs signal handlers from a wait that holds a device's locks.
bool signal_handlers_running_under_locks();

}  // namespace norvo::py
