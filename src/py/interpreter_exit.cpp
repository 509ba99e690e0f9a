#include "py/interpreter_exit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace norvo::py {
namespace {

std::atomic<bool> g_exit_thread_known{false};
std::atomic<pthread_t> g_exit_thread{};

PyObject* record_exit_thread(PyObject*, PyObject*) {
  g_exit_thread.store(pthread_self(), std::memory_order_relaxed);
  g_exit_thread_known.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef kRecordExitThread = {"_norvo_record_exit_thread", record_exit_thread, METH_NOARGS,
                                 nullptr};

// The finalizing thread must never park: it releases the lock during finalization too (a
// device freed by the collector closes without it). The thread that ran the atexit hooks
// runs the exit; so, normally, does the main thread, which is also taken when the hook never
// ran (the module imported during exit) or ran early (atexit._run_exitfuncs() on another
// thread). A thread let through wrongly is ended by the interpreter, which it survives.
bool may_be_exit_thread() {
  if (gettid() == getpid()) return true;
  return g_exit_thread_known.load(std::memory_order_acquire) &&
         pthread_equal(g_exit_thread.load(std::memory_order_relaxed), pthread_self());
}

}  // namespace

int watch_interpreter_exit() {
  static bool registered = false;
  if (registered) return 0;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return -1;
  PyObject* hook = PyCFunction_New(&kRecordExitThread, nullptr);
  PyObject* r = hook != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(r);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (r == nullptr) return -1;
  registered = true;
  return 0;
}

bool exit_forbids_lock() { return _Py_IsFinalizing() && !may_be_exit_thread(); }

void park_for_good() {
  for (;;) pause();
}

void restore_thread(PyThreadState* state) {
  if (exit_forbids_lock()) park_for_good();
  PyEval_RestoreThread(state);
}

}  // namespace norvo::py
