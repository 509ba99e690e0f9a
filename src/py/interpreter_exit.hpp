// Taking the interpreter lock back once the interpreter may be finalizing.
//
// From the moment Python 3.11 flags finalization, any thread other than the finalizing one
// that takes the lock is ended by pthread_exit, a forced unwind through whatever C++ frames
// it is in. A thread that comes back from one of the module's calls then is parked for good
// instead: the process is about to end, and the thread must neither run Python code nor
// unwind. Finalization may still begin while a thread waits for the lock; that unwind is
// survivable as long as no frame on the way is noexcept and no catch (...) swallows it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvo::py {

// Registers the atexit hook that records the thread running the interpreter's exit (atexit
// hooks run on it, before finalization is flagged). Once per module; call with the lock
// held. 0, or -1 with an exception set.
int watch_interpreter_exit();

// True when the interpreter finalizes and this thread is not the one finalizing it: taking
// the interpreter lock now would end the thread.
bool exit_forbids_lock();

// Never returns: the thread waits for the process to end. Holds no lock of ours.
[[noreturn]] void park_for_good();

// PyEval_RestoreThread(state), or park_for_good() when exit_forbids_lock(). Not noexcept:
// the interpreter may end the thread by a forced unwind while it waits for the lock.
void restore_thread(PyThreadState* state);

}  // namespace norvo::py
