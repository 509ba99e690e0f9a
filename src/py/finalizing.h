// The interpreter's own record of the thread finalizing it, for C++ code, which cannot
// include CPython's internal headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

// The finalizing thread's state once Py_FinalizeEx has flagged finalization, else NULL.
// Needs no lock.
PyThreadState* norvo_finalizing_thread_state(void);

#ifdef __cplusplus
}
#endif
