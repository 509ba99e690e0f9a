/*
 * Checks that settings written to the device are confirmed by reading them back, and that waiting
 * for them to be saved ends when it should. Tests set the simulated firmware's state or override
 * single replies, call a write or wait function, and compare the error text and the exact list of
 * requests sent. The request list matters as much as the result, since several rules are about
 * what must not be sent. The waiting tests run on the real clock, so their time bounds are loose.
 */
#include "usb/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/unit/control_sim_fixture.hpp"

namespace norvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using usb::SettingsSaveStatus;

template <class T>
std::string error_text(const Result<T>& result) {
  // Drops the value and keeps only success or failure, so that tables can compare calls with
  // different result types.
  return result.ok() ? "ok" : result.error().display();
}

using SettingsTest = SimDeviceTest;

TEST_F(SettingsTest, BusStateIsVerifiedByReadback) {
  struct Case {
    bool on;
    std::uint32_t state;  // read back
    std::string error;
    std::string log;
  };
  // States 0 and 3 satisfy a request for ON, 4 and 5 a request for OFF. The value 260 is 0x104,
  // whose low byte is 4; it must still fail for OFF, which shows that the whole 32-bit word is
  // compared.
  const Case cases[] = {
      {true, 0, "ok", ""},
      {true, 3, "ok", ""},  // bus-off is on
      {true, 4, "Hardware error: Bus state verification failed: Requested ON, Actual State 4",
       "Bus state verification failed! Requested ON, but device is STOPPED/SLEEPING (State 4)"},
      {true, 5, "Hardware error: Bus state verification failed: Requested ON, Actual State 5",
       "Bus state verification failed! Requested ON, but device is STOPPED/SLEEPING (State 5)"},
      {false, 4, "ok", ""},
      {false, 5, "ok", ""},
      {false, 3, "Hardware error: Bus state verification failed: Requested OFF, Actual State 3",
       "Bus state verification failed! Requested OFF, but device is ACTIVE (State 3)"},
      {false, 260, "Hardware error: Bus state verification failed: Requested OFF, Actual State 260",
       "Bus state verification failed! Requested OFF, but device is ACTIVE (State 260)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.on << " " << c.state);
    adapter->clear_overrides();
    adapter->clear_logs();
    clear_captured_logs();
    // The state is followed by four zero words to make up the 20 bytes the reader insists on.
    reply(sim::request::kBus, le_words({c.state, 0, 0, 0, 0}));
    EXPECT_EQ(error_text(usb::write_bus_state(*device, c.on)), c.error);

    auto log = adapter->control_log();
    ASSERT_EQ(log.size(), 2u);
    // 0x41 is the host-to-device form of the vendor request to the interface; 0xC1 below is its
    // device-to-host form.
    EXPECT_EQ(log[0].setup.request_type, 0x41);
    EXPECT_EQ(log[0].setup.request, sim::request::kBus);
    // The flag travels as a full 32-bit word, so ON is sent as 01 00 00 00.
    EXPECT_EQ(log[0].out_data, le_words({c.on ? 1u : 0u}));
    EXPECT_EQ(log[1].setup.request_type, 0xC1);
    EXPECT_EQ(log[1].setup.length, 20);
    if (!c.log.empty()) {
      auto records = captured_logs();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().text, c.log);  // no location prefix
      EXPECT_EQ(records.back().level, log::Level::Error);
    }
  }
}

TEST_F(SettingsTest, BusStateWriteAgainstTheFirmware) {
  ASSERT_TRUE(usb::write_bus_state(*device, true).ok());
  // Without an override the firmware model handles the write itself, so its own state shows that
  // the request had an effect.
  EXPECT_EQ(adapter->firmware_state().bus.state, sim::bus_state::kErrorActive);
  ASSERT_TRUE(usb::write_bus_state(*device, false).ok());
  EXPECT_EQ(adapter->firmware_state().bus.state, sim::bus_state::kStopped);
}

TEST_F(SettingsTest, BusStateFailuresOfWriteAndReadback) {
  // One byte short of a bus state, so the write goes out but its read-back cannot be decoded.
  reply(sim::request::kBus, std::vector<std::uint8_t>(19, 0));
  EXPECT_EQ(error_text(usb::write_bus_state(*device, false)),
            "Communication error: Invalid bus state response");
  adapter->clear_logs();
  // Makes just the write stall; the short read-back set above stays in place but must not be
  // reached.
  adapter->override_control(match(sim::request::kBus, false), sim::ControlAction::stall());
  EXPECT_EQ(error_text(usb::write_bus_state(*device, false)), "USB error: endpoint stall");
  EXPECT_EQ(adapter->control_log().size(), 1u);  // no read-back after a failed write
}

