// Receive-path throughput: frames/s from a flooded receive endpoint through the
// worker and the receive queue to a consumer, overruns at a steady 21,000
// frames/s, records/s through the bulk OUT write, and the CPU time of an idle
// receive worker.
#include <fmt/format.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/sim.hpp"
#include "usb/bulk.hpp"
#include "usb/channel.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace norvo;

constexpr std::uint8_t kIn = usb::kBulkInEndpoint;

// Each record encodes to 24 bytes, so records(42) gives 42 * 24 = 1008 bytes and records(0) gives
// an empty buffer. The index goes into both the identifier and the timestamp, which makes the
// records of one buffer distinct.
std::vector<std::uint8_t> records(std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    sim::RxRecord r;
    r.dlc = 8;
    r.id_word = 0x100 + static_cast<std::uint32_t>(i);
    r.timestamp = i;
    auto bytes = sim::encode_rx_record(r);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time (on-CPU nanoseconds) of the first thread named `name`, or nullopt.
std::optional<std::uint64_t> thread_cpu_ns(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // Linux keeps at most 15 characters of a thread name, so a longer name passed in here would
    // not match.
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    // The first number in schedstat is the time spent on a CPU. If it can't be read, the search
    // goes on to the next thread.
    if (stat >> ns) return ns;
  }
  return std::nullopt;
}

// The share of a core that a thread doing nothing but 2 ms timed waits takes on
// this machine: the floor under the idle worker's figure, set by the kernel's
// timer wake-ups.
double bare_timed_wait_share() {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "bare-wait");
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) cv.wait_for(lock, 2ms);
  });
  // Gives the new thread time to name itself. A lookup before that would find nothing and the
  // function would return 0.0.
  std::this_thread::sleep_for(100ms);
  const auto before = thread_cpu_ns("bare-wait");
  const auto start = Clock::now();
  std::this_thread::sleep_for(2s);
  const auto after = thread_cpu_ns("bare-wait");
  const double wall = seconds(Clock::now() - start);
  {
    // The waiter gives up the mutex while it waits, so this lock can be taken. Since stop is a
    // plain bool, it may be touched only under the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_one();
  waiter.join();
  // Comes after the join because destroying a joinable std::thread terminates the program. A
  // result of 0.0 can therefore mean that the thread was not found.
  if (!before || !after) return 0.0;
  // For example, 20,000,000 ns on the CPU over 2 s of wall time is 0.02 / 2 * 100 = 1 %.
  return static_cast<double>(*after - *before) / 1e9 / wall * 100.0;
}

// Members are destroyed in reverse order, so the channel goes before the device it was opened on,
// and the rig's hold on the adapter goes last.
struct Rig {
  std::shared_ptr<sim::Adapter> adapter;
  std::shared_ptr<usb::NorvoDevice> device;
  std::unique_ptr<usb::NorvoChannel> channel;
};

// A failed open ends the process with status 2, so callers get a complete rig and need no check.
Rig open_rig() {
  Rig rig;
  rig.adapter = sim::bus().add_adapter();
  auto device = usb::open_device(sim::bus().host(), rig.adapter->record(), rig.adapter->serial());
  if (!device) {
    std::fprintf(stderr, "open_device: %s\n", device.error().display().c_str());
    std::exit(2);
  }
  rig.device = std::move(device).value();
  auto channel = usb::open_channel(rig.device, usb::ChannelConfig{}, {});
  if (!channel) {
    std::fprintf(stderr, "open_channel: %s\n", channel.error().display().c_str());
    std::exit(2);
  }
  rig.channel = std::move(channel).value();
  return rig;
}

bool flooded_throughput() {
  Rig rig = open_rig();
  rig.adapter->set_in_flood(kIn,
                            records(42));  // 1008 bytes: one transfer of 1024
  const auto start = Clock::now();
  const auto end = start + 2s;
  std::uint64_t received = 0;
  while (Clock::now() < end) {
    // The last pop may run up to 100 ms past the deadline, which is why the rates divide by
    // measured time and not by 2 s.
    if (rig.channel->rx_queue().pop_for(100ms).status == usb::RxPopStatus::Frame) ++received;
  }
  const double elapsed = seconds(Clock::now() - start);
  rig.adapter->set_in_flood(kIn, std::nullopt);
  const std::uint64_t overruns = rig.channel->overruns();
  const double rate = static_cast<double>(received) / elapsed;
  // A decoded frame was popped, dropped as an overrun or is still queued, so the sum estimates the
  // worker's own rate. With 2,000,000 received, 500,000 overruns and an empty queue after 2 s,
  // that is 1,250,000 frames/s.
  const double decoded =
      static_cast<double>(received + overruns + rig.channel->rx_queue().size()) / elapsed;
  fmt::print(
      "flooded endpoint: {:.0f} frames/s received end to end ({} frames); "
      "the worker decoded {:.0f} frames/s ({} overruns)\n",
      rate, received, decoded, overruns);
  return rate >= 1'000'000;
}

