// NativeNorvoDevice.get_bittiming_snapshot: the adapter's configured timing, its clock and
// the raw registers of its CAN controller, with the configured timing judged against the
// adapter's limits and compared with what the controller has actually programmed.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/bit_timing.hpp"
#include "py/device.hpp"
#include "py/device_query.hpp"
#include "py/dict_builder.hpp"
#include "usb/control.hpp"
#include "usb/queries.hpp"

namespace norvo::py {
namespace {

using usb::NorvoDevice;

// The timing block takes the first 32 bytes and six 32-bit words follow: 32 + 6 * 4 = 56. A new
// field changes this number together with the offsets in read_snapshot.
constexpr std::uint16_t kSnapshotSize = 56;
constexpr std::uint16_t kSnapshotValue = 1;  // wValue of CanBittiming that asks for it

// One reply of the adapter in decoded form. read_snapshot fills it by position, so the order of
// the members must match the order of the offsets there. The words after `configured` share one
// type, so swapping two of them would compile and mix up registers.
struct Snapshot {
  usb::BitTiming configured;
  std::uint32_t clock_freq = 0;
  std::uint32_t btimr = 0;
  std::uint32_t ctlr = 0;
  std::uint32_t statr = 0;
  std::uint32_t errsr = 0;
  std::uint32_t bus_state = 0;
};

Result<Snapshot> read_snapshot(const NorvoDevice& device) {
  // The cached capabilities may be older than the firmware now running.
  auto fresh = usb::read_capabilities(device);
  if (!fresh) return std::move(fresh).error();
  // The caller has already tested the cached capabilities. Getting here without the feature means
  // that the running firmware differs from what the cache says, which is an error and not the
  // plain None of an adapter that never advertised it.
  if (!fresh->has_feature(usb::feature::kBittimingSnapshot)) {
    return DeviceError::NotSupported("active CAN timing readback unavailable; upgrade firmware");
  }
  auto reply = usb::control_in(device, usb::VendorRequest::CanBittiming, kSnapshotValue,
                               kSnapshotSize, usb::kControlTimeout);
  if (!reply) return std::move(reply).error();
  // The exact length is required before decoding: the last word is read from bytes 52 to 55, and a
  // reply of another length may have another layout.
  if (reply->size() != kSnapshotSize) {
    return DeviceError::Communication(
        fmt::format("invalid bit timing snapshot length: expected {}, received {}", kSnapshotSize,
                    reply->size()));
  }
  const auto& r = reply.value();
  return Snapshot{usb::decode_bit_timing(r), usb::le32(r, 32), usb::le32(r, 36), usb::le32(r, 40),
                  usb::le32(r, 44),          usb::le32(r, 48), usb::le32(r, 52)};
}

// The register stores each parameter minus one, so one is added to each field. For 0x011C0005 the
// fields are 5, 12, 1 and 1, which gives brp 6, tseg1 13, tseg2 2 and sjw 2. After the addition no
// parameter can be zero.
core::AcceptedTiming decode_btimr(std::uint32_t btimr) {
  return {(btimr & 0x3FF) + 1, ((btimr >> 16) & 0xF) + 1, ((btimr >> 20) & 0x7) + 1,
          ((btimr >> 24) & 0x3) + 1};
}

// Combines the firmware's view, `bus_state`, with the raw registers; the order of the tests
// decides which one wins. States above sleeping are handled first, then bus-off. Where the two
// sources disagree the answer is "transitioning": a stopped controller with the bus-off bit 0x04
// set in `errsr` gives that, and the same controller with the bit clear gives "inactive".
const char* peripheral_state(const Snapshot& s) {
  const bool stopped =
      s.bus_state == usb::bus_state::kStopped || s.bus_state == usb::bus_state::kSleeping;
  const bool errsr_bus_off = (s.errsr & 0x04) != 0;
  if (s.bus_state > usb::bus_state::kSleeping) return "transitioning";
  if (s.bus_state == usb::bus_state::kBusOff) return "bus_off";
  if (errsr_bus_off) return stopped ? "transitioning" : "bus_off";
  if (stopped) return "inactive";
  // Reached only when the state is neither stopped, sleeping nor bus-off. One of the two lowest
  // bits set in either register is enough to withhold "running", and with it the timing comparison
  // in snapshot_result.
  if (((s.ctlr | s.statr) & 0x03) != 0) return "transitioning";
  return "running";
}

// The four controller parameters with the bit rate, sample point and time quantum they
// give at `clock_freq`; a null Ref with an exception set on failure.
Ref timing_snapshot_dict(const core::AcceptedTiming& t, std::uint32_t clock_freq) {
  Ref dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict.get();
  if (!dict_set_u32(d, "brp", t.brp) || !dict_set_u32(d, "tseg1", t.tseg1) ||
      !dict_set_u32(d, "tseg2", t.tseg2) || !dict_set_u32(d, "sjw", t.sjw)) {
    return Ref();
  }
  std::optional<double> bitrate, sample_point, tq;
  // A zero in any input leaves all three derived values empty instead of dividing by zero. The
  // four parameters are in the dict regardless.
  if (clock_freq != 0 && t.brp != 0 && t.tseg1 != 0 && t.tseg2 != 0 && t.sjw != 0) {
    // One bit is a fixed quantum plus the two segments. At 48 MHz with brp 6, tseg1 13 and tseg2 2
    // there are 16 quanta: 48,000,000 / (6 * 16) = 500,000 bit/s, a sample point of 100 * 14 / 16
    // = 87.5 percent and a quantum of 6 * 10^9 / 48,000,000 = 125 ns. The products are 64-bit
    // because 6 * 10^9 already exceeds 32 bits.
    const std::uint64_t quanta = 1 + std::uint64_t{t.tseg1} + t.tseg2;
    bitrate = static_cast<double>(clock_freq) / static_cast<double>(t.brp * quanta);
    sample_point =
        static_cast<double>(100 * (1 + std::uint64_t{t.tseg1})) / static_cast<double>(quanta);
    tq =
        static_cast<double>(t.brp * std::uint64_t{1'000'000'000}) / static_cast<double>(clock_freq);
  }
  if (!dict_set_optional_float(d, "bitrate_hz", bitrate) ||
      !dict_set_optional_float(d, "sample_point_percent", sample_point) ||
      !dict_set_optional_float(d, "tq_ns", tq)) {
    return Ref();
  }
  return dict;
}

Ref raw_dict(const Snapshot& s) {
  Ref dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict.get();
  if (!dict_set_u32(d, "btimr", s.btimr) || !dict_set_u32(d, "ctlr", s.ctlr) ||
      !dict_set_u32(d, "statr", s.statr) || !dict_set_u32(d, "errsr", s.errsr) ||
      !dict_set_u32(d, "bus_state", s.bus_state)) {
    return Ref();
  }
  return dict;
}

// Judges first and builds the dict afterwards. Each failing step returns null with the exception
// set, and the Ref objects drop whatever was already built.
PyObject* snapshot_result(const Snapshot& s, const core::BtConst& limits) {
  const core::AcceptedTiming programmed = decode_btimr(s.btimr);
  const char* peripheral = peripheral_state(s);
  // The result has three outcomes: an error makes the configuration "invalid" and keeps its text,
  // an empty value leaves it "unset", and a timing makes it "valid". `configured` is filled in the
  // last case only.
  auto validated = core::validate_configured_timing(s.configured, limits);
  std::optional<core::AcceptedTiming> configured;
  std::optional<std::string> validation_error;
  const char* configured_state = "unset";
  if (!validated) {
    configured_state = "invalid";
    validation_error = validated.error().display();
  } else if (validated.value()) {
    configured_state = "valid";
    configured = *validated.value();
  }
  std::optional<bool> timing_matches;
  // The comparison is made only for a valid configuration on a running controller; otherwise the
  // answer stays empty, which is different from false. The string_view makes this a comparison of
  // text and not of pointers.
  if (configured && std::string_view(peripheral) == "running") {
    timing_matches = *configured == programmed;
  }

  Ref raw = raw_dict(s);
  if (!raw) return nullptr;
  Ref dict = new_dict();
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // Two kinds of absence are kept apart: an empty optional means there is no valid configuration
  // to describe, while a null Ref inside it means that building the dict failed.
  std::optional<Ref> configured_parameters;
  if (configured) configured_parameters = timing_snapshot_dict(*configured, s.clock_freq);
  // The chain stops at the first failure, so no further Python call is made while an exception is
  // pending.
  if (!dict_set_object(d, "configured", bittiming_dict(s.configured)) ||
      !dict_set_str(d, "configured_state", configured_state) ||
      !dict_set_configured_parameters(d, std::move(configured_parameters)) ||
      !dict_set_object(d, "programmed", timing_snapshot_dict(programmed, s.clock_freq)) ||
      !dict_set_u32(d, "clock_freq", s.clock_freq) || !dict_set_u32(d, "bus_state", s.bus_state) ||
      !dict_set_str(d, "peripheral_state", peripheral) ||
      !dict_set_optional_bool(d, "timing_matches", timing_matches)) {
    return nullptr;
  }
  auto consistent = core::timing_metadata_consistent(s.configured, s.clock_freq, limits);
  if (!dict_set_optional_bool(
          d, "metadata_consistent",
          consistent ? std::optional<bool>(consistent.value()) : std::nullopt) ||
      !dict_set_validation_error(d, std::move(validation_error)) ||
      !dict_set_bool(d, "listen_only", (s.btimr & 0x80000000u) != 0) ||
      !dict_set_bool(d, "loopback", (s.btimr & 0x40000000u) != 0) ||
      !dict_set_object(d, "raw", std::move(raw))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* device_get_bittiming_snapshot(PyObject* self, PyObject*) {
  const NativeDeviceRecord& record = record_of(self);
  // Read into a local before the query, so the callback carries one bool and does not reach back
  // into the record.
  const bool advertised = record.capabilities.has_feature(usb::feature::kBittimingSnapshot);
  auto read = query_open_device(
      self,
      [advertised](HandleState&, const NorvoDevice& device) -> Result<std::optional<Snapshot>> {
        // Returns an empty optional, which becomes None below. The test sits inside the query, so
        // it is made only after the query has supplied an open device.
        if (!advertised) return std::optional<Snapshot>();
        auto snapshot = read_snapshot(device);
        if (!snapshot) return std::move(snapshot).error();
        return std::optional<Snapshot>(snapshot.value());
      });
  if (!read) return read.error().raise();
  if (!read.value()) Py_RETURN_NONE;
  return snapshot_result(*read.value(), record.bt_const);
}

}  // namespace norvo::py
