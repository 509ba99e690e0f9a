// A fixture for tests of the control plane: one simulated adapter, opened and claimed,
// with empty logs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "sim/sim.hpp"
#include "tests/unit/log_capture.hpp"
#include "usb/device.hpp"

namespace norvo::testing {

// Control transfers of one request, in either direction or only in `in`'s.
inline sim::ControlMatch match(std::uint8_t request, std::optional<bool> in = std::nullopt) {
  sim::ControlMatch m;
  m.request = request;
  m.in = in;
  return m;
}

// Little-endian bytes of 32-bit words.
inline std::vector<std::uint8_t> le_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

class SimDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::bus().reset();
    adapter = sim::bus().add_adapter();
    auto opened = usb::open_device(sim::bus().host(), adapter->record(), adapter->serial());
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    device = std::move(opened.value());
    adapter->clear_logs();
    clear_captured_logs();
  }

  void TearDown() override {
    device.reset();
    sim::bus().reset();
  }

  // Every later IN transfer of `request` answers with these bytes.
  void reply(std::uint8_t request, std::vector<std::uint8_t> bytes) {
    adapter->override_control(match(request, true),
                              sim::ControlAction::reply_with(std::move(bytes)));
  }

  // The bRequest bytes of every control transfer so far, in order.
  std::vector<std::uint8_t> requests() const {
    std::vector<std::uint8_t> out;
    for (const auto& r : adapter->control_log()) out.push_back(r.setup.request);
    return out;
  }

  std::shared_ptr<sim::Adapter> adapter;
  std::shared_ptr<usb::NorvoDevice> device;
};

}  // namespace norvo::testing
