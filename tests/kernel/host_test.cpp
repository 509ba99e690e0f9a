// The real host layer (LinuxHost: sysfs, libusb over usbfs) against a real kernel, with
// the gadget adapter on the other end of dummy_hcd: enumeration, claims, every control
// transfer kind, bulk streams under load, halts, cancellation, unplug and close.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kernel/gadget_client.hpp"
#include "tests/kernel/log_capture.hpp"
#include "usb/device.hpp"
#include "usb/host.hpp"

namespace norvo::kernel {
namespace {

using usb::Completion;
using usb::Duration;
using usb::TransferStatus;
using Clock = std::chrono::steady_clock;

// Sixteen full-speed packets of 64 bytes. A transfer completes when it is full or when a packet
// shorter than 64 bytes arrives, which the chunk sizes in the tests below rely on.
constexpr std::uint32_t kTransferSize = 1024;

// Time bounds here only catch hangs: the guest runs about 15 times slower than the host,
// and the host may be busy. kStall: the longest a stream may pause; kPrompt: the longest
// a call that should end at once may take.
constexpr auto kStall = 30s;
constexpr double kPrompt = 10.0;

// 0xC1 is device to host (0x80), vendor (0x40), addressed to an interface (0x01); the index 0
// names interface 0.
usb::SetupPacket vendor_in(std::uint8_t request, std::uint16_t length, std::uint16_t value = 0) {
  return {0xC1, request, value, 0, length};
}

// The same request type without the direction bit. `length` has to equal the size of the data sent
// along, and 0 means no data stage.
usb::SetupPacket vendor_out(std::uint8_t request, std::uint16_t length, std::uint16_t value = 0) {
  return {0x41, request, value, 0, length};
}

// Receive record `i` of the gadget's generated stream: extended identifier i, 8 data bytes
// holding i, timestamp i.
std::vector<std::uint8_t> stream_record(std::uint64_t i) {
  // Four header bytes, four of identifier and twice eight of `i`, all little-endian, make 24
  // bytes. For i = 7 they are 00 08 00 00, 07 00 00 80, then 07 and seven zeros, twice.
  std::vector<std::uint8_t> r{0, 8, 0, 0};
  // Bit 31 marks the identifier as extended, and the mask keeps `i` within the 29 bits an extended
  // identifier has.
  const std::uint32_t id = 0x80000000u | static_cast<std::uint32_t>(i & 0x1FFFFFFF);
  for (int b = 0; b < 4; ++b) r.push_back(static_cast<std::uint8_t>(id >> (8 * b)));
  for (int b = 0; b < 8; ++b) r.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
  for (int b = 0; b < 8; ++b) r.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
  return r;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  // Seed 1 gives 1, 8, 15 and so on modulo 256. Bytes one 64-byte packet apart differ by 192, so
  // packets that are lost or swapped show up in the comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

std::uint64_t stat_value(const std::vector<std::string>& words, const std::string& key) {
  for (const auto& w : words) {
    // The "=" belongs to the match, so a longer key that starts with the same letters is passed
    // over. "sent=42000" gives 42000.
    if (w.rfind(key + "=", 0) == 0) return std::stoull(w.substr(key.size() + 1));
  }
  ADD_FAILURE() << "no " << key << " in the gadget's reply";
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives each test a gadget of its own. A test opens the device itself and wraps open() in
// ASSERT_NO_FATAL_FAILURE, because a failed ASSERT inside a helper leaves only the helper and the
// test would go on with null handles.
class HostLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the gadget starts, so that the search in TearDown finds only lines logged
    // during this test.
    clear_captured_logs();
    gadget_ = std::make_unique<Gadget>();
    ASSERT_TRUE(gadget_->plugged());
  }

  void TearDown() override {
    // The host side goes first, while the device is still on the bus. For a test that has already
    // dropped these handles the resets do nothing.
    interface_.reset();
    device_.reset();
    gadget_.reset();
    // A transfer that did not come back within the settle bound is abandoned (and
    // logged); that a close was quick is checked this way, not on the clock.
    const auto abandoned = find_log("abandoned");
    EXPECT_FALSE(abandoned) << abandoned->text;
  }

  Gadget& gadget() { return *gadget_; }

  // Opens the gadget's node and claims interface 0.
  void open() {
    auto device = host().open(gadget().record());
    ASSERT_TRUE(device) << device.error().text;
    device_ = device.value();
    auto interface = device_->claim_interface(0);
    ASSERT_TRUE(interface) << interface.error().text;
    interface_ = interface.value();
  }

  // Queues the transfers before returning, so that receives are waiting when the gadget is told to
  // send. ASSERT cannot be used in a function that returns a value; the caller checks for null
  // instead.
  std::shared_ptr<usb::BulkInEndpoint> claim_in(std::uint8_t address, std::uint32_t submitted) {
    auto claimed = interface_->claim_bulk_in(address);
    EXPECT_TRUE(claimed) << claimed.error().text;
    if (!claimed) return nullptr;
    for (std::uint32_t i = 0; i < submitted; ++i) {
      EXPECT_EQ(claimed.value()->submit(kTransferSize), TransferStatus::Completed);
    }
    return claimed.value();
  }

  // The next completion, with its replacement submitted first, as the streams do.
  std::optional<Completion> next(usb::BulkInEndpoint& in, Duration limit = kStall) {
    // The replacement goes in whatever the status, so the number in flight stays the same after a
    // stall, too. An empty wait submits nothing.
    auto completion = in.wait_oldest(limit);
    if (completion) {
      EXPECT_EQ(in.submit(kTransferSize), TransferStatus::Completed);
    }
    return completion;
  }

  // The gadget's record of vendor control request `count` (from 1), once it has it.
  std::string control_entry(std::size_t count) {
    std::vector<std::string> entries;
    // A transfer can end on the host before the gadget has noted it, hence the polling. The list
    // is fetched whole each time, and the last one is used.
    eventually([&] { return (entries = gadget().ok("controls")).size() >= count; }, kStall);
    return entries.size() >= count ? entries[count - 1] : "(not received)";
  }

  std::unique_ptr<Gadget> gadget_;
  std::shared_ptr<usb::UsbDevice> device_;
  std::shared_ptr<usb::UsbInterface> interface_;
};

TEST_F(HostLayer, EnumeratesTheAdapterFromSysfs) {
  const usb::DeviceRecord& record = gadget().record();
  EXPECT_EQ(record.vendor_id, 0x16C0);
  EXPECT_EQ(record.product_id, 0x27D8);
  EXPECT_EQ(record.serial, gadget().serial());
  EXPECT_EQ(record.sysfs_path, "/sys/bus/usb/devices/" + record.bus_id);
  // The expected numbers are read from sysfs by the test itself, not through the host layer, so
  // the two paths check each other.
  EXPECT_EQ(std::to_string(record.bus_number), read_attribute(record.sysfs_path + "/busnum"));
  EXPECT_EQ(std::to_string(record.address), read_attribute(record.sysfs_path + "/devnum"));
  struct stat st {};
  EXPECT_EQ(::stat(gadget().node_path().c_str(), &st), 0) << gadget().node_path();
  // The serial test on what the kernel read from the device.
  EXPECT_EQ(usb::model_from_serial(*record.serial), 'H');
  EXPECT_TRUE(usb::is_accepted_serial(*record.serial));
}

TEST_F(HostLayer, InterfaceZeroShowsTheThreeBulkEndpointsInDescriptorOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto endpoints = interface_->endpoints();
  ASSERT_EQ(endpoints.size(), 3u);
  // Bit 7 of an endpoint address is the direction: 0x81 and 0x83 are IN, 0x02 is OUT.
  const std::array<std::uint8_t, 3> addresses{0x81, 0x02, 0x83};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(endpoints[i].address, addresses[i]) << i;
    // The low two bits of the attributes hold the transfer type, and 2 is bulk.
    EXPECT_EQ(endpoints[i].attributes & 0x03, 2) << "bulk";
    EXPECT_EQ(endpoints[i].max_packet_size, 64) << "full speed";
  }
}

TEST_F(HostLayer, ClaimsAreExclusiveAndCheckedAgainstTheDescriptors) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_FALSE(device_->claim_interface(0)) << "second claim of interface 0";
  // `in` keeps its claim through the refusals that follow, which is what makes the second claim of
  // 0x81 fail. A claim made inside an EXPECT is a temporary and ends with that statement.
  auto in = interface_->claim_bulk_in(0x81);
  ASSERT_TRUE(in) << in.error().text;
  EXPECT_EQ(in.value()->max_packet_size(), 64);
  EXPECT_FALSE(interface_->claim_bulk_in(0x81)) << "claimed twice";
  EXPECT_FALSE(interface_->claim_bulk_in(0x02)) << "an OUT endpoint";
  EXPECT_FALSE(interface_->claim_bulk_out(0x83)) << "an IN endpoint";
  EXPECT_FALSE(interface_->claim_bulk_in(0x84)) << "not in the interface";
  auto out = interface_->claim_bulk_out(0x02);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(interface_->claim_bulk_in(0x83));
  in = interface_->claim_bulk_in(0x84);  // drops the first claim of 0x81
  EXPECT_TRUE(interface_->claim_bulk_in(0x81)) << "released claims can be taken again";
}