bool steady_rate_without_overruns() {
  Rig rig = open_rig();
  constexpr std::size_t kPerTick = 21;  // 21 frames each millisecond
  const auto chunk = records(kPerTick);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    auto tick = Clock::now();
    for (int i = 0; i < 2000; ++i) {
      rig.adapter->feed_in(kIn, chunk);
      // Advancing a fixed schedule keeps delays from adding up: a late tick is followed by a
      // shorter sleep, and 2000 ticks still take about 2 s.
      tick += 1ms;
      std::this_thread::sleep_until(tick);
    }
    done = true;
  });
  const auto start = Clock::now();
  std::uint64_t received = 0;
  // The flag is set after the last feed, so the loop cannot end while chunks are still to be fed.
  while (!done || rig.channel->rx_queue().size() > 0 || rig.adapter->queued_in_chunks(kIn) > 0) {
    if (rig.channel->rx_queue().pop_for(50ms).status == usb::RxPopStatus::Frame) ++received;
  }
  feeder.join();
  const double elapsed = seconds(Clock::now() - start);
  const std::uint64_t overruns = rig.channel->overruns();
  fmt::print("steady feed: {:.0f} frames/s received, {} frames, {} overruns\n",
             static_cast<double>(received) / elapsed, received, overruns);
  // Expects 2000 * 21 = 42,000 frames. A wrong count fails the target even when no overrun was
  // recorded.
  return overruns == 0 && received == 2000 * kPerTick;
}

bool bulk_out_rate() {
  Rig rig = open_rig();
  rig.channel.reset();
  // Channel 0, length 8, flags 0, slot 0, then identifier 0x123 in little-endian order and eight
  // data bytes.
  const std::array<std::uint8_t, 16> record{0, 8, 0, 0, 0x23, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const auto start = Clock::now();
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  while (Clock::now() - start < 1s) {
    usb::BulkWriteResult result = usb::write_bulk_out(*rig.device, record, 1s);
    result.written() ? ++written : ++failed;
  }
  const double rate = static_cast<double>(written) / seconds(Clock::now() - start);
  fmt::print("bulk OUT: {:.0f} records/s written ({} failed)\n", rate, failed);
  return failed == 0;
}

bool idle_worker_cpu() {
  Rig rig = open_rig();
  // Keeps the work of opening the channel out of the measured interval.
  std::this_thread::sleep_for(200ms);
  const auto before = thread_cpu_ns("norvo-rx");
  const auto start = Clock::now();
  std::this_thread::sleep_for(3s);
  const auto after = thread_cpu_ns("norvo-rx");
  const double wall = seconds(Clock::now() - start);
  if (!before || !after) {
    fmt::print("idle worker: norvo-rx thread not found\n");
    return false;
  }
  const double share = static_cast<double>(*after - *before) / 1e9 / wall * 100.0;
  // The reference loop runs while the arguments are evaluated, adding over 2 s. The worker's share
  // is already fixed by then, and the target below tests that share alone.
  fmt::print(
      "idle worker: {:.2f} % of a core (a bare 2 ms timed wait loop "
      "here: {:.2f} %)\n",
      share, bare_timed_wait_share());
  return share < 2.0;
}

}  // namespace

int main() {
  const bool flood = flooded_throughput();
  const bool steady = steady_rate_without_overruns();
  const bool out = bulk_out_rate();
  const bool idle = idle_worker_cpu();
  fmt::print(
      "targets: end to end >= 1,000,000 frames/s: {}; no overruns at "
      "21,000 frames/s: {}; "
      "bulk OUT clean: {}; idle worker < 2 %: {}\n",
      flood ? "met" : "MISSED", steady ? "met" : "MISSED", out ? "met" : "MISSED",
      idle ? "met" : "MISSED");
  // A missed target shows in the printed text but not in the exit status.
  return 0;
}
