// The channel session and its receive worker, against the simulated adapter.
#include "usb/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "sim/sim.hpp"
#include "tests/unit/log_capture.hpp"
#include "usb/bulk.hpp"

namespace norvo::usb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norvo::testing::clear_captured_logs;
using norvo::testing::log_contains;

// In a USB endpoint address the top bit gives the direction, so 0x81 is IN endpoint 1. The
// simulator calls need the full address, not the bare number.
constexpr std::uint8_t kIn = 0x81;

// The identifier goes into the record's word unmasked, so callers can also set the top bits that
// mark extended, remote or error frames. The payload is the fixed pattern 0xA0 to 0xA7, and tests
// use the timestamp as a sequence number.
sim::RxRecord std_record(std::uint32_t id, std::uint64_t timestamp = 0) {
  sim::RxRecord r;
  r.dlc = 8;
  r.id_word = id;
  for (std::uint8_t i = 0; i < 8; ++i) r.data[i] = static_cast<std::uint8_t>(0xA0 + i);
  r.timestamp = timestamp;
  return r;
}

// Joins the encoded records without gaps. One record takes 24 bytes, so three give 72, and a test
// can cut the result anywhere to place a read boundary inside a record.
std::vector<std::uint8_t> bytes_of(const std::vector<sim::RxRecord>& records) {
  std::vector<std::uint8_t> out;
  for (const auto& r : records) {
    auto b = sim::encode_rx_record(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Waits (polling) until `condition` holds; false when it did not within `timeout`.
bool eventually(const std::function<bool()>& condition, Duration timeout = 5s) {
  // The condition is tested before the deadline on each round, so it runs at least once even with
  // a zero timeout.
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test gets a fresh simulated adapter and an opened device, but no channel: tests call open()
// themselves so that they can first prepare faults, firmware state or a filter.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = sim::bus().add_adapter();
    auto device = open_device(sim::bus().host(), adapter_->record(), adapter_->serial());
    ASSERT_TRUE(device.ok()) << device.error().display();
    device_ = std::move(device).value();
    // Opening the device may log as well. Clearing here means that the log assertions see just
    // what the channel and the test cause.
    clear_captured_logs();
  }

  void TearDown() override {
    // The channel goes before the device it was opened on, and both go before the idle check,
    // which would otherwise wait on claims that the fixture itself still holds.
    channel_.reset();
    device_.reset();
    // A test that unplugs its adapter resets this pointer to skip the check.
    if (adapter_) {
      EXPECT_TRUE(adapter_->wait_idle(5s)) << "something stayed claimed";
    }
  }

  // The default filter has a zero mask and lets every frame through. ASSERT needs a function
  // returning void, and it leaves just this helper, so channel_ stays null after a failed open.
  void open(AcceptanceFilter filter = {}) {
    auto channel = open_channel(device_, ChannelConfig{}, filter);
    ASSERT_TRUE(channel.ok()) << channel.error().display();
    channel_ = std::move(channel).value();
  }

  // The next frame, failing the test when none comes within a generous limit.
  ReceivedFrame next(Duration timeout = 5s) {
    // This function returns a value, so it can't use ASSERT. Without a frame the test is marked as
    // failed and goes on with whatever pop.frame holds.
    RxPopResult pop = channel_->rx_queue().pop_for(timeout);
    EXPECT_EQ(pop.status, RxPopStatus::Frame);
    return pop.frame;
  }

  // Waits until the worker has taken every chunk fed so far and handled it.
  void settle() {
    ASSERT_TRUE(adapter_->wait_for([&] { return adapter_->queued_in_chunks(kIn) == 0; }, 5s));
    // An empty chunk queue shows that the worker has taken the bytes, not that it has decoded them
    // and pushed the frames. The pause covers that gap, which matters for tests that then expect
    // nothing to have arrived.
    std::this_thread::sleep_for(30ms);
  }

  std::shared_ptr<sim::Adapter> adapter_;
  std::shared_ptr<NorvoDevice> device_;
  std::unique_ptr<NorvoChannel> channel_;
};

// The 72 bytes are split as 30, 10 and 32. The first read gives one record and leaves 6 bytes, the
// second leaves 16 and completes nothing, and in the third 8 bytes finish record two and the other
// 24 are record three.
TEST_F(ChannelTest, RecordsAreCutAcrossReadsWithCarryOver) {
  open();
  const auto bytes = bytes_of({std_record(0x101, 1), std_record(0x102, 2), std_record(0x103, 3)});
  adapter_->feed_in(kIn, {bytes.begin(), bytes.begin() + 30});  // one record, 6 carried
  EXPECT_EQ(next().id, 0x101u);
  adapter_->feed_in(kIn, {bytes.begin() + 30, bytes.begin() + 40});  // carry grows to 16
  settle();
  EXPECT_EQ(channel_->rx_queue().size(), 0u);
  adapter_->feed_in(kIn, {bytes.begin() + 40, bytes.end()});  // completes one, one whole
  ReceivedFrame second = next();
  ReceivedFrame third = next();
  // The second record was spread over three reads, so its identifier, timestamp and last data byte
  // are checked to show that the pieces were joined in order.
  EXPECT_EQ(second.id, 0x102u);
  EXPECT_EQ(second.timestamp, 2u);
  EXPECT_EQ(second.data[7], 0xA7);
  EXPECT_EQ(third.id, 0x103u);
  EXPECT_EQ(third.timestamp, 3u);
  settle();
  EXPECT_EQ(channel_->rx_queue().size(), 0u);

  // 48 bytes in one read are two frames; nothing is left over.
  adapter_->feed_in(kIn, bytes_of({std_record(0x104, 4), std_record(0x105, 5)}));
  EXPECT_EQ(next().id, 0x104u);
  EXPECT_EQ(next().id, 0x105u);
  adapter_->feed_in(kIn, bytes_of({std_record(0x106, 6)}));
  EXPECT_EQ(next().id, 0x106u);
}

// Feeds one record per row and compares the whole decoded frame. For example, 0x00012345 has no
// extended mark, so it is cut to 11 bits: 0x12345 & 0x7FF = 0x345. With flag 0x04 set, 0x1FFFFFFF
// keeps all 29 bits.
TEST_F(ChannelTest, RecordsAreDecoded) {
  struct Case {
    std::uint32_t id_word;
    std::uint8_t flags;
    std::uint8_t dlc;
    std::uint8_t want_flags;
    std::uint32_t want_id;
    std::uint8_t want_len;
  };
  const Case cases[] = {
      {0x80000123, 0, 8, 0x04, 0x123, 8},          // extended via the identifier word
      {0x00012345, 0, 8, 0x00, 0x345, 8},          // standard: 11 bits kept
      {0x1FFFFFFF, 0x04, 3, 0x04, 0x1FFFFFFF, 3},  // extended via the flags
      {0x40000100, 0, 0, 0x02, 0x100, 0},          // remote
      {0x20000040, 0, 8, 0x08, 0x040, 8},          // error frame
      {0x00000001, 0x10, 12, 0x10, 0x001, 8},      // DLC above 8 cut; unknown flag kept
  };
  open();
  for (const Case& c : cases) {
    sim::RxRecord r = std_record(c.id_word, 0x1122334455667788ull);
    r.channel = 3;
    r.flags = c.flags;
    r.dlc = c.dlc;
    // A nonzero spare byte in the record must not leak into the frame, whose reserved field is
    // expected to be 0 below.
    r.spare = 0xEE;
    adapter_->feed_rx_record(r);
    ReceivedFrame f = next();
    SCOPED_TRACE(::testing::Message() << std::hex << c.id_word);
    EXPECT_EQ(f.flags, c.want_flags);
    EXPECT_EQ(f.id, c.want_id);
    EXPECT_EQ(f.len, c.want_len);
    EXPECT_EQ(f.channel, 3);
    EXPECT_EQ(f.reserved, 0);
    // All eight data bytes are compared even where the length is 3 or 0: the payload is copied
    // whole, and len alone says how much of it counts.
    EXPECT_EQ(f.data, r.data);
    EXPECT_EQ(f.timestamp, 0x1122334455667788ull);
  }
}

// In an error frame, identifier bit 0x40 counts as a bus-off. Bit 0x04 counts as a warning only if
// data[1] has 0x04 or 0x08 set and the DLC is at least 2, so that data[1] is really part of the
// frame.
TEST_F(ChannelTest, ErrorFramesAreCountedBeforeTheFilter) {
  struct Case {
    std::uint32_t id_word;
    std::uint8_t dlc;
    std::uint8_t data1;
    std::uint64_t bus_off;
    std::uint64_t warnings;
  };
  const Case cases[] = {
      {0x20000040, 0, 0x00, 1, 0},  // bus-off
      {0x20000004, 8, 0x08, 0, 1},  // transmit warning
      {0x20000004, 2, 0x04, 0, 1},  // receive warning
      {0x20000004, 1, 0x08, 0, 0},  // too short to carry the details
      {0x20000004, 8, 0x10, 0, 0},  // another controller problem
      {0x20000044, 8, 0x0C, 1, 1},  // both at once
      {0x00000044, 8, 0x0C, 0, 0},  // not an error frame
  };
  // Every error frame is filtered out; the counts must not care.
  open({0x20000000, 0x20000000, true});
  // The rows add up to 2 bus-offs and 3 warnings. The row with data[1] = 0x0C has both warning
  // bits set but adds a single warning, because frames are counted, not bits.
  std::uint64_t bus_off = 0;
  std::uint64_t warnings = 0;
  for (const Case& c : cases) {
    sim::RxRecord r = std_record(c.id_word);
    r.dlc = c.dlc;
    r.data[1] = c.data1;
    adapter_->feed_rx_record(r);
    bus_off += c.bus_off;
    warnings += c.warnings;
  }
  // A last ordinary frame marks the end of the batch.
  adapter_->feed_rx_record(std_record(0x7FF));
  // Six error records came before this one and were filtered out, so 0x44 is the first frame to be
  // read. Once 0x7FF has followed it, the worker has handled the whole batch and the counters are
  // final.
  EXPECT_EQ(next().id, 0x44u);
  EXPECT_EQ(next().id, 0x7FFu);
  EXPECT_EQ(channel_->bus_off(), bus_off);
  EXPECT_EQ(channel_->bus_warnings(), warnings);
  EXPECT_EQ(channel_->rx_queue().size(), 0u);
}

// The filter works on a key that puts the frame's flags back above its identifier: 0x80000000 for
// extended, 0x40000000 for remote, 0x20000000 for error. A frame matches when key and code agree
// in the bits set in the mask, and invert turns the answer round.
TEST(AcceptanceFilterTest, KeyCodeMaskInvert) {
  auto frame = [](std::uint32_t id, std::uint8_t flags) {
    ReceivedFrame f;
    f.id = id;
    f.flags = flags;
    return f;
  };
  const ReceivedFrame error = frame(0x040, kFrameFlagError);
  const ReceivedFrame data = frame(0x123, 0);
  const ReceivedFrame ext = frame(0x123, kFrameFlagExtended);
  const ReceivedFrame remote = frame(0x123, kFrameFlagRemote);

  // A zero mask compares no bits, so everything matches. Inverted, the same filter lets nothing
  // through.
  EXPECT_TRUE(acceptance_passes({0, 0, false}, error));
  EXPECT_FALSE(acceptance_passes({0, 0, true}, data));
  const AcceptanceFilter errors_only{0x20000000, 0x20000000, false};
  EXPECT_TRUE(acceptance_passes(errors_only, error));
  EXPECT_FALSE(acceptance_passes(errors_only, data));
  const AcceptanceFilter no_errors{0x20000000, 0x20000000, true};
  EXPECT_FALSE(acceptance_passes(no_errors, error));
  EXPECT_TRUE(acceptance_passes(no_errors, data));
  // With a full mask the flag bits must match too. The extended frame has key 0x80000123 and
  // passes, while the standard frame with the same identifier has key 0x123 and doesn't.
  const AcceptanceFilter ext_123{0x80000123, 0xFFFFFFFF, false};
  EXPECT_TRUE(acceptance_passes(ext_123, ext));
  EXPECT_FALSE(acceptance_passes(ext_123, data));
  const AcceptanceFilter remote_any{0x40000000, 0x40000000, false};
  EXPECT_TRUE(acceptance_passes(remote_any, remote));
  EXPECT_FALSE(acceptance_passes(remote_any, data));
}

// The two data frames and two error frames arrive in one read, and just the error frames reach the
// queue, in their original order.
TEST_F(ChannelTest, ChannelFilterDropsFramesWithoutTrace) {
  open({0x20000000, 0x20000000, false});
  adapter_->feed_in(kIn, bytes_of({std_record(0x123), std_record(0x20000040), std_record(0x321),
                                   std_record(0x20000004)}));
  EXPECT_EQ(next().flags, kFrameFlagError);
  EXPECT_EQ(next().id, 0x004u);
  settle();
  EXPECT_EQ(channel_->rx_queue().size(), 0u);
  // A frame rejected by the filter isn't a lost frame, so it must not raise the overrun count.
  EXPECT_EQ(channel_->overruns(), 0u);
}

// Nothing is read while the queue fills, so exactly the surplus is dropped. The timestamps are
// sequence numbers and show which frames went.
TEST_F(ChannelTest, FullQueueDropsTheOldestFrame) {
  open();
  constexpr std::size_t kExtra = 5;
  constexpr std::size_t kTotal = kRxQueueCapacity + kExtra;
  std::vector<sim::RxRecord> records;
  for (std::size_t i = 0; i < kTotal; ++i) records.push_back(std_record(0x100, i));
  const auto bytes = bytes_of(records);
  // Each chunk holds 42 whole records, 42 * 24 = 1008 bytes, which fits the worker's 1024-byte
  // buffer. The division rounds down, so one more chunk covers the remainder.
  adapter_->feed_in_chunks(kIn, bytes, std::vector<std::size_t>(kTotal / 42 + 1, 42 * 24));
  ASSERT_TRUE(eventually([&] { return channel_->overruns() == kExtra; }, 20s));
  settle();
  // Checked again after settling, because the wait above would also succeed if the count were
  // merely passing through this value.
  EXPECT_EQ(channel_->overruns(), kExtra);
  EXPECT_EQ(channel_->rx_queue().size(), kRxQueueCapacity);
  // Frames 0 to 4 were dropped, so number 5 is now the oldest. Taking it also frees one place for
  // the next step.
  EXPECT_EQ(next().timestamp, kExtra);

  // One frame fills the place just taken, the next one pushes the oldest out.
  adapter_->feed_in(kIn, bytes_of({std_record(0x100, kTotal), std_record(0x100, kTotal + 1)}));
  ASSERT_TRUE(eventually([&] { return channel_->overruns() == kExtra + 1; }, 5s));
  EXPECT_EQ(channel_->rx_queue().size(), kRxQueueCapacity);
  // After frame 5 was read, the second new frame pushed out number 6, which leaves number 7 at the
  // front.
  EXPECT_EQ(next().timestamp, kExtra + 2);
}

// The failure is set before the record is fed, so receiving that record shows that the worker
// carried on reading after the stall.
TEST_F(ChannelTest, StallClearsTheHaltAndReadingGoesOn) {
  open();
  adapter_->fail_next_in(kIn, TransferStatus::Stall);
  adapter_->feed_rx_record(std_record(0x1));
  EXPECT_EQ(next().id, 0x1u);
  EXPECT_TRUE(
      log_contains(log::Level::Warn, "Bulk IN pipe stall — calling clear_halt(EP_BULK_IN)"));
  // The log line comes before the call it announces, so the adapter's own event list is searched
  // for proof that the halt was cleared on this endpoint.
  bool cleared = false;
  for (const sim::Event& e : adapter_->events()) {
    cleared |= e.kind == sim::EventKind::ClearHalt && e.number == kIn;
  }
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(log_contains("clear_halt failed"));
}

TEST_F(ChannelTest, FailedHaltClearLogsTheStallAndPauses) {
  open();
  adapter_->fail_clear_halt(TransferStatus::Disconnected);
  // The clock starts before the fault is set, so the measured time includes the whole pause after
  // the error.
  const auto start = Clock::now();
  adapter_->fail_next_in(kIn, TransferStatus::Stall);
  adapter_->feed_rx_record(std_record(0x2));
  EXPECT_EQ(next().id, 0x2u);
  EXPECT_GE(Clock::now() - start, 95ms);
  // Clearing the halt fails with Disconnected, yet the text names the stall: the log reports the
  // read error that led to the clear, not the error of the clear itself.
  EXPECT_TRUE(log_contains(log::Level::Error, "clear_halt failed: USB error: endpoint stall"));
}

TEST_F(ChannelTest, OtherReadErrorsAreLoggedAndPause) {
  open();
  const auto start = Clock::now();
  adapter_->fail_next_in(kIn, TransferStatus::Fault);
  adapter_->feed_rx_record(std_record(0x3));
  EXPECT_EQ(next().id, 0x3u);
  EXPECT_GE(Clock::now() - start, 95ms);
  EXPECT_TRUE(log_contains(log::Level::Error,
                           "RX thread error: " + DeviceError::Usb(UsbErrorKind::Other).display()));
  // An error of this kind pauses the worker but doesn't end it, unlike an unplug, which sets the
  // stop request.
  EXPECT_FALSE(channel_->stop_requested());
}

TEST_F(ChannelTest, UnplugEndsTheWorkerAndQueuedFramesStayReadable) {
  open();
  adapter_->feed_in(kIn, bytes_of({std_record(0x10), std_record(0x11), std_record(0x12)}));
  // The frames must be in the queue before the unplug, or the test would depend on whether the
  // worker still got to read them.
  ASSERT_TRUE(eventually([&] { return channel_->rx_queue().size() == 3; }, 5s));
  adapter_->unplug();
  std::optional<RxWorker> worker = channel_->take_worker();
  ASSERT_TRUE(worker.has_value());
  RxWorkerEnd end = worker->join();
  ASSERT_FALSE(end.abnormal());
  // An unplug is an orderly end: the body returns success, so the joiner sees neither an error nor
  // an abnormal end.
  EXPECT_TRUE(end.result->ok()) << debug(*end.result);
  EXPECT_TRUE(channel_->stop_requested());
  EXPECT_TRUE(log_contains(log::Level::Warn, "Device unplugged — RX thread exiting"));
  EXPECT_TRUE(log_contains(log::Level::Debug, "CAN RX thread stopped"));
  // A zero limit is enough, since the frames are already queued. They are handed out before the
  // queue reports Disconnected, and it keeps reporting that on later calls.
  for (std::uint32_t id : {0x10u, 0x11u, 0x12u}) EXPECT_EQ(next(0s).id, id);
  EXPECT_EQ(channel_->rx_queue().pop_for(1s).status, RxPopStatus::Disconnected);
  EXPECT_EQ(channel_->rx_queue().pop_for(0s).status, RxPopStatus::Disconnected);
  // The worker handle can be taken once; after that the channel has none to give.
  EXPECT_FALSE(channel_->take_worker().has_value());
  adapter_.reset();  // an unplugged adapter is not idle
}

TEST_F(ChannelTest, EmptyReadsBackOffUpToEightMilliseconds) {
  open();
  // Feeds a run of empty reads and then one record, and returns the time until that record
  // arrives. The record also ends the run, so each call begins with a fresh back-off series.
  auto time_to_frame = [&](std::size_t empty_reads) {
    std::this_thread::sleep_for(20ms);  // let the worker wait in a read
    const auto start = Clock::now();
    for (std::size_t i = 0; i < empty_reads; ++i) adapter_->feed_in(kIn, {});
    adapter_->feed_rx_record(std_record(0x5));
    EXPECT_EQ(next().id, 0x5u);
    return Clock::now() - start;
  };
  // yield, 1, 2, 4, 8 ms.
  EXPECT_GE(time_to_frame(5), 15ms);
  // The series starts again after data: yield, 1, 2 ms.
  EXPECT_GE(time_to_frame(3), 3ms);
  // yield, 1, 2, 4, then 8 ms from there on: 55 ms (a cap of 32 ms would take 159 ms).
  // A busy machine only lengthens sleeps, so the fastest of a few tries is the one judged.
  auto capped = Clock::duration::max();
  // Stops at the first try under 150 ms. Starting from the largest duration makes sure that at
  // least one try is run.
  for (int attempt = 0; attempt < 5 && capped >= 150ms; ++attempt) {
    capped = std::min(capped, time_to_frame(10));
  }
  EXPECT_GE(capped, 55ms);
  EXPECT_LT(capped, 150ms);
}

TEST_F(ChannelTest, StopJoinGivesTheDrainResult) {
  open();
  // Waits until all four reads are pending, so that the stop really has transfers to cancel and
  // drain.
  ASSERT_TRUE(adapter_->wait_outstanding(kIn, 4, 5s));
  channel_->request_stop();
  std::optional<RxWorker> worker = channel_->take_worker();
  ASSERT_TRUE(worker.has_value());
  RxWorkerEnd end = worker->join();
  ASSERT_FALSE(end.abnormal());
  EXPECT_TRUE(end.result->ok());
  // The channel object still exists here, so it was the worker that drained the reads, released
  // the endpoint and closed the queue on its way out.
  EXPECT_EQ(adapter_->outstanding(kIn), 0u);
  EXPECT_FALSE(adapter_->endpoint_claimed(kIn));
  EXPECT_EQ(channel_->rx_queue().pop_for(0s).status, RxPopStatus::Disconnected);
}

// Cancelled reads that don't come back make the drain give up after about a second. The worker
// returns that timeout as its result, so the end isn't abnormal.
TEST_F(ChannelTest, DrainTimeoutIsTheWorkersResult) {
  open();
  adapter_->set_in_cancel_stuck(kIn, true);
  channel_->request_stop();
  const auto start = Clock::now();
  RxWorkerEnd end = channel_->take_worker()->join();
  EXPECT_GE(Clock::now() - start, 950ms);
  ASSERT_FALSE(end.abnormal());
  ASSERT_FALSE(end.result->ok());
  EXPECT_TRUE(end.result->error().is(DeviceError::Kind::Timeout));
  // The stuck transfers are let go at the end, since TearDown expects the adapter to become idle.
  adapter_->set_in_cancel_stuck(kIn, false);
  adapter_->release_stuck_in(kIn);
}

TEST_F(ChannelTest, OpenLogsAndNamesTheWorker) {
  open();
  EXPECT_TRUE(
      log_contains(log::Level::Info, "Connected to NORVO device: FW v2.1.0.0, 1 channel(s)"));
  EXPECT_TRUE(log_contains(log::Level::Debug, "Clock: 48000000 Hz, Supported modes: 0x0000005f"));
  EXPECT_TRUE(eventually([] {
    return log_contains(log::Level::Debug, "CAN RX thread started (buf=1024 bytes, timeout=2ms)");
  }));
  // Counting exact matches, instead of searching for the text, also catches a message that is
  // logged twice.
  int presume_ack = 0;
  for (const auto& r : norvo::testing::captured_logs()) {
    presume_ack += r.text == "PRESUME_ACK on: Echo RX thread skipped (no echoes emitted)";
  }
  EXPECT_EQ(presume_ack, 1);
  EXPECT_EQ(adapter_->outstanding(kIn), 4u);

  bool named = false;
  // Linux lists each thread of the process as a directory here, with its name in comm.
  // WorkerThread sets the name before it runs the body, so a worker that has logged its start
  // already carries it.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named |= name == "norvo-rx";
  }
  EXPECT_TRUE(named);

  channel_.reset();
  EXPECT_TRUE(log_contains(log::Level::Debug, "Dropping NorvoChannel"));
  EXPECT_FALSE(adapter_->endpoint_claimed(kIn));
}

// A configured read limit of 0 shows up as 1 ms in the worker's start message, where the default
// configuration gives 2 ms.
TEST_F(ChannelTest, ZeroReadLimitStillWaitsSoTheWorkerDoesNotSpin) {
  auto channel = open_channel(device_, ChannelConfig{0, 1000}, {});
  ASSERT_TRUE(channel.ok());
  channel_ = std::move(channel).value();
  EXPECT_TRUE(eventually([] {
    return log_contains(log::Level::Debug, "CAN RX thread started (buf=1024 bytes, timeout=1ms)");
  }));
}

TEST_F(ChannelTest, ZeroClockIsRefusedBeforeAGenerationIsTaken) {
  adapter_->with_firmware([](sim::Firmware& fw) { fw.state().capabilities.clock_freq = 0; });
  auto channel = open_channel(device_, ChannelConfig{}, {});
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().display(), "Hardware error: Device reported clock_freq = 0");
  auto table = echo_slot_table_for(device_->serial);
  std::lock_guard<std::mutex> lock(table->mutex);
  // The table starts at generation 1 and a successful open moves it to 2, so 1 here shows that the
  // refusal came first.
  EXPECT_EQ(table->generation, 1u);
}

