// The transport over the real host layer and a real kernel: opening and the in-use case,
// vendor control requests with their failures, bulk streams and writes, the channel's
// receive worker under load, across a stall and an unplug, and confirmed transmission.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kernel/gadget_client.hpp"
#include "tests/kernel/log_capture.hpp"
#include "usb/bulk.hpp"
#include "usb/channel.hpp"
#include "usb/control.hpp"
#include "usb/device.hpp"
#include "usb/queries.hpp"
#include "usb/settings.hpp"
#include "usb/tx_session.hpp"

namespace norvo::kernel {
namespace {

using Clock = std::chrono::steady_clock;
using usb::NorvoDevice;

// Time bounds here only catch hangs: the guest runs about 15 times slower than the host,
// and the host may be busy. kStall: the longest a stream may pause or an expected event
// may take; kPrompt: the longest a call that should end at once may take.
constexpr auto kStall = 30s;
// Plain seconds, since it is compared with the double that seconds_since() returns; kStall is a
// duration because it is passed on as a timeout.
constexpr double kPrompt = 10.0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The frame that receive record `i` of the gadget's generated stream decodes to.
usb::ReceivedFrame stream_frame(std::uint64_t i) {
  usb::ReceivedFrame f;
  f.flags = usb::kFrameFlagExtended;
  f.len = 8;
  // The mask keeps the 29 bits of an extended identifier, so the id alone would repeat after 2^29
  // records; the data and the timestamp carry the whole index.
  f.id = static_cast<std::uint32_t>(i & 0x1FFFFFFF);
  // Lowest byte first: record 0x0102 has data 02 01 00 00 00 00 00 00.
  for (int b = 0; b < 8; ++b) f.data[b] = static_cast<std::uint8_t>(i >> (8 * b));
  f.timestamp = i;
  return f;
}

// Text for failure messages, without the data bytes. The unplug test of the TX session also uses
// it to turn a received frame into something comparable with an error text.
std::string describe(const usb::ReceivedFrame& f) {
  return fmt::format("id=0x{:X} flags=0x{:02X} len={} ts={}", f.id, f.flags, f.len, f.timestamp);
}

// Gives every test a gadget of its own but leaves opening to the test, so that a test can first
// bring the adapter into some state, such as being held by another process.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured records belong to the whole process. Without this, find_log() could match a
    // text that an earlier test caused.
    clear_captured_logs();
    gadget_ = std::make_unique<Gadget>();
    ASSERT_TRUE(gadget_->plugged());
  }

  void TearDown() override {
    // The device goes before the gadget, so that the fixture gives up its reference while the
    // adapter behind it still exists.
    device_.reset();
    gadget_.reset();
  }

  Gadget& gadget() { return *gadget_; }

  // A failed ASSERT returns from this function but not from the test that called it. Callers
  // therefore wrap it in ASSERT_NO_FATAL_FAILURE; otherwise they would go on and dereference an
  // empty device_.
  void open() {
    auto device = usb::open_device(host(), gadget().record(), gadget().serial());
    ASSERT_TRUE(device) << device.error().display();
    device_ = device.value();
  }

  std::unique_ptr<Gadget> gadget_;
  std::shared_ptr<NorvoDevice> device_;
};

TEST_F(Transport, AdapterHeldByAnotherProcessIsInUseAndFreeAgainOnceReleased) {
  {
    // Lives until the end of the inner block. Its destruction is what lets the open() after the
    // block succeed.
    AdapterHolder other(gadget().serial());
    ASSERT_TRUE(other.holding());
    auto device = usb::open_device(host(), gadget().record(), gadget().serial());
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().display(), "Device is in use");
    // The needle stops after the colon, so the reason that follows it in the record is not pinned
    // down.
    EXPECT_TRUE(find_log(
        fmt::format("Device {} found but interface claim failed (in use): ", gadget().serial())));
    EXPECT_EQ(open_descriptors_of(gadget().node_path()), 0) << "the failed open left the node open";
  }
  ASSERT_NO_FATAL_FAILURE(open());
  // Exactly one descriptor: the earlier refused attempt must not have left a second one behind.
  EXPECT_EQ(open_descriptors_of(gadget().node_path()), 1);
}

