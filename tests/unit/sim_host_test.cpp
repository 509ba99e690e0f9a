// The simulated host's plumbing: enumeration, opening and claims, bulk IN FIFOs, bulk OUT
// transfers, unplug.
#include <gtest/gtest.h>

#include <thread>

#include "sim/sim.hpp"
#include "usb/device.hpp"

namespace norvo::sim {
namespace {

using namespace std::chrono_literals;

// Tests create their own adapters, because several must configure one before it is opened. Handles
// are locals of the test body, so they are gone before TearDown clears the bus.
class SimHostTest : public ::testing::Test {
 protected:
  void SetUp() override { bus().reset(); }
  void TearDown() override { bus().reset(); }

  // Keeps the node open and the interface claimed for as long as it lives. Members are destroyed
  // in reverse order, so the interface goes before the device.
  struct Opened {
    std::shared_ptr<usb::UsbDevice> device;
    std::shared_ptr<usb::UsbInterface> iface;
  };

  // Uses EXPECT rather than ASSERT because a failing ASSERT returns without a value, which does
  // not compile in a function that returns one.
  Opened open(const std::shared_ptr<Adapter>& adapter) {
    auto device = usb::default_host().open(adapter->record());
    EXPECT_TRUE(device.ok());
    auto iface = device.value()->claim_interface(0);
    EXPECT_TRUE(iface.ok());
    return {device.value(), iface.value()};
  }
};

// A counting pattern, so a lost or shifted byte shows up in a comparison. Values wrap at 256:
// starting from 100, index 156 is 0 again.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

TEST_F(SimHostTest, EnumeratesInOrderWithNodePaths) {
  auto a = bus().add_adapter();
  // A foreign device between the two adapters. It is listed as well and takes a device number,
  // which is why the paths below jump from 002 to 004.
  bus().add_device({0x1234, 0x5678, std::nullopt, 0, 0, {}, {}});
  AdapterOptions no_serial;
  no_serial.no_serial = true;
  auto b = bus().add_adapter(no_serial);

  auto records = usb::default_host().enumerate();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records.value().size(), 3u);
  EXPECT_EQ(records.value()[0].serial, a->serial());
  EXPECT_TRUE(usb::is_accepted_serial(a->serial()));
  EXPECT_EQ(a->serial().substr(0, 10), usb::kSerialVendorPrefix);
  EXPECT_EQ(records.value()[1].vendor_id, 0x1234);
  // A missing serial is reported as absent, not as an empty string.
  EXPECT_FALSE(records.value()[2].serial.has_value());
  EXPECT_EQ(a->node_path(), "/dev/bus/usb/001/002");
  EXPECT_EQ(b->node_path(), "/dev/bus/usb/001/004");
  EXPECT_EQ(records.value()[0].bus_id, "1-1");
}

TEST_F(SimHostTest, EnumerationFailureAndDelay) {
  bus().add_adapter();
  // The count of 1 makes a single enumeration fail with this text; the next one works without any
  // reset.
  bus().fail_enumeration(1, "unreadable");
  auto first = usb::default_host().enumerate();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text, "unreadable");
  EXPECT_TRUE(usb::default_host().enumerate().ok());

