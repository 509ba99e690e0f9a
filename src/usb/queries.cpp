/*
 * Turns the adapter's vendor control replies into typed values. Each reader requests a fixed
 * number of bytes through control_in, hands a failed request on as its own error, and picks fields
 * by byte offset only once the length is known to suffice, because le32 and quad check no bounds.
 * The name readers share one raw read and differ in how they treat bad bytes, with a single UTF-8
 * scanner behind both.
 */
#include "usb/queries.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "usb/control.hpp"

namespace norvo::usb {
namespace {

// Sizes in bytes, used as the requested length and for checking what arrived. The decoders'
// offsets must stay inside them: the last BtConst word, for example, takes bytes 44 to 47 of 48.
constexpr std::size_t kDeviceInfoSize = 24;
constexpr std::size_t kCapabilitiesSize = 24;
constexpr std::size_t kBtConstSize = 48;
constexpr std::size_t kBusStatusSize = 20;
constexpr std::size_t kModeSize = 4;
constexpr std::size_t kBitTimingSize = 32;
constexpr std::size_t kLastErrorBxCanSize = 8;
constexpr std::size_t kLastErrorLegacySize = 4;
constexpr std::size_t kDeviceNameSize = 16;

// One fixed-size IN request whose reply must be at least `size` bytes long.
Result<std::vector<std::uint8_t>> read_fixed(const NorvoDevice& device, VendorRequest request,
                                             std::size_t size, const char* short_text) {
  auto reply = control_in(device, request, 0, static_cast<std::uint16_t>(size), kControlTimeout);
  if (!reply) return std::move(reply).error();
  // Callers index up to size - 1 with no further test, so a short reply has to end here.
  if (reply->size() < size) return DeviceError::Communication(short_text);
  return reply;
}

// Copies four bytes in the order received; offset + 3 must lie inside the span.
std::array<std::uint8_t, 4> quad(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return {bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]};
}

// Length of the well-formed UTF-8 sequence at `i`, or of its maximal invalid prefix
// (at least 1) with `valid` false.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, bool& valid) {
  const std::uint8_t lead = s[i];
  valid = false;
  if (lead < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t need;
  // Range of the second byte only. Some leads narrow it below, while later bytes use the full 0x80
  // to 0xBF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 could start only overlong forms, so they drop to the last branch, as do stray
  // continuation bytes and 0xF5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 1;
  }
  // The length grows only over accepted bytes. For E2 82 41 the loop takes 82, stops at 41 and
  // returns 2, so the scan resumes at the letter A; for E0 80 the second byte is below A0 and the
  // result is 1.
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // Input that ends inside a sequence counts as invalid, with the length covering the bytes that
    // were there.
    if (i + len >= s.size()) return len;
    const std::uint8_t c = s[i + len];
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    if (c < min || c > max) return len;
    ++len;
  }
  valid = true;
  return len;
}

