// NorvoChannel: the receive side of one running CAN channel. Opening it claims bulk IN
// 0x81 as a BulkInStream, takes a fresh echo-slot generation for the adapter and starts the
// receive worker "norvo-rx", which cuts the endpoint's byte stream into 24-byte records,
// decodes them, counts bus-warning and bus-off error frames, applies the acceptance filter
// and queues the frames in a bounded receive queue that drops its oldest frame when full.
//
// Locking: RxQueue's mutex, RxShared::filter_mutex and NorvoChannel's worker mutex are leaf
// locks, never held together nor across a USB transfer. The echo table's lock is taken
// only by open (the generation step) and destruction, with no other lock of this module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "usb/device.hpp"
#include "usb/echo.hpp"
#include "usb/error.hpp"
#include "usb/frame.hpp"
#include "usb/host.hpp"
#include "usb/worker_thread.hpp"

namespace norvo::usb {

inline constexpr std::size_t kRxQueueCapacity = 20000;
inline constexpr std::uint32_t kRxStreamTransfers = 4;

// Settings of a channel session, built by the device handle when it starts the bus.
struct ChannelConfig {
  std::uint64_t rx_timeout_ms = 2;      // time limit of each read of the receive endpoint
  std::uint32_t rx_buffer_size = 1024;  // buffer size of the session's bulk IN streams
};

// Channel-level filter: a frame passes when (((key ^ code) & mask) == 0) != invert, the key
// being id | 0x80000000 (extended) | 0x40000000 (remote) | 0x20000000 (error frame).
struct AcceptanceFilter {
  std::uint32_t code = 0;
  std::uint32_t mask = 0;
  bool invert = false;
};

// True when the acceptance filter lets `frame` through.
bool acceptance_passes(const AcceptanceFilter& filter, const ReceivedFrame& frame);

enum class RxPopStatus : std::uint8_t {
  Frame,         // `frame` holds the oldest queued frame
  Timeout,       // nothing arrived in time
  Disconnected,  // empty, and the sending end is gone (the worker has ended)
};

struct RxPopResult {
  RxPopStatus status = RxPopStatus::Timeout;
  ReceivedFrame frame{};
};

// The bounded receive queue: one producer (the worker), any number of consumers; each
// frame goes to exactly one of them. Frames still queued when the sending end closes are
// handed out before Disconnected.
class RxQueue {
 public:
  explicit RxQueue(std::size_t capacity = kRxQueueCapacity);

  // Consumer. Waits up to `timeout` for the oldest frame; zero takes one only if queued, a
  // limit too large to form a deadline waits without limit.
  RxPopResult pop_for(Duration timeout);
  // Consumer. The oldest frame if one is queued, without waiting.
  std::optional<ReceivedFrame> try_pop();
  // Consumer. Gives back a frame it took and could not hand on: it is queued again as the
  // oldest. A queue that filled up meanwhile drops it instead, as it would have dropped it
  // as its oldest frame, and counts it in returns_dropped().
  void put_back(const ReceivedFrame& frame);

  // Frames taken and not given back, and the sum of their data lengths.
  std::uint64_t taken_frames() const { return taken_frames_.load(std::memory_order_relaxed); }
  std::uint64_t taken_bytes() const { return taken_bytes_.load(std::memory_order_relaxed); }
  // Frames given back to a full queue.
  std::uint64_t returns_dropped() const { return returns_dropped_.load(std::memory_order_relaxed); }

  // Producer. Queues the frames in order; each one meeting a full queue first removes the
  // oldest frame. Returns how many frames were removed that way.
  std::uint64_t push_drop_oldest(std::span<const ReceivedFrame> frames);
  // Producer. The sending end is gone: wakes every waiting consumer.
  void close_sending();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  // True once the sending end is gone (the worker has ended), frames queued or not.
  bool sending_closed() const;