TEST_F(SettingsTest, BitTimingIsSentWholeAndVerifiedByBitRate) {
  // The numbers agree with each other: 1 + 1 + 12 + 2 = 16 quanta of 250 ns make 4000 ns per bit,
  // which is 250000 bit/s, and sampling after 14 of the 16 gives 875 per mille.
  const usb::BitTiming timing{250'000, 875, 250, 1, 12, 2, 1, 12};
  usb::BitTiming readback = timing;
  // A different sample point in the read-back is accepted, because only the bit rate is compared.
  readback.sample_point = 870;
  const auto readback_bytes = usb::encode_bit_timing(readback);
  reply(sim::request::kCanBittiming,
        std::vector<std::uint8_t>(readback_bytes.begin(), readback_bytes.end()));
  ASSERT_TRUE(usb::write_bit_timing(*device, timing).ok());
  auto log = adapter->control_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].setup.request_type, 0x41);
  EXPECT_EQ(log[0].out_data, le_words({250'000, 875, 250, 1, 12, 2, 1, 12}));
  EXPECT_EQ(log[1].setup.length, 32);

  adapter->clear_overrides();
  // A consistent timing at twice the rate: 16 quanta of 125 ns make 2000 ns per bit, or 500000
  // bit/s.
  reply(sim::request::kCanBittiming, le_words({500'000, 875, 125, 0, 13, 2, 1, 6}));
  clear_captured_logs();
  EXPECT_EQ(
      error_text(usb::write_bit_timing(*device, timing)),
      "Hardware error: Bittiming verification failed: Requested bitrate 250000, Actual 500000");
  EXPECT_TRUE(
      log_contains(log::Level::Error,
                   "Bittiming verification failed! Requested bitrate: 250000, Actual: 500000"));
}

TEST_F(SettingsTest, TerminationIsVerifiedByReadback) {
  struct Case {
    bool enabled;
    std::vector<std::uint8_t> readback;
    std::string error;
  };
  // The read-back counts as true when some byte is non-zero, wherever it stands: {0, 1} and {0, 0,
  // 0, 2} are both true. Short replies are allowed, and an empty one counts as false.
  const Case cases[] = {
      {true, {0x01}, "ok"},
      {true, {0x00, 0x01}, "ok"},
      {false, {}, "ok"},
      {true,
       {0, 0, 0, 0},
       "Hardware error: Termination verification failed: Requested true, Actual false"},
      {false,
       {0, 0, 0, 2},
       "Hardware error: Termination verification failed: Requested false, Actual true"},
  };
  for (const Case& c : cases) {
    adapter->clear_overrides();
    adapter->clear_logs();
    clear_captured_logs();
    reply(sim::request::kTerminationState, c.readback);
    EXPECT_EQ(error_text(usb::write_termination(*device, c.enabled)), c.error);
    auto log = adapter->control_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].out_data, le_words({c.enabled ? 1u : 0u}));
    EXPECT_EQ(log[1].setup.length, 4);
    if (c.error != "ok") {
      EXPECT_TRUE(
          log_contains(log::Level::Error,
                       fmt::format("Termination verification failed! Requested: {}, Actual: {}",
                                   c.enabled, !c.enabled)));
    }
  }
}

TEST_F(SettingsTest, DeviceNameIsCheckedThenSentZeroPadded) {
  struct Case {
    std::string name;
    std::string error;
  };
  // Fifteen bytes is the limit, which leaves at least one zero in the 16-byte field. An empty name
  // passes and is sent as 16 zeros. In the last row eight two-byte characters make 16 bytes, so
  // the length error wins over the character error.
  const Case cases[] = {
      {"Bench_Node-0123", "ok"},  // 15 bytes
      {"", "ok"},
      {"Bench_Node-01234", "Invalid parameter: Device name too long (max 15 chars)"},
      {"n\xC3\xA9",
       "Invalid parameter: Device name can only contain alphanumeric characters, underscore, and "
       "hyphen"},
      {"a b",
       "Invalid parameter: Device name can only contain alphanumeric characters, underscore, and "
       "hyphen"},
      // Length is counted in bytes and checked first.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Invalid parameter: Device name too long (max 15 chars)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->clear_logs();
    EXPECT_EQ(error_text(usb::write_device_name(*device, c.name)), c.error);
    auto log = adapter->control_log();
    if (c.error != "ok") {
      // A name that fails the checks must not cause a request, so the device keeps the name it
      // had.
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    // Starts from 16 zeros so that the padding after the name is compared as well as the name.
    std::vector<std::uint8_t> expected(16, 0);
    std::copy(c.name.begin(), c.name.end(), expected.begin());
    EXPECT_EQ(log[0].setup.request, sim::request::kDeviceName);
    EXPECT_EQ(log[0].out_data, expected);
  }
}

TEST_F(SettingsTest, TxResultModeRead) {
  struct Case {
    std::vector<std::uint8_t> reply;
    std::string expected;
  };
  // The reply is three words: format, generation and a third that is passed on unchecked, as
  // 0xDEADBEEF shows. A reply of 11 bytes is refused, and so is format 2.
  const Case cases[] = {
      {le_words({1, 7, 0xDEADBEEF}), "format=1 generation=7 word2=deadbeef"},
      {le_words({0, 2, 0}), "format=0 generation=2 word2=0"},
      {std::vector<std::uint8_t>(11, 0), "Communication error: expected 12 bytes, received 11"},
      {le_words({2, 0, 0}), "Communication error: unknown TX result mode 2"},
  };
  for (const Case& c : cases) {
    adapter->clear_overrides();
    reply(sim::request::kTxResultMode, c.reply);
    auto got = usb::read_tx_result_mode(*device);
    EXPECT_EQ(got.ok() ? fmt::format("format={} generation={} word2={:x}",
                                     static_cast<std::uint32_t>(got->format), got->generation,
                                     got->reserved)
                       : got.error().display(),
              c.expected);
  }
}

TEST_F(SettingsTest, TxResultModeNeedsTheFeature) {
  adapter->with_firmware([](sim::Firmware& fw) {
    // Clears just this feature bit and leaves the other advertised features alone.
    fw.state().capabilities.features_supported &= ~sim::feature::kTxResults;
  });
  EXPECT_EQ(error_text(usb::read_tx_result_mode(*device)),
            "Not supported: TX_RESULTS not advertised");
  EXPECT_EQ(error_text(usb::write_tx_result_mode(*device, 1)),
            "Not supported: TX_RESULTS not advertised");
  // Each call reads the capabilities afresh and stops there; neither the mode nor the bus state is
  // requested.
  EXPECT_EQ(requests(), (std::vector<std::uint8_t>{sim::request::kGetDeviceCapabilities,
                                                   sim::request::kGetDeviceCapabilities}));
}

TEST_F(SettingsTest, TxResultModeWriteNeedsAStoppedBusAndReadsBack) {
  auto written = usb::write_tx_result_mode(*device, 1);
  ASSERT_TRUE(written.ok()) << written.error().debug();
  EXPECT_EQ(written->format, usb::TxResultFormat::ExplicitResults);
  EXPECT_EQ(written->generation, adapter->firmware_state().tx_generation);
  // Capabilities and bus state are checked before the write at index 2. The last two requests are
  // the read-back, which goes through the same steps as read_tx_result_mode and so checks the
  // feature again.
  EXPECT_EQ(requests(), (std::vector<std::uint8_t>{sim::request::kGetDeviceCapabilities,
                                                   sim::request::kBus, sim::request::kTxResultMode,
                                                   sim::request::kGetDeviceCapabilities,
                                                   sim::request::kTxResultMode}));
  EXPECT_EQ(adapter->control_log()[2].out_data, le_words({1}));

  // Stricter than the ON/OFF check of write_bus_state: sleeping (5) counts as off there but is
  // refused here, as are bus-off (3) and error-active (0).
  for (std::uint32_t state : {3u, 5u, 0u}) {
    adapter->with_firmware([state](sim::Firmware& fw) { fw.state().bus.state = state; });
    adapter->clear_logs();
    EXPECT_EQ(
        error_text(usb::write_tx_result_mode(*device, 0)),
        "Invalid parameter: TX result mode requires STOPPED (bus OFF), not bus-off error state");
    // The two requests are the capabilities and the bus state.
    EXPECT_EQ(adapter->control_log().size(), 2u);  // nothing written
  }

  adapter->with_firmware(
      [](sim::Firmware& fw) { fw.state().bus.state = sim::bus_state::kStopped; });
  // Overrides only the read direction. The write of 0 still goes out, and the read-back then
  // claims format 1.
  adapter->override_control(match(sim::request::kTxResultMode, true),
                            sim::ControlAction::reply_with(le_words({1, 3, 0})));
  EXPECT_EQ(error_text(usb::write_tx_result_mode(*device, 0)),
            "Communication error: TX result format readback mismatch");
}

void pending_then(sim::Adapter& adapter, std::initializer_list<std::uint32_t> script) {
  // Gives the firmware a list of statuses to hand out one by one to successive status requests.
  adapter.with_firmware([&](sim::Firmware& fw) { fw.state().settings_status_script = script; });
}

TEST_F(SettingsTest, PersistenceWaitPollsEvery50msUntilSaved) {
  pending_then(*adapter, {sim::settings::kPending, sim::settings::kPending, sim::settings::kSaved});
  const auto start = Clock::now();
  auto got = usb::wait_settings_persisted(*device, 5s);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(*got, SettingsSaveStatus::Saved);
  EXPECT_GE(elapsed, 100ms);  // two 50 ms sleeps
  // The upper bound is far above the expected 100 ms to allow for a slow machine, yet below the 5
  // s limit, so the wait must have ended on the saved status.
  EXPECT_LT(elapsed, 2s);
  // The bus state is read once, before the first poll, and not again between polls.
  EXPECT_EQ(requests(), (std::vector<std::uint8_t>{
                            sim::request::kBus, sim::request::kSettingsStatus,
                            sim::request::kSettingsStatus, sim::request::kSettingsStatus}));
  auto log = adapter->control_log();
  EXPECT_EQ(log[0].setup.length, 20);
  EXPECT_EQ(log[1].setup.length, 4);
}

TEST_F(SettingsTest, PersistenceWaitOutcomes) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expected;
  };
  auto status = [this](std::uint32_t value) {
    // Returns a closure instead of setting the reply now, because the loop clears overrides before
    // it calls arrange.
    return [this, value] { reply(sim::request::kSettingsStatus, le_words({value})); };
  };
  // Unchanged counts as success, since it is returned as a value. Failure statuses become hardware
  // errors that carry the status name, while unknown numbers and wrong lengths become
  // communication errors. Missing support on legacy firmware gets its own error, but a disconnect
  // during the same request is passed on as it is.
  const Case cases[] = {
      {"unchanged", status(sim::settings::kUnchanged), "Unchanged"},
      {"unknown status", status(9), "Communication error: unknown settings status 9"},
      {"flash error", status(sim::settings::kFlashError),
       "Hardware error: settings persistence failed: FlashError"},
      {"invalid", status(sim::settings::kInvalid),
       "Hardware error: settings persistence failed: Invalid"},
      {"stuck", status(sim::settings::kStuck),
       "Hardware error: settings persistence failed: Stuck"},
      {"short status",
       [this] {
         reply(sim::request::kSettingsStatus, {2, 0, 0});
       },
       "Communication error: expected 4 bytes, received 3"},
      {"legacy firmware",
       [this] {
         adapter->with_firmware(
             [](sim::Firmware& fw) { fw.state().settings_status_supported = false; });
       },
       "Not supported: settings persistence status unavailable on legacy firmware"},
      {"status fails otherwise",
       [this] {
         adapter->override_control(match(sim::request::kSettingsStatus),
                                   sim::ControlAction::disconnect());
       },
       "USB error: device disconnected"},
      {"bus running",
       [this] { adapter->with_firmware([](sim::Firmware& fw) { fw.state().bus.state = 0; }); },
       "Invalid parameter: settings save requires STOPPED"},
      {"bus sleeping",
       [this] { adapter->with_firmware([](sim::Firmware& fw) { fw.state().bus.state = 5; }); },
       "Invalid parameter: settings save requires STOPPED"},
      {"short bus state", [this] { reply(sim::request::kBus, std::vector<std::uint8_t>(19, 0)); },
       "Communication error: invalid bus state length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    adapter->clear_overrides();
    // Clearing overrides does not undo changes to the firmware's state, so the fields that rows
    // alter are put back by hand.
    adapter->with_firmware([](sim::Firmware& fw) {
      fw.state().bus.state = sim::bus_state::kStopped;
      fw.state().settings_status_supported = true;
    });
    c.arrange();
    auto got = usb::wait_settings_persisted(*device, 2s);
    EXPECT_EQ(got.ok() ? usb::debug_name(*got) : got.error().display(), c.expected);
  }
}

TEST_F(SettingsTest, PersistenceWaitWithoutTimeSendsNothing) {
  // With no time left the limit is tested before the first request, so not even the bus state is
  // read.
  EXPECT_EQ(usb::wait_settings_persisted(*device, 0s).error(), DeviceError::Timeout());
  EXPECT_EQ(usb::poll_settings_status(*device, 0s).error(), DeviceError::Timeout());
  EXPECT_TRUE(adapter->control_log().empty());
}

TEST_F(SettingsTest, PersistenceWaitEndsAtItsLimit) {
  // The status stays pending for good, so only the limit can end the wait.
  reply(sim::request::kSettingsStatus, le_words({sim::settings::kPending}));
  auto start = Clock::now();
  EXPECT_EQ(usb::wait_settings_persisted(*device, 200ms).error(), DeviceError::Timeout());
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 900ms);

  // A status request that never answers is given only what is left, not the full second.
  adapter->clear_overrides();
  adapter->override_control(match(sim::request::kSettingsStatus), sim::ControlAction::timeout());
  start = Clock::now();
  EXPECT_EQ(usb::poll_settings_status(*device, 200ms).error(),
            DeviceError::Usb(UsbErrorKind::Timeout));
  // The bound lies below one second, so a request given the usual full second would fail here.
  EXPECT_LT(Clock::now() - start, 900ms);

  // So is the bus-state request of the wait.
  adapter->override_control(match(sim::request::kBus), sim::ControlAction::timeout());
  start = Clock::now();
  EXPECT_EQ(usb::wait_settings_persisted(*device, 200ms).error(),
            DeviceError::Usb(UsbErrorKind::Timeout));
  EXPECT_LT(Clock::now() - start, 900ms);
}

TEST_F(SettingsTest, PersistenceWaitEndsWhenCancelledAndSendsNothingMore) {
  reply(sim::request::kSettingsStatus, le_words({sim::settings::kPending}));
  // Asked before the bus-state request and before each poll: the fourth answer cancels.
  int asked = 0;
  // An hour as the limit leaves cancellation as the only way for this test to end in reasonable
  // time.
  auto got = usb::wait_settings_persisted(*device, 1h, [&] { return ++asked > 3; });
  // Cancellation is reported as NotOpen, which callers can tell from a time-out.
  EXPECT_EQ(got.error(), DeviceError::NotOpen());
  // Answers one to three let the bus-state request and two polls through; the fourth comes before
  // a third poll.
  EXPECT_EQ(requests(),
            (std::vector<std::uint8_t>{sim::request::kBus, sim::request::kSettingsStatus,
                                       sim::request::kSettingsStatus}));

  adapter->clear_logs();
  // Cancelled from the start, both functions must return before sending anything.
  EXPECT_EQ(usb::wait_settings_persisted(*device, 1h, [] { return true; }).error(),
            DeviceError::NotOpen());
  EXPECT_EQ(usb::poll_settings_status(*device, 1h, [] { return true; }).error(),
            DeviceError::NotOpen());
  EXPECT_TRUE(adapter->control_log().empty());
}

TEST_F(SettingsTest, PersistenceWaitIsCutWhileItsFirstRequestGetsNoAnswer) {
  // The bus-state request is left without an answer, so the wait is inside a transfer when the
  // condition turns true after 100 ms.
  adapter->override_control(match(sim::request::kBus, true), sim::ControlAction::timeout());
  const auto start = Clock::now();
  auto got =
      usb::wait_settings_persisted(*device, 1h, [&] { return Clock::now() - start >= 100ms; });
  // The condition must therefore be looked at during a transfer too, not just between requests.
  // The result is the cancellation and not a USB time-out.
  EXPECT_EQ(got.error(), DeviceError::NotOpen());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(requests(), std::vector<std::uint8_t>{sim::request::kBus});
}

TEST(SettingsSaveStatusTest, DebugNames) {
  // The position in the array is the numeric status, 0 for Idle up to 7 for Stuck, so reordering
  // the enumerators would break this test.
  const char* names[] = {"Idle",    "Pending",    "Saved",       "Unchanged",
                         "Invalid", "FlashError", "VerifyError", "Stuck"};
  for (std::uint32_t v = 0; v < 8; ++v) {
    EXPECT_STREQ(usb::debug_name(static_cast<SettingsSaveStatus>(v)), names[v]);
  }
}

}  // namespace
}  // namespace norvo::testing
