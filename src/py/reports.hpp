// The versions report and the compatibility report, built as compact JSON and
// parsed with Python's json module so the key order is the documented one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "usb/error.hpp"

namespace norvo::py {

// The versions dict; a new reference or nullptr with an exception set.
PyObject* library_versions_dict();

// json.loads(text), required to give a dict; a DeviceError raises RuntimeError.
PyObject* json_text_to_dict(const Result<std::string>& text);

}  // namespace norvo::py
