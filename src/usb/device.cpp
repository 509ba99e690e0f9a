/*
 * Decides which serial numbers belong to supported adapters and opens those adapters. The accepted
 * model letters come from an environment variable parsed once per process, and model_from_serial
 * checks the byte after the vendor prefix against them. open_device goes from device node to
 * interface 0 to the bulk OUT endpoint and hands out a NorvoDevice only when it holds the three of
 * them.
 */
#include "usb/device.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "usb/log.hpp"

namespace norvo::usb {

// The extern declaration in the header gives this const array external linkage; without it the
// array would be local to this source.
const char kDeviceSourceFile[] = __FILE__;

// Keeps ASCII letters in order, upper-cased, and drops the rest: "k, L" gives K and L, while "12"
// gives the default set. Duplicates stay.
std::vector<char> parse_valid_models(const std::optional<std::string>& value) {
  static const std::vector<char> kDefault = {'H', 'I', 'J'};
  if (!value) return kDefault;
  // Bytes >= 0x80 belong to multi-byte characters, never ASCII letters, so a byte walk
  // skips non-ASCII characters exactly as a character walk would.
  std::vector<char> letters;
  for (unsigned char c : *value) {
    if (c >= 'a' && c <= 'z') {
      letters.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c >= 'A' && c <= 'Z') {
      letters.push_back(static_cast<char>(c));
    }
  }
  return letters.empty() ? kDefault : letters;
}

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte, so a lone 0xC3 at the end (0 + 1 >= 1)
    // is rejected before the loop reads past the view.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past 0x10FFFF: C0 80 decodes to 0, which is
    // below 0x80 and so may not take two bytes.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

const std::vector<char>& accepted_model_set() {
  // The initialiser runs once even under concurrent first calls, so later changes to the variable
  // have no effect. A value that is not UTF-8 counts as unset.
  static const std::vector<char> set = [] {
    const char* raw = std::getenv("NORVO_VALID_MODELS");
    std::optional<std::string> value;
    if (raw != nullptr && valid_utf8(raw)) value = std::string(raw);
    return parse_valid_models(value);
  }();
  return set;
}

std::optional<char> model_from_serial(std::string_view serial) {
  // A serial that is only the prefix has no model byte; the <= keeps the index below in range.
  if (serial.size() <= kSerialVendorPrefix.size()) return std::nullopt;
  if (serial.substr(0, kSerialVendorPrefix.size()) != kSerialVendorPrefix) return std::nullopt;
  // The accepted letters are ASCII, so only a single-byte character can match.
  char model = serial[kSerialVendorPrefix.size()];
  // The match is case-sensitive and the set is upper case: NORVO-CAN-H7 gives H, NORVO-CAN-h7
  // gives nothing.
  for (char letter : accepted_model_set()) {
    if (letter == model) return model;
  }
  return std::nullopt;
}

bool is_accepted_serial(std::string_view serial) { return model_from_serial(serial).has_value(); }

NorvoDevice::~NorvoDevice() {
  bulk_out.reset();
  interface.reset();
  device.reset();
}

Result<std::shared_ptr<NorvoDevice>> open_device(UsbHost& host, const DeviceRecord& record,
                                                 std::string serial) {
  auto opened = host.open(record);
  if (!opened) {
    NORVO_LOG(log::Level::Debug, log::kDeviceTarget, "Device {} could not be opened (in use): {}",
              serial, opened.error().text);
    return DeviceError::DeviceInUse();
  }
  auto claimed = opened.value()->claim_interface(0);
  if (!claimed) {
    NORVO_LOG(log::Level::Debug, log::kDeviceTarget,
              "Device {} found but interface claim failed (in use): {}", serial,
              claimed.error().text);
    return DeviceError::DeviceInUse();
  }
  auto endpoint = claimed.value()->claim_bulk_out(kBulkOutEndpoint);
  if (!endpoint) {
    NORVO_LOG(log::Level::Debug, log::kDeviceTarget, "Device {} bulk OUT endpoint unavailable: {}",
              serial, endpoint.error().text);
    return DeviceError::DeviceInUse();
  }
  // Built only after the last claim succeeds; on an earlier return the locals drop their
  // references, endpoint side first.
  auto device = std::make_shared<NorvoDevice>();
  device->serial = std::move(serial);
  device->device = std::move(opened.value());
  device->interface = std::move(claimed.value());
  device->bulk_out = std::move(endpoint.value());
  device->interface_number = 0;
  return device;
}

}  // namespace norvo::usb
