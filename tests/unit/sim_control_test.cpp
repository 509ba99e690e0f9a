// The simulated adapter's control protocol: the firmware model's answers and the
// control-request overrides.
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "sim/sim.hpp"

namespace norvo::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Reads four bytes as a little-endian word, the inverse of le32. The last byte is cast before its
// shift because a uint8_t promotes to int, and 0x80 << 24 would reach the sign bit. The offset
// must leave four bytes in the buffer, since operator[] does not check.
std::uint32_t word(const Bytes& b, std::size_t offset) {
  return b[offset] | (b[offset + 1] << 8) | (b[offset + 2] << 16) |
         (static_cast<std::uint32_t>(b[offset + 3]) << 24);
}

// Lowest byte first, whatever the byte order of the machine running the test: 0x01020304 becomes
// 04 03 02 01.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Gives every test here one adapter that is already opened with interface 0 claimed, so a test can
// go straight to control requests or endpoint claims.
class SimControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is shared by all tests in the process, so it is emptied first; an adapter or
    // override left by an earlier test would change the results.
    bus().reset();
    adapter = bus().add_adapter();
    device = usb::default_host().open(adapter->record()).value();
    iface = device->claim_interface(0).value();
  }
  // Handles go in the reverse order of SetUp, interface before device, and the bus is cleared once
  // both are gone.
  void TearDown() override {
    iface.reset();
    device.reset();
    bus().reset();
  }

  // 0xC1 is the USB request type for device-to-host, vendor, interface recipient. The setup fields
  // that follow are request, wValue, wIndex (0 here) and wLength, which caps the size of the
  // reply.
  usb::Completion in(std::uint8_t request, std::uint16_t length, std::uint16_t value = 0,
                     usb::Duration timeout = 1s) {
    return device->control({0xC1, request, value, 0, length}, {}, timeout);
  }
  // 0x41 is the host-to-device counterpart of 0xC1. wLength is taken from the data, so a payload
  // of the wrong size reaches the firmware model as such.
  usb::Completion out(std::uint8_t request, const Bytes& data, std::uint16_t value = 0) {
    return device->control({0x41, request, value, 0, static_cast<std::uint16_t>(data.size())}, data,
                           1s);
  }

  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<usb::UsbDevice> device;
  std::shared_ptr<usb::UsbInterface> iface;
};

TEST_F(SimControlTest, AnswersTheOpenTimeRequests) {
  auto info = in(request::kGetDeviceInfo, 24);
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info.data.size(), 24u);
  EXPECT_EQ(info.data[16], 1);  // channel count
  auto caps = in(request::kGetDeviceCapabilities, 24);
  ASSERT_EQ(caps.data.size(), 24u);
  EXPECT_EQ(word(caps.data, 0), 48'000'000u);
  EXPECT_EQ(in(request::kGetBtConst, 48).data.size(), 48u);

  // The bus is stopped explicitly before its state is read back from the first word of the 20-byte
  // reply.
  ASSERT_TRUE(out(request::kBus, le32(0)).ok());
  EXPECT_EQ(word(in(request::kBus, 20).data, 0), bus_state::kStopped);
  ASSERT_TRUE(out(request::kResetCan, {}).ok());
  // The word at offset 4 of this reply is a generation counter. It is sampled after the CAN reset
  // so that the single step seen below belongs to the flush alone.
  auto gen_before = word(in(request::kTxResultMode, 12).data, 4);
  ASSERT_TRUE(out(request::kFlushTxQueue, {}).ok());
  EXPECT_EQ(word(in(request::kTxResultMode, 12).data, 4), gen_before + 1);
  ASSERT_TRUE(out(request::kResetTimestamp, {}).ok());
  EXPECT_EQ(adapter->firmware_state().timestamp_resets, 1u);
  // None of the requests so far may leave data waiting on the receive endpoint.
  EXPECT_EQ(adapter->queued_in_chunks(0x81), 0u);

  auto setups = adapter->setup_packets();
  // One setup packet per request: three reads, the bus write and its readback, the CAN reset, a
  // generation read, the flush, a second generation read and the timestamp reset make ten.
  ASSERT_EQ(setups.size(), 10u);
  // The raw packet is little-endian too: the final pair 0x18, 0 is wLength 24. Log entry 3 is the
  // bus write, as the three reads come before it.
  EXPECT_EQ(setups[0], (std::array<std::uint8_t, 8>{0xC1, 0, 0, 0, 0, 0, 0x18, 0}));
  EXPECT_EQ(adapter->control_log()[3].out_data, le32(0));
}