TEST_F(ChannelTest, QueryFailuresAreReturnedUnchanged) {
  // Each round makes one control request stall and expects open_channel to hand back that very
  // error. The override is removed before the next round, so that the next open gets as far as its
  // own failing request.
  for (std::uint8_t request : {0, 1, 22}) {
    const std::size_t id =
        adapter_->override_control({request, std::nullopt, true}, sim::ControlAction::stall(), 1);
    auto channel = open_channel(device_, ChannelConfig{}, {});
    ASSERT_FALSE(channel.ok());
    EXPECT_TRUE(channel.error().is_usb(UsbErrorKind::Stall)) << channel.error().debug();
    adapter_->remove_override(id);
  }
  EXPECT_FALSE(adapter_->endpoint_claimed(kIn));
}

TEST_F(ChannelTest, EveryOpenTakesTheNextGeneration) {
  open();
  EXPECT_EQ(channel_->generation(), 2u);
  // A slot handed out under this channel is closed when the channel goes.
  std::shared_ptr<EchoSlotTable> table = channel_->echo_slots();
  EXPECT_EQ(table, echo_slot_table_for(device_->serial));
  {
    // The lock is given up before the channel is reset, because the reset changes slots in this
    // same table.
    std::lock_guard<std::mutex> lock(table->mutex);
    ASSERT_TRUE(allocate_echo_slot(*table, channel_->generation()));
  }
  channel_.reset();
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    EXPECT_EQ(echo_slot(*table, 1)->state, EchoSlotState::Closed);
  }

  // A failed stream step still raises the generation and destroys the half-built channel.
  {
    // Claiming the endpoint here makes the stream step of the next open fail, with the busy
    // endpoint reported as UsbErrorKind::Other. The drain below gives the endpoint back for the
    // open that follows.
    auto claimed = open_bulk_in_stream(*device_, kIn, 512, 1);
    ASSERT_TRUE(claimed.ok());
    clear_captured_logs();
    auto refused = open_channel(device_, ChannelConfig{}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is_usb(UsbErrorKind::Other));
    EXPECT_TRUE(log_contains(log::Level::Debug, "Dropping NorvoChannel"));
    ASSERT_TRUE(drain_stream(*claimed).ok());
  }

  open();
  // The first open took generation 2 and the refused one used up 3, so this one gets 4.
  EXPECT_EQ(channel_->generation(), 4u);
}

