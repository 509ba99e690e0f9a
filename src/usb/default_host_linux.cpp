/*
 * Supplies the process-wide USB host, a single LinuxHost constructed on the first call.
 */
#include "usb/host_linux.hpp"

namespace norvo::usb {

UsbHost& default_host() {
  static LinuxHost host;
  return host;
}

}  // namespace norvo::usb
