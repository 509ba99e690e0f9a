/*
 * Lets a refusing method set its Python exception and return in one statement.
 */
#include "py/process_generation.hpp"

namespace norvo::py {

PyObject* raise_inherited() {
  PyErr_SetString(PyExc_RuntimeError,
                  "Device was opened in another process; open it again in this one");
  return nullptr;
}

}  // namespace norvo::py