  bus().set_enumeration_delay(30ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(usb::default_host().enumerate().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_F(SimHostTest, ClaimsAreExclusiveAndReleased) {
  auto a = bus().add_adapter();
  {
    // The inner scope matters: leaving it drops the endpoints, the second device and the opened
    // pair, and the checks after it rely on that.
    auto o = open(a);
    EXPECT_EQ(a->open_nodes(), 1u);
    EXPECT_EQ(bus().open_node_paths(), std::vector<std::string>{a->node_path()});
    // A second open of the node works, its interface claim does not.
    auto second = usb::default_host().open(a->record());
    ASSERT_TRUE(second.ok());
    // Exclusivity lies in the interface claim, not in opening the node.
    EXPECT_FALSE(second.value()->claim_interface(0).ok());

    // The claim lives as long as this result, so the repeated claim below is refused while it is
    // in scope.
    auto in = o.iface->claim_bulk_in(0x81);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in.value()->max_packet_size(), 512);
    EXPECT_FALSE(o.iface->claim_bulk_in(0x81).ok());   // already claimed
    EXPECT_FALSE(o.iface->claim_bulk_in(0x02).ok());   // wrong direction
    EXPECT_FALSE(o.iface->claim_bulk_out(0x81).ok());  // wrong direction
    EXPECT_FALSE(o.iface->claim_bulk_in(0x85).ok());   // missing
    auto out = o.iface->claim_bulk_out(0x02);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(a->endpoint_claimed(0x81));
    EXPECT_TRUE(a->interface_claimed());
    EXPECT_FALSE(a->idle());
  }
  EXPECT_TRUE(a->idle());
  EXPECT_TRUE(bus().open_node_paths().empty());
  auto events = a->events();
  ASSERT_FALSE(events.empty());
  // Closing the node comes last, after the endpoints and the interface have been released.
  EXPECT_EQ(events.back().kind, EventKind::Close);
}

TEST_F(SimHostTest, HeldElsewhereAndOtherDescriptors) {
  auto a = bus().add_adapter();
  // Acts like another program owning the interface: opening still works, claiming does not.
  a->set_held_elsewhere(true);
  auto device = usb::default_host().open(a->record());
  ASSERT_TRUE(device.ok());
  EXPECT_FALSE(device.value()->claim_interface(0).ok());
  // Drops the one open handle, without which the adapter would not count as idle.
  device.value().reset();
  EXPECT_TRUE(a->idle());

  a->set_held_elsewhere(false);
  // Stays in force until it is cleared with nullopt, unlike the failures that take a count.
  a->set_open_failure("Permission denied");
  EXPECT_FALSE(usb::default_host().open(a->record()).ok());
  a->set_open_failure(std::nullopt);

  // Replaces the endpoint list; the fields are address, transfer type and packet size. Type 0x03
  // is interrupt and 0x02 is bulk, so 0x81 exists but cannot be claimed as bulk.
  a->set_endpoints({{0x81, 0x03, 64}, {0x83, 0x02, 64}});
  auto o = open(a);
  EXPECT_FALSE(o.iface->claim_bulk_in(0x81).ok());   // interrupt type
  EXPECT_FALSE(o.iface->claim_bulk_out(0x02).ok());  // missing
  auto results = o.iface->claim_bulk_in(0x83);
  ASSERT_TRUE(results.ok());
  EXPECT_EQ(results.value()->max_packet_size(), 64);
}

TEST_F(SimHostTest, ChunksCompleteOneTransferEachCutToSize) {
  auto a = bus().add_adapter();
  auto o = open(a);
  auto in = o.iface->claim_bulk_in(0x81).value();
  a->feed_in(0x81, bytes(48));
  // 1030 bytes against reads of 1024 leave a remainder of 6. Starting at 100 sets the contents
  // apart from the first chunk.
  const auto long_chunk = bytes(1030, 100);
  a->feed_in(0x81, long_chunk);  // longer than one transfer
  a->feed_in(0x81, {});          // zero-length completion
  // Three chunks need four reads: 48, 1024, 6 and 0 bytes. Chunks are not merged, even though the
  // first read has room to spare.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(in->submit(1024), usb::TransferStatus::Completed);

  auto c1 = in->wait_oldest(100ms);
  ASSERT_TRUE(c1 && c1->ok());
  EXPECT_EQ(c1->data, bytes(48));
  auto c2 = in->wait_oldest(100ms);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->data.size(), 1024u);
  auto c3 = in->wait_oldest(100ms);
  ASSERT_TRUE(c3);
  // The cut-off tail is delivered by the next read instead of being dropped.
  EXPECT_EQ(c3->data, std::vector<std::uint8_t>(long_chunk.begin() + 1024, long_chunk.end()));
  auto c4 = in->wait_oldest(100ms);
  ASSERT_TRUE(c4 && c4->ok());
  // A zero-length completion is a successful transfer without data, which differs from wait_oldest
  // returning nothing.
  EXPECT_TRUE(c4->data.empty());
  EXPECT_EQ(in->outstanding(), 0u);
  // Counts submissions over time, so it stays at 4 after outstanding has fallen to 0.
  EXPECT_EQ(a->submitted(0x81), 4u);

  // The sizes cut the data from the front and the rest forms a last chunk: 25 bytes become 5, 7
  // and 13.
  a->feed_in_chunks(0x81, bytes(25), {5, 7});
  for (int i = 0; i < 3; ++i) in->submit(1024);
  EXPECT_EQ(in->wait_oldest(10ms)->data.size(), 5u);
  EXPECT_EQ(in->wait_oldest(10ms)->data.size(), 7u);
  EXPECT_EQ(in->wait_oldest(10ms)->data.size(), 13u);
}

TEST_F(SimHostTest, WaitOldestReallyWaitsAndWakesOnData) {
  auto a = bus().add_adapter();
  auto o = open(a);
  auto in = o.iface->claim_bulk_in(0x83).value();
  in->submit(512);
  auto start = std::chrono::steady_clock::now();
  // Running out of time gives no completion and leaves the read in place, so the wait further down
  // can finish it without a new submit.
  EXPECT_FALSE(in->wait_oldest(40ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ(in->outstanding(), 1u);

  // The pause gives the main thread time to block first, so that the data has to wake it.
  std::thread feeder([&] {
    std::this_thread::sleep_for(20ms);
    a->feed_in(0x83, bytes(12));
  });
  auto c = in->wait_oldest(2s);
  // Joined before the assertion, since a failing ASSERT returns and destroying a joinable thread
  // ends the process.
  feeder.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data.size(), 12u);
}

TEST_F(SimHostTest, FailuresAndCancellation) {
  auto a = bus().add_adapter();
  auto o = open(a);
  auto in = o.iface->claim_bulk_in(0x81).value();
  a->feed_in(0x81, bytes(24));
  // Though injected after the data was queued, the failure takes the first read. The data is not
  // lost and goes to the second.
  a->fail_next_in(0x81, usb::TransferStatus::Stall);  // ahead of the data
  in->submit(1024);
  in->submit(1024);
  in->submit(1024);
  EXPECT_EQ(in->wait_oldest(10ms)->status, usb::TransferStatus::Stall);
  EXPECT_EQ(in->wait_oldest(10ms)->data.size(), 24u);
  // The third read found nothing queued and is still pending; cancelling completes it, and the
  // completion must still be collected.
  in->cancel_all();
  EXPECT_EQ(in->wait_oldest(10ms)->status, usb::TransferStatus::Cancelled);
  EXPECT_EQ(in->outstanding(), 0u);
}

TEST_F(SimHostTest, StuckTransfersNeverComeBackUntilReleased) {
  auto a = bus().add_adapter();
  auto o = open(a);
  auto in = o.iface->claim_bulk_in(0x83).value();
  // Models a host that does not give cancelled transfers back. Both reads stay outstanding after
  // cancel_all until release_stuck_in lets them complete as Cancelled.
  a->set_in_cancel_stuck(0x83, true);
  in->submit(1024);
  in->submit(1024);
  in->cancel_all();
  EXPECT_FALSE(in->wait_oldest(30ms).has_value());
  EXPECT_EQ(in->outstanding(), 2u);
  a->release_stuck_in(0x83);
  EXPECT_EQ(in->wait_oldest(10ms)->status, usb::TransferStatus::Cancelled);
  EXPECT_EQ(in->wait_oldest(10ms)->status, usb::TransferStatus::Cancelled);
}

TEST_F(SimHostTest, ReleasingAnEndpointReportsUncollectedTransfers) {
  auto a = bus().add_adapter();
  auto o = open(a);
  {
    auto in = o.iface->claim_bulk_in(0x81).value();
    // Left uncollected on purpose; the end of the scope then releases the endpoint with one read
    // outstanding.
    in->submit(512);
  }
  auto events = a->events();
  // The device and interface are still held by o, so the endpoint release is the latest event.
  ASSERT_EQ(events.back().kind, EventKind::ReleaseEndpoint);
  EXPECT_EQ(events.back().outstanding, 1u);
}

TEST_F(SimHostTest, OutTransfersReachTheFirmwareOrFailAsInjected) {
  auto a = bus().add_adapter();
  auto o = open(a);
  auto out = o.iface->claim_bulk_out(0x02).value();
  std::vector<std::uint8_t> record(16, 0);

  // With no action queued a transfer completes normally. Each action queued below applies to one
  // submit, in order.
  auto normal = out->submit(record)->wait(10ms);
  ASSERT_TRUE(normal && normal->ok());
  EXPECT_EQ(normal->transferred, 16u);

  a->queue_out_action(OutAction::partial(8));
  // A short write shows in the transferred count: 8 of 16 bytes.
  EXPECT_EQ(out->submit(record)->wait(10ms)->transferred, 8u);

  a->queue_out_action(OutAction::stall());
  EXPECT_EQ(out->submit(record)->wait(10ms)->status, usb::TransferStatus::Stall);

  // This transfer does not finish by itself, but cancelling it brings it back.
  a->queue_out_action(OutAction::timeout());
  auto pending = out->submit(record);
  EXPECT_FALSE(pending->wait(20ms).has_value());
  pending->cancel();
  EXPECT_EQ(pending->wait(10ms)->status, usb::TransferStatus::Cancelled);

  // A hang is stronger than a timeout: even a cancelled transfer stays out until release_hung_out,
  // and then it reports Cancelled.
  a->queue_out_action(OutAction::hang());
  auto hung = out->submit(record);
  hung->cancel();
  EXPECT_FALSE(hung->wait(30ms).has_value());
  EXPECT_EQ(a->hung_out_count(), 1u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    a->release_hung_out();
  });
  auto back = hung->wait(2s);
  releaser.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, usb::TransferStatus::Cancelled);