TEST_F(SimControlTest, UnknownAndMalformedRequestsStall) {
  EXPECT_EQ(in(request::kGetBerr, 4).status, usb::TransferStatus::Stall);
  EXPECT_EQ(in(99, 4).status, usb::TransferStatus::Stall);
  EXPECT_EQ(out(request::kResetDevice, {}).status, usb::TransferStatus::Stall);
  // The mode request takes a four-byte word in the loopback test; two bytes are refused.
  EXPECT_EQ(out(request::kMode, {1, 2}).status, usb::TransferStatus::Stall);
  // The same device info read that succeeds through in(), except that wIndex is 1 instead of 0.
  EXPECT_EQ(device->control({0xC1, 0, 0, 1, 24}, {}, 1s).status, usb::TransferStatus::Stall);
}

TEST_F(SimControlTest, SettingsAndReadbacks) {
  ASSERT_TRUE(out(request::kLedMode, le32(2)).ok());
  EXPECT_EQ(in(request::kLedMode, 4).data, le32(2));
  ASSERT_TRUE(out(request::kTerminationState, le32(1)).ok());
  EXPECT_EQ(in(request::kTerminationState, 4).data, le32(1));
  Bytes name(16, 0);
  name[0] = 'a';
  name[1] = 'b';
  ASSERT_TRUE(out(request::kDeviceName, name).ok());
  EXPECT_EQ(in(request::kDeviceName, 16).data, name);
  // The terminating zero is sent but not stored: five bytes go out and a four-character string is
  // kept.
  ASSERT_TRUE(out(request::kSetInterfaceName, {'c', 'a', 'n', '0', 0}).ok());
  EXPECT_EQ(adapter->firmware_state().interface_name, "can0");
  // The duration travels in wValue, with no data stage.
  ASSERT_TRUE(out(request::kIdentify, {}, 500).ok());
  EXPECT_EQ(adapter->firmware_state().last_identify_ms, 500u);

  // The name write started a save: Pending, then Saved, which then stays.
  EXPECT_EQ(in(request::kSettingsStatus, 4).data, le32(settings::kPending));
  EXPECT_EQ(in(request::kSettingsStatus, 4).data, le32(settings::kSaved));
  EXPECT_EQ(in(request::kSettingsStatus, 4).data, le32(settings::kSaved));

  // A script set directly in the firmware state takes over from the settled Saved answer, so the
  // next read is Pending again.
  adapter->with_firmware([](Firmware& f) {
    f.state().settings_status_script = {settings::kPending, settings::kPending, settings::kSaved};
  });
  EXPECT_EQ(in(request::kSettingsStatus, 4).data, le32(settings::kPending));

  // wValue 1 selects which bit timing is returned.
  auto snapshot = in(request::kCanBittiming, 56, 1);
  ASSERT_EQ(snapshot.data.size(), 56u);
  // Each field is stored minus one: 5 in the low bits, 12 from bit 16, 1 from bit 20 and 1 from
  // bit 24, which add up to 0x011C0005.
  EXPECT_EQ(word(snapshot.data, 36), 0x011C0005u);  // brp 6, tseg1 13, tseg2 2, sjw 2
}

TEST_F(SimControlTest, LastErrorFirmwareKinds) {
  EXPECT_EQ(in(request::kGetLastError, 8).data.size(), 8u);
  // The stored answer shrinks to four bytes. Asking for eight then stalls rather than giving a
  // short reply, so the host can tell the two kinds of firmware apart by length.
  adapter->with_firmware([](Firmware& f) { f.state().last_error = {4, 1, 2, 3}; });
  EXPECT_EQ(in(request::kGetLastError, 8).status, usb::TransferStatus::Stall);
  EXPECT_EQ(in(request::kGetLastError, 4).data, (Bytes{4, 1, 2, 3}));
}