TEST_F(Transport, VendorRequestsAndTheirFailuresThroughTheKernel) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto info = usb::read_device_info(*device_);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->channel_count, 1);
  EXPECT_EQ(info->firmware_version, (std::array<std::uint8_t, 4>{2, 1, 0, 0}));

  // A short reply is handed over as it came.
  gadget().ok("control 0 reply 0100000002010000010000000100000001000000");
  // The 40 hex digits set above are 20 bytes, 4 fewer than the 24 requested here. The call has to
  // succeed with those 20 and neither fail nor pad them.
  auto short_reply = usb::control_in(*device_, usb::VendorRequest::GetDeviceInfo, 0, 24, 10s);
  ASSERT_TRUE(short_reply) << short_reply.error().display();
  EXPECT_EQ(short_reply->size(), 20u);

  // Makes the request that read_bus_state() sends stall, so the failure passes through the real
  // kernel before it is mapped to UsbErrorKind::Stall.
  gadget().ok("control 21 stall");
  auto bus = usb::read_bus_state(*device_);
  ASSERT_FALSE(bus);
  EXPECT_TRUE(bus.error().is_usb(UsbErrorKind::Stall)) << bus.error().display();
  // The space after "Bus" is part of the needle: it keeps a command whose name merely begins with
  // Bus from matching.
  auto in_failure =
      find_log(fmt::format("Control IN FAILED: Stall; serial={}; command=Bus ", gadget().serial()));
  ASSERT_TRUE(in_failure);
  // A failed IN transfer has no data to show, whereas the failed OUT request below still logs what
  // it was to send, here an empty payload with nothing omitted.
  EXPECT_TRUE(in_failure->text.ends_with("IN-data=unavailable (transfer failed)"))
      << in_failure->text;

  gadget().ok("control 60 stall");
  auto reset = usb::control_out(*device_, usb::VendorRequest::ResetCan, 0, {});
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().is_usb(UsbErrorKind::Stall)) << reset.error().display();
  auto out_failure = find_log("Control OUT FAILED: Stall; ");
  ASSERT_TRUE(out_failure);
  EXPECT_TRUE(out_failure->text.ends_with("OUT-data=[] omitted-bytes=0")) << out_failure->text;

  // The device stays usable; a verified write goes out and is read back.
  ASSERT_TRUE(usb::write_bus_state(*device_, true));
  // In the gadget's state line, bus=0 stands for the bus switched on and bus=4 for switched off.
  // Asking the gadget checks the write independently of the host's own read-back.
  EXPECT_EQ(gadget().ok("state").at(0), "bus=0");
  ASSERT_TRUE(usb::write_bus_state(*device_, false));
  EXPECT_EQ(gadget().ok("state").at(0), "bus=4");

  // Unplugging comes last because it is final for this device: the error is now NoDevice, while
  // after the stalls above further requests still worked.
  gadget().unplug();
  auto gone = usb::read_device_info(*device_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_usb(UsbErrorKind::NoDevice)) << gone.error().display();
}

TEST_F(Transport, BackToBackVerifiedWritesAreEachReadBackAsWritten) {
  // Every write is followed at once by its read-back, as fast as the host can go.
  ASSERT_NO_FATAL_FAILURE(open());
  for (int i = 0; i < 100; ++i) {
    // The value alternates, so a read-back that returned the previous state would differ from what
    // was just written. The last round, i = 99, writes false, which is why the gadget ends at
    // bus=4.
    auto written = usb::write_bus_state(*device_, i % 2 == 0);
    ASSERT_TRUE(written) << "write " << i << ": " << written.error().display();
  }
  EXPECT_EQ(gadget().ok("state").at(0), "bus=4");
}

