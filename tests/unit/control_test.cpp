/*
 * Checks the vendor control transfers by three things: the bytes that reach a simulated adapter,
 * the result the caller gets and the records that are logged. Most tests build on a fixture that
 * opens the device and then empties the adapter's log and the captured log, so the first transfer
 * a test makes is entry 0 in both. Failures are injected as overrides matched on the request code,
 * before the transfer is made. One test swaps the simulator for a stub with a canned completion,
 * and a closing table pins the request codes and their names.
 */
#include "usb/control.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/unit/control_sim_fixture.hpp"

namespace norvo::testing {
namespace {

using namespace std::chrono_literals;
using usb::VendorRequest;

// The location prefix of the transfer records: the path of the module that holds
// control_in/control_out, derived from this file's own build path.
std::string location(int line) {
  // The build decides what stands before "tests/unit" in __FILE__, so that part is kept and the
  // rest replaced: "/w/tests/unit/control_test.cpp" with 700 gives "[/w/src/usb/control.cpp:700]
  // ". If this file is moved or renamed, rfind finds nothing and replace throws std::out_of_range.
  std::string path = __FILE__;
  path.replace(path.rfind("tests/unit/control_test.cpp"), std::string::npos, "src/usb/control.cpp");
  return "[" + path + ":" + std::to_string(line) + "] ";
}

// Checks the target of the records while collecting their texts. EXPECT is needed here because
// ASSERT returns without a value and so does not compile in a function that returns one.
std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (const auto& r : captured_logs()) {
    EXPECT_EQ(r.target, "norvo_usb::device");
    out.push_back(r.text);
  }
  return out;
}

using ControlTest = SimDeviceTest;

TEST_F(ControlTest, InSendsTheSetupPacketAndLogsRequestAndReply) {
  auto reply = usb::control_in(*device, VendorRequest::GetDeviceInfo, 0, 24, 1s);
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  EXPECT_EQ(reply->size(), 24u);

  auto setups = adapter->setup_packets();
  ASSERT_EQ(setups.size(), 1u);
  // 0xC1 means device to host, vendor request, interface recipient. The 16-bit fields go low byte
  // first, so the length 24 ends the packet as 0x18, 0x00.
  EXPECT_EQ(setups[0],
            (std::array<std::uint8_t, 8>{0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00}));
  // Texts are compared whole and in order. The numbers passed to location() are part of them, so a
  // record logged from another line of control.cpp fails here.
  EXPECT_EQ(
      texts(),
      (std::vector<std::string>{
          location(671) + "Control IN: bRequest=0 (GetDeviceInfo), wValue=0x0000, wIndex=0, len=24",
          location(700) + "Control IN received 24 bytes",
      }));
  EXPECT_EQ(captured_logs()[0].level, log::Level::Debug);
}

TEST_F(ControlTest, InReturnsAShortReplyAsReceived) {
  // Four bytes fewer than asked for. A short reply counts as success and is neither padded nor
  // rejected, so callers must check the size themselves.
  reply(sim::request::kGetDeviceInfo, std::vector<std::uint8_t>(20, 0xAB));
  auto got = usb::control_in(*device, VendorRequest::GetDeviceInfo, 0, 24, 1s);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(*got, std::vector<std::uint8_t>(20, 0xAB));
  EXPECT_TRUE(log_contains(log::Level::Debug, "Control IN received 20 bytes"));
}

TEST_F(ControlTest, InWithZeroTimeoutSendsNothingAndLogsNothing) {
  auto got = usb::control_in(*device, VendorRequest::GetDeviceInfo, 0, 24, 0s);
  ASSERT_FALSE(got.ok());
  // This is the Timeout variant, not Usb(Timeout): the time was used up before anything was sent,
  // as the two empty logs below confirm.
  EXPECT_EQ(got.error(), DeviceError::Timeout());
  EXPECT_TRUE(adapter->control_log().empty());
  EXPECT_TRUE(captured_logs().empty());
}

TEST_F(ControlTest, InFailureDumpsTheRequest) {
  // The final 1 lets the override serve a single transfer, which is why the same request succeeds
  // at the end of the test without clear_overrides().
  adapter->override_control(match(sim::request::kGetDeviceInfo), sim::ControlAction::stall(), 1);
  auto got = usb::control_in(*device, VendorRequest::GetDeviceInfo, 0, 24, 1s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DeviceError::Usb(UsbErrorKind::Stall));

  auto logs = captured_logs();
  // The request record comes first and the failure record second. ASSERT stops the test here,
  // before logs[1] is read out of range.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].level, log::Level::Error);
  // The dump gives the fields decoded and again as raw setup bytes, so both must agree: wLength=24
  // is the 18, 00 at the end of the packet. The 1s time-out is printed in milliseconds.
  EXPECT_EQ(logs[1].text,
            location(694) + "Control IN FAILED: Stall; serial=" + adapter->serial() +
                "; command=GetDeviceInfo bmRequestType=0xC1 (vendor/interface) bRequest=0x00 (0) "
                "wValue=0x0000 wIndex=0x0000 wLength=24 timeout-ms=1000 "
                "setup=[C1, 00, 00, 00, 00, 00, 18, 00] IN-data=unavailable (transfer failed)");

  // The device stays usable.
  EXPECT_TRUE(usb::control_in(*device, VendorRequest::GetDeviceInfo, 0, 24, 1s).ok());
}

TEST_F(ControlTest, TransferStatusesMapToUsbErrorKinds) {
  struct Case {
    sim::ControlAction action;
    const char* status;
    UsbErrorKind kind;
  };
  // The log and the caller see different levels of detail. A timed-out transfer is logged as
  // Cancelled but returned as Timeout, and EPROTO, EINVAL and EACCES have three status names but
  // share the kind Other. Unknown carries the errno, which is 13 for EACCES.
  const Case cases[] = {
      {sim::ControlAction::stall(), "Stall", UsbErrorKind::Stall},
      {sim::ControlAction::timeout(), "Cancelled", UsbErrorKind::Timeout},
      {sim::ControlAction::disconnect(), "Disconnected", UsbErrorKind::NoDevice},
      {sim::ControlAction::error(EPROTO), "Fault", UsbErrorKind::Other},
      {sim::ControlAction::error(EINVAL), "InvalidArgument", UsbErrorKind::Other},
      {sim::ControlAction::error(EACCES), "Unknown(13)", UsbErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The cases all override the same request, so the one before has to go first or it could
    // answer in place of the new one.
    adapter->clear_overrides();
    // No direction is given, so this override applies to the IN transfer and to the OUT transfer
    // below.
    adapter->override_control(match(sim::request::kMode), c.action);
    clear_captured_logs();
    // The short time-out keeps the case that never gets an answer quick.
    auto in = usb::control_in(*device, VendorRequest::Mode, 0, 4, 50ms);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error(), DeviceError::Usb(c.kind));
    EXPECT_TRUE(
        log_contains(log::Level::Error, std::string("Control IN FAILED: ") + c.status + ";"));
    if (c.kind == UsbErrorKind::Timeout) continue;  // OUT has a fixed 1 s time-out
    const std::uint8_t data[4] = {1, 0, 0, 0};
    auto out = usb::control_out(*device, VendorRequest::Mode, 0, data);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), DeviceError::Usb(c.kind));
    EXPECT_TRUE(
        log_contains(log::Level::Error, std::string("Control OUT FAILED: ") + c.status + ";"));
  }
}

