// Bulk IN streams and the bulk OUT write, against the simulated adapter.
#include "usb/bulk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "sim/sim.hpp"
#include "tests/unit/log_capture.hpp"

namespace norvo::usb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bit 7 of a USB endpoint address marks the IN direction, so this is endpoint 1 towards the host.
constexpr std::uint8_t kIn = 0x81;

// Keeps both ends of the link alive for a test. Members are destroyed in reverse order, so the
// device handle goes before the adapter handle.
struct Opened {
  std::shared_ptr<sim::Adapter> adapter;
  std::shared_ptr<NorvoDevice> device;
};

Opened open_adapter(std::vector<EndpointDescriptor> endpoints = {}) {
  sim::AdapterOptions options;
  options.endpoints = std::move(endpoints);
  Opened o;
  o.adapter = sim::bus().add_adapter(options);
  auto device = open_device(sim::bus().host(), o.adapter->record(), o.adapter->serial());
  // ADD_FAILURE is used because the gtest ASSERT macros need a function that returns void.
  if (!device) ADD_FAILURE() << device.error().display();
  o.device = std::move(device).value();
  return o;
}

// Yields 1 to 16, all different, so a shifted, reordered or shortened record cannot compare equal.
std::array<std::uint8_t, 16> record_bytes() {
  std::array<std::uint8_t, 16> r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i + 1);
  return r;
}

TEST(BulkInStream, TransferSizeIsRoundedToWholePackets) {
  struct Case {
    std::uint16_t packet;
    std::uint32_t buffer;
    std::uint32_t expected;
  };
  // The size is rounded up to whole packets with at least one packet: 1000 over 512 takes two,
  // giving 1024, and 0 still gives 512. With a packet size of 0 there is nothing to round to, so 7
  // stays 7.
  for (const Case& c : {Case{512, 1000, 1024}, Case{512, 0, 512}, Case{512, 1024, 1024},
                        Case{64, 1, 64}, Case{0, 7, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.packet << "/" << c.buffer);
    // Each entry holds the address, the transfer type (2 is bulk in USB descriptors) and the
    // packet size. Only the first entry changes from case to case.
    Opened o = open_adapter({{kIn, 2, c.packet}, {0x02, 2, 512}, {0x83, 2, 512}});
    auto stream = open_bulk_in_stream(*o.device, kIn, c.buffer, 3);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    EXPECT_EQ(stream->transfer_size(), c.expected);
    // Opening alone puts all requested transfers in flight, before any read.
    EXPECT_EQ(o.adapter->outstanding(kIn), 3u);
    EXPECT_TRUE(drain_stream(*stream).ok());
  }
}

TEST(BulkInStream, UnusableEndpointsAreUsbOther) {
  // 0x84 absent, 0x85 interrupt, 0x86 isochronous, 0x02 OUT; 0x81 claimed twice.
  Opened o =
      open_adapter({{kIn, 2, 512}, {0x02, 2, 512}, {0x83, 2, 512}, {0x85, 3, 64}, {0x86, 1, 512}});
  for (std::uint8_t address : {0x84, 0x85, 0x86, 0x02}) {
    auto stream = open_bulk_in_stream(*o.device, address, 512, 1);
    ASSERT_FALSE(stream.ok()) << int(address);
    EXPECT_TRUE(stream.error().is_usb(UsbErrorKind::Other)) << stream.error().debug();
    // A refused open must not leave a claim behind on the address it tried.
    if (address != 0x02) {
      EXPECT_FALSE(o.adapter->endpoint_claimed(address));
    }
  }
  auto first = open_bulk_in_stream(*o.device, kIn, 512, 1);
  ASSERT_TRUE(first.ok());
  // The endpoint belongs to the first stream as long as that stream lives. The refused attempt
  // must also submit nothing, so the count below stays at the first stream's single transfer.
  auto second = open_bulk_in_stream(*o.device, kIn, 512, 1);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_usb(UsbErrorKind::Other));
  EXPECT_EQ(o.adapter->outstanding(kIn), 1u);
  EXPECT_TRUE(drain_stream(*first).ok());
}

