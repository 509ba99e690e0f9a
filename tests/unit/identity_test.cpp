/*
 * Checks which model letters and serial numbers are accepted and how an adapter is opened and
 * given back, with a simulated bus in place of hardware. The parsing tests are tables of input and
 * expected result. The opening tests share the global sim::bus(), which the fixture empties before
 * and after each test, and compare the adapter's recorded claims and events with what open_device
 * returned.
 */
#include <gtest/gtest.h>

#include "sim/sim.hpp"
#include "tests/unit/log_capture.hpp"
#include "usb/device.hpp"

namespace norvo::usb {
namespace {

TEST(ValidModelsTest, ParsesLettersOrFallsBackToTheDefault) {
  // Text without a single usable letter, such as "123", gives the same list as no value at all.
  // Otherwise letters are upper-cased, other bytes dropped, and order and repeats kept.
  const std::vector<char> kDefault = {'H', 'I', 'J'};
  struct Case {
    std::optional<std::string> value;
    std::vector<char> expected;
  };
  const Case cases[] = {
      {std::nullopt, kDefault}, {"", kDefault},       {"123", kDefault}, {"k, m", {'K', 'M'}},
      {"HxH", {'H', 'X', 'H'}}, {"\xc3\x84Z", {'Z'}},  // a non-ASCII letter is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(parse_valid_models(c.value), c.expected);
}

TEST(SerialTest, AcceptsOnlyThePrefixFollowedByAnAcceptedModel) {
  // The process runs with NORVO_VALID_MODELS unset (the default H, I, J).
  const std::string prefix(kSerialVendorPrefix);
  struct Case {
    std::string serial;
    std::optional<char> model;
  };
  std::string wrong_prefix = prefix + "H1";
  // Changes one byte of the prefix and leaves the accepted "H1" after it, so only the prefix
  // comparison can refuse this serial.
  wrong_prefix[3] ^= 0x20;
  // The character right after the prefix decides and its case counts: "J0001" gives J, while a
  // lower-case "h" or a bare prefix gives no model.
  const Case cases[] = {
      {prefix, std::nullopt},       {prefix + "H", 'H'},          {prefix + "J0001", 'J'},
      {prefix + "h", std::nullopt}, {prefix + "K", std::nullopt}, {wrong_prefix, std::nullopt},
      {"H", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_from_serial(c.serial), c.model) << c.serial;
    EXPECT_EQ(is_accepted_serial(c.serial), c.model.has_value()) << c.serial;
  }
}

class OpenDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::bus().reset();
    testing::clear_captured_logs();
  }
  void TearDown() override { sim::bus().reset(); }

  Result<std::shared_ptr<NorvoDevice>> open(const std::shared_ptr<sim::Adapter>& adapter) {
    return open_device(sim::bus().host(), adapter->record(), adapter->serial());
  }
};

TEST_F(OpenDeviceTest, OpensClaimsAndReleasesInOrder) {
  auto adapter = sim::bus().add_adapter();
  {
    // The inner scope ends the life of the only owner, so the releases checked below come from
    // destruction, not from an explicit call.
    auto device = open(adapter);
    ASSERT_TRUE(device.ok());
    EXPECT_EQ(device.value()->serial, adapter->serial());
    EXPECT_EQ(device.value()->interface_number, 0);
    EXPECT_TRUE(adapter->interface_claimed());
    EXPECT_TRUE(adapter->endpoint_claimed(kBulkOutEndpoint));
    EXPECT_EQ(adapter->open_nodes(), 1u);
    EXPECT_TRUE(adapter->setup_packets().empty()) << "no vendor request while opening";
  }
  EXPECT_TRUE(adapter->idle());
  std::vector<sim::EventKind> kinds;
  for (const auto& e : adapter->events()) kinds.push_back(e.kind);
  using K = sim::EventKind;
  // Teardown mirrors setup: the endpoint goes back before its interface, and the node closes last.
  EXPECT_EQ(kinds, (std::vector<K>{K::Open, K::ClaimInterface, K::ClaimEndpoint, K::ReleaseEndpoint,
                                   K::ReleaseInterface, K::Close}));
  EXPECT_EQ(adapter->events().front().path,
            "/dev/bus/usb/" + fmt::format("{:03}/{:03}", adapter->record().bus_number,
                                          adapter->record().address));
}

TEST_F(OpenDeviceTest, EveryFailureIsDeviceInUseAndLeavesNothingClaimed) {
  struct Case {
    const char* name;
    std::function<void(sim::Adapter&)> fault;
    const char* log_text;
  };
  const Case cases[] = {
      {"node cannot be opened", [](sim::Adapter& a) { a.set_open_failure("permission denied"); },
       "could not be opened (in use): "},
      {"held by another process", [](sim::Adapter& a) { a.set_held_elsewhere(true); },
       "found but interface claim failed (in use): "},
      {"no bulk OUT endpoint",
       [](sim::Adapter& a) {
         a.set_endpoints({{0x81, 2, 512}, {0x83, 2, 512}});
       },
       "bulk OUT endpoint unavailable: "},
      {"bulk OUT endpoint of interrupt type",
       [](sim::Adapter& a) {
         // An endpoint with an OUT address exists here, but its transfer type is 3 (interrupt), so
         // a match on the address alone is not enough.
         a.set_endpoints({{0x81, 2, 512}, {0x02, 3, 64}, {0x83, 2, 512}});
       },
       "bulk OUT endpoint unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per row, so each row clears the bus and the logs itself.
    sim::bus().reset();
    testing::clear_captured_logs();
    auto adapter = sim::bus().add_adapter();
    c.fault(*adapter);
    auto device = open(adapter);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), DeviceError::DeviceInUse());
    EXPECT_TRUE(testing::log_contains(log::Level::Debug, "Device " + adapter->serial() + " "));
    // All four faults return the same error value; only the debug text tells them apart.
    EXPECT_TRUE(testing::log_contains(log::Level::Debug, c.log_text));
    EXPECT_TRUE(adapter->idle());
    EXPECT_EQ(adapter->open_nodes(), 0u);
  }
}

TEST_F(OpenDeviceTest, SecondOpenOfTheSameAdapterFails) {
  auto adapter = sim::bus().add_adapter();
  auto first = open(adapter);
  ASSERT_TRUE(first.ok());
  auto second = open(adapter);
  EXPECT_EQ(second.error(), DeviceError::DeviceInUse());
  // The failed second open must not release the claim that the first device still holds.
  EXPECT_TRUE(adapter->interface_claimed());
}

}  // namespace
}  // namespace norvo::usb
