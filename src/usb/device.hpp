// NorvoDevice: one opened and claimed adapter, and how adapters are identified and
// opened. Also the vendor control requests through which every setting and query goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usb/deadline.hpp"
#include "usb/error.hpp"
#include "usb/host.hpp"

namespace norvo::usb {

inline constexpr std::uint16_t kNorvoVendorId = 0x16C0;
inline constexpr std::uint16_t kNorvoProductId = 0x27D8;
inline constexpr std::uint8_t kBulkOutEndpoint = 0x02;
inline constexpr std::uint8_t kBulkInEndpoint = 0x81;
inline constexpr std::uint8_t kTxResultEndpoint = 0x83;

// The source path of the device module, as the location of its log records.
extern const char kDeviceSourceFile[];

// Bytes 0..9 of every NORVO adapter's serial number; byte 10 is the model letter.
inline constexpr std::string_view kSerialVendorPrefix = "NORVO-CAN-";
static_assert(kSerialVendorPrefix.size() == 10);

// The model letter when `serial` identifies a supported adapter.
std::optional<char> model_from_serial(std::string_view serial);
bool is_accepted_serial(std::string_view serial);
// The accepted model letters (from NORVO_VALID_MODELS, read once per process).
const std::vector<char>& accepted_model_set();
// The set that a given NORVO_VALID_MODELS value (nullopt: unset) yields.
std::vector<char> parse_valid_models(const std::optional<std::string>& value);

struct NorvoDevice {
  std::string serial;
  std::shared_ptr<UsbDevice> device;
  std::shared_ptr<UsbInterface> interface;
  // Held for the whole of one bulk OUT write, so at most one OUT transfer is pending.
  DeadlineMutex bulk_out_lock;
  std::shared_ptr<BulkOutEndpoint> bulk_out;  // guarded by bulk_out_lock
  std::uint8_t interface_number = 0;

  // Releases in the order endpoint, interface, device node.
  ~NorvoDevice();
};

// Opens and claims the adapter of one enumeration record; every failure is DeviceInUse.
Result<std::shared_ptr<NorvoDevice>> open_device(UsbHost& host, const DeviceRecord& record,
                                                 std::string serial);

}  // namespace norvo::usb