TEST_F(SimControlTest, OverridesWithCountsValuesAndDirections) {
  // The matcher holds a request, an optional wValue (nullopt matches any) and an optional
  // direction, where true means IN. The last argument limits the override to two uses.
  auto id = adapter->override_control({request::kBus, std::nullopt, true},
                                      ControlAction::reply_with(le32(4)), 2);
  EXPECT_EQ(in(request::kBus, 20).data, le32(4));
  EXPECT_TRUE(out(request::kBus, le32(1)).ok());  // OUT not matched: firmware
  // The OUT request did not match and so used nothing up: two uses minus one matching read leaves
  // one.
  EXPECT_EQ(adapter->override_uses_left(id), 1u);
  EXPECT_EQ(in(request::kBus, 20).data, le32(4));
  EXPECT_EQ(in(request::kBus, 20).data.size(), 20u);  // uses spent: firmware again

  // The newest matching override decides; a reply longer than wLength is cut.
  adapter->override_control({request::kGetBtConst}, ControlAction::reply_with(Bytes(47, 1)));
  // The newer override has one use, the older has no limit. The first read gets 60 bytes of 2 cut
  // to 48; the second falls back to the older 47-byte reply.
  adapter->override_control({request::kGetBtConst}, ControlAction::reply_with(Bytes(60, 2)), 1);
  EXPECT_EQ(in(request::kGetBtConst, 48).data, Bytes(48, 2));
  EXPECT_EQ(in(request::kGetBtConst, 48).data.size(), 47u);

  // Matching on wValue 1 leaves the same request with wValue 0 to the firmware.
  adapter->override_control({request::kCanBittiming, 1}, ControlAction::stall());
  EXPECT_EQ(in(request::kCanBittiming, 56, 1).status, usb::TransferStatus::Stall);
  EXPECT_TRUE(in(request::kCanBittiming, 32, 0).ok());

  // This errno has no status of its own, so it arrives as Unknown and the number survives in the
  // debug text.
  adapter->override_control({request::kMode}, ControlAction::error(EIO), 1);
  auto failed = in(request::kMode, 4);
  EXPECT_EQ(failed.status, usb::TransferStatus::Unknown);
  EXPECT_EQ(usb::debug_status(failed), fmt::format("Unknown({})", EIO));

  // The disconnect applies to a single transfer and does not unplug the adapter, so the next
  // request succeeds.
  adapter->override_control({request::kMode}, ControlAction::disconnect(), 1);
  EXPECT_EQ(in(request::kMode, 4).status, usb::TransferStatus::Disconnected);
  EXPECT_TRUE(in(request::kMode, 4).ok());

  // Entries are used in order, one per request; an empty entry becomes a stall.
  adapter->script_control({request::kSettingsStatus},
                          {le32(settings::kPending), std::nullopt, le32(9)});
  EXPECT_EQ(in(request::kSettingsStatus, 4).data, le32(settings::kPending));
  EXPECT_EQ(in(request::kSettingsStatus, 4).status, usb::TransferStatus::Stall);
  EXPECT_EQ(in(request::kSettingsStatus, 4).data, le32(9));

  auto log = adapter->control_log();
  EXPECT_TRUE(log[0].overridden);
  EXPECT_FALSE(log[1].overridden);
  adapter->clear_overrides();
}

