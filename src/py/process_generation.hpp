// A device belongs to the process that opened it. A forked child holds copies of the
// parent's devices and tickets; such an inherited object must never act: each method
// refuses, and its release leaks what it holds (the child's memory goes with the child).
// Every object keeps the process generation it was made under.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "usb/process_generation.hpp"

namespace norvo::py {

using usb::process_generation;

// True when an object made under `generation` belongs to this process.
inline bool made_in_this_process(std::uint64_t generation) {
  return generation == process_generation();
}

// Sets RuntimeError "Device was opened in another process; open it again in this one";
// returns nullptr.
PyObject* raise_inherited();

// The methods of an inherited object raise before they touch a lock, a transfer, a thread
// or an argument. `Generation(self)` is the generation `self` was made under; `Method` is a
// method-table function; `call` has its signature.
template <std::uint64_t (*Generation)(PyObject*), auto Method, class Signature = decltype(Method)>
struct RefusedWhenInherited;

template <std::uint64_t (*Generation)(PyObject*), auto Method, class... Args>
struct RefusedWhenInherited<Generation, Method, PyObject* (*)(PyObject*, Args...)> {
  static PyObject* call(PyObject* self, Args... args) {
    if (!made_in_this_process(Generation(self))) return raise_inherited();
    return Method(self, args...);
  }
};

}  // namespace norvo::py
