/*
 * Runs the receive side of a CAN channel. A worker thread reads bulk IN transfers, cuts them into
 * 24-byte records, decodes and filters them, and pushes the frames into a bounded queue that gives
 * up its oldest entries when full. Opening queries the adapter first, then reserves an echo
 * generation, builds the channel, submits the stream and hands it to the worker through a
 * one-place slot. The worker shares a stop flag, counters and the mutex-guarded filter with the
 * channel. Destruction sets the flag, joins the worker and only then closes the echo generation.
 */
#include "usb/channel.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "usb/bulk.hpp"
#include "usb/log.hpp"
#include "usb/queries.hpp"

namespace norvo::usb {

namespace {

using Clock = std::chrono::steady_clock;
using log::kChannelTarget;
using log::Level;

// Layout as decoded below: byte 0 channel, 1 length code, 2 flags, 4 to 7 id word, 8 to 15 data,
// 16 to 23 timestamp, all little-endian.
constexpr std::size_t kRecordSize = 24;
// The carry-over never holds a whole record; more than two means the stream lost sync.
constexpr std::size_t kCarryLimit = 48;
// After a first bare yield, consecutive empty completions sleep 1, 2, 4, 8, 8, ... ms; one read
// with data resets the sequence.
constexpr std::uint32_t kMaxBackoffMs = 8;
constexpr auto kErrorPause = std::chrono::milliseconds(100);

std::uint32_t load_le32(const std::uint8_t* p) {
  // Each byte is widened before its shift: a plain uint8_t promotes to int, where a high byte
  // shifted by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | static_cast<std::uint64_t>(load_le32(p + 4))
                                                        << 32;
}

// A duration as log texts show it: "2ms", "1.5s", "250µs", "0ns".
std::string format_duration(Duration d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t unit = 1;
  const char* suffix = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    suffix = "µs";
  }
  std::string text = std::to_string(ns / unit);
  // The remainder is padded to the unit's digit count, then loses its trailing zeros. 1'050'000 ns
  // gives 1 and remainder 50000, padded to "050000" and cut to "05", so "1.05ms"; without the
  // padding it would read "1.5ms".
  if (std::uint64_t frac = ns % unit; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + suffix;
}

// A zero limit would make every idle read return at once and the worker spin, so reads
// wait at least 1 ms; a day stands for "no limit", which clocks cannot add without
// overflowing.
Duration read_timeout_of(const ChannelConfig& config) {
  constexpr std::uint64_t kLongestMs = 24ull * 60 * 60 * 1000;
  // 0 becomes 1 ms and anything above 86'400'000 ms becomes one day.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(config.rx_timeout_ms, 1, kLongestMs));
}

// The one-place hand-off of the receive stream from open_channel to its worker.
struct StreamSlot {
  // The worker empties the slot by a swap under this mutex; when the thread fails to start, the
  // opener takes the stream back the same way.
  std::mutex mutex;
  std::optional<BulkInStream> stream;  // guarded by mutex
};

// Decodes, counts, filters and collects received records for one read.
class RecordHandler {
 public:
  RecordHandler(RxShared& shared, std::vector<ReceivedFrame>& out) : shared_(shared), out_(out) {}

  void set_filter(const AcceptanceFilter& filter) { filter_ = filter; }