// Explicit ranges keep the answer independent of the locale.
bool is_name_char(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::array<std::uint8_t, 4> le32_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

// Each byte is widened before its shift, so a high byte of 0x80 or more cannot run into the sign
// bit of an int. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

std::uint32_t BxCanLastError::lec() const { return le32(bytes, 0); }
std::uint32_t BxCanLastError::errsr() const { return le32(bytes, 4); }

// Values are matched by position, so this order has to agree with BitTiming and with the words
// array in encode_bit_timing.
BitTiming decode_bit_timing(std::span<const std::uint8_t> bytes) {
  return BitTiming{le32(bytes, 0),  le32(bytes, 4),  le32(bytes, 8),  le32(bytes, 12),
                   le32(bytes, 16), le32(bytes, 20), le32(bytes, 24), le32(bytes, 28)};
}

std::array<std::uint8_t, 32> encode_bit_timing(const BitTiming& timing) {
  const std::uint32_t words[8] = {timing.bitrate,  timing.sample_point, timing.tq,
                                  timing.prop_seg, timing.phase_seg1,   timing.phase_seg2,
                                  timing.sjw,      timing.brp};
  std::array<std::uint8_t, 32> out{};
  for (std::size_t w = 0; w < 8; ++w) {
    for (std::size_t b = 0; b < 4; ++b) {
      // Byte b of word w carries bits 8b to 8b + 7: out[9] is word 2, byte 1, which holds bits 8
      // to 15 of tq.
      out[w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    }
  }
  return out;
}

Result<BtConst> decode_bt_const(std::span<const std::uint8_t> reply) {
  if (reply.size() < kBtConstSize) return DeviceError::Communication("Invalid bt_const response");
  BtConst c;
  // The name is copied as received, zero bytes included; the numeric words start at offset 16.
  std::copy_n(reply.begin(), c.name.size(), c.name.begin());
  c.tseg1_min = le32(reply, 16);
  c.tseg1_max = le32(reply, 20);
  c.tseg2_min = le32(reply, 24);
  c.tseg2_max = le32(reply, 28);
  c.sjw_max = le32(reply, 32);
  c.brp_min = le32(reply, 36);
  c.brp_max = le32(reply, 40);
  c.brp_inc = le32(reply, 44);
  return c;
}

Result<DeviceInfo> read_device_info(const NorvoDevice& device) {
  auto reply = read_fixed(device, VendorRequest::GetDeviceInfo, kDeviceInfoSize,
                          "Invalid device info response");
  if (!reply) return std::move(reply).error();
  const std::vector<std::uint8_t>& r = *reply;
  DeviceInfo info;
  info.hardware_version = quad(r, 0);
  info.firmware_version = quad(r, 4);
  info.bootloader_version = quad(r, 8);
  info.min_host_api_version = quad(r, 12);
  // Bytes 17 to 19 are not read; the next word starts at 20.
  info.channel_count = r[16];
  info.hardware_id = le32(r, 20);
  return info;
}

Result<DeviceCapabilities> read_capabilities(const NorvoDevice& device) {
  auto reply = read_fixed(device, VendorRequest::GetDeviceCapabilities, kCapabilitiesSize,
                          "Invalid capabilities response");
  if (!reply) return std::move(reply).error();
  const std::vector<std::uint8_t>& r = *reply;
  return DeviceCapabilities{le32(r, 0),  le32(r, 4),  le32(r, 8),
                            le32(r, 12), le32(r, 16), le32(r, 20)};
}

Result<BtConst> read_bt_const(const NorvoDevice& device) {
  // Needs no read_fixed, since decode_bt_const checks the length itself.
  auto reply = control_in(device, VendorRequest::GetBtConst, 0, kBtConstSize, kControlTimeout);
  if (!reply) return std::move(reply).error();
  return decode_bt_const(*reply);
}

Result<BusStatus> read_bus_state(const NorvoDevice& device) {
  auto reply = read_fixed(device, VendorRequest::Bus, kBusStatusSize, "Invalid bus state response");
  if (!reply) return std::move(reply).error();
  const std::vector<std::uint8_t>& r = *reply;
  return BusStatus{le32(r, 0), le32(r, 4), le32(r, 8), le32(r, 12), le32(r, 16)};
}

Result<std::uint32_t> read_mode(const NorvoDevice& device) {
  auto reply = control_in(device, VendorRequest::Mode, 0, kModeSize, kControlTimeout);
  if (!reply) return std::move(reply).error();
  std::uint32_t word = 0;
  // Starting from 0 lets a short reply decode: bytes 03 01 give 0x0103, and an empty reply gives
  // 0.
  for (std::size_t i = 0; i < reply->size(); ++i) {
    word |= static_cast<std::uint32_t>((*reply)[i]) << (8 * i);
  }
  return word;
}

Result<BitTiming> read_bit_timing(const NorvoDevice& device) {
  auto reply =
      read_fixed(device, VendorRequest::CanBittiming, kBitTimingSize, "Invalid bittiming response");
  if (!reply) return std::move(reply).error();
  return decode_bit_timing(*reply);
}

Result<LastError> read_last_error(const NorvoDevice& device) {
  // Taken before the first request, so the time that request uses counts against the retry.
  const auto start = std::chrono::steady_clock::now();
  auto reply =
      control_in(device, VendorRequest::GetLastError, 0, kLastErrorBxCanSize, kControlTimeout);
  // Only a stall leads to the shorter request; other errors, a timeout included, go straight to
  // the caller.
  if (!reply && reply.error().is_usb(UsbErrorKind::Stall)) {
    // Firmware that knows only the 4-byte form stalls the 8-byte request; the retry gets
    // what is left of the same second.
    const Duration left = kControlTimeout - (std::chrono::steady_clock::now() - start);
    // A stall after 300 ms of the 1 s budget leaves 700 ms for the retry; with nothing left, no
    // second request is sent.
    if (left <= Duration::zero()) return DeviceError::Timeout();
    reply = control_in(device, VendorRequest::GetLastError, 0, kLastErrorLegacySize, left);
  }
  if (!reply) return std::move(reply).error();
  const std::vector<std::uint8_t>& r = *reply;
  // The length selects the layout, so it is compared exactly, unlike the minimum check in
  // read_fixed. Four bytes count as the legacy form even when they answer the 8-byte request, and
  // any other length is an error.
  if (r.size() == kLastErrorBxCanSize) {
    BxCanLastError e;
    std::copy_n(r.begin(), e.bytes.size(), e.bytes.begin());
    return LastError(e);
  }
  if (r.size() == kLastErrorLegacySize) {
    LegacyLastError e;
    std::copy_n(r.begin(), e.bytes.size(), e.bytes.begin());
    return LastError(e);
  }
  return DeviceError::Communication("invalid GET_LAST_ERROR length (expected legacy 4 or bxCAN 8)");
}

Result<std::vector<std::uint8_t>> read_device_name_raw(const NorvoDevice& device) {
  auto reply = control_in(device, VendorRequest::DeviceName, 0, kDeviceNameSize, kControlTimeout);
  if (!reply) return std::move(reply).error();
  std::vector<std::uint8_t>& r = *reply;
  // Without a zero byte, find returns the end and the whole reply stays; a leading zero leaves an
  // empty vector.
  r.erase(std::find(r.begin(), r.end(), std::uint8_t{0}), r.end());
  return reply;
}

Result<std::string> read_device_name(const NorvoDevice& device) {
  auto raw = read_device_name_raw(device);
  if (!raw) return std::move(raw).error();
  return decode_utf8_lossy(*raw);
}

Result<std::string> read_device_name_strict(const NorvoDevice& device) {
  auto raw = read_device_name_raw(device);
  if (!raw) return std::move(raw).error();
  const std::vector<std::uint8_t>& r = *raw;
  // Must be tested separately, because an empty name would pass both checks below.
  if (r.empty()) return DeviceError::Hardware("device reported an empty name");
  // Comes before the character test so that malformed bytes get their own message; well-formed
  // non-ASCII text is rejected by the next check.
  if (!is_valid_utf8(r)) return DeviceError::Hardware("device name is not valid UTF-8");
  if (!std::all_of(r.begin(), r.end(), is_name_char)) {
    return DeviceError::Hardware("device name contains illegal characters");
  }
  return std::string(r.begin(), r.end());
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Only a starting size: an invalid byte can grow into three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    const std::size_t len = utf8_sequence(bytes, i, valid);
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      // These three bytes encode U+FFFD, added once per invalid prefix: 41 FF 42 becomes A, the
      // replacement character, B.
      out += "\xEF\xBF\xBD";
    }
    // The length is at least 1 even for invalid input, so the loop always ends.
    i += len;
  }
  return out;
}

// Stops at the first malformed sequence; empty input counts as valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    i += utf8_sequence(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

}  // namespace norvo::usb