TEST_F(Transport, BulkInStreamReadsTimesOutAndDrains) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto stream = usb::open_bulk_in_stream(*device_, usb::kBulkInEndpoint, 1000, 4);
  ASSERT_TRUE(stream) << stream.error().display();
  // 1000 / 64 is 15.6, so the size goes up to 16 packets, 1024 bytes. The buffer below has that
  // size, enough for one full transfer.
  EXPECT_EQ(stream->transfer_size(), 1024u) << "1000 bytes raised to whole 64-byte packets";
  EXPECT_EQ(stream->outstanding(), 4u);
  std::vector<std::uint8_t> buffer(1024);
  gadget().ok("in 81 000102030405060708090A0B0C0D0E0F1011121314151617");
  auto got = usb::read_stream(*stream, buffer, kStall);
  ASSERT_TRUE(got) << got.error().display();
  // 24 bytes end the read although the transfer has room for 1024: a short packet completes it.
  // They count up from 00, so the last one, at index 23, is 0x17.
  EXPECT_EQ(*got, 24u);
  EXPECT_EQ(buffer[23], 0x17);
  auto idle = usb::read_stream(*stream, buffer, 50ms);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is(DeviceError::Kind::Timeout));
  // Still four: the transfer that delivered the data is in flight again, and a read that times out
  // takes none away. A later read would therefore find the stream as full as at the start.
  EXPECT_EQ(stream->outstanding(), 4u);
  const auto start = Clock::now();
  EXPECT_TRUE(usb::drain_stream(*stream));
  EXPECT_LT(seconds_since(start), kPrompt);
  EXPECT_EQ(stream->outstanding(), 0u);
}

TEST_F(Transport, WriteBulkOutIsWrittenOrMaybeSentAtItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Ten bytes are given and the other six are zero, so all 16 are defined when the gadget's copy
  // is compared in hex.
  const std::array<std::uint8_t, 16> record{0, 2, 4, 0, 0x23, 0x01, 0, 0x80, 0xAB, 0xCD};
  auto written = usb::write_bulk_out(*device_, record, 10s);
  ASSERT_TRUE(written.written()) << written.error().display();
  EXPECT_EQ(written.count(), 16u);
  EXPECT_EQ(gadget().wait_out(1), std::vector<std::string>{hex(record)});

  gadget().ok("out-pause 1");
  const auto start = Clock::now();
  // With the gadget taking no OUT data the write cannot complete in 200 ms. The host then cannot
  // tell whether the bytes left, so the result must be MaybeSent, with the timeout as its error,
  // and not a plain failure.
  auto late = usb::write_bulk_out(*device_, record, 200ms);
  EXPECT_EQ(late.kind(), usb::BulkWriteResult::Kind::MaybeSent);
  EXPECT_TRUE(late.error().is(DeviceError::Kind::Timeout)) << late.error().display();
  EXPECT_LT(seconds_since(start), kPrompt);
  gadget().ok("out-pause 0");
}