TEST_F(ChannelTest, ExhaustedGenerationIsTxBusy) {
  auto table = echo_slot_table_for(device_->serial);
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    // No generation can follow the largest value. Opening is refused instead of wrapping round to
    // 0, and no endpoint stays claimed.
    table->generation = std::numeric_limits<std::uint64_t>::max();
  }
  auto channel = open_channel(device_, ChannelConfig{}, {});
  ASSERT_FALSE(channel.ok());
  EXPECT_TRUE(channel.error().is(DeviceError::Kind::TxBusy));
  EXPECT_FALSE(adapter_->endpoint_claimed(kIn));
}

// The producer holds back while 32 frames are waiting in a queue of 64, so no push drops anything.
// Every frame must then be taken exactly once: the set exposes duplicates and the total exposes
// losses.
TEST(RxQueueTest, EachFrameGoesToOneConsumerAndClosingWakesThem) {
  RxQueue queue(64);
  std::atomic<std::size_t> taken{0};
  std::mutex seen_mutex;
  std::set<std::uint64_t> seen;
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        RxPopResult pop = queue.pop_for(10s);
        if (pop.status != RxPopStatus::Frame) return;
        ++taken;
        std::lock_guard<std::mutex> lock(seen_mutex);
        EXPECT_TRUE(seen.insert(pop.frame.timestamp).second);
      }
    });
  }
  constexpr std::uint64_t kFrames = 3000;
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    ReceivedFrame f;
    f.timestamp = i;
    while (queue.size() >= 32) std::this_thread::sleep_for(100us);
    EXPECT_EQ(queue.push_drop_oldest({&f, 1}), 0u);
  }
  // Closing the sending side doesn't discard queued frames. The consumers first empty the queue
  // and then get Disconnected, which ends their loops.
  queue.close_sending();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kFrames);
  // A closed and emptied queue answers at once, even when the limit is the longest possible.
  EXPECT_EQ(queue.pop_for(Duration::max()).status, RxPopStatus::Disconnected);
}

