// DeviceError: the one error value of the whole system, and UsbErrorKind, the kind of a
// USB failure it carries. Both are plain values with fixed display and debug texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/expected.hpp"

namespace norvo {

enum class UsbErrorKind : std::uint8_t { Stall, NoDevice, Access, Busy, Timeout, NotFound, Other };

// "endpoint stall", "device disconnected", ...
const char* display(UsbErrorKind kind);
// The value's name: "Stall", "NoDevice", ...
const char* debug_name(UsbErrorKind kind);

class DeviceError {
 public:
  // Variant order is fixed: the discriminant is the position.
  enum class Kind : std::uint8_t {
    Usb,
    DeviceNotFound,
    DeviceInUse,
    MultipleDevicesFound,
    NotOpen,
    Timeout,
    RxEmpty,
    TxFull,
    InvalidParameter,
    Hardware,
    BusOff,
    BusPassive,
    BusWarning,
    Communication,
    Internal,
    TxBusy,
    NotSupported,
    TooManyHandles,
  };

  static DeviceError Usb(UsbErrorKind kind);
  static DeviceError DeviceNotFound() { return DeviceError(Kind::DeviceNotFound); }
  static DeviceError DeviceInUse() { return DeviceError(Kind::DeviceInUse); }
  static DeviceError MultipleDevicesFound(std::vector<std::string> serials);
  static DeviceError NotOpen() { return DeviceError(Kind::NotOpen); }
  static DeviceError Timeout() { return DeviceError(Kind::Timeout); }
  static DeviceError RxEmpty() { return DeviceError(Kind::RxEmpty); }
  static DeviceError TxFull() { return DeviceError(Kind::TxFull); }
  static DeviceError InvalidParameter(std::string text);
  static DeviceError Hardware(std::string text);
  static DeviceError BusOff() { return DeviceError(Kind::BusOff); }
  static DeviceError BusPassive() { return DeviceError(Kind::BusPassive); }
  static DeviceError BusWarning() { return DeviceError(Kind::BusWarning); }
  static DeviceError Communication(std::string text);
  static DeviceError Internal(std::string text);
  static DeviceError TxBusy() { return DeviceError(Kind::TxBusy); }
  // The text is a fixed literal chosen where the error arises.
  static DeviceError NotSupported(const char* text);
  static DeviceError TooManyHandles() { return DeviceError(Kind::TooManyHandles); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // True for Usb with exactly this kind.
  bool is_usb(UsbErrorKind k) const { return kind_ == Kind::Usb && usb_kind_ == k; }
  UsbErrorKind usb_kind() const { return usb_kind_; }
  // Payload of the text variants (InvalidParameter, Hardware, Communication, Internal,
  // NotSupported); empty for the others.
  const std::string& text() const { return text_; }
  const std::vector<std::string>& serials() const { return serials_; }

  // The display text, e.g. "USB error: endpoint stall".
  std::string display() const;
  // The debug form, e.g. Usb(Stall) or InvalidParameter("bad \"x\"").
  std::string debug() const;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;

 private:
  explicit DeviceError(Kind kind) : kind_(kind) {}
  DeviceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  UsbErrorKind usb_kind_ = UsbErrorKind::Other;
  std::string text_;
  std::vector<std::string> serials_;
};

// The name of a variant: "Usb", "DeviceNotFound", ...
const char* debug_name(DeviceError::Kind kind);

template <class T>
using Result = Expected<T, DeviceError>;

// Debug form of a result that may hold an error: Ok(()) or Err(<error debug form>).
std::string debug(const Result<void>& result);

// A quoted, escaped string as shown in debug forms: "a\"b\n".
std::string debug_quote(const std::string& text);

}  // namespace norvo