TEST_F(Transport, ReceiveWorkerQueuesA21000FramesPerSecondStreamCompleteAndInOrder) {
  constexpr std::uint64_t kFrames = 42000;
  constexpr std::uint64_t kRate = 21000;
  ASSERT_NO_FATAL_FAILURE(open());
  auto channel = usb::open_channel(device_, usb::ChannelConfig{}, usb::AcceptanceFilter{});
  ASSERT_TRUE(channel) << channel.error().display();
  // The channel's worker fills this queue while the test empties it from its own thread.
  usb::RxQueue& queue = channel.value()->rx_queue();
  gadget().ok(fmt::format("rx-stream {} {}", kFrames, kRate));
  // However slow the guest, frames keep coming; only a stream that stops ends the loop.
  auto last_frame = Clock::now();
  std::uint64_t received = 0;
  while (received < kFrames && Clock::now() - last_frame < kStall) {
    const usb::RxPopResult popped = queue.pop_for(1s);
    // One empty second is no failure; the loop condition gives up once kStall has passed since the
    // last frame.
    if (popped.status == usb::RxPopStatus::Timeout) continue;
    ASSERT_EQ(popped.status, usb::RxPopStatus::Frame);
    // The number of frames received so far is also the index of the next one expected, so a lost,
    // repeated or swapped frame fails here. ASSERT stops at the first, as every later frame would
    // mismatch too.
    ASSERT_EQ(popped.frame, stream_frame(received))
        << "frame " << received << " is " << describe(popped.frame);
    ++received;
    last_frame = Clock::now();
  }
  EXPECT_EQ(received, kFrames) << "the stream stopped";
  EXPECT_EQ(channel.value()->overruns(), 0u);
  EXPECT_EQ(queue.pop_for(50ms).status, usb::RxPopStatus::Timeout) << "a frame too many";
  ASSERT_TRUE(
      eventually([&] { return gadget().command("stream-stats").rfind("ok", 0) == 0; }, kStall));
  // Read only after the polling above has seen an answer that starts with "ok", since ok() is
  // meant for commands that should succeed at once.
  const auto stats = gadget().ok("stream-stats");
  EXPECT_EQ(stats.at(0), fmt::format("sent={}", kFrames));
  // The adapter sends no faster than the host takes the data, so the rate is the emulated
  // machine's (about 15 times slower than the host, and shared): shown, not checked.
  const double elapsed = std::stod(stats.at(1).substr(stats.at(1).find('=') + 1)) / 1e6;
  // The gadget's figure was divided by 1e6 to get seconds: 2000000 would print as 2.00 s and 21000
  // frames/s.
  std::printf("receive worker: %llu frames in %.2f s (%.0f frames/s)\n",
              static_cast<unsigned long long>(kFrames), elapsed,
              static_cast<double>(kFrames) / elapsed);
}

TEST_F(Transport, ReceiveWorkerClearsAStallOfTheReceiveEndpointAndReadsOn) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto channel = usb::open_channel(device_, usb::ChannelConfig{}, usb::AcceptanceFilter{});
  ASSERT_TRUE(channel) << channel.error().display();
  // The stall is set before the record is supplied, so the frame can arrive only after the worker
  // has cleared the halt and gone on reading.
  gadget().ok("stall 81");
  // Byte 1 is the length 8 and byte 2 the flags. Bytes 4 to 7 hold the id with the lowest byte
  // first, 8C 01 00 00 for 0x18C; then come eight data bytes and the timestamp 9.
  gadget().ok("in 81 000802008C01000011223344556677880900000000000000");
  const usb::RxPopResult popped = channel.value()->rx_queue().pop_for(kStall);
  ASSERT_EQ(popped.status, usb::RxPopStatus::Frame);
  EXPECT_EQ(popped.frame.id, 0x18C);
  EXPECT_EQ(popped.frame.len, 8);
  EXPECT_EQ(popped.frame.flags, usb::kFrameFlagRemote);
  EXPECT_EQ(popped.frame.timestamp, 9u);
  // The frame alone would not prove that a stall occurred; this record shows that the worker met
  // one, and the next check that clearing it did not fail.
  EXPECT_TRUE(find_log("Bulk IN pipe stall — calling clear_halt(EP_BULK_IN)"));
  EXPECT_FALSE(find_log("clear_halt failed"));
}

