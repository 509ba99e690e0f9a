// The periodic transmission tasks of one NativeNorvoDevice: the task record shared with
// its worker thread, the registry that holds the tasks, and the operations that stop them.
//
// Lock order: the handle state lock, then `tasks_lock`, then `next_task_id_lock`; a task's
// wake, frames and error locks come last and are never held while the registry or the
// handle state lock is taken. Workers are joined with neither the registry lock, the
// handle state lock nor the interpreter lock held: every cycle takes the handle state
// lock, and a worker's log records need the interpreter lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "usb/expected.hpp"
#include "usb/frame.hpp"

namespace norvo::py {

// The kernel keeps 15 characters of a thread name: this is "norvo-periodic-send".
inline constexpr const char* kPeriodicThreadName = "norvo-periodic-";

// What a worker waits on before its first cycle and between cycles.
struct WakePair {
  std::mutex mutex;  // the stop flag is set and read under it
  std::condition_variable cv;
  bool admitted = false;  // guarded by mutex; set once start_periodic has released its locks
};

// The frames a task sends, one per cycle, in the caller's order.
struct PeriodicFrames {
  std::mutex lock;
  std::vector<usb::CanFrame> frames;  // guarded by lock; replaced whole by modify_periodic
};

// The text of the error that ended a worker.
struct PeriodicError {
  std::mutex lock;
  std::optional<std::string> text;  // guarded by lock; absent until the worker fails
};

// The join handle of one periodic worker thread.
class PeriodicThread {
 public:
  // Starts `body` on a thread named "norvo-periodic-send"; the system's error text when no
  // thread can be created. A body that throws ends the thread abnormally; that end is
  // discarded by join.
  static Expected<PeriodicThread, std::string> start(std::function<void()> body);

  PeriodicThread(PeriodicThread&& other) noexcept = default;
  // Lets go of the thread held before as if this handle were dropped.
  PeriodicThread& operator=(PeriodicThread&& other) noexcept;
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;
  // A thread that was never joined is detached (see periodic.cpp for why).
  ~PeriodicThread();

  // Waits for the thread to end. Later calls return at once.
  void join();
  // The body has returned (or thrown).
  bool finished() const;

 private:
  PeriodicThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
      : thread_(std::move(thread)), finished_(std::move(finished)) {}
  // Detaches a thread that was never joined.
  void release();

  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;  // set by the thread as its last act
};

// One registry entry; the four cells are shared with the task's worker.
struct PeriodicTask {
  // Set by signal_periodic_stop, and by the worker itself when it ends.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WakePair> wake = std::make_shared<WakePair>();
  std::shared_ptr<PeriodicFrames> frames = std::make_shared<PeriodicFrames>();
  std::shared_ptr<PeriodicError> error = std::make_shared<PeriodicError>();
  // Present in every registered task: a task is registered only once its thread runs.
  // Dropping a task whose thread is still here detaches that thread.
  std::optional<PeriodicThread> thread;
};

struct PeriodicRegistry {
  std::mutex tasks_lock;
  std::unordered_map<std::uint32_t, PeriodicTask> tasks;  // guarded by tasks_lock
  std::mutex next_task_id_lock;
  std::uint32_t next_task_id = 1;  // guarded by next_task_id_lock
};

// Sets the task's stop flag under its wake mutex and wakes its worker; does not wait.
void signal_periodic_stop(const PeriodicTask& task);

// Lets the worker begin its first cycle. Called with no lock held.
void admit_periodic_worker(WakePair& wake);

// signal_periodic_stop on every registered task, under the registry lock. Tasks stay
// registered and are not joined. May be called with the handle state lock held.
void signal_all_periodic_stop(PeriodicRegistry& registry);

// Empties the registry, then, without any lock, signals every removed task, joins its
// worker and drops it. Call with neither the handle state lock nor the interpreter lock.
void stop_all_periodic_tasks(PeriodicRegistry& registry);

}  // namespace norvo::py