  // `record` must point at 24 readable bytes.
  void handle(const std::uint8_t* record) {
    const std::uint8_t raw_dlc = record[1];
    const std::uint32_t id_word = load_le32(record + 4);
    ReceivedFrame frame;
    frame.channel = record[0];
    frame.flags = record[2];
    // The top three id bits are added to the flags byte, so a flag set in either place counts,
    // also when the id mask is chosen. Word 0x80000123 yields an extended frame with id 0x123.
    if (id_word & 0x80000000u) frame.flags |= kFrameFlagExtended;
    if (id_word & 0x40000000u) frame.flags |= kFrameFlagRemote;
    if (id_word & 0x20000000u) frame.flags |= kFrameFlagError;
    const bool extended = (frame.flags & kFrameFlagExtended) != 0;
    frame.id = id_word & (extended ? 0x1FFFFFFFu : 0x7FFu);
    // A length code above 8 is capped, so 15 gives 8. All eight data bytes are copied whatever the
    // length says.
    frame.len = std::min<std::uint8_t>(raw_dlc, 8);
    frame.reserved = 0;
    std::memcpy(frame.data.data(), record + 8, 8);
    frame.timestamp = load_le64(record + 16);

    // Error frames are counted before the filter, so filtered-out ones count too.
    if (frame.flags & kFrameFlagError) {
      if (id_word & 0x40) shared_.bus_off.fetch_add(1, std::memory_order_relaxed);
      // The length test makes sure data byte 1 belongs to the record before it is judged. One
      // error record can raise both counters.
      if (raw_dlc >= 2 && (id_word & 0x04) && (frame.data[1] & 0x0C)) {
        shared_.bus_warnings.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (acceptance_passes(filter_, frame)) out_.push_back(frame);
  }

 private:
  RxShared& shared_;
  std::vector<ReceivedFrame>& out_;
  AcceptanceFilter filter_;
};

// Cuts one read into 24-byte records, keeping a partial record for the next read.
void cut_records(std::span<const std::uint8_t> read, std::vector<std::uint8_t>& carry,
                 RecordHandler& handler) {
  // Reads need not end on record borders. A 40-byte read yields one record and leaves 16 bytes; a
  // following 32-byte read completes that record with its first 8 bytes, yields another from the
  // remaining 24 and leaves nothing.
  const std::size_t n = read.size();
  std::size_t p = 0;
  if (!carry.empty()) {
    if (carry.size() >= kCarryLimit) {
      NORVO_LOG(Level::Warn, kChannelTarget,
                "RX persistent_buf exceeded {} bytes ({} actual) — likely protocol desync, "
                "clearing",
                kCarryLimit, carry.size());
      carry.clear();
    }
  }
  if (const std::size_t held = carry.size(); held > 0) {
    // The tail kept by the previous call is shorter than a record, so this lies between 1 and 23.
    const std::size_t missing = kRecordSize - held;
    if (n < missing) {
      // Still not enough for a whole record: everything is kept and the next read continues it.
      carry.insert(carry.end(), read.begin(), read.end());
      return;
    }
    carry.insert(carry.end(), read.begin(), read.begin() + missing);
    handler.handle(carry.data());
    carry.clear();
    p = missing;
  }
  for (; n - p >= kRecordSize; p += kRecordSize) handler.handle(read.data() + p);
  carry.insert(carry.end(), read.begin() + p, read.end());
}

// The body of "norvo-rx"; its result is the outcome of draining the stream at its end.
Result<void> run_rx_worker(std::shared_ptr<RxQueue> queue, Duration read_timeout,
                           std::shared_ptr<StreamSlot> slot, std::shared_ptr<RxShared> shared,
                           std::shared_ptr<UsbDevice> usb_device) {
  // However the worker ends, consumers learn that no more frames will come.
  struct SendingEnd {
    RxQueue& queue;
    // Declared before the stream, this guard is destroyed after it, so consumers see the end only
    // once the drain has run and the worker has let go of the stream. It also runs when an
    // exception leaves the function.
    ~SendingEnd() { queue.close_sending(); }
  } sending_end{*queue};

  std::optional<BulkInStream> taken;
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    taken.swap(slot->stream);
  }
  if (!taken) throw std::logic_error("single RX worker owns stream handoff");
  BulkInStream& stream = *taken;

  NORVO_LOG(Level::Debug, kChannelTarget, "CAN RX thread started (buf={} bytes, timeout={})",
            stream.transfer_size(), format_duration(read_timeout));

  // read_stream refuses a buffer shorter than one transfer.
  std::vector<std::uint8_t> buffer(stream.transfer_size(), 0);
  std::vector<std::uint8_t> carry;
  carry.reserve(2 * static_cast<std::size_t>(stream.transfer_size()));
  std::vector<ReceivedFrame> batch;
  // Enough for the whole records of a full transfer plus one completed from the carry-over, so the
  // batch does not grow while decoding.
  batch.reserve(stream.transfer_size() / kRecordSize + 2);
  RecordHandler handler(*shared, batch);
  std::uint32_t backoff_ms = 0;

  // The flag is looked at once per round, so on an idle bus a stop, and the join that waits for
  // it, can take as long as the read timeout.
  while (!shared->stop.load(std::memory_order_acquire)) {
    Result<std::size_t> read = read_stream(stream, buffer, read_timeout);
    if (read.ok()) {
      const std::size_t n = read.value();
      if (n == 0) {
        // Zero-length completions return at once, so without this growing pause a stream of them
        // would keep a core busy.
        if (backoff_ms == 0) {
          std::this_thread::yield();
          backoff_ms = 1;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
          backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
        }
        continue;
      }
      backoff_ms = 0;
      {
        // The filter is copied once per read: a change applies from the next read on, all records
        // of one read see the same filter, and the lock is not held while decoding.
        std::lock_guard<std::mutex> lock(shared->filter_mutex);
        handler.set_filter(shared->filter);
      }
      batch.clear();
      cut_records(std::span<const std::uint8_t>(buffer.data(), n), carry, handler);
      if (!batch.empty()) {
        if (std::uint64_t dropped = queue->push_drop_oldest(batch); dropped > 0) {
          shared->overruns.fetch_add(dropped, std::memory_order_relaxed);
        }
      }
      continue;
    }
    const DeviceError& error = read.error();
    // Nothing arrived in time, which is normal on a quiet bus. A cancelled transfer is a different
    // error, Usb(Timeout), and ends up in the logged branch at the bottom.
    if (error.is(DeviceError::Kind::Timeout)) continue;
    if (error.is_usb(UsbErrorKind::Stall)) {
      NORVO_LOG(Level::Warn, kChannelTarget, "Bulk IN pipe stall — calling clear_halt(EP_BULK_IN)");
      const Completion cleared = usb_device->clear_halt(stream.address());
      if (!cleared.ok()) {
        // The stall is what the caller needs to know; the clear's own status adds nothing.
        NORVO_LOG(Level::Error, kChannelTarget, "clear_halt failed: {}",
                  DeviceError::Usb(UsbErrorKind::Stall).display());
        // A cleared stall resumes reading at once; only a failed clear pauses, so a lasting stall
        // does not flood the log.
        std::this_thread::sleep_for(kErrorPause);
      }
      continue;
    }
    if (error.is_usb(UsbErrorKind::NoDevice)) {
      NORVO_LOG(Level::Warn, kChannelTarget, "Device unplugged — RX thread exiting");
      // Setting the shared flag, rather than just leaving the loop, lets the other holders of the
      // shared state see that reception has ended.
      shared->stop.store(true);
      break;
    }
    NORVO_LOG(Level::Error, kChannelTarget, "RX thread error: {}", error.display());
    std::this_thread::sleep_for(kErrorPause);
  }

  NORVO_LOG(Level::Debug, kChannelTarget, "CAN RX thread stopped");
  // Submitted transfers must be drained before the stream is released; the outcome becomes the
  // result of joining the thread.
  return drain_stream(stream);
}

}  // namespace

bool acceptance_passes(const AcceptanceFilter& filter, const ReceivedFrame& frame) {
  // The key has the layout of the id word, so code and mask can test the flags too. Code 0x123
  // with mask 0x7FF passes standard and extended frames with id 0x123; mask 0x800007FF passes only
  // the standard one. A zero mask matches every frame, or with invert none.
  std::uint32_t key = frame.id;
  if (frame.flags & kFrameFlagExtended) key |= 0x80000000u;
  if (frame.flags & kFrameFlagRemote) key |= 0x40000000u;
  if (frame.flags & kFrameFlagError) key |= 0x20000000u;
  return (((key ^ filter.code) & filter.mask) == 0) != filter.invert;
}

// ---------------------------------------------------------------------------------------
// RxQueue

RxQueue::RxQueue(std::size_t capacity) : ring_(capacity), capacity_(capacity) {}

RxPopResult RxQueue::pop_for(Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_ == 0 && !closed_ && timeout > Duration::zero()) {
    auto ready = [this] { return count_ > 0 || closed_; };
    // Counted under the mutex, so a push knows whether anyone needs waking.
    ++waiters_;
    const Clock::time_point now = Clock::now();
    // Adding such a timeout to the current time would overflow the clock, so the wait has no
    // deadline instead.
    if (timeout > Clock::time_point::max() - now) {
      not_empty_.wait(lock, ready);
    } else {
      not_empty_.wait_until(lock, now + std::chrono::duration_cast<Clock::duration>(timeout),
                            ready);
    }
    --waiters_;
  }
  // Queued frames come before the closed state, so a consumer still receives everything left
  // before it sees Disconnected.
  if (count_ > 0) return {RxPopStatus::Frame, take_oldest_locked()};
  return {closed_ ? RxPopStatus::Disconnected : RxPopStatus::Timeout, {}};
}

std::optional<ReceivedFrame> RxQueue::try_pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return std::nullopt;
  return take_oldest_locked();
}

