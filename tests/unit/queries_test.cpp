/*
 * Checks how replies to read requests are decoded into structs, names and errors. Most tests
 * replace the simulated firmware's answer to one request, call a reader, and then look at both the
 * result and the control log, which shows how many requests were sent and with what length.
 * Results are turned into text first, so one table can hold decoded values and errors alike. The
 * last-error time budget is tested with a small hand-written device instead, because it needs a
 * stall that takes real time.
 */
#include "usb/queries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/unit/control_sim_fixture.hpp"

namespace norvo::testing {
namespace {

using namespace std::chrono_literals;

// A reader's outcome as one text: its decoded fields, or the error's display text.
template <class T>
std::string outcome(const Result<T>& result, const std::function<std::string(const T&)>& show) {
  return result.ok() ? show(result.value()) : "error: " + result.error().display();
}

// Version bytes print in decimal and the id as eight hex digits, which makes offset and byte order
// visible. In the counting reply the id sits at offset 20, so bytes 15 16 17 18 (hex) print as
// 18171615.
std::string show_info(const usb::DeviceInfo& i) {
  return fmt::format("{} {} {} {} ch={} id={:08X}", fmt::join(i.hardware_version, "."),
                     fmt::join(i.firmware_version, "."), fmt::join(i.bootloader_version, "."),
                     fmt::join(i.min_host_api_version, "."), i.channel_count, i.hardware_id);
}
// Zero-padded hex shows little-endian decoding directly: bytes 01 02 03 04 print as 04030201.
std::string show_caps(const usb::DeviceCapabilities& c) {
  return fmt::format("{:08X} {:08X} {:08X} {:08X} {:08X} {:08X}", c.clock_freq,
                     c.tx_data_buffer_size, c.rx_data_buffer_size, c.ctrlmode_supported,
                     c.features_supported, c.temperature_sensors);
}
std::string show_bus(const usb::BusStatus& b) {
  return fmt::format("{:08X} {:08X} {:08X} {:08X} {:08X}", b.state, b.rx_error_count,
                     b.tx_error_count, b.bus_off_count, b.last_error_code);
}
std::string show_timing(const usb::BitTiming& t) {
  return fmt::format("{:08X} {:08X} {:08X} {:08X} {:08X} {:08X} {:08X} {:08X}", t.bitrate,
                     t.sample_point, t.tq, t.prop_seg, t.phase_seg1, t.phase_seg2, t.sjw, t.brp);
}
// The 16 name bytes print in the order received, while the words after them are little-endian: the
// first, at offset 16, holds 11 12 13 14 and prints as 14131211.
std::string show_bt_const(const usb::BtConst& c) {
  return fmt::format("{:02X} {:08X} {:08X} {:08X} {:08X} {:08X} {:08X} {:08X} {:08X}",
                     fmt::join(c.name, ""), c.tseg1_min, c.tseg1_max, c.tseg2_min, c.tseg2_max,
                     c.sjw_max, c.brp_min, c.brp_max, c.brp_inc);
}

// One row for each reader with a fixed reply size. The size serves both as the length the request
// must ask for and as the shortest reply that decodes.
struct FixedReader {
  const char* name;
  std::uint8_t request;
  std::size_t size;
  std::function<std::string(const usb::NorvoDevice&)> run;
  std::string decoded;     // of the bytes 01 02 03 ...
  std::string short_text;  // the error of a reply one byte short
};

std::vector<FixedReader> fixed_readers() {
  return {
      {"device_info", sim::request::kGetDeviceInfo, 24,
       [](const usb::NorvoDevice& d) {
         // The result type is named explicitly because it cannot be deduced from a plain function
         // passed where a std::function is expected.
         return outcome<usb::DeviceInfo>(usb::read_device_info(d), show_info);
       },
       "1.2.3.4 5.6.7.8 9.10.11.12 13.14.15.16 ch=17 id=18171615",
       "error: Communication error: Invalid device info response"},
      {"capabilities", sim::request::kGetDeviceCapabilities, 24,
       [](const usb::NorvoDevice& d) {
         return outcome<usb::DeviceCapabilities>(usb::read_capabilities(d), show_caps);
       },
       "04030201 08070605 0C0B0A09 100F0E0D 14131211 18171615",
       "error: Communication error: Invalid capabilities response"},
      {"bus_state", sim::request::kBus, 20,
       [](const usb::NorvoDevice& d) {
         return outcome<usb::BusStatus>(usb::read_bus_state(d), show_bus);
       },
       "04030201 08070605 0C0B0A09 100F0E0D 14131211",
       "error: Communication error: Invalid bus state response"},
      {"bit_timing", sim::request::kCanBittiming, 32,
       [](const usb::NorvoDevice& d) {
         return outcome<usb::BitTiming>(usb::read_bit_timing(d), show_timing);
       },
       "04030201 08070605 0C0B0A09 100F0E0D 14131211 18171615 1C1B1A19 201F1E1D",
       "error: Communication error: Invalid bittiming response"},
      {"bt_const", sim::request::kGetBtConst, 48,
       [](const usb::NorvoDevice& d) {
         return outcome<usb::BtConst>(usb::read_bt_const(d), show_bt_const);
       },
       "0102030405060708090A0B0C0D0E0F10 14131211 18171615 1C1B1A19 201F1E1D 24232221 "
       "28272625 2C2B2A29 302F2E2D",
       "error: Communication error: Invalid bt_const response"},
  };
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // Byte i holds i + 1, so within the lengths used here (56 at most) no byte is zero or repeated,
  // and a shifted or swapped field changes the text.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

using QueriesTest = SimDeviceTest;

TEST_F(QueriesTest, FixedSizeReadersDecodeFullRepliesAndRefuseShortOnes) {
  for (const FixedReader& r : fixed_readers()) {
    SCOPED_TRACE(r.name);
    struct Case {
      const char* what;
      std::optional<std::vector<std::uint8_t>> reply;  // nullopt: stall
      std::string expected;
    };
    // Eight surplus bytes must be ignored: the expected text is the same as for the exact size.
    std::vector<std::uint8_t> longer = counting(r.size + 8);
    const Case cases[] = {
        {"full", counting(r.size), r.decoded},
        {"long", longer, r.decoded},
        {"short", counting(r.size - 1), r.short_text},
        {"empty", std::vector<std::uint8_t>{}, r.short_text},
        {"stall", std::nullopt, "error: USB error: endpoint stall"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The override and the log of the previous row would otherwise remain, and the count of one
      // request below would no longer describe this row.
      adapter->clear_overrides();
      adapter->clear_logs();
      adapter->override_control(
          {r.request, std::nullopt, true},
          c.reply ? sim::ControlAction::reply_with(*c.reply) : sim::ControlAction::stall());
      EXPECT_EQ(r.run(*device), c.expected);
      auto log = adapter->control_log();
      // One request even for short replies and stalls: these readers do not retry, unlike the
      // last-error reader.
      ASSERT_EQ(log.size(), 1u);
      // In USB terms 0xC1 is device-to-host (0x80), vendor type (0x40), addressed to an interface
      // (0x01).
      EXPECT_EQ(log[0].setup.request_type, 0xC1);
      EXPECT_EQ(log[0].setup.value, 0);
      // The full size is asked for whatever the device then returns.
      EXPECT_EQ(log[0].setup.length, r.size);
    }
  }
}

TEST_F(QueriesTest, ReadersDecodeTheFirmwareDefaults) {
  adapter->with_firmware([](sim::Firmware& fw) {
    // Sets values other than a running bus, so the bus check below cannot pass on a zero-filled
    // struct.
    fw.state().bus.state = 3;
    fw.state().bus.tx_error_count = 255;
  });
  auto info = usb::read_device_info(*device);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->channel_count, 1);
  auto caps = usb::read_capabilities(*device);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->clock_freq, 48'000'000u);
  EXPECT_TRUE(caps->has_feature(usb::feature::kTxResults));
  auto bus = usb::read_bus_state(*device);
  ASSERT_TRUE(bus.ok());
  EXPECT_EQ(bus->state, usb::bus_state::kBusOff);
  EXPECT_EQ(bus->tx_error_count, 255u);
  auto timing = usb::read_bit_timing(*device);
  ASSERT_TRUE(timing.ok());
  EXPECT_EQ(timing->bitrate, 500'000u);
  EXPECT_EQ(timing->brp, 6u);
}

TEST_F(QueriesTest, ModeWordIsBuiltFromTheBytesReceived) {
  struct Case {
    std::vector<std::uint8_t> reply;
    std::uint32_t word;
  };
  // The word is little-endian over at most four bytes, and missing bytes count as zero. So 02 01
  // gives 0x0102, an empty reply gives 0 and not an error, and the 0xFF in fifth place is dropped.
  const Case cases[] = {
      {{}, 0},
      {{0x02, 0x01}, 0x0102},
      {{0x40, 0x00, 0x00, 0x80}, 0x80000040},
      {{0x02, 0x00, 0x00, 0x00, 0xFF}, 0x02},
  };
  for (const Case& c : cases) {
    adapter->clear_overrides();
    reply(sim::request::kMode, c.reply);
    auto word = usb::read_mode(*device);
    ASSERT_TRUE(word.ok());
    EXPECT_EQ(*word, c.word) << fmt::format("{:02X}", fmt::join(c.reply, " "));
  }
  adapter->clear_overrides();
  // A failed transfer is still an error, which keeps it distinct from an empty reply that reads as
  // 0.
  adapter->override_control(match(sim::request::kMode), sim::ControlAction::stall());
  ASSERT_FALSE(usb::read_mode(*device).ok());
}

std::string show_last_error(const usb::LastError& e) {
  if (const auto* legacy = std::get_if<usb::LegacyLastError>(&e)) {
    return fmt::format("legacy code={} location={} tx={} rx={}", legacy->error_code(),
                       legacy->error_location(), legacy->tx_error_count(),
                       legacy->rx_error_count());
  }
  // Reached when the legacy layout is not held; std::get throws if the value is not the bxCAN
  // layout either.
  const auto& bx = std::get<usb::BxCanLastError>(e);
  return fmt::format("bxcan lec={} errsr={:08X} tx={} rx={}", bx.lec(), bx.errsr(),
                     bx.tx_error_count(), bx.rx_error_count());
}

TEST_F(QueriesTest, LastErrorTakesEitherLayoutAndFallsBackAfterAStall) {
  using Replies = std::vector<std::optional<std::vector<std::uint8_t>>>;
  struct Case {
    const char* what;
    Replies replies;  // nullopt: stall
    std::string expected;
    std::vector<std::uint16_t> lengths;  // wLength of each request sent
  };
  // The length of the reply picks the layout: 8 bytes is bxCAN, 4 is legacy, and another length is
  // an error. In the first row the last four bytes 00 00 80 7F form errsr 0x7F800000, whose bits
  // 16 to 23 give tx 0x80 = 128 and bits 24 to 31 give rx 0x7F = 127.
  const Case cases[] = {
      {"bxcan",
       {std::vector<std::uint8_t>{6, 0, 0, 0, 0x00, 0x00, 0x80, 0x7F}},
       "bxcan lec=6 errsr=7F800000 tx=128 rx=127",
       {8}},
      {"legacy answer to 8",
       {std::vector<std::uint8_t>{4, 2, 9, 1}},
       "legacy code=4 location=2 tx=9 rx=1",
       {8}},
      {"legacy after stall",
       {std::nullopt, std::vector<std::uint8_t>{1, 3, 0, 5}},
       "legacy code=1 location=3 tx=0 rx=5",
       {8, 4}},
      {"six bytes",
       {std::vector<std::uint8_t>(6, 0)},
       "error: Communication error: invalid GET_LAST_ERROR length (expected legacy 4 or bxCAN 8)",
       {8}},
      {"three bytes after stall",
       {std::nullopt, std::vector<std::uint8_t>(3, 0)},
       "error: Communication error: invalid GET_LAST_ERROR length (expected legacy 4 or bxCAN 8)",
       {8, 4}},
      {"two stalls", {std::nullopt, std::nullopt}, "error: USB error: endpoint stall", {8, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    adapter->clear_overrides();
    adapter->clear_logs();
    // The scripted replies are used up in order, so the second entry answers the shorter request
    // that follows a stall.
    adapter->script_control(match(sim::request::kGetLastError), c.replies);
    EXPECT_EQ(outcome<usb::LastError>(usb::read_last_error(*device), show_last_error), c.expected);
    std::vector<std::uint16_t> lengths;
    for (const auto& r : adapter->control_log()) lengths.push_back(r.setup.length);
    // The lengths reveal whether there was a retry. Only a stall leads to the second request of 4
    // bytes; a six-byte answer is refused at once, leaving just {8}.
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST_F(QueriesTest, LastErrorOfTheFirmwareModels) {
  // The four values are code, location, tx count and rx count, in the order in which the legacy
  // reply carries them.
  adapter->with_firmware([](sim::Firmware& fw) { fw.state().last_error = {5, 1, 2, 3}; });
  EXPECT_EQ(outcome<usb::LastError>(usb::read_last_error(*device), show_last_error),
            "legacy code=5 location=1 tx=2 rx=3");
}

// A device whose GetLastError stalls after `stall_after`, then answers 4 bytes; it notes
// the time-out each request was given.
class SlowStallDevice : public usb::UsbDevice {
 public:
  explicit SlowStallDevice(usb::Duration stall_after) : stall_after_(stall_after) {}
  usb::HostResult<std::shared_ptr<usb::UsbInterface>> claim_interface(std::uint8_t) override {
    // Reading the last error goes through control() alone, so claiming has nothing to offer here.
    return usb::HostError{"not claimable"};
  }
  usb::Completion control(const usb::SetupPacket&, std::span<const std::uint8_t>,
                          usb::Duration timeout, const usb::WaitInterrupt&) override {
    // The list doubles as the call counter, so this must come before the size test: size 1 means
    // the first call.
    timeouts.push_back(timeout);
    usb::Completion c;
    if (timeouts.size() == 1) {
      // A real sleep, because the reader measures elapsed time to work out what the retry may
      // still use.
      std::this_thread::sleep_for(stall_after_);
      c.status = usb::TransferStatus::Stall;
    } else {
      c.data = {1, 0, 0, 0};
      c.transferred = 4;
    }
    return c;
  }
  usb::Completion clear_halt(std::uint8_t) override { return {}; }

  std::vector<usb::Duration> timeouts;

 private:
  usb::Duration stall_after_;
};

TEST(LastErrorBudgetTest, RetryGetsWhatIsLeftOfTheSecond) {
  auto fake = std::make_shared<SlowStallDevice>(100ms);
  usb::NorvoDevice device;
  // The device is put together by hand with only this member set, which skips open_device and its
  // claims.
  device.device = fake;
  auto got = usb::read_last_error(device);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  ASSERT_EQ(fake->timeouts.size(), 2u);
  EXPECT_EQ(fake->timeouts[0], 1s);
  EXPECT_GT(fake->timeouts[1], 0s);
  // Both requests share one second. The sleep lasts at least 100 ms, so at most 900 ms can remain
  // for the second request; an exact value would depend on scheduling.
  EXPECT_LE(fake->timeouts[1], 900ms);
}

TEST(LastErrorBudgetTest, StallThatUsesUpTheSecondIsTimeoutWithoutRetry) {
  auto fake = std::make_shared<SlowStallDevice>(1000ms);
  usb::NorvoDevice device;
  device.device = fake;
  auto got = usb::read_last_error(device);
  ASSERT_FALSE(got.ok());
  // With nothing left of the second, the result is the time-out and not the stall that came before
  // it.
  EXPECT_EQ(got.error(), DeviceError::Timeout());
  EXPECT_EQ(fake->timeouts.size(), 1u);
}

TEST_F(QueriesTest, DeviceNameReaders) {
  struct Case {
    std::string reply;
    std::string raw;
    std::string lossy;
    std::string strict;  // the name, or the error's display text
  };
  // The three readers differ in strictness. All stop at the first NUL; raw keeps the bytes, lossy
  // replaces invalid UTF-8, and strict refuses. Strict tests UTF-8 before the character set:
  // "ab\xFF" is reported as invalid UTF-8, while the well-formed "caf\xC3\xA9" fails on its
  // characters. Inputs with an embedded NUL need an explicit length, or the string would end
  // there.
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
      {std::string("Node_1-a\0junk", 13), "Node_1-a", "Node_1-a", "Node_1-a"},
      {std::string("\0abc", 4), "", "", "Hardware error: device reported an empty name"},
      {"", "", "", "Hardware error: device reported an empty name"},
      {"my node", "my node", "my node", "Hardware error: device name contains illegal characters"},
      {"a.b", "a.b", "a.b", "Hardware error: device name contains illegal characters"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9",
       "Hardware error: device name contains illegal characters"},
      {"ab\xFF", "ab\xFF", "ab\xEF\xBF\xBD", "Hardware error: device name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    adapter->clear_overrides();
    reply(sim::request::kDeviceName, std::vector<std::uint8_t>(c.reply.begin(), c.reply.end()));
    auto raw = usb::read_device_name_raw(*device);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(std::string(raw->begin(), raw->end()), c.raw);
    auto lossy = usb::read_device_name(*device);
    ASSERT_TRUE(lossy.ok());
    EXPECT_EQ(*lossy, c.lossy);
    auto strict = usb::read_device_name_strict(*device);
    EXPECT_EQ(strict.ok() ? *strict : strict.error().display(), c.strict);
  }
  adapter->clear_logs();
  usb::read_device_name(*device).value();
  ASSERT_EQ(adapter->control_log().size(), 1u);
  // The whole 16-byte name field is requested, however short the name is.
  EXPECT_EQ(adapter->control_log()[0].setup.length, 16);
}

TEST(Utf8Test, LossyDecodingReplacesEachMaximalInvalidSubsequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // E2 82 is a proper start of a three-byte character, so the pair gets one mark. ED A0 is not,
  // since A0 may not follow ED; each of the three bytes is then replaced on its own, giving three
  // marks.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a four-byte character
      {"\xC3\x28", fffd + "("},                  // bad continuation
      {"\xE2\x82", fffd},                        // truncated sequence: one mark
      {"\xE2\x82x", fffd + "x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\x80", fffd},
  };
  for (const auto& [in, out] : cases) {
    std::vector<std::uint8_t> bytes(in.begin(), in.end());
    EXPECT_EQ(usb::decode_utf8_lossy(bytes), out);
    // Ties the two functions together: for these inputs, text is valid exactly when lossy decoding
    // leaves it unchanged.
    EXPECT_EQ(usb::is_valid_utf8(bytes), in == out);
  }
}

}  // namespace
}  // namespace norvo::testing
