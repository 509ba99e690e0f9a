// USB descriptors of the gadget adapter.
//
// The adapter is a full-speed device (64-byte packets) with one vendor-specific
// interface 0 holding bulk IN 0x81 (received frames), bulk OUT 0x02 (frames to send) and
// bulk IN 0x83 (transmit results), in that order. The host sees exactly these addresses:
// dummy_hcd routes by the descriptor's address, whichever UDC endpoint serves it.
#pragma once

#include <linux/usb/ch9.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo::sim::gadget {

inline constexpr std::uint16_t kPacketSize = 64;

// What the device and string descriptors say about the adapter.
struct Identity {
  std::uint16_t vendor_id = 0x16C0;
  std::uint16_t product_id = 0x27D8;
  std::string manufacturer = "NORVO";
  std::string product = "NORVO CAN adapter";
  std::string serial;
};

// The endpoints of interface 0, in descriptor order.
inline constexpr std::uint8_t kEndpoints[] = {0x81, 0x02, 0x83};

std::vector<std::uint8_t> device_descriptor(const Identity& identity);
// The configuration with its interface and endpoint descriptors (wTotalLength bytes).
std::vector<std::uint8_t> configuration_descriptor();
// One bulk endpoint as the UDC enables it.
usb_endpoint_descriptor endpoint_descriptor(std::uint8_t address);

// String descriptor `index` (0: the language table) for GET_DESCRIPTOR; nullopt for an
// index the device does not have, which the gadget then stalls.
std::optional<std::vector<std::uint8_t>> string_descriptor(const Identity& identity,
                                                           std::uint8_t index);

}  // namespace norvo::sim::gadget
