#include "usb/host.hpp"
