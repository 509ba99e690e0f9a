// A device belongs to the process that opened it. After fork() the child holds copies of
// the parent's objects: the same usbfs file descriptors, locks that a parent thread may
// have held at the fork, and join handles of workers that exist only in the parent. Such
// an inherited object must never act: each method refuses, and its release leaks what it
// holds (the child's memory goes with the child).
//
// The process generation tells them apart: the child of every fork raises it, and every
// object keeps the generation it was made under.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace norvo::py {

// The generation of this process: 0 until the first fork, raised in each child.
std::uint64_t process_generation();

// True when an object made under `generation` belongs to this process.
inline bool made_in_this_process(std::uint64_t generation) {
  return generation == process_generation();
}

// Registers the fork handler that raises the generation in the child; later calls do
// nothing. 0, or -1 with MemoryError set. Called with the interpreter lock held.
int install_fork_handler();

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