// One row of the table below. For an OUT request `out` must be as long as the length in `setup`.
struct ControlCase {
  const char* name;
  const char* script;  // gadget command run first, or nullptr
  usb::SetupPacket setup;
  std::vector<std::uint8_t> out;
  TransferStatus status;
  std::vector<std::uint8_t> reply;  // IN only
};

// GetDeviceInfo as the firmware model answers it.
const std::vector<std::uint8_t> kDeviceInfo = {1, 0, 0, 0, 2, 1, 0, 0, 1, 0, 0, 0,
                                               1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

// The cases share one gadget and run in order, so state carries over. Request 22 is written with
// 1, then a write of 2 is stalled, and reading back 1 shows that the stalled write had no effect.
// That read also expects a scripted stall to be used up by one request.
TEST_F(HostLayer, EveryControlTransferKindReachesTheAdapterAndEndsAsItAnswers) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The first 20 of 24 bytes, the same bytes that the scripted short reply spells out in hex.
  const std::vector<std::uint8_t> short_info(kDeviceInfo.begin(), kDeviceInfo.begin() + 20);
  const ControlCase cases[] = {
      {"IN, full reply", nullptr, vendor_in(0, 24), {}, TransferStatus::Completed, kDeviceInfo},
      {"IN, short reply",
       "control 0 reply 0100000002010000010000000100000001000000",
       vendor_in(0, 24),
       {},
       TransferStatus::Completed,
       short_info},
      {"IN, empty reply",
       "control 22 reply -",
       vendor_in(22, 4),
       {},
       TransferStatus::Completed,
       {}},
      {"IN, a request the firmware stalls",
       nullptr,
       vendor_in(3, 4),
       {},
       TransferStatus::Stall,
       {}},
      {"IN, stalled on request",
       "control 21 stall",
       vendor_in(21, 20),
       {},
       TransferStatus::Stall,
       {}},
      {"OUT with data", nullptr, vendor_out(22, 4), {0x01, 0, 0, 0}, TransferStatus::Completed, {}},
      {"OUT with data, stalled",
       "control 22 stall",
       vendor_out(22, 4),
       {0x02, 0, 0, 0},
       TransferStatus::Stall,
       {}},
      {"IN, reading it back",
       nullptr,
       vendor_in(22, 4),
       {},
       TransferStatus::Completed,
       {1, 0, 0, 0}},
      {"OUT without data", nullptr, vendor_out(60, 0), {}, TransferStatus::Completed, {}},
      {"OUT without data, stalled",
       "control 60 stall",
       vendor_out(60, 0),
       {},
       TransferStatus::Stall,
       {}},
  };
  std::size_t sent = 0;
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stalled requests count as well, because the gadget is expected to record them; `sent` is
    // therefore the position of this request in its list, from 1.
    ++sent;
    if (c.script != nullptr) gadget().ok(c.script);
    const Completion done = device_->control(c.setup, c.out, 10s);
    EXPECT_EQ(done.status, c.status) << usb::debug_status(done);
    // Only a completed IN request (top bit of the request type set) has reply bytes to compare.
    if ((c.setup.request_type & 0x80) != 0 && done.ok()) {
      EXPECT_EQ(hex(done.data), hex(c.reply));
    }
    // The request as it went over the wire: setup bytes, then the OUT data stage (none
    // when stalled before it).
    std::string wire = hex(c.setup.bytes());
    // "OUT with data" gives "4116000000000400/01000000": request 22 is 0x16, and the length 4 is
    // sent low byte first.
    if (!c.out.empty() && done.ok()) wire += "/" + hex(c.out);
    EXPECT_EQ(control_entry(sent), wire);
  }
}

