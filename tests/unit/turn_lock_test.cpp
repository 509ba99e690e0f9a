#include "py/turn_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvo::py {
namespace {

using namespace std::chrono_literals;
using Clock = TurnLock::Clock;

// Waits until `lock` has `count` threads queued; false after a generous bound.
bool queued(const TurnLock& lock, std::size_t count) {
  const auto until = Clock::now() + 10s;
  while (lock.waiters() != count) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the threads of a test did, in order.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(TurnLockTest, NoTimeLeftStillTakesAFreeLockAndGivesUpAtOnceOnAHeldOne) {
  TurnLock lock;
  ASSERT_TRUE(lock.lock_until(Clock::now() - 1s));
  auto start = Clock::now();
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.lock_until(Clock::now()));
  EXPECT_LT(Clock::now() - start, 1s);  // generous: a loaded machine may pause the thread

  start = Clock::now();
  EXPECT_FALSE(lock.lock_until(Clock::now() + 30ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(lock.waiters(), 0u);
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(TurnLockTest, WaitersAreServedInArrivalOrderAndAReturningHolderQueuesBehindThem) {
  TurnLock lock;
  Journal journal;
  lock.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      // Timed and untimed waits share one queue.
      if (i % 2 == 0) {
        lock.lock();
      } else {
        ASSERT_TRUE(lock.lock_until(Clock::now() + 60s));
      }
      journal.add(std::to_string(i));
      lock.unlock();
    });
    ASSERT_TRUE(queued(lock, i + 1));
  }
  lock.unlock();
  lock.lock();  // the lock went to the first waiter: this call is the sixth in line
  journal.add("again");
  lock.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"0", "1", "2", "3", "4", "again"}));
}

TEST(TurnLockTest, AWaiterWhoseDeadlinePassesLeavesTheQueueAndHoldsUpNobody) {
  TurnLock lock;
  lock.lock();
  std::promise<bool> early;
  std::thread impatient([&] { early.set_value(lock.lock_until(Clock::now() + 30ms)); });
  ASSERT_TRUE(queued(lock, 1));
  std::promise<void> taken;
  std::thread patient([&] {
    lock.lock();
    taken.set_value();
    lock.unlock();
  });
  ASSERT_TRUE(queued(lock, 2));
  EXPECT_FALSE(early.get_future().get());
  EXPECT_TRUE(queued(lock, 1));
  lock.unlock();
  EXPECT_EQ(taken.get_future().wait_for(10s), std::future_status::ready);
  impatient.join();
  patient.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// A waiter asking its interrupt keeps its place but is passed over: a release meanwhile
// goes to the next waiter, and the first one, back, either leaves or waits on in place.
class SteppedAsideTest : public testing::TestWithParam<bool> {};

TEST_P(SteppedAsideTest, TheLockGoesToTheNextWaiter) {
  const bool gives_up = GetParam();
  TurnLock lock;
  Journal journal;
  lock.lock();

  std::promise<void> aside;
  std::promise<void> come_back;
  std::shared_future<void> back = come_back.get_future().share();
  std::atomic<int> asked{0};
  std::promise<bool> first_result;
  std::thread first([&] {
    const bool got = lock.lock_until(
        std::nullopt,
        [&] {
          if (asked.fetch_add(1) == 0) {
            aside.set_value();
            back.wait();
            return gives_up;
          }
          return false;
        },
        10ms);
    first_result.set_value(got);
    if (got) {
      journal.add("first");
      lock.unlock();
    }
  });
  ASSERT_TRUE(queued(lock, 1));
  std::promise<void> second_done;
  std::thread second([&] {
    lock.lock();
    journal.add("second");
    lock.unlock();
    second_done.set_value();
  });
  ASSERT_TRUE(queued(lock, 2));

  ASSERT_EQ(aside.get_future().wait_for(10s), std::future_status::ready);
  lock.unlock();  // handed over while the first waiter is aside
  ASSERT_EQ(second_done.get_future().wait_for(10s), std::future_status::ready);
  come_back.set_value();  // the lock is free again: nobody was left waiting for it in line

  auto result = first_result.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), !gives_up);
  first.join();
  second.join();
  const std::vector<std::string> expected =
      gives_up ? std::vector<std::string>{"second"} : std::vector<std::string>{"second", "first"};
  EXPECT_EQ(journal.entries(), expected);
  EXPECT_EQ(lock.waiters(), 0u);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

INSTANTIATE_TEST_SUITE_P(TurnLock, SteppedAsideTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "GivesUp" : "WaitsOn"; });

TEST(TurnLockTest, AThreadThatTakesTheLockBackToBackStarvesNoOne) {
  TurnLock lock;
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  std::thread hog([&] {
    while (!stop.load()) {
      lock.lock();
      turns.fetch_add(1);
      std::this_thread::sleep_for(200us);
      lock.unlock();
    }
  });
  const auto until = Clock::now() + 10s;
  while (turns.load() < 10 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  int timed_out = 0;
  for (int i = 0; i < 50; ++i) {
    // One turn of the hog at most comes first; the limit leaves room for a loaded machine.
    if (!lock.lock_until(Clock::now() + 1s)) {
      ++timed_out;
      continue;
    }
    lock.unlock();
  }
  stop.store(true);
  hog.join();
  EXPECT_EQ(timed_out, 0);
}

TEST(TurnLockTest, NoWakeUpIsLostAmongManyThreads) {
  TurnLock lock;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  long inside = 0;  // guarded by `lock`: a sanitizer sees any overlap
  std::atomic<long> taken{0};
  std::atomic<int> interrupts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        bool got = false;
        switch ((t + i) % 4) {
          case 0:
            lock.lock();
            got = true;
            break;
          case 1:
            got = lock.try_lock();
            break;
          case 2:
            got = lock.lock_until(Clock::now() + 50us);
            break;
          default:
            got = lock.lock_until(
                Clock::now() + 1ms, [&] { return interrupts.fetch_add(1) % 2 == 0; }, 100us);
            break;
        }
        if (!got) continue;
        ++inside;
        taken.fetch_add(1);
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();  // a lost hand-over would leave a thread waiting here
  EXPECT_TRUE(lock.try_lock());
  EXPECT_EQ(inside, taken.load());
  EXPECT_GE(taken.load(), kThreads * kRounds / 4);  // every untimed wait was served
  EXPECT_EQ(lock.waiters(), 0u);
  lock.unlock();
}

}  // namespace
}  // namespace norvo::py
