// The bridge from the transport's log records into Python's logging module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvo::py {

// Imports logging and installs the bridge as the process-wide sink (keeping an earlier
// one). Returns 0, or -1 with an exception set when logging cannot be imported.
int install_logging_bridge();

}  // namespace norvo::py
