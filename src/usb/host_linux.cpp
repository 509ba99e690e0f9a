#include "usb/host_linux.hpp"

namespace norvo::usb {

struct LinuxHost::Impl {
  std::string sysfs_root;
  std::string dev_root;
};

LinuxHost::LinuxHost(std::string sysfs_root, std::string dev_root)
    : impl_(std::make_unique<Impl>(Impl{std::move(sysfs_root), std::move(dev_root)})) {}
LinuxHost::~LinuxHost() = default;

HostResult<std::vector<DeviceRecord>> LinuxHost::enumerate() {
  return HostError{"not implemented yet"};
}

HostResult<std::shared_ptr<UsbDevice>> LinuxHost::open(const DeviceRecord&) {
  return HostError{"not implemented yet"};
}

}  // namespace norvo::usb
