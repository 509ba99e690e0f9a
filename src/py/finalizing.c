// C, not C++: the internal headers need Py_BUILD_CORE and use <stdatomic.h>. Nothing else
// of the module is built with Py_BUILD_CORE.
#define Py_BUILD_CORE
#include "py/finalizing.h"

#include <internal/pycore_runtime.h>

// The record the interpreter itself checks before handing the lock to a thread (take_gil).
PyThreadState* norvo_finalizing_thread_state(void) {
  return _PyRuntimeState_GetFinalizing(&_PyRuntime);
}