TEST(RxQueueTest, AFrameGivenBackComesNextUnlessTheQueueFilledUp) {
  RxQueue queue(3);
  auto frame = [](std::uint64_t t, std::uint8_t len) {
    ReceivedFrame f;
    f.timestamp = t;
    f.len = len;
    return f;
  };
  const ReceivedFrame sent[] = {frame(1, 2), frame(2, 3)};
  queue.push_drop_oldest(sent);
  RxPopResult first = queue.pop_for(0s);
  ASSERT_EQ(first.status, RxPopStatus::Frame);
  EXPECT_EQ(queue.taken_frames(), 1u);
  EXPECT_EQ(queue.taken_bytes(), 2u);

  // Giving a frame back undoes its accounting, here 1 frame and 2 bytes, and puts it ahead of
  // frame 2, as if it had never been taken.
  queue.put_back(first.frame);
  EXPECT_EQ(queue.taken_frames(), 0u);
  EXPECT_EQ(queue.taken_bytes(), 0u);
  EXPECT_EQ(queue.try_pop()->timestamp, 1u);
  EXPECT_EQ(queue.try_pop()->timestamp, 2u);

  // A consumer waiting meanwhile gets the frame given back.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    queue.put_back(frame(2, 3));
  });
  RxPopResult woken = queue.pop_for(10s);
  giver.join();
  ASSERT_EQ(woken.status, RxPopStatus::Frame);
  EXPECT_EQ(woken.frame.timestamp, 2u);

  // Full again: the frame given back is the oldest, and the oldest is what a full queue drops.
  const ReceivedFrame more[] = {frame(3, 0), frame(4, 0), frame(5, 0)};
  queue.push_drop_oldest(more);
  RxPopResult taken = queue.pop_for(0s);
  ASSERT_EQ(taken.status, RxPopStatus::Frame);
  const ReceivedFrame last[] = {frame(6, 0)};
  queue.push_drop_oldest(last);
  // Frame 3 was taken and frame 6 filled its place, so the queue holds 4, 5 and 6. The returned
  // frame is older than all of them and is itself dropped, which returns_dropped() counts.
  queue.put_back(taken.frame);
  EXPECT_EQ(queue.returns_dropped(), 1u);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.try_pop()->timestamp, 4u);
  // Frames 1, 2 and 4 count as taken. Frame 3 doesn't, because giving it back reduced the count
  // even though there was no room for it.
  EXPECT_EQ(queue.taken_frames(), 3u);
}

TEST(WorkerThreadTest, AThrowingBodyEndsAbnormally) {
  auto worker = RxWorker::start("norvo-test", []() -> Result<void> {
    throw std::logic_error("single RX worker owns stream handoff");
  });
  // This tells just that the thread could be created. What the body threw comes out at join(), as
  // an abnormal end with the exception's text.
  ASSERT_TRUE(worker.ok());
  RxWorkerEnd end = worker->join();
  EXPECT_TRUE(end.abnormal());
  EXPECT_EQ(end.abnormal_text, "single RX worker owns stream handoff");

  // An error returned by the body is an ordinary value, so this end isn't abnormal and the error
  // is found in the result.
  auto fine =
      RxWorker::start("norvo-test", []() -> Result<void> { return DeviceError::Timeout(); });
  ASSERT_TRUE(fine.ok());
  RxWorkerEnd done = fine->join();
  ASSERT_FALSE(done.abnormal());
  EXPECT_TRUE(done.result->error().is(DeviceError::Kind::Timeout));
}

}  // namespace
}  // namespace norvo::usb