TEST_F(HostLayer, ControlTransferThatIsNotAnsweredInTimeEndsCancelled) {
  ASSERT_NO_FATAL_FAILURE(open());
  gadget().ok("control 0 delay 3000");
  const auto start = Clock::now();
  const Completion late = device_->control(vendor_in(0, 24), {}, 200ms);
  const double elapsed = seconds_since(start);
  // Ended by libusb at its time-out (our own late cancellation leaves no ETIMEDOUT), not
  // by the answer that comes later.
  EXPECT_EQ(late.status, TransferStatus::Cancelled) << usb::debug_status(late);
  EXPECT_EQ(late.error_code, ETIMEDOUT) << usb::debug_status(late);
  // Slightly under the 200 ms limit, to leave room for timer rounding. The lower bound shows that
  // the call really waited and did not fail at once.
  EXPECT_GE(elapsed, 0.19);
  EXPECT_LT(elapsed, kPrompt);
  // Once the adapter is past its delay the device answers again.
  Completion next;
  // The first tries may still meet the delay and fail, so the request is repeated. `next` keeps
  // the last result for the message and the comparison.
  EXPECT_TRUE(eventually(
      [&] {
        next = device_->control(vendor_in(0, 24), {}, 5s);
        return next.ok();
      },
      kStall))
      << usb::debug_status(next);
  EXPECT_EQ(hex(next.data), hex(kDeviceInfo));
}

