// The real host-access layer: sysfs enumeration and libusb-1.0 over usbfs nodes that we
// open ourselves (libusb's device discovery is not used, and is switched off only where the
// process is refused the netlink socket that it needs: elsewhere other libusb users of the
// process keep theirs), with one event thread for completions.
//
// One libusb context and one event thread serve the whole process; they start with the
// first open device and stop (thread joined, context freed) when the last one closes. A
// forked child starts its own with its first open and leaves what it inherited alone.
#pragma once

#include <memory>
#include <string>

#include "usb/host.hpp"

namespace norvo::usb {

class LinuxHost : public UsbHost {
 public:
  explicit LinuxHost(std::string sysfs_root = "/sys/bus/usb/devices",
                     std::string dev_root = "/dev/bus/usb");
  ~LinuxHost() override;

  // Records sorted by bus number, then device address (root hubs first on each bus), the
  // order in which the kernel numbers them.
  HostResult<std::vector<DeviceRecord>> enumerate() override;
  HostResult<std::shared_ptr<UsbDevice>> open(const DeviceRecord& record) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a libusb call's result (a LIBUSB_ERROR_* code, or 0) ends a transfer.
Completion completion_from_libusb_error(int error);
// How a finished libusb transfer's status (LIBUSB_TRANSFER_*) ends it.
Completion completion_from_libusb_status(int transfer_status);
// Whether socket() or bind() failing with `error` on a netlink uevent socket means the
// process is refused one, rather than short of descriptors or memory.
bool netlink_refusal(int error);

}  // namespace norvo::usb
