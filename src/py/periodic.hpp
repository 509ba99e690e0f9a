// The periodic transmission tasks of one NativeNorvoDevice: the task record shared with
// its worker thread and the registry that holds the tasks.
//
// Lock order: the handle state lock, then `tasks_lock`, then `next_task_id_lock`; a task's
// wake, frames and error locks come last and are never held while the registry or the
// handle state lock is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "usb/frame.hpp"

namespace norvo::py {

struct WakePair {
  std::mutex mutex;  // guards nothing; pairs with the condition
  std::condition_variable cv;
};

struct PeriodicTask {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<WakePair> wake;
  std::shared_ptr<std::pair<std::shared_mutex, std::vector<usb::CanFrame>>> frames;
  std::shared_ptr<std::pair<std::mutex, std::optional<std::string>>> error;
  std::optional<std::thread> thread;  // present once registered
};

struct PeriodicRegistry {
  std::mutex tasks_lock;
  std::unordered_map<std::uint32_t, PeriodicTask> tasks;  // guarded by tasks_lock
  std::mutex next_task_id_lock;
  std::uint32_t next_task_id = 1;  // guarded by next_task_id_lock
};

}  // namespace norvo::py