TEST_F(Transport, ReceiveWorkerEndsByItselfWhenTheAdapterIsUnplugged) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto channel = usb::open_channel(device_, usb::ChannelConfig{}, usb::AcceptanceFilter{});
  ASSERT_TRUE(channel) << channel.error().display();
  usb::RxQueue& queue = channel.value()->rx_queue();
  // At 21000 frames per second this stream would last over an hour, so it cannot run out before
  // the unplug.
  gadget().ok("rx-stream 100000000 21000");
  std::uint64_t received = 0;
  // A thousand frames in order show that the worker is busy with a flowing stream when the adapter
  // goes.
  while (received < 1000) {
    const usb::RxPopResult popped = queue.pop_for(kStall);
    ASSERT_EQ(popped.status, usb::RxPopStatus::Frame) << "the stream does not flow";
    ASSERT_EQ(popped.frame, stream_frame(received));
    ++received;
  }
  gadget().unplug();
  // The frames queued before the unplug are still handed out, then the queue reports the
  // worker's end.
  const auto start = Clock::now();
  // The order is still checked for the leftover frames. Disconnected is the way out of the loop; a
  // Timeout would mean that the worker hangs with its queue open.
  for (;;) {
    const usb::RxPopResult popped = queue.pop_for(kStall);
    ASSERT_NE(popped.status, usb::RxPopStatus::Timeout) << "the receive worker did not end";
    if (popped.status == usb::RxPopStatus::Disconnected) break;
    ASSERT_EQ(popped.frame, stream_frame(received)) << "frame " << received;
    ++received;
  }
  EXPECT_LT(seconds_since(start), kPrompt);
  EXPECT_TRUE(find_log("Device unplugged — RX thread exiting"));
  // Taking the worker out of the channel lets the test join it and look at how it ended.
  auto worker = channel.value()->take_worker();
  ASSERT_TRUE(worker);
  const usb::RxWorkerEnd end = worker->join();
  // Checked before end.result is dereferenced on the next line. An unplug counts as an ordinary
  // end, so that result must be a success.
  ASSERT_FALSE(end.abnormal()) << end.abnormal_text;
  EXPECT_TRUE(*end.result) << end.result->error().display();
  const auto closing = Clock::now();
  // Overwriting the result with an error destroys the channel it held. Then device_.reset() drops
  // the test's own reference, so closing falls within the measured time.
  channel = DeviceError::NotOpen();
  device_.reset();
  EXPECT_LT(seconds_since(closing), kPrompt);
  EXPECT_FALSE(find_log("abandoned")) << "a transfer did not come back at the close";
}

class TxSessionKernel : public Transport {
 protected:
  // The steps of a bus start: explicit results selected, bus on, session attached.
  void attach(usb::TxPath path) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto mode = usb::write_tx_result_mode(*device_, 1);
    ASSERT_TRUE(mode) << mode.error().display();
    // The tests below wait for a result record from the adapter, so the mode it accepted must be
    // the explicit one before the bus goes on.
    ASSERT_EQ(mode->format, usb::TxResultFormat::ExplicitResults);
    ASSERT_TRUE(usb::write_bus_state(*device_, true));
    auto session = usb::attach_tx_session(device_, usb::ChannelConfig{}, path);
    ASSERT_TRUE(session) << session.error().display();
    session_ = session.value();
  }

  void TearDown() override {
    // The session was attached to device_, so it is released before the base class lets go of the
    // device and the gadget.
    session_.reset();
    Transport::TearDown();
  }

  std::shared_ptr<usb::TxSession> session_;
};

// Flags keep their default. The bytes are copied without a length check, so `data` must fit into
// f.data.
usb::CanFrame frame(std::uint32_t id, std::initializer_list<std::uint8_t> data) {
  usb::CanFrame f;
  f.id = id;
  f.len = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data.begin());
  return f;
}