// The caller holds the mutex and has checked that a frame is queued, which also rules out a zero
// capacity in the modulo.
ReceivedFrame RxQueue::take_oldest_locked() {
  ReceivedFrame frame = ring_[head_];
  head_ = (head_ + 1) % capacity_;
  --count_;
  taken_frames_.fetch_add(1, std::memory_order_relaxed);
  taken_bytes_.fetch_add(frame.len, std::memory_order_relaxed);
  return frame;
}

void RxQueue::put_back(const ReceivedFrame& frame) {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Undoes the counting of the take even if the frame is then lost; such a loss is counted in
    // returns_dropped_ instead.
    taken_frames_.fetch_sub(1, std::memory_order_relaxed);
    taken_bytes_.fetch_sub(frame.len, std::memory_order_relaxed);
    // The returned frame is older than those queued, so it is the one to go when the queue is
    // full. This also catches a zero capacity before the modulo below.
    if (count_ == capacity_) {
      returns_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Steps the head back one place with wrap-around, so the frame is the next one taken: with
    // capacity 4, head 0 becomes 3.
    head_ = (head_ + capacity_ - 1) % capacity_;
    ring_[head_] = frame;
    ++count_;
    waiting = waiters_ > 0;
  }
  if (waiting) not_empty_.notify_one();
}

