#include "py/interpreter_exit.hpp"

#include <unistd.h>

#include "py/finalizing.h"

namespace norvo::py {

// The interpreter's own test as it hands the lock over (tstate_must_exit).
bool exit_forbids_lock(PyThreadState* tstate) {
  PyThreadState* finalizing = norvo_finalizing_thread_state();
  return finalizing != nullptr && finalizing != tstate;
}

bool exit_forbids_lock() { return exit_forbids_lock(PyGILState_GetThisThreadState()); }

void park_for_good() {
  for (;;) pause();
}

void restore_thread(PyThreadState* state) {
  if (exit_forbids_lock(state)) park_for_good();
  PyEval_RestoreThread(state);
}

}  // namespace norvo::py