// Rounding 0xFFFFFFFF up to whole packets, for instance of 512 bytes, gives 2^32, one more than 32
// bits can hold. The refusal comes before any submission and gives the claim back.
TEST(BulkInStream, OversizedBufferIsRefusedAndReleasesTheClaim) {
  Opened o = open_adapter();
  auto stream = open_bulk_in_stream(*o.device, kIn, 0xFFFFFFFFu, 4);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().display(), "Invalid parameter: Bulk IN buffer size is too large");
  EXPECT_FALSE(o.adapter->endpoint_claimed(kIn));
  EXPECT_EQ(o.adapter->submitted(kIn), 0u);
}

TEST(BulkInStream, ShortBufferTakesNothing) {
  Opened o = open_adapter();
  auto stream = open_bulk_in_stream(*o.device, kIn, 1024, 4);
  ASSERT_TRUE(stream.ok());
  o.adapter->feed_in(kIn, std::vector<std::uint8_t>(24, 0xAA));
  // One byte below the transfer size. The buffer is measured against a full transfer and not
  // against the 24 bytes that are waiting, since a completion may fill the whole transfer.
  std::vector<std::uint8_t> buffer(1023);
  auto read = read_stream(*stream, buffer, 100ms);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display(),
            "Invalid parameter: Streaming read buffer must hold at least 1024 bytes");
  // The size check comes before a completion is taken, so nothing was consumed or resubmitted and
  // the larger buffer below still gets the 24 bytes.
  EXPECT_EQ(o.adapter->submitted(kIn), 4u);
  EXPECT_EQ(o.adapter->outstanding(kIn), 4u);
  buffer.resize(1024);
  auto ok = read_stream(*stream, buffer, 1s);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 24u);
  EXPECT_TRUE(drain_stream(*stream).ok());
}

TEST(BulkInStream, TimeoutKeepsTransfersInFlightAndReadsResubmit) {
  Opened o = open_adapter();
  auto stream = open_bulk_in_stream(*o.device, kIn, 1024, 4);
  ASSERT_TRUE(stream.ok());
  std::vector<std::uint8_t> buffer(1024);
  auto idle = read_stream(*stream, buffer, 5ms);
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(idle.error().is(DeviceError::Kind::Timeout)) << idle.error().debug();
  // A timeout neither cancels nor replaces transfers: the same four go on waiting, and data that
  // arrives later is picked up by the next read.
  EXPECT_EQ(o.adapter->outstanding(kIn), 4u);
  EXPECT_EQ(o.adapter->submitted(kIn), 4u);

  std::vector<std::uint8_t> chunk(30);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
  o.adapter->feed_in(kIn, chunk);
  // An empty chunk completes a transfer with no data. The read must report success with a count of
  // 0, which is different from a timeout.
  o.adapter->feed_in(kIn, {});
  auto data = read_stream(*stream, buffer, 1s);
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data.value(), 30u);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), buffer.begin()));
  auto empty = read_stream(*stream, buffer, 1s);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), 0u);
  EXPECT_EQ(o.adapter->outstanding(kIn), 4u);
  // Four from opening plus one for each of the two reads that took a completion; the idle read
  // added none.
  EXPECT_EQ(o.adapter->submitted(kIn), 6u);
  EXPECT_TRUE(drain_stream(*stream).ok());
}

TEST(BulkInStream, FailedCompletionsMapToUsbKindsAndLeaveTheStreamUsable) {
  struct Case {
    TransferStatus status;
    UsbErrorKind kind;
  };
  Opened o = open_adapter();
  auto stream = open_bulk_in_stream(*o.device, kIn, 512, 4);
  ASSERT_TRUE(stream.ok());
  std::vector<std::uint8_t> buffer(512);
  // Cancelled is reported as a USB timeout, while Fault, InvalidArgument and Unknown all fold into
  // Other. One stream serves every case, so each case also shows that the failure before it did no
  // harm.
  for (const Case& c : {Case{TransferStatus::Cancelled, UsbErrorKind::Timeout},
                        Case{TransferStatus::Stall, UsbErrorKind::Stall},
                        Case{TransferStatus::Disconnected, UsbErrorKind::NoDevice},
                        Case{TransferStatus::Fault, UsbErrorKind::Other},
                        Case{TransferStatus::InvalidArgument, UsbErrorKind::Other},
                        Case{TransferStatus::Unknown, UsbErrorKind::Other}}) {
    o.adapter->fail_next_in(kIn, c.status, 71);
    auto read = read_stream(*stream, buffer, 1s);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is_usb(c.kind)) << read.error().debug();
    // A failed transfer must be replaced too. Six failures against four transfers would otherwise
    // leave nothing in flight.
    EXPECT_EQ(o.adapter->outstanding(kIn), 4u);
  }
  EXPECT_TRUE(drain_stream(*stream).ok());
}