  a->queue_out_action(OutAction::delayed(300ms));
  auto delayed = out->submit(record);
  // An expired wait does not cancel the transfer, so the longer wait below still sees it succeed.
  EXPECT_FALSE(delayed->wait(5ms).has_value());
  auto late = delayed->wait(5s);
  ASSERT_TRUE(late && late->ok());

  // All six submits are recorded, including the stalled, cancelled and hung ones.
  EXPECT_EQ(a->bulk_out_records().size(), 6u);
  EXPECT_EQ(a->pending_out(), 0u);
}

TEST_F(SimHostTest, UnplugFailsEverything) {
  auto a = bus().add_adapter();
  auto o = open(a);
  auto in = o.iface->claim_bulk_in(0x81).value();
  auto out = o.iface->claim_bulk_out(0x02).value();
  in->submit(1024);
  // Puts a hung write in flight beside the pending read, so the unplug has to complete both
  // directions.
  a->queue_out_action(OutAction::hang());
  auto hung = out->submit(std::vector<std::uint8_t>(16));

  std::thread waiter([&] {
    auto c = in->wait_oldest(2s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, usb::TransferStatus::Disconnected);
  });
  // Gives the waiter time to block, so the unplug has to wake a thread that is already waiting.
  std::this_thread::sleep_for(10ms);
  a->unplug();
  waiter.join();
  // Unplugging frees even a hung transfer without release_hung_out.
  EXPECT_EQ(hung->wait(10ms)->status, usb::TransferStatus::Disconnected);
  EXPECT_EQ(in->submit(1024), usb::TransferStatus::Disconnected);
  const std::size_t records = a->bulk_out_records().size();
  auto refused = out->submit(std::vector<std::uint8_t>(16))->wait(0ms);
  EXPECT_EQ(refused->status, usb::TransferStatus::Disconnected);
  // The submitted flag separates a record that was refused from one that failed in flight. The
  // result is there at once, so a zero wait is enough.
  EXPECT_FALSE(refused->submitted);
  EXPECT_EQ(a->bulk_out_records().size(), records) << "a refused record never reaches the wire";
  usb::SetupPacket setup{0xC1, 21, 0, 0, 20};
  EXPECT_EQ(o.device->control(setup, {}, 1s).status, usb::TransferStatus::Disconnected);
  EXPECT_TRUE(usb::default_host().enumerate().value().empty());
  // The record taken from the adapter still exists, but it no longer leads to a device that can be
  // opened.
  EXPECT_FALSE(usb::default_host().open(a->record()).ok());
}

