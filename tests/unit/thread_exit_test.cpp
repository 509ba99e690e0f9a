// The library's thread wrappers and a thread ended by pthread_exit, a forced unwind (what the
// interpreter does at exit to a thread that takes its lock): swallowing the unwind aborts the
// process, so the wrappers let it through and the thread counts as ended.
#include <gtest/gtest.h>
#include <pthread.h>

#include "py/periodic.hpp"
#include "usb/worker_thread.hpp"

namespace norvo {
namespace {

TEST(ThreadExitTest, WorkerEndedByPthreadExitIsJoinedAsAbnormal) {
  auto worker = usb::WorkerThread<int>::start("norvo-test", []() -> int { pthread_exit(nullptr); });
  ASSERT_TRUE(worker);
  EXPECT_TRUE(worker.value().join().abnormal());
}

TEST(ThreadExitTest, PeriodicThreadEndedByPthreadExitIsFinished) {
  auto owned = std::make_shared<int>(0);
  auto thread = py::PeriodicThread::start([owned] { pthread_exit(nullptr); });
  ASSERT_TRUE(thread);
  thread.value().join();
  EXPECT_TRUE(thread.value().finished());
  EXPECT_EQ(owned.use_count(), 1) << "what the body owned is released";
}

}  // namespace
}  // namespace norvo