TEST(BulkInStream, DrainReturnsAtOnceOrTimesOutAfterOneSecond) {
  Opened o = open_adapter();
  {
    // The inner scope ends the first stream, which gives up the endpoint so that the second stream
    // can claim it.
    auto stream = open_bulk_in_stream(*o.device, kIn, 512, 4);
    ASSERT_TRUE(stream.ok());
    const auto start = Clock::now();
    EXPECT_TRUE(drain_stream(*stream).ok());
    EXPECT_LT(Clock::now() - start, 900ms);  // short of the one-second budget
    EXPECT_EQ(o.adapter->outstanding(kIn), 0u);
  }
  auto stream = open_bulk_in_stream(*o.device, kIn, 512, 4);
  ASSERT_TRUE(stream.ok());
  // From here cancelled transfers do not complete, so the drain has to run into its one-second
  // limit.
  o.adapter->set_in_cancel_stuck(kIn, true);
  const auto start = Clock::now();
  auto drained = drain_stream(*stream);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(drained.ok());
  EXPECT_TRUE(drained.error().is(DeviceError::Kind::Timeout)) << drained.error().debug();
  // The lower bound leaves 50 ms for timing slack, and the upper one is wide so that a loaded
  // machine does not fail the test.
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(o.adapter->outstanding(kIn), 4u);
  // A drain that timed out can be repeated: once the stuck transfers are let go, the second call
  // collects them.
  o.adapter->set_in_cancel_stuck(kIn, false);
  o.adapter->release_stuck_in(kIn);
  EXPECT_TRUE(drain_stream(*stream).ok());
}