std::uint64_t RxQueue::push_drop_oldest(std::span<const ReceivedFrame> frames) {
  std::uint64_t dropped = 0;
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ReceivedFrame& frame : frames) {
      // Keeps the modulo operations below from dividing by zero.
      if (capacity_ == 0) {
        NORVO_LOG(Level::Trace, kChannelTarget, "RX drop-oldest retry failed unexpectedly");
        continue;
      }
      if (count_ == capacity_) {
        // The oldest frame gives way, so a slow reader never stalls the endpoint.
        head_ = (head_ + 1) % capacity_;
        --count_;
        ++dropped;
      }
      // With capacity 4, head 1 and a full ring, the drop moves head to 2 and the count to 3, so
      // the new frame lands in slot (2 + 3) % 4 = 1, the one just freed.
      ring_[(head_ + count_) % capacity_] = frame;
      ++count_;
    }
    waiting = waiters_;
  }
  // One wake-up is enough for a single waiter or a single frame. With more of both all are woken,
  // and those that find the queue empty again go back to waiting.
  if (waiting == 1 || (waiting > 1 && frames.size() == 1)) {
    not_empty_.notify_one();
  } else if (waiting > 1) {
    not_empty_.notify_all();
  }
  return dropped;
}

void RxQueue::close_sending() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a consumer between its check and its wait cannot miss the wake-up
    // that follows.
    closed_ = true;
  }
  not_empty_.notify_all();
}

std::size_t RxQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool RxQueue::sending_closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// ---------------------------------------------------------------------------------------
// NorvoChannel

NorvoChannel::NorvoChannel(std::shared_ptr<NorvoDevice> device,
                           std::shared_ptr<EchoSlotTable> echo_slots, std::uint64_t generation,
                           AcceptanceFilter filter)
    : rx_queue_(std::make_shared<RxQueue>(kRxQueueCapacity)),
      generation_(generation),
      device_(std::move(device)),
      shared_(std::make_shared<RxShared>()),
      echo_slots_(std::move(echo_slots)) {
  // No lock is needed, as the worker does not exist yet.
  shared_->filter = filter;
}

NorvoChannel::~NorvoChannel() {
  NORVO_LOG(Level::Debug, kChannelTarget, "Dropping NorvoChannel");
  shared_->stop.store(true);
  // The stop flag must be set first, or the join would wait for a worker that keeps reading. There
  // is no worker when the open failed early or someone else took it; the drain result is dropped
  // here.
  if (std::optional<RxWorker> worker = take_worker()) (void)worker->join();
  std::lock_guard<std::mutex> lock(echo_slots_->mutex);
  close_echo_generation(*echo_slots_, generation_);
}

std::optional<RxWorker> NorvoChannel::take_worker() {
  std::lock_guard<std::mutex> lock(worker_mutex_);
  std::optional<RxWorker> worker;
  // The swap leaves the member empty, so only one caller gets the worker, and it can join outside
  // the mutex.
  worker.swap(worker_);
  return worker;
}