TEST_F(HostLayer, BulkInCompletesEachChunkInOrderWithFourTransfersInFlight) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto in = claim_in(0x81, 4);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->outstanding(), 4u);
  const auto a = pattern(24, 1), b = pattern(48, 2), c = pattern(64, 3), d = pattern(1008, 4),
             e = pattern(1100, 5);
  // The "-" sends an empty chunk, expected as a completion without data. The 64 bytes of `c` alone
  // would leave the transfer open, so the empty packet after them ends it. `d` is 15 whole packets
  // and one of 48 bytes, which ends it by being short. `e` fills 1024 bytes and leaves 76, a
  // packet of 64 and one of 12.
  gadget().ok(fmt::format("in 81 {} {} - {} {} {}", hex(a), hex(b), hex(c), hex(d), hex(e)));
  // A whole packet ends with a zero-length packet; a chunk beyond one transfer fills it
  // and goes on in the next.
  const std::vector<std::vector<std::uint8_t>> expected = {
      a, b, {}, c, d, {e.begin(), e.begin() + 1024}, {e.begin() + 1024, e.end()}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto done = next(*in);
    ASSERT_TRUE(done) << "completion " << i << " did not come";
    EXPECT_EQ(done->status, TransferStatus::Completed) << usb::debug_status(*done);
    EXPECT_EQ(done->transferred, expected[i].size()) << i;
    EXPECT_EQ(hex(done->data), hex(expected[i])) << i;
  }
  // next() replaced each completed transfer, so there are as many in flight as at the start.
  EXPECT_EQ(in->outstanding(), 4u);
  EXPECT_FALSE(in->wait_oldest(50ms)) << "nothing more was sent";
}

