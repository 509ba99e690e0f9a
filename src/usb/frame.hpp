// CAN frames as the transport hands them around: CanFrame, the classic frame that the send
// paths write, and ReceivedFrame, a decoded receive record with the adapter's timestamp.
#pragma once

#include <array>
#include <cstdint>

namespace norvo::usb {

// Bits of CanFrame::flags.
inline constexpr std::uint8_t kFrameFlagRemote = 0x02;
inline constexpr std::uint8_t kFrameFlagExtended = 0x04;
inline constexpr std::uint8_t kFrameFlagError = 0x08;  // received frames only

// One classic CAN frame, 16 bytes in host order.
struct CanFrame {
  std::uint8_t channel = 0;
  std::uint8_t flags = 0;  // kFrameFlag* bits
  std::uint8_t len = 0;    // data length, 0..8
  std::uint8_t reserved = 0;
  std::uint32_t id = 0;  // 11 or 29 bits
  std::array<std::uint8_t, 8> data{};

  friend bool operator==(const CanFrame&, const CanFrame&) = default;
};
static_assert(sizeof(CanFrame) == 16);

// A received frame as queued: len at most 8, id masked to 29 bits (extended) or 11 bits,
// reserved 0, plus the adapter's 64-bit timestamp.
struct ReceivedFrame : CanFrame {
  std::uint64_t timestamp = 0;

  friend bool operator==(const ReceivedFrame&, const ReceivedFrame&) = default;
};

}  // namespace norvo::usb