TEST(WriteBulkOut, WritesOneRecord) {
  Opened o = open_adapter();
  BulkWriteResult result = write_bulk_out(*o.device, record_bytes(), 1s);
  ASSERT_EQ(result.kind(), BulkWriteResult::Kind::Written);
  EXPECT_EQ(result.count(), 16u);
  auto records = o.adapter->bulk_out_records();
  ASSERT_EQ(records.size(), 1u);
  auto expected = record_bytes();
  EXPECT_EQ(records[0], std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST(WriteBulkOut, ZeroOrHugeLimitIsNotSentWithoutTouchingTheLock) {
  Opened o = open_adapter();
  // Held by this same thread throughout, so a write that tried the lock before checking its limit
  // would hang on the unbounded one.
  std::unique_lock<DeadlineMutex> held(o.device->bulk_out_lock);
  BulkWriteResult zero = write_bulk_out(*o.device, record_bytes(), Duration::zero());
  ASSERT_EQ(zero.kind(), BulkWriteResult::Kind::NotSent);
  EXPECT_TRUE(zero.error().is(DeviceError::Kind::Timeout));
  // The largest duration added to the current time would overflow, so it is refused as a parameter
  // instead of being treated as waiting for ever.
  BulkWriteResult huge = write_bulk_out(*o.device, record_bytes(), Duration::max());
  ASSERT_EQ(huge.kind(), BulkWriteResult::Kind::NotSent);
  EXPECT_EQ(huge.error().display(), "Invalid parameter: Bulk write timeout is too large");
  EXPECT_TRUE(o.adapter->bulk_out_records().empty());
}

TEST(WriteBulkOut, LockHeldPastTheDeadlineIsNotSent) {
  Opened o = open_adapter();
  std::unique_lock<DeadlineMutex> held(o.device->bulk_out_lock);
  std::optional<BulkWriteResult> result;
  const auto start = Clock::now();
  // The write runs on its own thread because this one owns the lock. Joining before the result is
  // read also keeps the two threads from touching it at once.
  std::thread writer([&] { result = write_bulk_out(*o.device, record_bytes(), 50ms); });
  writer.join();
  EXPECT_GE(Clock::now() - start, 45ms);
  ASSERT_EQ(result->kind(), BulkWriteResult::Kind::NotSent);
  EXPECT_TRUE(result->error().is(DeviceError::Kind::Timeout));
  EXPECT_TRUE(o.adapter->bulk_out_records().empty());

  // A lock given up before the deadline is waited for.
  held.unlock();
  // The promise makes sure the other thread owns the lock before the write starts; otherwise the
  // write could get it first and no waiting would be tested.
  std::promise<void> taken;
  std::thread releaser([&] {
    std::lock_guard<DeadlineMutex> lock(o.device->bulk_out_lock);
    taken.set_value();
    std::this_thread::sleep_for(20ms);
  });
  taken.get_future().wait();
  BulkWriteResult waited = write_bulk_out(*o.device, record_bytes(), 5s);
  releaser.join();
  EXPECT_EQ(waited.kind(), BulkWriteResult::Kind::Written);
  // One record in total, so the write that gave up earlier left nothing behind to be sent later.
  EXPECT_EQ(o.adapter->bulk_out_records().size(), 1u);
}

TEST(WriteBulkOut, InterruptEndsTheWriteAsItsLimitWould) {
  // A record the adapter does not take is cut once and never written again; a lock that is
  // not given up is not waited for either.
  for (const bool lock_held : {false, true}) {
    SCOPED_TRACE(lock_held ? "waiting for the lock" : "waiting for the transfer");
    Opened o = open_adapter();
    o.adapter->queue_out_action(sim::OutAction::timeout());
    // Deferred, so the lock stays free in the first round and is taken only in the second.
    std::unique_lock<DeadlineMutex> held(o.device->bulk_out_lock, std::defer_lock);
    if (lock_held) held.lock();
    std::optional<BulkWriteResult> result;
    const auto start = Clock::now();
    std::thread writer([&] {
      // With a limit of one hour only the callback, true after 100 ms, can end the write in time.
      result = write_bulk_out(*o.device, record_bytes(), 1h,
                              [&] { return Clock::now() - start >= 100ms; });
    });
    writer.join();
    EXPECT_LT(Clock::now() - start, 10s);
    // The result turns on whether the transfer was submitted. Waiting for the lock means nothing
    // went out; after submission the adapter may have the record, as its count of 1 shows, so the
    // caller cannot tell.
    EXPECT_EQ(result->kind(),
              lock_held ? BulkWriteResult::Kind::NotSent : BulkWriteResult::Kind::MaybeSent);
    EXPECT_TRUE(result->error().is(DeviceError::Kind::Timeout));
    EXPECT_EQ(o.adapter->bulk_out_records().size(), lock_held ? 0u : 1u);
    EXPECT_EQ(o.adapter->pending_out(), 0u);
  }
}

TEST(WriteBulkOut, FailedTransfersMaybeSent) {
  struct Case {
    sim::OutAction action;
    std::string display;
  };
  Opened o = open_adapter();
  // All of these fail after submission, so each counts as MaybeSent, even a disconnect. A partial
  // transfer of 8 of 16 bytes is named in the error text, as delivery is unknown.
  for (const Case& c :
       {Case{sim::OutAction::partial(8),
             "Communication error: partial TX record (8/16 bytes); delivery uncertain"},
        Case{sim::OutAction::timeout(), DeviceError::Timeout().display()},
        Case{sim::OutAction::stall(), "USB error: endpoint stall"},
        Case{sim::OutAction::fail(TransferStatus::Disconnected),
             DeviceError::Usb(UsbErrorKind::NoDevice).display()},
        Case{sim::OutAction::fail(TransferStatus::Fault),
             DeviceError::Usb(UsbErrorKind::Other).display()}}) {
    SCOPED_TRACE(c.display);
    o.adapter->queue_out_action(c.action);
    BulkWriteResult result = write_bulk_out(*o.device, record_bytes(), 50ms);
    ASSERT_EQ(result.kind(), BulkWriteResult::Kind::MaybeSent);
    EXPECT_EQ(result.error().display(), c.display);
    // The lock is free again.
    std::unique_lock<DeadlineMutex> lock(o.device->bulk_out_lock, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_EQ(o.adapter->pending_out(), 0u);
}

// The counterpart of the disconnect above: here the device is gone before submission, so the
// record certainly never left and a caller may treat it as unsent.
TEST(WriteBulkOut, SubmissionRefusedByAGoneDeviceIsNotSent) {
  Opened o = open_adapter();
  o.adapter->unplug();
  BulkWriteResult result = write_bulk_out(*o.device, record_bytes(), 1s);
  ASSERT_EQ(result.kind(), BulkWriteResult::Kind::NotSent);
  EXPECT_EQ(result.error(), DeviceError::Usb(UsbErrorKind::NoDevice));
  EXPECT_TRUE(o.adapter->bulk_out_records().empty());
}

}  // namespace
}  // namespace norvo::usb
