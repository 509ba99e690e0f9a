// A test tool: a native thread, unknown to Python, that writes a debug record every few
// milliseconds for the rest of the process, so tests can watch the logging bridge from such
// a thread and while the interpreter shuts down.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "sim/python/common.hpp"
#include "usb/log.hpp"

namespace norvo::sim::py {
namespace {

std::atomic<std::uint64_t> g_records{0};

// Runs after the interpreter has finalized: a thread that was stopped or blocked while
// logging has stopped counting.
void report_at_exit() {
  const std::uint64_t before = g_records.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string line = g_records.load() > before ? "log probe alive after finalization\n"
                                                     : "log probe stopped at finalization\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace

PyObject* start_log_probe(PyObject*, PyObject* arg) {
  const long interval_ms = PyLong_AsLong(arg);
  if (interval_ms == -1 && PyErr_Occurred()) return nullptr;
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    PyErr_SetString(PyExc_RuntimeError, "the log probe runs already");
    return nullptr;
  }
  std::atexit(report_at_exit);
  // Deliberately never joined: it must outlive the interpreter.
  std::thread([interval_ms] {
    for (;;) {
      log::emit(log::Level::Debug, log::kDeviceTarget, "log probe", nullptr, 0);
      g_records.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
  }).detach();
  Py_RETURN_NONE;
}

}  // namespace norvo::sim::py