TEST_F(TxSessionKernel, ConfirmedSendIsCompletedByTheAdaptersResultRecord) {
  ASSERT_NO_FATAL_FAILURE(attach(usb::TxPath::Confirmed));
  // Held back, the result cannot arrive before the test has seen the ticket pending.
  gadget().ok("hold-results 1");
  const usb::SubmitResult submitted =
      usb::submit_confirmed(*session_, frame(0x123, {0xAB, 0xCD}), 10s);
  ASSERT_EQ(submitted.kind(), usb::SubmitResult::Kind::Submitted);
  const usb::TicketHandle& handle = submitted.handle();
  // The record carries the ticket's slot in byte 3.
  const auto out = gadget().wait_out(1);
  ASSERT_EQ(out.size(), 1u);
  // For slot 5 the record is 00 02 00 05, 23 01 00 00, AB CD and six zero bytes: length 2 in byte
  // 1, then the id with its lowest byte first.
  EXPECT_EQ(out[0], fmt::format("000200{:02X}23010000ABCD000000000000", handle.slot_id));
  auto pending = usb::wait_ticket(*handle.ticket, 200ms);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is(DeviceError::Kind::Timeout)) << "no result yet, no outcome";

  EXPECT_EQ(gadget().ok("release-results"), std::vector<std::string>{"1"});
  // The same ticket is waited on again: the wait that timed out above must not have used it up.
  auto outcome = usb::wait_ticket(*handle.ticket, kStall);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->terminal()) << usb::debug(*outcome);
  EXPECT_EQ(outcome->result().echo_id, handle.slot_id);
  EXPECT_EQ(outcome->result().status, usb::TxStatus::Success);
  EXPECT_EQ(usb::pending_ticket_count(*session_->state), 0u);
  EXPECT_TRUE(usb::shutdown_tx_session(*session_));
}

TEST_F(TxSessionKernel, UnplugFailsThePendingTicketAndLaterSendsWithTheirErrors) {
  ASSERT_NO_FATAL_FAILURE(attach(usb::TxPath::Confirmed));
  // With results held back, the ticket is certain to be pending when the adapter disappears.
  gadget().ok("hold-results 1");
  const usb::SubmitResult submitted = usb::submit_confirmed(*session_, frame(0x7FF, {1}), 10s);
  ASSERT_EQ(submitted.kind(), usb::SubmitResult::Kind::Submitted);
  gadget().unplug();
  // The result reader loses its endpoint: the ticket ends uncertain.
  auto outcome = usb::wait_ticket(*submitted.handle().ticket, kStall);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The wait itself succeeds, but its outcome is not a terminal one: whether the frame was sent is
  // unknown, so the ticket carries the reason the session became invalid.
  ASSERT_FALSE(outcome->terminal());
  EXPECT_EQ(outcome->reason(), usb::SessionInvalidReason::TransportFailure);
  EXPECT_TRUE(find_log("TX result reader failed: "));
  // The session is invalid now: sends report it; receives too, with no frame queued,
  // until the receive worker has ended, and from then on the channel's end.
  const std::string invalid =
      "Communication error: TX session invalid: TransportFailure; close and reopen";
  const usb::SubmitResult refused = usb::submit_confirmed(*session_, frame(0x100, {}), 1s);
  ASSERT_EQ(refused.kind(), usb::SubmitResult::Kind::Rejected);
  EXPECT_EQ(refused.error().display(), invalid);
  std::string received;
  // Polls until the text differs from the invalid-session error. The return value is not needed,
  // as the check below compares the last text and shows it on failure.
  eventually(
      [&] {
        auto next = usb::next_rx_frame(*session_, 1s);
        received = next ? describe(*next) : next.error().display();
        return received != invalid;
      },
      kStall);
  EXPECT_EQ(received, "Communication error: RX channel disconnected");
  // Writes to the device directly, past the session, to show the transport's own error for a
  // missing adapter.
  auto written = usb::write_bulk_out(*device_, std::array<std::uint8_t, 16>{}, 1s);
  ASSERT_FALSE(written.written());
  EXPECT_TRUE(written.error().is_usb(UsbErrorKind::NoDevice)) << written.error().display();
  // The measured time covers the shutdown as well as both releases; the resets in TearDown then
  // find empty pointers.
  const auto closing = Clock::now();
  (void)usb::shutdown_tx_session(*session_);
  session_.reset();
  device_.reset();
  EXPECT_LT(seconds_since(closing), kPrompt) << "closing after an unplug";
  EXPECT_FALSE(find_log("abandoned")) << "a transfer did not come back at the close";
}

}  // namespace
}  // namespace norvo::kernel
