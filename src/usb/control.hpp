// Vendor control transfers: the request codes of the adapter's control protocol and the
// two transfer operations through which every setting and query of the adapter goes.
// Both operations log their requests and failures under norvo_usb::device; a failure
// record carries a one-line dump of the request for field diagnosis.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "usb/device.hpp"
#include "usb/error.hpp"
#include "usb/host.hpp"

namespace norvo::usb {

// The bRequest byte of every vendor request the adapter knows.
enum class VendorRequest : std::uint8_t {
  GetDeviceInfo = 0,
  GetDeviceCapabilities = 1,
  GetBtConst = 2,
  GetBerr = 3,  // known only by name; never sent
  GetLastError = 4,
  GetTemperatures = 5,
  CanBittiming = 20,
  Bus = 21,
  Mode = 22,
  TerminationState = 23,
  LedMode = 24,
  DeviceName = 25,
  Channel = 26,
  TxResultMode = 27,
  SettingsStatus = 30,
  SetInterfaceName = 40,
  ResetCan = 60,
  Identify = 61,
  ResetTimestamp = 62,
  FlushTxQueue = 63,
  ResetDevice = 64,        // known only by name; never sent
  ResetToBootloader = 65,  // known only by name; never sent
  CancelTx = 66,
};

// The variant name ("GetDeviceInfo", "CancelTx"): the debug form in log and error texts.
const char* debug_name(VendorRequest request);

inline constexpr std::uint8_t kRequestTypeVendorIn = 0xC1;   // device to host, interface
inline constexpr std::uint8_t kRequestTypeVendorOut = 0x41;  // host to device, interface
// The time-out of every control transfer that is not given a shorter one.
inline constexpr std::chrono::milliseconds kControlTimeout{1000};

// The error kind a failed transfer's status stands for (a time-out ends as Cancelled).
UsbErrorKind usb_error_kind(TransferStatus status);

// One IN transfer of up to `length` bytes, waited on for `timeout`. Returns the bytes
// received, possibly fewer than `length`, never more. A zero `timeout` is `Timeout` at
// once, with nothing sent. A transfer cut by `interrupt` fails as one that timed out.
Result<std::vector<std::uint8_t>> control_in(const NorvoDevice& device, VendorRequest request,
                                             std::uint16_t value, std::uint16_t length,
                                             Duration timeout, const WaitInterrupt& interrupt = {});

// One OUT transfer of `data` (possibly empty) with the fixed 1 s time-out.
Result<void> control_out(const NorvoDevice& device, VendorRequest request, std::uint16_t value,
                         std::span<const std::uint8_t> data);

}  // namespace norvo::usb
