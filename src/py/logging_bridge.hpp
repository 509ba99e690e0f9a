// The bridge from the transport's log records into Python's logging module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py/call_scope.hpp"

namespace norvo::py {

// Imports logging and installs the bridge as the process-wide sink (keeping an earlier
// one). Returns 0, or -1 with an exception set when logging cannot be imported.
int install_logging_bridge();

// True while this thread hands one of the module's log records to Python's logging (nested
// deliveries included).
bool delivering_log_record();

inline constexpr char kRefusedInSignalHandler[] =
    "NativeNorvoDevice and NativeTxTicket methods cannot be called from a signal handler that "
    "runs while a send, a cancellation or a settings wait holds the device";

// The methods of the module's classes run behind this check. A handler of the module's own
// records may run while its thread holds a device's state lock (a failed control transfer
// logs under it) or while close() holds that lock and waits for the thread to end, so a
// call back into any device or ticket could wait for ever; it is refused before it touches
// a lock or an argument. The same holds for a signal handler run from a wait that holds a
// device's locks. The call itself runs in a CallScope. `Method` is a method-table function;
// `call` has its signature.
template <const char* Refusal, auto Method, class Signature = decltype(Method)>
struct RefusedInLogDelivery;

template <const char* Refusal, auto Method, class... Args>
struct RefusedInLogDelivery<Refusal, Method, PyObject* (*)(PyObject*, Args...)> {
  static PyObject* call(PyObject* self, Args... args) {
    if (delivering_log_record()) {
      PyErr_SetString(PyExc_RuntimeError, Refusal);
      return nullptr;
    }
    if (signal_handlers_running_under_locks()) {
      PyErr_SetString(PyExc_RuntimeError, kRefusedInSignalHandler);
      return nullptr;
    }
    return call_in_scope(Method, self, args...);
  }

  // `call` as a method-table entry.
  static PyCFunction entry() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call));
  }
};

}  // namespace norvo::py
