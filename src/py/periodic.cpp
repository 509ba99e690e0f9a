#include "py/periodic.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <system_error>

#include "usb/thread_role.hpp"

namespace norvo::py {
namespace {

// UBSan takes the forced unwind's missing exception object for a null reference.
__attribute__((no_sanitize("null"))) void run_body(const std::function<void()>& body) {
  try {
    body();
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit): let the unwind finish it
  } catch (...) {
    // An abnormal end: whoever joins the thread discards it.
  }
}

}  // namespace

Expected<PeriodicThread, std::string> PeriodicThread::start(std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([finished, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), kPeriodicThreadName);
      usb::mark_library_worker();
      // Everything the body owned is gone before the flag says so, also when the thread is
      // ended by a forced unwind (pthread_exit).
      struct Finish {
        std::function<void()>& body;
        std::atomic<bool>& finished;
        ~Finish() {
          body = nullptr;
          finished.store(true, std::memory_order_release);
        }
      } finish{body, *finished};
      run_body(body);
    });
    return PeriodicThread(std::move(thread), std::move(finished));
  } catch (const std::system_error& e) {
    return std::string(e.code().message());
  }
}

PeriodicThread& PeriodicThread::operator=(PeriodicThread&& other) noexcept {
  if (this != &other) {
    release();
    thread_ = std::move(other.thread_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

// The one place a thread is detached. A handle still holding its thread here belongs to a
// registry released with tasks left in it, while the Python object is being freed, perhaps
// by a thread that holds the interpreter lock: a join could then wait forever on a worker
// that needs that lock to record its error. The worker owns what it uses through shared
// references and ends at its next cycle, because the closed handle's generation has moved
// on, so it is left to run out.
void PeriodicThread::release() {
  if (thread_.joinable()) thread_.detach();
}

PeriodicThread::~PeriodicThread() { release(); }

void PeriodicThread::join() {
  if (thread_.joinable()) thread_.join();
}

bool PeriodicThread::finished() const {
  return !finished_ || finished_->load(std::memory_order_acquire);
}

void signal_periodic_stop(const PeriodicTask& task) {
  std::lock_guard<std::mutex> lock(task.wake->mutex);
  task.stop->store(true);
  task.wake->cv.notify_all();
}

void admit_periodic_worker(WakePair& wake) {
  std::lock_guard<std::mutex> lock(wake.mutex);
  wake.admitted = true;
  wake.cv.notify_all();
}

void signal_all_periodic_stop(PeriodicRegistry& registry) {
  std::lock_guard<std::mutex> lock(registry.tasks_lock);
  for (const auto& [id, task] : registry.tasks) signal_periodic_stop(task);
}

void stop_all_periodic_tasks(PeriodicRegistry& registry) {
  std::vector<PeriodicTask> removed;
  {
    std::lock_guard<std::mutex> lock(registry.tasks_lock);
    removed.reserve(registry.tasks.size());
    for (auto& [id, task] : registry.tasks) removed.push_back(std::move(task));
    // clear() keeps the bucket array, so the registry keeps its capacity.
    registry.tasks.clear();
  }
  for (const auto& task : removed) signal_periodic_stop(task);
  for (auto& task : removed) {
    if (task.thread) task.thread->join();
    task.thread.reset();
  }
}

}  // namespace norvo::py