TEST_F(ControlTest, InterruptCutsARequestThatGetsNoAnswerAsATimeout) {
  adapter->override_control(match(sim::request::kMode), sim::ControlAction::timeout());
  const auto start = std::chrono::steady_clock::now();
  int asked = 0;
  // With an hour allowed, the callback is what ends the wait: it returns false until 100 ms have
  // passed and true from then on.
  auto got = usb::control_in(*device, VendorRequest::Mode, 0, 4, std::chrono::hours(1), [&] {
    ++asked;
    return std::chrono::steady_clock::now() - start >= 100ms;
  });
  EXPECT_EQ(got.error(), DeviceError::Usb(UsbErrorKind::Timeout));
  // Far below the hour, yet wide enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GE(asked, 2) << "asked between slices, not once";
  // Waiting in slices must not send the request again, so the adapter sees it once.
  EXPECT_EQ(requests(), std::vector<std::uint8_t>{sim::request::kMode});
}

TEST_F(ControlTest, UnpluggedAdapterIsNoDevice) {
  // The device was opened in SetUp, so the error comes from the transfer on a handle that is still
  // held, not from opening.
  adapter->unplug();
  auto got = usb::control_in(*device, VendorRequest::Bus, 0, 20, 1s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DeviceError::Usb(UsbErrorKind::NoDevice));
}

