/*
 * Builds DeviceError values and renders them as text. The factories store just the payload their
 * kind needs: a USB kind, a list of serials or a message. Two renderings read it back: display()
 * gives sentences for users, debug() gives the variant name with its payload quoted and escaped.
 * Both switch on the kind, so a new kind needs an entry in display() and in debug_name, and in
 * debug() too if it carries a payload.
 */
#include "usb/error.hpp"

#include <fmt/format.h>

namespace norvo {

const char* display(UsbErrorKind kind) {
  // There is no default label, so a compiler with switch warnings on can point out an enumerator
  // that lacks a text.
  switch (kind) {
    case UsbErrorKind::Stall:
      return "endpoint stall";
    case UsbErrorKind::NoDevice:
      return "device disconnected";
    case UsbErrorKind::Access:
      return "access denied";
    case UsbErrorKind::Busy:
      return "device busy";
    case UsbErrorKind::Timeout:
      return "timed out";
    case UsbErrorKind::NotFound:
      return "not found";
    case UsbErrorKind::Other:
      return "transport error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it reads
  // the same as Other.
  return "transport error";
}

const char* debug_name(UsbErrorKind kind) {
  switch (kind) {
    case UsbErrorKind::Stall:
      return "Stall";
    case UsbErrorKind::NoDevice:
      return "NoDevice";
    case UsbErrorKind::Access:
      return "Access";
    case UsbErrorKind::Busy:
      return "Busy";
    case UsbErrorKind::Timeout:
      return "Timeout";
    case UsbErrorKind::NotFound:
      return "NotFound";
    case UsbErrorKind::Other:
      return "Other";
  }
  return "Other";
}

const char* debug_name(DeviceError::Kind kind) {
  using K = DeviceError::Kind;
  switch (kind) {
    case K::Usb:
      return "Usb";
    case K::DeviceNotFound:
      return "DeviceNotFound";
    case K::DeviceInUse:
      return "DeviceInUse";
    case K::MultipleDevicesFound:
      return "MultipleDevicesFound";
    case K::NotOpen:
      return "NotOpen";
    case K::Timeout:
      return "Timeout";
    case K::RxEmpty:
      return "RxEmpty";
    case K::TxFull:
      return "TxFull";
    case K::InvalidParameter:
      return "InvalidParameter";
    case K::Hardware:
      return "Hardware";
    case K::BusOff:
      return "BusOff";
    case K::BusPassive:
      return "BusPassive";
    case K::BusWarning:
      return "BusWarning";
    case K::Communication:
      return "Communication";
    case K::Internal:
      return "Internal";
    case K::TxBusy:
      return "TxBusy";
    case K::NotSupported:
      return "NotSupported";
    case K::TooManyHandles:
      return "TooManyHandles";
  }
  // An out-of-range kind gets the name of a real variant, so callers have a valid string to print
  // in any case.
  return "Internal";
}

// Starts from the plain kind and then replaces the default usb_kind_, which stays Other in errors
// of the other kinds. Equality compares this field too, so Usb(Stall) and Usb(Timeout) differ.
DeviceError DeviceError::Usb(UsbErrorKind kind) {
  DeviceError e(Kind::Usb);
  e.usb_kind_ = kind;
  return e;
}

// The order of the serials is kept and shows in both renderings; it also counts for equality.
DeviceError DeviceError::MultipleDevicesFound(std::vector<std::string> serials) {
  DeviceError e(Kind::MultipleDevicesFound);
  e.serials_ = std::move(serials);
  return e;
}

DeviceError DeviceError::InvalidParameter(std::string text) {
  return DeviceError(Kind::InvalidParameter, std::move(text));
}
DeviceError DeviceError::Hardware(std::string text) {
  return DeviceError(Kind::Hardware, std::move(text));
}
DeviceError DeviceError::Communication(std::string text) {
  return DeviceError(Kind::Communication, std::move(text));
}
DeviceError DeviceError::Internal(std::string text) {
  return DeviceError(Kind::Internal, std::move(text));
}
// The literal is copied into the error's own string, so text must not be null.
DeviceError DeviceError::NotSupported(const char* text) {
  return DeviceError(Kind::NotSupported, text);
}

std::string DeviceError::display() const {
  switch (kind_) {
    case Kind::Usb:
      // The qualification is needed: inside the class, display names the member function, which
      // hides the free overload for USB kinds.
      return fmt::format("USB error: {}", norvo::display(usb_kind_));
    case Kind::DeviceNotFound:
      return "Device not found";
    case Kind::DeviceInUse:
      return "Device is in use";
    case Kind::MultipleDevicesFound: {
      std::string text =
          "Multiple devices found. Please specify a device using -s <serial> or -n <name>.\n"
          "Available devices:\n";
      // Newlines go between entries only, so the text ends right after the last serial; with an
      // empty list it ends after the heading's newline.
      for (std::size_t i = 0; i < serials_.size(); ++i) {
        if (i > 0) text += '\n';
        text += "  - ";
        text += serials_[i];
      }
      return text;
    }
    case Kind::NotOpen:
      return "Device not open";
    case Kind::Timeout:
      return "Timeout waiting for operation";
    case Kind::RxEmpty:
      return "Receive buffer empty";
    case Kind::TxFull:
      return "Transmit buffer full";
    case Kind::InvalidParameter:
      return "Invalid parameter: " + text_;
    case Kind::Hardware:
      return "Hardware error: " + text_;
    case Kind::BusOff:
      return "Bus off";
    case Kind::BusPassive:
      return "Bus passive";
    case Kind::BusWarning:
      return "Bus warning";
    case Kind::Communication:
      return "Communication error: " + text_;
    case Kind::Internal:
      return "Internal error: " + text_;
    case Kind::TxBusy:
      return "TX busy - all echo slots in use";
    case Kind::NotSupported:
      return "Not supported: " + text_;
    case Kind::TooManyHandles:
      return "Too many open handles";
  }
  return "Internal error: ";
}

std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  // Iterating as unsigned char matters for the range test below: as signed values, bytes from 0x80
  // up would be negative and pass for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // Bytes from 0x80 up pass through unchanged, which leaves multi-byte UTF-8 characters
          // intact.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string DeviceError::debug() const {
  switch (kind_) {
    case Kind::Usb:
      return fmt::format("Usb({})", debug_name(usb_kind_));
    case Kind::MultipleDevicesFound: {
      std::string out = "MultipleDevicesFound([";
      // Quoting each serial keeps the list unambiguous even if one contains a comma: A and B give
      // MultipleDevicesFound(["A", "B"]).
      for (std::size_t i = 0; i < serials_.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(serials_[i]);
      }
      return out + "])";
    }
    case Kind::InvalidParameter:
    case Kind::Hardware:
    case Kind::Communication:
    case Kind::Internal:
    case Kind::NotSupported:
      // These kinds print their text even when it is empty, as in Internal("").
      return fmt::format("{}({})", debug_name(kind_), debug_quote(text_));
    // The remaining kinds carry no payload, so the bare name is their whole debug form.
    default:
      return debug_name(kind_);
  }
}

std::string debug(const Result<void>& result) {
  return result.ok() ? "Ok(())" : "Err(" + result.error().debug() + ")";
}

}  // namespace norvo
