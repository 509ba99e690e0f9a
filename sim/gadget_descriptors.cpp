/*
 * Builds the byte images a host reads during enumeration: the device, configuration and string
 * descriptors. Each builder assembles a fresh vector from its arguments and constants and shares
 * no state, so calls may come in any order. configuration_descriptor takes its endpoint part from
 * endpoint_descriptor, so the host reads the same values that function returns for enabling an
 * endpoint.
 */
#include "sim/gadget_descriptors.hpp"

namespace norvo::sim::gadget {
namespace {

constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
constexpr std::uint16_t kLanguageEnUs = 0x0409;

// USB sends multi-byte fields low byte first: 0x0409 becomes 09 04.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::vector<std::uint8_t> device_descriptor(const Identity& identity) {
  std::vector<std::uint8_t> out;
  out.push_back(USB_DT_DEVICE_SIZE);
  out.push_back(USB_DT_DEVICE);
  put_u16(out, 0x0200);  // bcdUSB
  out.push_back(0);      // bDeviceClass: per interface
  out.push_back(0);      // bDeviceSubClass
  out.push_back(0);      // bDeviceProtocol
  out.push_back(kPacketSize);
  put_u16(out, identity.vendor_id);
  put_u16(out, identity.product_id);
  put_u16(out, 0x0100);  // bcdDevice
  out.push_back(kStringManufacturer);
  out.push_back(kStringProduct);
  out.push_back(kStringSerial);
  out.push_back(1);  // bNumConfigurations
  return out;
}

std::vector<std::uint8_t> configuration_descriptor() {
  std::vector<std::uint8_t> out;
  out.push_back(USB_DT_CONFIG_SIZE);
  out.push_back(USB_DT_CONFIG);
  put_u16(out, 0);   // wTotalLength, filled in below
  out.push_back(1);  // bNumInterfaces
  out.push_back(1);  // bConfigurationValue
  out.push_back(0);  // iConfiguration
  // Bit 7 is reserved and must be set in bmAttributes; the self-powered and remote-wakeup bits
  // stay clear.
  out.push_back(USB_CONFIG_ATT_ONE);
  out.push_back(50);  // bMaxPower: 100 mA

  out.push_back(USB_DT_INTERFACE_SIZE);
  out.push_back(USB_DT_INTERFACE);
  out.push_back(0);  // bInterfaceNumber
  out.push_back(0);  // bAlternateSetting
  out.push_back(static_cast<std::uint8_t>(std::size(kEndpoints)));
  out.push_back(USB_CLASS_VENDOR_SPEC);
  out.push_back(0);  // bInterfaceSubClass
  out.push_back(0);  // bInterfaceProtocol
  out.push_back(0);  // iInterface
  for (std::uint8_t address : kEndpoints) {
    const usb_endpoint_descriptor e = endpoint_descriptor(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&e);
    // Copies the 7 bytes of the wire format, not sizeof e: the kernel's struct ends in two
    // audio-only fields that would shift whatever follows.
    out.insert(out.end(), bytes, bytes + USB_DT_ENDPOINT_SIZE);
  }
  // 9 + 9 + 3 * 7 = 39 bytes, so wTotalLength reads 27 00; it must be set after the last append.
  out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
  out[3] = static_cast<std::uint8_t>(out.size() >> 8);
  return out;
}

usb_endpoint_descriptor endpoint_descriptor(std::uint8_t address) {
  usb_endpoint_descriptor e{};
  e.bLength = USB_DT_ENDPOINT_SIZE;
  e.bDescriptorType = USB_DT_ENDPOINT;
  e.bEndpointAddress = address;
  e.bmAttributes = USB_ENDPOINT_XFER_BULK;
  e.wMaxPacketSize = kPacketSize;  // little-endian host
  e.bInterval = 0;
  return e;
}

std::optional<std::vector<std::uint8_t>> string_descriptor(const Identity& identity,
                                                           std::uint8_t index) {
  std::vector<std::uint8_t> out{0, USB_DT_STRING};
  if (index == 0) {
    put_u16(out, kLanguageEnUs);
  } else {
    const std::string* text = nullptr;
    if (index == kStringManufacturer) text = &identity.manufacturer;
    if (index == kStringProduct) text = &identity.product;
    if (index == kStringSerial) text = &identity.serial;
    if (text == nullptr) return std::nullopt;
    // The texts are ASCII; each character is one UTF-16 code unit.
    for (char c : *text) put_u16(out, static_cast<std::uint8_t>(c));
  }
  // bLength is one byte, and the cut must fall on an even size or it splits a UTF-16 unit: 254
  // leaves 126 characters after the 2-byte header.
  if (out.size() > 254) out.resize(254);
  out[0] = static_cast<std::uint8_t>(out.size());
  return out;
}

}  // namespace norvo::sim::gadget