TEST_F(SimHostTest, ClearHaltCanFail) {
  auto a = bus().add_adapter();
  auto o = open(a);
  // The arguments are the status, the errno and how many calls fail; after one failure the halt
  // clears normally.
  a->fail_clear_halt(usb::TransferStatus::Fault, EPROTO, 1);
  EXPECT_EQ(o.device->clear_halt(0x81).status, usb::TransferStatus::Fault);
  EXPECT_TRUE(o.device->clear_halt(0x81).ok());
}

TEST_F(SimHostTest, WaitHelpersWakeOnActivity) {
  auto a = bus().add_adapter();
  auto o = open(a);
  std::thread worker([&] {
    std::this_thread::sleep_for(20ms);
    auto in = o.iface->claim_bulk_in(0x81).value();
    for (int i = 0; i < 4; ++i) in->submit(1024);
    // Keeps the claim alive for a while, so the waiting thread can see four outstanding reads
    // before the endpoint is released.
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_TRUE(a->wait_outstanding(0x81, 4, 2s));
  worker.join();
  // The endpoint claim belonged to the worker, so its end drops the reads and the count falls to
  // zero.
  EXPECT_TRUE(a->wait_outstanding(0x81, 0, 10ms));
  // No control request is sent in this test, so the helper has to give up after its timeout.
  EXPECT_FALSE(a->wait_control_count(1, 20ms));
}

}  // namespace
}  // namespace norvo::sim
