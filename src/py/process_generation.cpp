#include "py/process_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace norvo::py {
namespace {

// Lock-free, so the child handler may raise it: right after fork() only async-signal-safe
// work is sure to succeed (a lock a parent thread held stays held for ever).
std::atomic<std::uint64_t> g_generation{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void raise_generation_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

bool g_installed = false;  // guarded by the interpreter lock

}  // namespace

std::uint64_t process_generation() { return g_generation.load(std::memory_order_relaxed); }

int install_fork_handler() {
  if (g_installed) return 0;
  if (pthread_atfork(nullptr, nullptr, raise_generation_in_child) != 0) {
    PyErr_NoMemory();
    return -1;
  }
  g_installed = true;
  return 0;
}

PyObject* raise_inherited() {
  PyErr_SetString(PyExc_RuntimeError,
                  "Device was opened in another process; open it again in this one");
  return nullptr;
}

}  // namespace norvo::py
