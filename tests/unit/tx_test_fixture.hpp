// A fixture for transmit-session tests: one simulated adapter, opened, whose bus runs and
// which reports explicit transmit results unless a test sets its firmware up otherwise.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/sim.hpp"
#include "tests/unit/log_capture.hpp"
#include "usb/device.hpp"
#include "usb/tx_session.hpp"

namespace norvo::testing {

using namespace std::chrono_literals;

inline constexpr std::uint8_t kResultEp = 0x83;

// A standard data frame with len bytes 0x11, 0x22, ...
inline usb::CanFrame data_frame(std::uint32_t id, std::uint8_t len = 2) {
  usb::CanFrame f;
  f.id = id;
  f.len = len;
  for (std::uint8_t i = 0; i < len; ++i) f.data[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  return f;
}

// Polls until `condition` holds; false when it did not within `limit`. For conditions the
// simulator cannot signal (state of the transport's own threads).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { open_adapter({}); }

  void TearDown() override {
    session.reset();
    device.reset();
    if (adapter) {
      EXPECT_TRUE(adapter->wait_idle(5s)) << "something stayed claimed";
    }
  }

  // A fresh adapter; `setup` adjusts its firmware after the fixture's defaults.
  void open_adapter(const std::function<void(sim::FirmwareState&)>& setup) {
    sim::AdapterOptions options;
    options.firmware.bus.state = sim::bus_state::kErrorActive;
    options.firmware.tx_result_format = 1;
    if (setup) setup(options.firmware);
    session.reset();
    device.reset();
    adapter = sim::bus().add_adapter(options);
    auto opened = usb::open_device(sim::bus().host(), adapter->record(), adapter->serial());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    device = std::move(opened).value();
    adapter->clear_logs();
    clear_captured_logs();
  }

  void firmware(const std::function<void(sim::FirmwareState&)>& fn) {
    adapter->with_firmware([&fn](sim::Firmware& f) { fn(f.state()); });
  }

  Result<std::shared_ptr<usb::TxSession>> try_attach(usb::TxPath path) {
    return usb::attach_tx_session(device, usb::ChannelConfig{}, path);
  }

  void attach(usb::TxPath path) {
    auto attached = try_attach(path);
    ASSERT_TRUE(attached.ok()) << attached.error().display();
    session = std::move(attached).value();
  }

  // Submits a frame that must be written; its handle.
  usb::TicketHandle submit(const usb::CanFrame& frame) {
    usb::SubmitResult r = usb::submit_confirmed(*session, frame, 1s);
    EXPECT_EQ(r.kind(), usb::SubmitResult::Kind::Submitted)
        << (r.kind() == usb::SubmitResult::Kind::Submitted ? "" : r.error().display());
    return r.kind() == usb::SubmitResult::Kind::Submitted ? r.handle() : usb::TicketHandle{};
  }

  // The ticket's outcome, failing the test when none comes within a generous limit.
  usb::TxOutcome outcome_of(const usb::TicketHandle& handle) {
    if (!handle.ticket) {
      ADD_FAILURE() << "no ticket";
      return usb::TxOutcome::Uncertain(usb::SessionInvalidReason::SessionClosed);
    }
    auto waited = usb::wait_ticket(*handle.ticket, 5s);
    EXPECT_TRUE(waited.ok()) << "ticket never completed";
    return waited.ok() ? waited.value()
                       : usb::TxOutcome::Uncertain(usb::SessionInvalidReason::SessionClosed);
  }

  bool pending(const usb::TicketHandle& handle) { return !handle.ticket->peek().has_value(); }

  std::size_t pending_count() { return usb::pending_ticket_count(*session->state); }

  std::optional<usb::SessionInvalidReason> invalid_reason() {
    std::lock_guard<std::mutex> guard(session->state->lock);
    return session->state->invalid_reason;
  }

  // Waits until the result reader has made the session invalid.
  bool wait_invalid() {
    return eventually([this] { return invalid_reason().has_value(); });
  }

  // bRequest of every control transfer so far.
  std::vector<std::uint8_t> requests() const {
    std::vector<std::uint8_t> out;
    for (const auto& r : adapter->control_log()) out.push_back(r.setup.request);
    return out;
  }

  std::size_t count_requests(std::uint8_t request) const {
    std::size_t n = 0;
    for (std::uint8_t r : requests()) n += r == request;
    return n;
  }

  std::shared_ptr<sim::Adapter> adapter;
  std::shared_ptr<usb::NorvoDevice> device;
  std::shared_ptr<usb::TxSession> session;
};

}  // namespace norvo::testing