 private:
  // The oldest frame, counted as taken; a frame must be queued.
  ReceivedFrame take_oldest_locked();

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::vector<ReceivedFrame> ring_;  // guarded by mutex_
  std::size_t head_ = 0;             // guarded by mutex_; index of the oldest frame
  std::size_t count_ = 0;            // guarded by mutex_
  std::size_t waiters_ = 0;          // guarded by mutex_; consumers blocked in pop_for
  bool closed_ = false;              // guarded by mutex_
  const std::size_t capacity_;
  std::atomic<std::uint64_t> taken_frames_{0};  // written under mutex_
  std::atomic<std::uint64_t> taken_bytes_{0};   // written under mutex_
  std::atomic<std::uint64_t> returns_dropped_{0};
};

// What the channel shares with its receive worker.
struct RxShared {
  std::atomic<bool> stop{false};  // set by the fence, by destruction, by the worker on unplug
  std::atomic<std::uint64_t> overruns{0};      // written by the worker only
  std::atomic<std::uint64_t> bus_warnings{0};  // written by the worker only
  std::atomic<std::uint64_t> bus_off{0};       // written by the worker only
  std::mutex filter_mutex;
  AcceptanceFilter filter;  // guarded by filter_mutex; copied by the worker once per read
};

// The receive worker's result: the outcome of draining its stream at its end.
using RxWorker = WorkerThread<Result<void>>;
using RxWorkerEnd = WorkerEnd<Result<void>>;

class NorvoChannel {
 public:
  // Logs "Dropping NorvoChannel", stops and joins the worker if its handle is still here
  // (its result ignored) and closes the pending echo slots of this channel's generation.
  ~NorvoChannel();
  NorvoChannel(const NorvoChannel&) = delete;
  NorvoChannel& operator=(const NorvoChannel&) = delete;

  // The receiving end of the receive queue.
  RxQueue& rx_queue() { return *rx_queue_; }

  // The receive queue itself, for a consumer that may have to give a frame back after the
  // channel is gone.
  std::shared_ptr<RxQueue> rx_queue_handle() const { return rx_queue_; }

  // Frames taken from the receive queue (and not given back) and the sum of their data
  // lengths; read without a lock.
  std::uint64_t rx_frames() const { return rx_queue_->taken_frames(); }
  std::uint64_t rx_bytes() const { return rx_queue_->taken_bytes(); }

  // Frames dropped because the queue was full (by the worker, or given back to it then),
  // bus-warning and bus-off error frames.
  std::uint64_t overruns() const {
    return shared_->overruns.load(std::memory_order_relaxed) + rx_queue_->returns_dropped();
  }
  std::uint64_t bus_warnings() const {
    return shared_->bus_warnings.load(std::memory_order_relaxed);
  }
  std::uint64_t bus_off() const { return shared_->bus_off.load(std::memory_order_relaxed); }

  // Asks the worker to end; it notices within one read plus at most one pause.
  void request_stop() { shared_->stop.store(true); }
  bool stop_requested() const { return shared_->stop.load(); }

  // Takes the worker's join handle out (none when taken before); join it to get the drain
  // result, or learn that the worker ended abnormally.
  std::optional<RxWorker> take_worker();

  // The echo-slot generation this channel took at open, and the adapter's table.
  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<EchoSlotTable>& echo_slots() const { return echo_slots_; }
  const std::shared_ptr<NorvoDevice>& device() const { return device_; }

 private:
  friend Result<std::unique_ptr<NorvoChannel>> open_channel(std::shared_ptr<NorvoDevice>,
                                                            const ChannelConfig&, AcceptanceFilter);
  NorvoChannel(std::shared_ptr<NorvoDevice> device, std::shared_ptr<EchoSlotTable> echo_slots,
               std::uint64_t generation, AcceptanceFilter filter);

  std::shared_ptr<RxQueue> rx_queue_;
  std::mutex worker_mutex_;
  std::optional<RxWorker> worker_;  // guarded by worker_mutex_
  std::uint64_t generation_;
  std::shared_ptr<NorvoDevice> device_;
  std::shared_ptr<RxShared> shared_;
  std::shared_ptr<EchoSlotTable> echo_slots_;
};

// Checks the adapter (device info, capabilities, a non-zero clock, the mode word), takes
// the next echo generation, claims bulk IN 0x81 with 4 transfers in flight and starts the
// receive worker. A failed open leaves nothing running and 0x81 unclaimed.
Result<std::unique_ptr<NorvoChannel>> open_channel(std::shared_ptr<NorvoDevice> device,
                                                   const ChannelConfig& config,
                                                   AcceptanceFilter filter);

}  // namespace norvo::usb
