// WorkerThread: a named thread whose body returns a value to whoever joins it. A body that
// throws ends the thread abnormally; the joiner sees that instead of a value, so no
// exception ever escapes a worker.
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "usb/expected.hpp"
#include "usb/thread_role.hpp"

namespace norvo::usb {

// How a worker ended: its body's value, or an abnormal end with the thrown message.
template <class R>
struct WorkerEnd {
  std::optional<R> result;    // nullopt: the body threw
  std::string abnormal_text;  // the exception's message when it threw

  bool abnormal() const { return !result.has_value(); }
};

template <class R>
class WorkerThread {
 public:
  // Starts a thread named `name` (at most 15 characters) running `body`. Fails with the
  // operating system's error text when no thread can be created.
  static Expected<WorkerThread, std::string> start(const char* name, std::function<R()> body) {
    auto end = std::make_shared<WorkerEnd<R>>();
    try {
      std::thread thread([end, name, body = std::move(body)]() mutable {
        pthread_setname_np(pthread_self(), name);
        mark_library_worker();
        run(*end, body);
      });
      return WorkerThread(std::move(thread), std::move(end));
    } catch (const std::system_error& e) {
      return std::string(e.code().message());
    }
  }

  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
      join_quietly();
      thread_ = std::move(other.thread_);
      end_ = std::move(other.end_);
    }
    return *this;
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // A thread still running when its handle goes is joined, never detached.
  ~WorkerThread() { join_quietly(); }

  // Waits for the thread to end and returns how it ended. Call at most once.
  WorkerEnd<R> join() {
    if (thread_.joinable()) thread_.join();
    WorkerEnd<R> end = std::move(*end_);
    return end;
  }

  bool joinable() const { return thread_.joinable(); }

 private:
  // UBSan takes the forced unwind's missing exception object for a null reference.
  __attribute__((no_sanitize("null"))) static void run(WorkerEnd<R>& end,
                                                       std::function<R()>& body) {
    try {
      end.result.emplace(body());
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): let the unwind finish it
    } catch (const std::exception& e) {
      end.abnormal_text = e.what();
    } catch (...) {
      end.abnormal_text = "unknown exception";
    }
  }

  WorkerThread(std::thread thread, std::shared_ptr<WorkerEnd<R>> end)
      : thread_(std::move(thread)), end_(std::move(end)) {}

  void join_quietly() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::shared_ptr<WorkerEnd<R>> end_;  // written by the thread, read after join
};

}  // namespace norvo::usb