TEST_F(SimControlTest, TimeoutsAndDelaysReallyWait) {
  adapter->override_control({request::kMode}, ControlAction::timeout(), 1);
  auto start = std::chrono::steady_clock::now();
  // The short timeout ends the request, and that is reported as Cancelled. The clock checks in
  // this test are lower bounds, so a slow machine cannot break them.
  auto c = in(request::kMode, 4, 0, 50ms);
  EXPECT_EQ(c.status, usb::TransferStatus::Cancelled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // The delay fits within the default one-second timeout, so the firmware's real answer still
  // arrives.
  adapter->override_control({request::kMode}, ControlAction::firmware().after(30ms), 1);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(in(request::kMode, 4).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // Here the delay outlasts the 20 ms timeout, and the caller gets Cancelled instead of the late
  // answer.
  adapter->override_control({request::kMode}, ControlAction::firmware().after(1s), 1);
  EXPECT_EQ(in(request::kMode, 4, 0, 20ms).status, usb::TransferStatus::Cancelled);
}

TEST_F(SimControlTest, TransmitsAndReportsResults) {
  auto results = iface->claim_bulk_in(0x83).value();
  auto bulk_out = iface->claim_bulk_out(0x02).value();
  // Byte 1 is the data length (2, for AA BB), byte 3 the slot that results refer to, and bytes 4
  // to 7 the little-endian identifier word, 0x123.
  Bytes record{0, 2, 0, 3, 0x23, 0x01, 0, 0, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0};

  // Bus stopped: nothing goes out, nothing is reported.
  ASSERT_TRUE(bulk_out->submit(record)->wait(10ms)->ok());
  // The USB transfer itself succeeds; the loss shows only in the firmware's drop counter.
  EXPECT_EQ(adapter->firmware_state().frames_dropped, 1u);

  ASSERT_TRUE(out(request::kTxResultMode, le32(1)).ok());
  ASSERT_TRUE(out(request::kBus, le32(1)).ok());
  ASSERT_TRUE(bulk_out->submit(record)->wait(10ms)->ok());
  results->submit(1024);
  auto c = results->wait_oldest(100ms);
  ASSERT_TRUE(c);
  // In this mode a result has 12 bytes, with the slot in byte 1 and the status in byte 2.
  ASSERT_EQ(c->data.size(), 12u);
  EXPECT_EQ(c->data[1], 3);
  EXPECT_EQ(c->data[2], tx_status::kSuccess);

  // Held results are released in the chosen order; CancelTx finds queued ones.
  adapter->hold_tx_results(true);
  for (std::uint8_t slot : {1, 2, 4}) {
    record[3] = slot;
    bulk_out->submit(record)->wait(10ms);
  }
  EXPECT_EQ(adapter->held_tx_results().size(), 3u);
  // wValue names the slot to cancel. Slot 4 is still held, so it counts as queued, and the reply
  // carries the current generation at offset 4.
  auto cancel = in(request::kCancelTx, 8, 4);
  ASSERT_EQ(cancel.data.size(), 8u);
  EXPECT_EQ(cancel.data[0], cancel_outcome::kQueued);
  EXPECT_EQ(word(cancel.data, 4), adapter->firmware_state().tx_generation);
  // These are positions in the held list, not slots. With slot 4 cancelled the list is slot 1,
  // slot 2, so {1, 0} releases slot 2 before slot 1.
  adapter->release_tx_results({1, 0});
  for (int i = 0; i < 3; ++i) results->submit(1024);
  EXPECT_EQ(results->wait_oldest(100ms)->data[2], tx_status::kCancelled);  // slot 4
  EXPECT_EQ(results->wait_oldest(100ms)->data[1], 2);
  EXPECT_EQ(results->wait_oldest(100ms)->data[1], 1);
  // Slot 1 has been reported by now, so cancelling comes too late; slot 9 was never sent.
  EXPECT_EQ(in(request::kCancelTx, 8, 1).data[0], cancel_outcome::kCompleted);
  EXPECT_EQ(in(request::kCancelTx, 8, 9).data[0], cancel_outcome::kNotFound);

  // Legacy echo format: 10-byte records.
  ASSERT_TRUE(out(request::kBus, le32(0)).ok());
  ASSERT_TRUE(out(request::kTxResultMode, le32(0)).ok());
  ASSERT_TRUE(out(request::kBus, le32(1)).ok());
  // Holding has to end here, or the echo below would be kept back.
  adapter->hold_tx_results(false);
  record[3] = 5;
  bulk_out->submit(record)->wait(10ms);
  results->submit(1024);
  auto echo = results->wait_oldest(100ms);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data.size(), 10u);
  EXPECT_EQ(echo->data[1], 5);
}

TEST_F(SimControlTest, LoopbackReceivesTransmittedFrames) {
  auto rx = iface->claim_bulk_in(0x81).value();
  auto bulk_out = iface->claim_bulk_out(0x02).value();
  ASSERT_TRUE(out(request::kMode, le32(mode::kLoopback)).ok());
  ASSERT_TRUE(out(request::kBus, le32(1)).ok());
  // The identifier bytes 23 01 00 80 form 0x80000123. The top bit has to survive the trip through
  // transmit and receive.
  Bytes record{0, 1, 0x04, 0, 0x23, 0x01, 0, 0x80, 0x5A, 0, 0, 0, 0, 0, 0, 0};
  bulk_out->submit(record)->wait(10ms);
  rx->submit(1024);
  auto c = rx->wait_oldest(100ms);
  ASSERT_TRUE(c);
  // A received record is longer than the 16 bytes sent: the identifier is again at offset 4 and
  // the data starts at offset 8.
  ASSERT_EQ(c->data.size(), 24u);
  EXPECT_EQ(word(c->data, 4), 0x80000123u);
  EXPECT_EQ(c->data[8], 0x5A);
}

// Needs no fixture, as the encoder works on a plain struct without a bus or an adapter.
TEST(SimRecords, EncodesReceiveRecords) {
  RxRecord r;
  r.dlc = 2;
  r.id_word = 0x20000040;
  r.data = {1, 2, 3, 4, 5, 6, 7, 8};
  r.timestamp = 0x0102030405060708;
  auto bytes = encode_rx_record(r);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(word(bytes, 4), 0x20000040u);
  // The timestamp fills bytes 16 to 23 lowest byte first, so 0x08 comes first and 0x01 last. The
  // record stays 24 bytes long although dlc is 2.
  EXPECT_EQ(bytes[16], 0x08);
  EXPECT_EQ(bytes[23], 0x01);
}

}  // namespace
}  // namespace norvo::sim