TEST_F(ControlTest, OutSendsSetupAndDataAndLogsOnlyTheRequest) {
  const std::uint8_t data[4] = {0x01, 0x00, 0x00, 0x00};
  ASSERT_TRUE(usb::control_out(*device, VendorRequest::Bus, 0x1234, data).ok());

  auto log = adapter->control_log();
  ASSERT_EQ(log.size(), 1u);
  // 0x41 is the host-to-device counterpart of 0xC1. The value 0x1234 is sent as 0x34, 0x12, and
  // the length 4 comes from the size of the data.
  EXPECT_EQ(log[0].setup_bytes,
            (std::array<std::uint8_t, 8>{0x41, 21, 0x34, 0x12, 0x00, 0x00, 0x04, 0x00}));
  EXPECT_EQ(log[0].out_data, std::vector<std::uint8_t>(data, data + 4));
  // A successful OUT leaves one record, as there is no reply to report.
  EXPECT_EQ(texts(),
            (std::vector<std::string>{
                location(632) + "Control OUT: bRequest=21 (Bus), wValue=0x1234, wIndex=0, len=4",
            }));
}

TEST_F(ControlTest, OutFailureDumpsTheData) {
  // Without a count these overrides stay in force, and each matches its own request, so both can
  // be set up front.
  adapter->override_control(match(sim::request::kResetCan), sim::ControlAction::stall());
  adapter->override_control(match(sim::request::kBus), sim::ControlAction::stall());

  auto reset = usb::control_out(*device, VendorRequest::ResetCan, 0, {});
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(), DeviceError::Usb(UsbErrorKind::Stall));
  // A request without data still sends a full setup packet, with wLength 0. 0x3C is 60, the code
  // of ResetCan.
  EXPECT_EQ(adapter->setup_packets().at(0),
            (std::array<std::uint8_t, 8>{0x41, 0x3C, 0, 0, 0, 0, 0, 0}));
  auto logs = captured_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].text,
            location(652) + "Control OUT FAILED: Stall; serial=" + adapter->serial() +
                "; command=ResetCan bmRequestType=0x41 (vendor/interface) bRequest=0x3C (60) "
                "wValue=0x0000 wIndex=0x0000 wLength=0 timeout-ms=1000 "
                "setup=[41, 3C, 00, 00, 00, 00, 00, 00] OUT-data=[] omitted-bytes=0");

  // Bytes with a leading zero or a high bit show that the dump prints two upper-case hex digits
  // for each byte. In the setup bytes 0x15 is 21, the code of Bus.
  const std::uint8_t data[4] = {0x01, 0x00, 0xFE, 0x0A};
  ASSERT_FALSE(usb::control_out(*device, VendorRequest::Bus, 7, data).ok());
  EXPECT_TRUE(log_contains(log::Level::Error,
                           "wValue=0x0007 wIndex=0x0000 wLength=4 timeout-ms=1000 "
                           "setup=[41, 15, 07, 00, 00, 00, 04, 00] "
                           "OUT-data=[01, 00, FE, 0A] omitted-bytes=0"));
}

