/*
 * Pins the wording and numbering of DeviceError. The main test runs a table of errors through
 * display(), the sentence shown to people, and debug(), the variant name with its payload. The
 * others cover what the table leaves out: the numeric values of the enums, the device list layout,
 * the two kinds of time-out and the debug form of a Result.
 */
#include <gtest/gtest.h>

#include "usb/error.hpp"

namespace norvo {
namespace {

struct TextCase {
  DeviceError error;
  const char* display;
  const char* debug;
};

TEST(DeviceErrorTest, DisplayAndDebugForms) {
  // The two forms treat a payload differently. display() inserts it unchanged, while debug()
  // quotes it and escapes quotes and newlines, so the text say "hi" with a line end stays on one
  // line. An empty payload still shows its quotes in the debug form.
  const TextCase cases[] = {
      {DeviceError::Usb(UsbErrorKind::Stall), "USB error: endpoint stall", "Usb(Stall)"},
      {DeviceError::Usb(UsbErrorKind::NoDevice), "USB error: device disconnected", "Usb(NoDevice)"},
      {DeviceError::Usb(UsbErrorKind::Access), "USB error: access denied", "Usb(Access)"},
      {DeviceError::Usb(UsbErrorKind::Busy), "USB error: device busy", "Usb(Busy)"},
      {DeviceError::Usb(UsbErrorKind::Timeout), "USB error: timed out", "Usb(Timeout)"},
      {DeviceError::Usb(UsbErrorKind::NotFound), "USB error: not found", "Usb(NotFound)"},
      {DeviceError::Usb(UsbErrorKind::Other), "USB error: transport error", "Usb(Other)"},
      {DeviceError::DeviceNotFound(), "Device not found", "DeviceNotFound"},
      {DeviceError::DeviceInUse(), "Device is in use", "DeviceInUse"},
      {DeviceError::NotOpen(), "Device not open", "NotOpen"},
      {DeviceError::Timeout(), "Timeout waiting for operation", "Timeout"},
      {DeviceError::RxEmpty(), "Receive buffer empty", "RxEmpty"},
      {DeviceError::TxFull(), "Transmit buffer full", "TxFull"},
      {DeviceError::InvalidParameter(""), "Invalid parameter: ", "InvalidParameter(\"\")"},
      {DeviceError::InvalidParameter("say \"hi\"\n"), "Invalid parameter: say \"hi\"\n",
       "InvalidParameter(\"say \\\"hi\\\"\\n\")"},
      {DeviceError::Hardware("x"), "Hardware error: x", "Hardware(\"x\")"},
      {DeviceError::BusOff(), "Bus off", "BusOff"},
      {DeviceError::BusPassive(), "Bus passive", "BusPassive"},
      {DeviceError::BusWarning(), "Bus warning", "BusWarning"},
      {DeviceError::Communication("short"), "Communication error: short",
       "Communication(\"short\")"},
      {DeviceError::Internal("bug"), "Internal error: bug", "Internal(\"bug\")"},
      {DeviceError::TxBusy(), "TX busy - all echo slots in use", "TxBusy"},
      {DeviceError::NotSupported("CAN FD"), "Not supported: CAN FD", "NotSupported(\"CAN FD\")"},
      {DeviceError::TooManyHandles(), "Too many open handles", "TooManyHandles"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DeviceErrorTest, VariantOrderIsFixed) {
  // A variant inserted or removed ahead of one of these shifts its number and fails the check, so
  // new ones belong at the end.
  EXPECT_EQ(static_cast<int>(DeviceError::Kind::Usb), 0);
  EXPECT_EQ(static_cast<int>(DeviceError::Kind::Timeout), 5);
  EXPECT_EQ(static_cast<int>(DeviceError::Kind::Communication), 13);
  EXPECT_EQ(static_cast<int>(DeviceError::Kind::TooManyHandles), 17);
  EXPECT_EQ(static_cast<int>(UsbErrorKind::Other), 6);
  EXPECT_EQ(sizeof(UsbErrorKind), 1u);
}

TEST(DeviceErrorTest, MultipleDevicesFoundLayout) {
  const std::string head =
      "Multiple devices found. Please specify a device using -s <serial> or -n <name>.\n"
      "Available devices:\n";
  // The devices are joined by line breaks with none after the last. With no devices the text ends
  // after the heading and its line break.
  EXPECT_EQ(DeviceError::MultipleDevicesFound({"a", "b"}).display(), head + "  - a\n  - b");
  EXPECT_EQ(DeviceError::MultipleDevicesFound({}).display(), head);
  EXPECT_EQ(DeviceError::MultipleDevicesFound({"a", "b\""}).debug(),
            "MultipleDevicesFound([\"a\", \"b\\\"\"])");
}

TEST(DeviceErrorTest, UsbTimeoutIsNotTheTimeoutVariant) {
  auto usb_timeout = DeviceError::Usb(UsbErrorKind::Timeout);
  // Code that handles a time-out has to test for both: is() looks at the variant, is_usb() at the
  // kind inside a Usb error.
  EXPECT_FALSE(usb_timeout.is(DeviceError::Kind::Timeout));
  EXPECT_TRUE(usb_timeout.is_usb(UsbErrorKind::Timeout));
  EXPECT_FALSE(DeviceError::Timeout().is_usb(UsbErrorKind::Timeout));
}

TEST(DeviceErrorTest, ResultDebugForm) {
  // A void success has no value to print and shows an empty pair of parentheses. An error wraps
  // its own debug form.
  EXPECT_EQ(debug(Result<void>()), "Ok(())");
  EXPECT_EQ(debug(Result<void>(DeviceError::Usb(UsbErrorKind::Stall))), "Err(Usb(Stall))");
}

}  // namespace
}  // namespace norvo
