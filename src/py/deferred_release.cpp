#include "py/deferred_release.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "py/device.hpp"
#include "usb/process_generation.hpp"

namespace norvo::py {
namespace {

struct Closer {
  std::mutex mutex;
  std::condition_variable idle_changed;
  std::deque<std::unique_ptr<NativeDeviceRecord>> queue;  // guarded by mutex
  bool running = false;                                   // guarded by mutex
  std::thread thread;                                     // guarded by mutex
};

// The closer of this process. Never destroyed: records may still be queued while static
// objects are torn down. One inherited through fork() is the parent's: its lock may have
// been held at the fork and its thread runs only there, so the child leaves it and makes
// its own.
Closer& closer() {
  static usb::PerProcess<Closer> closers;
  return closers.get();
}

void run_closer(Closer& c) {
  pthread_setname_np(pthread_self(), "norvo-closer");
  std::unique_lock<std::mutex> lock(c.mutex);
  while (!c.queue.empty()) {
    std::unique_ptr<NativeDeviceRecord> record = std::move(c.queue.front());
    c.queue.pop_front();
    lock.unlock();
    release_device_record(std::move(record));
    lock.lock();
  }
  c.running = false;
  c.idle_changed.notify_all();
}

// A closer that has finished is joined before another one starts (it has left its loop,
// so the join is immediate). Called with the lock held.
void join_finished(Closer& c, std::unique_lock<std::mutex>& lock) {
  if (c.running || !c.thread.joinable()) return;
  std::thread done = std::move(c.thread);
  lock.unlock();
  done.join();
  lock.lock();
}

}  // namespace

void release_later(std::unique_ptr<NativeDeviceRecord> record) {
  Closer& c = closer();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.queue.push_back(std::move(record));
  if (c.running) return;
  join_finished(c, lock);
  if (c.running) return;  // another thread started one meanwhile
  try {
    c.thread = std::thread(run_closer, std::ref(c));
    c.running = true;
  } catch (const std::system_error&) {
    // No thread to be had: the record stays queued for the next release to pick up.
  }
}

void finish_deferred_releases() {
  Py_BEGIN_ALLOW_THREADS;
  {
    Closer& c = closer();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.idle_changed.wait(lock, [&] { return !c.running; });
    join_finished(c, lock);
  }
  Py_END_ALLOW_THREADS;
}

}  // namespace norvo::py