TEST_F(HostLayer, ReceiveStreamAt21000FramesPerSecondArrivesCompleteAndInOrder) {
  // At the nominal rate this is two seconds of traffic and 42000 * 24 = 1008000 bytes.
  constexpr std::uint64_t kFrames = 42000;
  constexpr std::uint64_t kRate = 21000;
  ASSERT_NO_FATAL_FAILURE(open());
  auto in = claim_in(0x81, 4);
  ASSERT_TRUE(in);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kFrames * 24);
  gadget().ok(fmt::format("rx-stream {} {}", kFrames, kRate));
  // However slow the guest, data keeps coming; only a stream that stops ends the loop.
  auto last_data = Clock::now();
  while (bytes.size() < kFrames * 24 && Clock::now() - last_data < kStall) {
    // Waits in steps of 1 s, well under kStall, so the loop condition is looked at again between
    // them. A step without data is no failure by itself.
    auto done = next(*in, 1s);
    if (!done) continue;
    ASSERT_EQ(done->status, TransferStatus::Completed) << usb::debug_status(*done);
    bytes.insert(bytes.end(), done->data.begin(), done->data.end());
    last_data = Clock::now();
  }
  ASSERT_EQ(bytes.size(), kFrames * 24) << "the stream stopped";
  // Transfers may end anywhere within a record, so the bytes are joined first and cut into 24-byte
  // records only here. ASSERT stops at the first wrong record; one lost record would otherwise
  // report every later one.
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    const auto expected = stream_record(i);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 24 * i))
        << "record " << i << " is not the " << i << "th record sent";
  }
  std::vector<std::string> stats;
  // Polls with command() because ok() would fail the test on each reply that is not yet "ok".
  ASSERT_TRUE(
      eventually([&] { return gadget().command("stream-stats").rfind("ok", 0) == 0; }, kStall));
  stats = gadget().ok("stream-stats");
  EXPECT_EQ(stat_value(stats, "sent"), kFrames);
  // The adapter sends no faster than the host takes the data, so the rate is the emulated
  // machine's (about 15 times slower than the host, and shared): shown, not checked.
  const double elapsed = static_cast<double>(stat_value(stats, "elapsed_us")) / 1e6;
  std::printf("stream: %llu frames in %.2f s (%.0f frames/s), worst lag %.1f ms\n",
              static_cast<unsigned long long>(kFrames), elapsed,
              static_cast<double>(kFrames) / elapsed,
              static_cast<double>(stat_value(stats, "max_lag_us")) / 1000);
}

TEST_F(HostLayer, BulkOutRecordsReachTheAdapterByteForByte) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto out = interface_->claim_bulk_out(0x02);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out.value()->max_packet_size(), 64);
  const std::vector<std::vector<std::uint8_t>> records = {
      {0, 8, 0, 1, 0x23, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
      {0, 0, 6, 2, 0x23, 0x01, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 3, 4, 0, 0xFF, 0xFF, 0xFF, 0x9F, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0},
  };
  std::vector<std::string> sent;
  for (const auto& record : records) {
    // Each record is finished before the next one starts, so the order in which the gadget
    // receives them is fixed and the lists can be compared whole.
    const Completion done = usb::blocking_bulk_out(*out.value(), record, 10s);
    EXPECT_EQ(done.status, TransferStatus::Completed) << usb::debug_status(done);
    EXPECT_EQ(done.transferred, 16u);
    sent.push_back(hex(record));
  }
  EXPECT_EQ(gadget().wait_out(sent.size()), sent);
}

