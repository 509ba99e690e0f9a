// Taking the interpreter lock back once the interpreter may be finalizing.
//
// From the moment Python 3.11 flags finalization, any thread other than the finalizing one
// that takes the lock is ended by pthread_exit, a forced unwind through whatever C++ frames
// it is in. A thread that comes back from one of the module's calls then is parked for good
// instead: the process is about to end, and the thread must neither run Python code nor
// unwind. The finalizing thread (any thread: an embedding program may finalize on one of
// its own) is told apart by the interpreter's own record, so it never parks: it releases
// the lock during finalization too (a device freed by the collector closes without it).
// Finalization may still begin while a thread waits for the lock; that unwind is
// survivable as long as no frame on the way is noexcept and no catch (...) swallows it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvo::py {

// True when the interpreter finalizes and `tstate` is not the finalizing thread's state:
// taking the interpreter lock with it now would end the thread.
bool exit_forbids_lock(PyThreadState* tstate);

// The same for this thread's own state, for a thread about to call PyGILState_Ensure. A
// thread without one would get a new one, never the finalizing thread's.
bool exit_forbids_lock();

// Never returns: the thread waits for the process to end. Holds no lock of ours.
[[noreturn]] void park_for_good();

// PyEval_RestoreThread(state), or park_for_good() when exit_forbids_lock(state). Not
// noexcept: the interpreter may end the thread by a forced unwind while it waits for the
// lock.
void restore_thread(PyThreadState* state);

}  // namespace norvo::py
