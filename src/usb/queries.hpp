// Typed readers of the adapter's state and limits, and the layouts of their replies.
// Every reader is one synchronous vendor IN request (two for the last error) on the
// caller's thread; none keeps state. Replies are little-endian; a short reply is a
// Communication error, extra bytes are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/bit_timing.hpp"
#include "usb/device.hpp"
#include "usb/error.hpp"

namespace norvo::usb {

using core::BitTiming;
using core::BtConst;

// Bits of DeviceCapabilities::features_supported.
namespace feature {
inline constexpr std::uint32_t kIdentify = 0x01;
inline constexpr std::uint32_t kTermination = 0x04;
inline constexpr std::uint32_t kLedControl = 0x08;
inline constexpr std::uint32_t kTemperature = 0x10;
inline constexpr std::uint32_t kTxResults = 0x20;  // TX_RESULTS
inline constexpr std::uint32_t kCancelTx = 0x40;   // CANCEL_TX
inline constexpr std::uint32_t kBittimingSnapshot = 0x80;
}  // namespace feature

// Bits of the controller mode word (and of DeviceCapabilities::ctrlmode_supported).
namespace ctrlmode {
inline constexpr std::uint32_t kLoopback = 0x01;
inline constexpr std::uint32_t kListenOnly = 0x02;
inline constexpr std::uint32_t kTripleSampling = 0x04;
inline constexpr std::uint32_t kOneShot = 0x08;
inline constexpr std::uint32_t kBerrReporting = 0x10;
inline constexpr std::uint32_t kClassicMask = 0x1F;  // the named classic CAN modes
inline constexpr std::uint32_t kFd = 0x20;
inline constexpr std::uint32_t kPresumeAck = 0x40;  // PRESUME_ACK
inline constexpr std::uint32_t kFdNonIso = 0x80;
inline constexpr std::uint32_t kFdMask = kFd | kFdNonIso;
}  // namespace ctrlmode

// BusStatus::state, numbered as the Linux CAN controller states.
namespace bus_state {
inline constexpr std::uint32_t kErrorActive = 0;
inline constexpr std::uint32_t kErrorWarning = 1;
inline constexpr std::uint32_t kErrorPassive = 2;
inline constexpr std::uint32_t kBusOff = 3;
inline constexpr std::uint32_t kStopped = 4;
inline constexpr std::uint32_t kSleeping = 5;
}  // namespace bus_state

// Reply of GetDeviceInfo. Versions are four numbers, one byte each, in byte order.
struct DeviceInfo {
  std::array<std::uint8_t, 4> hardware_version{};
  std::array<std::uint8_t, 4> firmware_version{};
  std::array<std::uint8_t, 4> bootloader_version{};
  std::array<std::uint8_t, 4> min_host_api_version{};
  std::uint8_t channel_count = 0;
  std::uint32_t hardware_id = 0;
};

// Reply of GetDeviceCapabilities.
struct DeviceCapabilities {
  std::uint32_t clock_freq = 0;  // CAN controller clock, Hz
  std::uint32_t tx_data_buffer_size = 0;
  std::uint32_t rx_data_buffer_size = 0;
  std::uint32_t ctrlmode_supported = 0;  // ctrlmode bits
  std::uint32_t features_supported = 0;  // feature bits
  std::uint32_t temperature_sensors = 0;

  bool has_feature(std::uint32_t bit) const { return (features_supported & bit) != 0; }
};

// Reply of Bus.
struct BusStatus {
  std::uint32_t state = 0;  // bus_state
  std::uint32_t rx_error_count = 0;
  std::uint32_t tx_error_count = 0;
  std::uint32_t bus_off_count = 0;
  std::uint32_t last_error_code = 0;
};

// The 4-byte GetLastError reply: code (0 none, 1 bit, 2 stuff, 3 form, 4 ack, 5 CRC),
// location, transmit and receive error counts.
struct LegacyLastError {
  std::array<std::uint8_t, 4> bytes{};

  std::uint8_t error_code() const { return bytes[0]; }
  std::uint8_t error_location() const { return bytes[1]; }
  std::uint8_t tx_error_count() const { return bytes[2]; }
  std::uint8_t rx_error_count() const { return bytes[3]; }
};

// The 8-byte GetLastError reply of bxCAN adapters: the last error code and the raw
// error status register (transmit count in bits 16-23, receive count in bits 24-31).
struct BxCanLastError {
  std::array<std::uint8_t, 8> bytes{};

  std::uint32_t lec() const;
  std::uint32_t errsr() const;
  std::uint32_t tx_error_count() const { return (errsr() >> 16) & 0xFF; }
  std::uint32_t rx_error_count() const { return errsr() >> 24; }
};

using LastError = std::variant<LegacyLastError, BxCanLastError>;

// The little-endian word at `offset`; the caller guarantees four bytes there.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset);
// The four little-endian bytes of a word, as OUT data of a 4-byte request.
std::array<std::uint8_t, 4> le32_bytes(std::uint32_t word);

// The eight words of a BitTiming from the first 32 bytes; the caller guarantees them.
BitTiming decode_bit_timing(std::span<const std::uint8_t> bytes);
// The 32 bytes that CanBittiming carries.
std::array<std::uint8_t, 32> encode_bit_timing(const BitTiming& timing);

// GetBtConst decoded from a reply: Communication("Invalid bt_const response") when fewer
// than 48 bytes arrived; bytes beyond 48 are ignored.
Result<BtConst> decode_bt_const(std::span<const std::uint8_t> reply);

Result<DeviceInfo> read_device_info(const NorvoDevice& device);
Result<DeviceCapabilities> read_capabilities(const NorvoDevice& device);
// GetBtConst, 48 bytes, 1 s.
Result<BtConst> read_bt_const(const NorvoDevice& device);
Result<BusStatus> read_bus_state(const NorvoDevice& device);
// The mode word from the bytes received, byte 0 lowest, missing bytes 0; never short.
Result<std::uint32_t> read_mode(const NorvoDevice& device);
Result<BitTiming> read_bit_timing(const NorvoDevice& device);
// The 8-byte form; firmware that stalls it is asked for the 4-byte form within the same
// 1 s budget.
Result<LastError> read_last_error(const NorvoDevice& device);
// The name's bytes up to the first zero byte (possibly empty).
Result<std::vector<std::uint8_t>> read_device_name_raw(const NorvoDevice& device);
// The raw name as UTF-8, invalid sequences replaced by U+FFFD.
Result<std::string> read_device_name(const NorvoDevice& device);
// The raw name when it is non-empty, valid UTF-8 and only A-Z, a-z, 0-9, '-', '_'.
Result<std::string> read_device_name_strict(const NorvoDevice& device);

// The bytes decoded as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace norvo::usb