namespace {

// Hands the stream to a new "norvo-rx" thread and stores its handle in the channel.
Result<void> spawn_rx_worker(NorvoChannel& channel, std::optional<RxWorker>& worker_out,
                             BulkInStream stream, std::shared_ptr<RxQueue> queue,
                             std::shared_ptr<RxShared> shared, Duration read_timeout) {
  // The thread's closure holds one reference and this function another, so a failed start that
  // destroys the closure does not destroy the stream with its transfers still submitted.
  auto slot = std::make_shared<StreamSlot>();
  slot->stream.emplace(std::move(stream));
  std::shared_ptr<UsbDevice> usb_device = channel.device()->device;
  auto started = RxWorker::start("norvo-rx", [=]() mutable {
    return run_rx_worker(std::move(queue), read_timeout, std::move(slot), std::move(shared),
                         std::move(usb_device));
  });
  if (!started) {
    std::optional<BulkInStream> back;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      back.swap(slot->stream);
    }
    // The transfers were submitted before the thread was to start, so the stream is drained here
    // before it is released, and both outcomes go into one error.
    Result<void> cleanup = back ? drain_stream(*back) : Result<void>();
    return DeviceError::Internal(
        fmt::format("start RX thread: {}; endpoint cleanup: {}", started.error(), debug(cleanup)));
  }
  worker_out.emplace(std::move(started).value());
  return {};
}

}  // namespace

Result<std::unique_ptr<NorvoChannel>> open_channel(std::shared_ptr<NorvoDevice> device,
                                                   const ChannelConfig& config,
                                                   AcceptanceFilter filter) {
  // The queries run before anything is reserved, so their failures leave nothing to undo.
  Result<DeviceInfo> info = read_device_info(*device);
  if (!info) return std::move(info).error();
  const auto& fw = info->firmware_version;
  NORVO_LOG(Level::Info, kChannelTarget,
            "Connected to NORVO device: FW v{}.{}.{}.{}, {} channel(s)", fw[0], fw[1], fw[2], fw[3],
            info->channel_count);

  Result<DeviceCapabilities> caps = read_capabilities(*device);
  if (!caps) return std::move(caps).error();
  NORVO_LOG(Level::Debug, kChannelTarget, "Clock: {} Hz, Supported modes: 0x{:08x}",
            caps->clock_freq, caps->ctrlmode_supported);
  if (caps->clock_freq == 0) return DeviceError::Hardware("Device reported clock_freq = 0");

  // Only proves the adapter answers; the transmit session reads the mode word itself.
  if (Result<std::uint32_t> mode = read_mode(*device); !mode) return std::move(mode).error();

  std::shared_ptr<EchoSlotTable> echo_slots = echo_slot_table_for(device->serial);
  std::uint64_t generation = 0;
  {
    // The table is looked up by serial, so its generations are handed out under its mutex. The
    // lock ends with this block because the channel's destructor takes the same mutex when a later
    // step fails.
    std::lock_guard<std::mutex> lock(echo_slots->mutex);
    Result<std::uint64_t> next = next_echo_generation(*echo_slots);
    if (!next) return std::move(next).error();
    generation = next.value();
  }

  // From here on a failure destroys the half-built channel, which closes its generation.
  std::unique_ptr<NorvoChannel> channel(
      new NorvoChannel(device, std::move(echo_slots), generation, filter));

  Result<BulkInStream> stream =
      open_bulk_in_stream(*device, kBulkInEndpoint, config.rx_buffer_size, kRxStreamTransfers);
  if (!stream) return std::move(stream).error();

  std::optional<RxWorker> worker;
  Result<void> spawned =
      spawn_rx_worker(*channel, worker, std::move(stream).value(), channel->rx_queue_,
                      channel->shared_, read_timeout_of(config));
  if (!spawned) return std::move(spawned).error();
  {
    // Stored under the mutex that take_worker uses. If the start failed, the function has already
    // returned and the destructor finds no worker to join.
    std::lock_guard<std::mutex> lock(channel->worker_mutex_);
    channel->worker_ = std::move(worker);
  }

  NORVO_LOG(Level::Debug, kChannelTarget,
            "PRESUME_ACK on: Echo RX thread skipped (no echoes emitted)");
  return channel;
}

}  // namespace norvo::usb
