#include "py/logging_bridge.hpp"

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "py/binding.hpp"
#include "py/call_scope.hpp"
#include "usb/log.hpp"
#include "usb/process_generation.hpp"

namespace norvo::py {
namespace {

constexpr std::array<int, 6> kPythonLevel = {0, 40, 30, 20, 10, 5};

int python_level(log::Level level) { return kPythonLevel[static_cast<std::size_t>(level)]; }

std::string logger_name(std::string_view target) {
  std::string name;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// No thread but the finalizing one may take the interpreter lock during finalization: 3.11
// ends such a thread where it stands, later versions block it forever. An atexit hook
// closes the gate before finalization starts and waits (with the lock released) for the
// records already past it, so no thread can slip through between check and acquire. Where
// the hook never ran (the module first imported during exit), a thread ended inside a
// delivery may have left a lock of logging's held: once finalization has begun, not even
// the finalizing thread delivers, so that it never waits for such a lock.
class ExitGate {
 public:
  bool enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || _Py_IsFinalizing()) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--inside_ == 0) drained_.notify_all();
  }
  // Called with the interpreter lock held.
  void close() {
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      closed_ = true;
      drained_.wait(lock, [&] { return inside_ == 0; });
    }
    Py_END_ALLOW_THREADS;
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  bool closed_ = false;
  int inside_ = 0;
};

// A forked child gets a gate of its own: the parent's may count threads that were inside
// at the fork and exist only in the parent.
usb::PerProcess<ExitGate> g_exit_gates;

ExitGate& exit_gate() { return g_exit_gates.get(); }

// A depth, not a flag: a handler may release a device, whose close logs on the same thread.
thread_local int t_delivery_depth = 0;

struct DeliveryScope {
  DeliveryScope() { ++t_delivery_depth; }
  ~DeliveryScope() { --t_delivery_depth; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
};

PyObject* close_gate(PyObject*, PyObject*) {
  exit_gate().close();
  Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_norvo_close_log_bridge", close_gate, METH_NOARGS, nullptr};

class PythonLoggingSink : public log::Sink {
 public:
  explicit PythonLoggingSink(Ref logging) : logging_(std::move(logging)) {}

  bool enabled(log::Level level, std::string_view target) override {
    if (level > log::Level::Debug) return false;
    LoggerCache& cache = caches_.get();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(std::string(target));
    // Unknown targets count as enabled; the first record fills the cache.
    return it == cache.entries.end() || it->second.enabled[static_cast<std::size_t>(level)];
  }

  void log(const log::Record& record) override {
    ExitGate& gate = exit_gate();
    if (!gate.enter()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    // The thread may be in the middle of raising (a release during exception propagation
    // logs, say): its pending exception must survive the logging calls.
    KeptError propagating;
    propagating.fetch();
    {
      DeliveryScope scope;
      deliver(record);
    }
    propagating.restore();
    PyGILState_Release(gil);
    gate.leave();
  }

 private:
  struct Entry {
    PyObject* logger;  // owned for the life of the process
    std::array<bool, 6> enabled;
    std::string name;
  };

  // The loggers looked up so far. A forked child looks them up anew: a parent thread may
  // have held the lock at the fork.
  struct LoggerCache {
    std::mutex mutex;
    std::map<std::string, Entry> entries;  // guarded by mutex
  };

  // Looks the target up once; later records use the cache. Called with the interpreter
  // lock held.
  const Entry* entry_for(std::string_view target) {
    LoggerCache& cache = caches_.get();
    {
      std::lock_guard<std::mutex> lock(cache.mutex);
      auto it = cache.entries.find(std::string(target));
      if (it != cache.entries.end()) return &it->second;
    }
    Entry entry{nullptr, {}, logger_name(target)};
    entry.logger = PyObject_CallMethod(logging_.get(), "getLogger", "s", entry.name.c_str());
    if (entry.logger == nullptr) return nullptr;
    for (int l = 1; l <= 5; ++l) {
      Ref r = Ref::steal(PyObject_CallMethod(entry.logger, "isEnabledFor", "i",
                                             kPythonLevel[static_cast<std::size_t>(l)]));
      int truth = r ? PyObject_IsTrue(r.get()) : -1;
      if (truth < 0) {
        Py_DECREF(entry.logger);
        return nullptr;
      }
      entry.enabled[static_cast<std::size_t>(l)] = truth == 1;
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto [it, inserted] = cache.entries.emplace(std::string(target), entry);
    if (!inserted) Py_DECREF(entry.logger);  // another thread was first
    return &it->second;
  }

  // A failure of the logging calls is dropped, as logging drops its own errors, unless it
  // must reach the program (KeyboardInterrupt from a signal handler that ran inside them,
  // SystemExit): see keep_or_clear_python_error.
  void deliver(const log::Record& record) {
    const Entry* entry = entry_for(record.target);
    if (entry == nullptr) {
      keep_or_clear_python_error();
      return;
    }
    if (!entry->enabled[static_cast<std::size_t>(record.level)]) return;
    Ref pathname = record.file != nullptr ? Ref::steal(PyUnicode_DecodeFSDefault(record.file))
                                          : Ref::borrow(Py_None);
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(
        record.text.data(), static_cast<Py_ssize_t>(record.text.size()), "replace"));
    Ref args = Ref::steal(PyTuple_New(0));
    if (!pathname || !msg || !args) {
      keep_or_clear_python_error();
      return;
    }
    Ref py_record = Ref::steal(PyObject_CallMethod(
        entry->logger, "makeRecord", "siOIOOOOO", entry->name.c_str(), python_level(record.level),
        pathname.get(), static_cast<unsigned int>(record.line), msg.get(), args.get(), Py_None,
        Py_None, Py_None));
    if (!py_record) {
      keep_or_clear_python_error();
      return;
    }
    Ref r = Ref::steal(PyObject_CallMethod(entry->logger, "handle", "O", py_record.get()));
    if (!r) keep_or_clear_python_error();
  }

  Ref logging_;
  usb::PerProcess<LoggerCache> caches_;
};

}  // namespace

bool delivering_log_record() { return t_delivery_depth > 0; }

int install_logging_bridge() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string detail = "unknown error";
    if (value != nullptr) {
      Ref repr = Ref::steal(PyObject_Repr(value));
      const char* utf8 = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
      if (utf8 != nullptr) detail = utf8;
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Format(PyExc_SystemError, "Failed to initialize python logging: %s", detail.c_str());
    return -1;
  }
  static std::once_flag hook_once;
  bool hook_failed = false;
  std::call_once(hook_once, [&] {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref hook = Ref::steal(PyCFunction_New(&g_close_gate_def, nullptr));
    Ref r = atexit && hook
                ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()))
                : Ref();
    hook_failed = !r;
  });
  if (hook_failed) return -1;
  log::install_sink(std::make_unique<PythonLoggingSink>(std::move(logging)), log::Level::Debug);
  return 0;
}

}  // namespace norvo::py
