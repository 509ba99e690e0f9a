/*
 * Turns a vendor request into a setup packet, runs it as one control transfer on the device and
 * converts the completion into a Result. The IN and OUT paths have the same shape: refuse
 * impossible arguments, build the packet, log it at debug level, transfer, then either hand back
 * the outcome or log a dump and map the status to an error kind. A failed transfer is reported at
 * once and not repeated here. No state is kept between calls, so the order of requests is up to
 * the callers.
 */
#include "usb/control.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "usb/log.hpp"

namespace norvo::usb {
namespace {

// The records carry fixed locations that do not move with the code of this file, so logs
// of different builds stay comparable.
constexpr std::uint32_t kLineOutRequest = 632;
constexpr std::uint32_t kLineOutFailed = 652;
constexpr std::uint32_t kLineInRequest = 671;
constexpr std::uint32_t kLineInFailed = 694;
constexpr std::uint32_t kLineInReceived = 700;

// Always the nominal time-out: the dump describes the request, not this attempt's budget.
constexpr int kDumpTimeoutMs = 1000;

// The fixed number goes both into the text prefix and into the record's line field, so the two
// agree. Callers test log::enabled first, which spares them building the text for a record nobody
// wants.
void emit_located(log::Level level, std::uint32_t line, const std::string& text) {
  log::emit(level, log::kDeviceTarget, fmt::format("[{}:{}] {}", __FILE__, line, text), __FILE__,
            line);
}

// "[C1, 00, 18]"
std::string hex_list(std::span<const std::uint8_t> bytes) {
  // An empty span gives "[]". Otherwise n bytes take 4n characters, brackets included: the three
  // bytes C1, 00, 18 make 12.
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:02X}", bytes[i]);
  }
  out += ']';
  return out;
}

// `out_data` is null for an IN transfer.
std::string failure_dump(VendorRequest request, const SetupPacket& setup,
                         const std::span<const std::uint8_t>* out_data) {
  const auto setup_bytes = setup.bytes();
  // The null pointer marks an IN transfer, not an empty span: an OUT transfer without data still
  // prints "OUT-data=[]". OUT data is dumped whole, hence the constant omitted-bytes=0; the
  // largest payload of 65535 bytes becomes 262140 characters.
  std::string tail = out_data == nullptr
                         ? std::string("IN-data=unavailable (transfer failed)")
                         : fmt::format("OUT-data={} omitted-bytes=0", hex_list(*out_data));
  // The request code appears in hex and then in decimal, so CancelTx reads "bRequest=0x42 (66)".
  return fmt::format(
      "command={} bmRequestType=0x{:02X} (vendor/interface) bRequest=0x{:02X} ({}) "
      "wValue=0x{:04X} wIndex=0x{:04X} wLength={} timeout-ms={} setup={} {}",
      debug_name(request), setup.request_type, setup.request, setup.request, setup.value,
      setup.index, setup.length, kDumpTimeoutMs, hex_list(setup_bytes), tail);
}