TEST_F(HostLayer, BulkOutThatTheAdapterDoesNotTakeIsCancelledAtItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto out = interface_->claim_bulk_out(0x02);
  ASSERT_TRUE(out) << out.error().text;
  // Different fill bytes show which of the two records arrived.
  const std::vector<std::uint8_t> first(16, 0x11), second(16, 0x22);
  // Paused before the transfer starts, so the endpoint cannot take the record before the time-out.
  gadget().ok("out-pause 1");
  const auto start = Clock::now();
  const Completion late = usb::blocking_bulk_out(*out.value(), first, 200ms);
  const double elapsed = seconds_since(start);
  EXPECT_EQ(late.status, TransferStatus::Cancelled) << usb::debug_status(late);
  EXPECT_GE(elapsed, 0.19);
  EXPECT_LT(elapsed, kPrompt);
  gadget().ok("out-pause 0");
  const Completion done = usb::blocking_bulk_out(*out.value(), second, 10s);
  EXPECT_EQ(done.status, TransferStatus::Completed) << usb::debug_status(done);
  // The comparison is with the whole list: a first record that had slipped through would stand
  // before the second and fail it.
  EXPECT_EQ(gadget().wait_out(1), std::vector<std::string>{hex(second)})
      << "the cancelled record never arrived";
}

TEST_F(HostLayer, ClearHaltLetsAStalledReceiveEndpointDeliverAgain) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto in = claim_in(0x81, 4);
  ASSERT_TRUE(in);
  const auto record = stream_record(7);
  // The stall is set before the data is queued, so that the record has to wait behind it.
  gadget().ok("stall 81");
  gadget().ok("in 81 " + hex(record));
  int stalls = 0;
  std::optional<std::vector<std::uint8_t>> data;
  // With four transfers queued, one halt may bring back more than one of them stalled. Each stall
  // is therefore cleared and the loop goes on until data comes; the wait inside next() bounds
  // every round.
  while (!data) {
    auto done = next(*in);
    ASSERT_TRUE(done) << "no completion after " << stalls << " stalls";
    if (done->status == TransferStatus::Stall) {
      ++stalls;
      const Completion cleared = device_->clear_halt(0x81);
      ASSERT_TRUE(cleared.ok()) << usb::debug_status(cleared);
      continue;
    }
    ASSERT_EQ(done->status, TransferStatus::Completed) << usb::debug_status(*done);
    data = done->data;
  }
  // Without at least one stall the record would have come through an endpoint that was never
  // halted, and the test would show nothing.
  EXPECT_GE(stalls, 1);
  EXPECT_EQ(hex(*data), hex(record));
}

TEST_F(HostLayer, CancelAllBringsEveryTransferBackCancelled) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto in = claim_in(0x81, 4);
  ASSERT_TRUE(in);
  const auto start = Clock::now();
  in->cancel_all();
  // Uses wait_oldest directly, because next() would submit a new transfer for each cancelled one
  // and the count would not reach 0.
  for (int i = 0; i < 4; ++i) {
    auto done = in->wait_oldest(kStall);
    ASSERT_TRUE(done) << "cancelled transfer " << i << " did not come back";
    EXPECT_EQ(done->status, TransferStatus::Cancelled) << usb::debug_status(*done);
  }
  EXPECT_EQ(in->outstanding(), 0u);
  EXPECT_LT(seconds_since(start), kPrompt);
}