// A device that answers every control transfer with a fixed completion.
class FixedReplyDevice : public usb::UsbDevice {
 public:
  // The stored completion is returned by control() whatever the setup packet asks for, which lets
  // a test hand back more data than wLength allows.
  explicit FixedReplyDevice(usb::Completion reply) : reply_(std::move(reply)) {}
  usb::HostResult<std::shared_ptr<usb::UsbInterface>> claim_interface(std::uint8_t) override {
    return usb::HostError{"not claimable"};
  }
  usb::Completion control(const usb::SetupPacket&, std::span<const std::uint8_t>, usb::Duration,
                          const usb::WaitInterrupt&) override {
    return reply_;
  }
  usb::Completion clear_halt(std::uint8_t) override { return {}; }

 private:
  usb::Completion reply_;
};

TEST(ControlInTest, NeverReturnsMoreThanRequested) {
  usb::Completion oversized;
  oversized.data = std::vector<std::uint8_t>(30, 0x11);
  oversized.transferred = 30;
  // Filled in by hand instead of through open_device, because the stub refuses claim_interface.
  // control_in needs no more than the device member here.
  usb::NorvoDevice device;
  device.device = std::make_shared<FixedReplyDevice>(oversized);
  auto got = usb::control_in(device, VendorRequest::Mode, 0, 4, 1s);
  ASSERT_TRUE(got.ok());
  // The 30 bytes received are cut to the first 4, so a caller can rely on its requested length as
  // an upper bound.
  EXPECT_EQ(*got, std::vector<std::uint8_t>(4, 0x11));
}

TEST(VendorRequestTest, CodesAndDebugNames) {
  // The codes go out as bRequest and the names appear in the log dumps, so a changed value or
  // spelling shows here. The numbering has gaps, such as 27 to 30, and a new request needs its own
  // row.
  const std::pair<VendorRequest, std::pair<int, const char*>> table[] = {
      {VendorRequest::GetDeviceInfo, {0, "GetDeviceInfo"}},
      {VendorRequest::GetDeviceCapabilities, {1, "GetDeviceCapabilities"}},
      {VendorRequest::GetBtConst, {2, "GetBtConst"}},
      {VendorRequest::GetBerr, {3, "GetBerr"}},
      {VendorRequest::GetLastError, {4, "GetLastError"}},
      {VendorRequest::GetTemperatures, {5, "GetTemperatures"}},
      {VendorRequest::CanBittiming, {20, "CanBittiming"}},
      {VendorRequest::Bus, {21, "Bus"}},
      {VendorRequest::Mode, {22, "Mode"}},
      {VendorRequest::TerminationState, {23, "TerminationState"}},
      {VendorRequest::LedMode, {24, "LedMode"}},
      {VendorRequest::DeviceName, {25, "DeviceName"}},
      {VendorRequest::Channel, {26, "Channel"}},
      {VendorRequest::TxResultMode, {27, "TxResultMode"}},
      {VendorRequest::SettingsStatus, {30, "SettingsStatus"}},
      {VendorRequest::SetInterfaceName, {40, "SetInterfaceName"}},
      {VendorRequest::ResetCan, {60, "ResetCan"}},
      {VendorRequest::Identify, {61, "Identify"}},
      {VendorRequest::ResetTimestamp, {62, "ResetTimestamp"}},
      {VendorRequest::FlushTxQueue, {63, "FlushTxQueue"}},
      {VendorRequest::ResetDevice, {64, "ResetDevice"}},
      {VendorRequest::ResetToBootloader, {65, "ResetToBootloader"}},
      {VendorRequest::CancelTx, {66, "CancelTx"}},
  };
  for (const auto& [request, expected] : table) {
    EXPECT_EQ(static_cast<int>(request), expected.first);
    EXPECT_STREQ(usb::debug_name(request), expected.second);
  }
}

}  // namespace
}  // namespace norvo::testing