// Both request types address an interface, so wIndex carries the device's interface number.
// `length` is the most bytes to accept for IN and the exact payload size for OUT.
SetupPacket make_setup(std::uint8_t request_type, const NorvoDevice& device, VendorRequest request,
                       std::uint16_t value, std::uint16_t length) {
  SetupPacket setup;
  setup.request_type = request_type;
  setup.request = static_cast<std::uint8_t>(request);
  setup.value = value;
  setup.index = device.interface_number;
  setup.length = length;
  return setup;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a request is added. The final return serves values cast from outside the enum. The results are
// string literals and stay valid for the whole run.
const char* debug_name(VendorRequest request) {
  switch (request) {
    case VendorRequest::GetDeviceInfo:
      return "GetDeviceInfo";
    case VendorRequest::GetDeviceCapabilities:
      return "GetDeviceCapabilities";
    case VendorRequest::GetBtConst:
      return "GetBtConst";
    case VendorRequest::GetBerr:
      return "GetBerr";
    case VendorRequest::GetLastError:
      return "GetLastError";
    case VendorRequest::GetTemperatures:
      return "GetTemperatures";
    case VendorRequest::CanBittiming:
      return "CanBittiming";
    case VendorRequest::Bus:
      return "Bus";
    case VendorRequest::Mode:
      return "Mode";
    case VendorRequest::TerminationState:
      return "TerminationState";
    case VendorRequest::LedMode:
      return "LedMode";
    case VendorRequest::DeviceName:
      return "DeviceName";
    case VendorRequest::Channel:
      return "Channel";
    case VendorRequest::TxResultMode:
      return "TxResultMode";
    case VendorRequest::SettingsStatus:
      return "SettingsStatus";
    case VendorRequest::SetInterfaceName:
      return "SetInterfaceName";
    case VendorRequest::ResetCan:
      return "ResetCan";
    case VendorRequest::Identify:
      return "Identify";
    case VendorRequest::ResetTimestamp:
      return "ResetTimestamp";
    case VendorRequest::FlushTxQueue:
      return "FlushTxQueue";
    case VendorRequest::ResetDevice:
      return "ResetDevice";
    case VendorRequest::ResetToBootloader:
      return "ResetToBootloader";
    case VendorRequest::CancelTx:
      return "CancelTx";
  }
  return "Unknown";
}

// Once mapped, a wait cut by an interrupt and one that ran out of time are the same Timeout to the
// caller.
UsbErrorKind usb_error_kind(TransferStatus status) {
  switch (status) {
    case TransferStatus::Cancelled:
      return UsbErrorKind::Timeout;
    case TransferStatus::Stall:
      return UsbErrorKind::Stall;
    case TransferStatus::Disconnected:
      return UsbErrorKind::NoDevice;
    case TransferStatus::Completed:  // not a failure; never asked
    case TransferStatus::Fault:
    case TransferStatus::InvalidArgument:
    case TransferStatus::Unknown:
      return UsbErrorKind::Other;
  }
  return UsbErrorKind::Other;
}

Result<std::vector<std::uint8_t>> control_in(const NorvoDevice& device, VendorRequest request,
                                             std::uint16_t value, std::uint16_t length,
                                             Duration timeout, const WaitInterrupt& interrupt) {
  // Catches a caller whose time budget is already used up, negative values included, before
  // anything is logged. This is DeviceError::Timeout itself, whereas a transfer that runs out of
  // time comes back as a Usb error of kind Timeout; code that looks for time-outs has to consider
  // both.
  if (timeout <= Duration::zero()) return DeviceError::Timeout();
  const SetupPacket setup = make_setup(kRequestTypeVendorIn, device, request, value, length);
  if (log::enabled(log::Level::Debug, log::kDeviceTarget)) {
    emit_located(log::Level::Debug, kLineInRequest,
                 fmt::format("Control IN: bRequest={} ({}), wValue=0x{:04X}, wIndex={}, len={}",
                             setup.request, debug_name(request), value, setup.index, length));
  }

  // The data argument is empty because an IN transfer sends no payload; the reply arrives in
  // `done.data`.
  Completion done = device.device->control(setup, {}, timeout, interrupt);

  if (!done.ok()) {
    if (log::enabled(log::Level::Error, log::kDeviceTarget)) {
      emit_located(log::Level::Error, kLineInFailed,
                   fmt::format("Control IN FAILED: {}; serial={}; {}", debug_status(done),
                               device.serial, failure_dump(request, setup, nullptr)));
    }
    // Bytes that came in before the failure are not passed on.
    return DeviceError::Usb(usb_error_kind(done.status));
  }
  // A host that hands back more than was asked for must not widen the reply.
  const std::size_t received = std::min<std::size_t>(done.data.size(), length);
  // With `length` 8, a completion of 12 bytes is cut to its first 8, while one of 5 bytes is
  // returned as 5 and still counts as success. Callers must check the reply's size before decoding
  // it.
  std::vector<std::uint8_t> reply(done.data.begin(),
                                  done.data.begin() + static_cast<std::ptrdiff_t>(received));
  if (log::enabled(log::Level::Debug, log::kDeviceTarget)) {
    emit_located(log::Level::Debug, kLineInReceived,
                 fmt::format("Control IN received {} bytes", reply.size()));
  }
  return reply;
}

Result<void> control_out(const NorvoDevice& device, VendorRequest request, std::uint16_t value,
                         std::span<const std::uint8_t> data) {
  // wLength cannot describe more; a truncated length would send a malformed request.
  if (data.size() > 0xFFFF) {
    return DeviceError::InvalidParameter("control OUT data longer than 65535 bytes");
  }
  // The cast relies on the size check above: without it, 65536 bytes would wrap to a wLength of 0
  // and 65537 to 1. Empty data is valid and gives wLength 0.
  const SetupPacket setup = make_setup(kRequestTypeVendorOut, device, request, value,
                                       static_cast<std::uint16_t>(data.size()));
  if (log::enabled(log::Level::Debug, log::kDeviceTarget)) {
    emit_located(log::Level::Debug, kLineOutRequest,
                 fmt::format("Control OUT: bRequest={} ({}), wValue=0x{:04X}, wIndex={}, len={}",
                             setup.request, debug_name(request), value, setup.index, data.size()));
  }

  // The empty interrupt means that nothing cuts this wait short, so a caller can be held for the
  // full kControlTimeout.
  Completion done = device.device->control(setup, data, kControlTimeout, {});

  if (!done.ok()) {
    if (log::enabled(log::Level::Error, log::kDeviceTarget)) {
      emit_located(log::Level::Error, kLineOutFailed,
                   fmt::format("Control OUT FAILED: {}; serial={}; {}", debug_status(done),
                               device.serial, failure_dump(request, setup, &data)));
    }
    return DeviceError::Usb(usb_error_kind(done.status));
  }
  return {};
}

}  // namespace norvo::usb