TEST_F(HostLayer, UnplugEndsTheTransfersInFlightAndLaterCallsFailDisconnected) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto in = claim_in(0x81, 4);
  ASSERT_TRUE(in);
  auto claimed = interface_->claim_bulk_out(0x02);
  ASSERT_TRUE(claimed) << claimed.error().text;
  // Moved out of `claimed`, so that out.reset() below really lets go of the endpoint; a handle
  // left in `claimed` would keep it until the end of the test.
  std::shared_ptr<usb::BulkOutEndpoint> out = std::move(claimed).value();
  // Far more frames than the test reads: at 21000 a second they would last over an hour, so the
  // stream is still running at the unplug.
  gadget().ok("rx-stream 100000000 21000");
  // Twenty good completions first, so that a later failure can be put down to the unplug.
  for (int i = 0; i < 20; ++i) {
    auto done = next(*in);
    ASSERT_TRUE(done && done->ok()) << "the stream does not flow";
  }
  // Reading goes on while the adapter goes away, as the receive worker's would.
  std::thread unplugger([&] { gadget().unplug(); });
  std::optional<Completion> failed;
  const auto deadline = Clock::now() + kStall;
  // No ASSERT may stand between the start of the thread and its join: leaving the function with
  // the thread still joinable would end the program. The deadline keeps a stream that never fails
  // from looping for ever.
  while (!failed && Clock::now() < deadline) {
    auto done = in->wait_oldest(1s);
    if (!done) continue;
    if (!done->ok()) failed = done;
    (void)in->submit(kTransferSize);  // refused once the device is gone
  }
  unplugger.join();
  ASSERT_TRUE(failed) << "the stream went on after the unplug";
  std::printf("first failed transfer after the unplug: %s\n", usb::debug_status(*failed).c_str());
  // The first failure may carry either status; only the calls made after the drain must say
  // Disconnected.
  EXPECT_TRUE(failed->status == TransferStatus::Disconnected ||
              failed->status == TransferStatus::Fault)
      << usb::debug_status(*failed);
  // Nothing is submitted in this loop, so the count can only fall. Each remaining transfer must
  // come back, and none of them with data.
  while (in->outstanding() > 0) {
    auto done = in->wait_oldest(kStall);
    ASSERT_TRUE(done) << "a transfer in flight did not come back after the unplug";
    EXPECT_FALSE(done->ok()) << "data after the unplug";
  }
  EXPECT_EQ(in->submit(kTransferSize), TransferStatus::Disconnected);
  EXPECT_EQ(device_->control(vendor_in(0, 24), {}, 1s).status, TransferStatus::Disconnected);
  EXPECT_EQ(device_->control(vendor_out(60, 0), {}, 1s).status, TransferStatus::Disconnected);
  const std::vector<std::uint8_t> record(16, 0);
  EXPECT_EQ(usb::blocking_bulk_out(*out, record, 1s).status, TransferStatus::Disconnected);
  EXPECT_EQ(device_->clear_halt(0x81).status, TransferStatus::Disconnected);
  const auto start = Clock::now();
  // Endpoints go before their interface and the interface before the device. TearDown then finds
  // both members empty.
  in.reset();
  out.reset();
  interface_.reset();
  device_.reset();
  EXPECT_LT(seconds_since(start), kPrompt) << "closing an unplugged device";
}

TEST_F(HostLayer, ClosingReleasesTheInterfaceAndTheDeviceNode) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto in = claim_in(0x81, 4);
  ASSERT_TRUE(in);
  auto claimed = interface_->claim_bulk_out(0x02);
  ASSERT_TRUE(claimed);
  // As in the unplug test, moved so that `out` is the handle that counts when it is reset.
  std::shared_ptr<usb::BulkOutEndpoint> out = std::move(claimed).value();
  const std::string driver = gadget().interface_dir() + "/driver";
  // Zero-filled and read with one byte to spare, because readlink adds no terminator.
  char target[256] = {};
  ASSERT_GT(::readlink(driver.c_str(), target, sizeof target - 1), 0)
      << "interface 0 is not claimed";
  // The link ends in the name of the bound driver, so the part after the last slash is compared.
  // The kernel binds usbfs to an interface claimed from user space.
  EXPECT_EQ(std::string(target).substr(std::string(target).rfind('/') + 1), "usbfs");
  EXPECT_EQ(open_descriptors_of(gadget().node_path()), 1);

  const auto start = Clock::now();
  // The four receives are still in flight here, so letting go of the endpoint has to deal with
  // them; TearDown checks that none was logged as abandoned.
  in.reset();
  out.reset();
  interface_.reset();
  device_.reset();
  EXPECT_LT(seconds_since(start), kPrompt) << "closing with transfers in flight";
  struct stat st {};
  // lstat looks at the link itself, which exists only while a driver is bound to the interface.
  EXPECT_NE(::lstat(driver.c_str(), &st), 0) << "interface 0 is still claimed";
  // The count was 1 while the device was open, so 0 shows that the close gave the descriptor back.
  EXPECT_EQ(open_descriptors_of(gadget().node_path()), 0);
}

}  // namespace
}  // namespace norvo::kernel
