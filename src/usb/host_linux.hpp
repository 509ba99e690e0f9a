// The real host-access layer: sysfs enumeration and libusb-1.0 over usbfs nodes that we
// open ourselves (no libusb device discovery), with one event thread for completions.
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

  HostResult<std::vector<DeviceRecord>> enumerate() override;
  HostResult<std::shared_ptr<UsbDevice>> open(const DeviceRecord& record) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvo::usb
