// The check that turns the Python arguments of one classic CAN frame into a CanFrame.
// Shared by the send methods and the periodic task calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "py/binding.hpp"
#include "usb/frame.hpp"

namespace norvo::py {

// A CanFrame on channel 0 with the id unchanged, len = dlc and the data zero-padded to 8
// bytes, or a ValueError: "DLC exceeds Classic CAN max of 8", "Data length must match DLC
// (RTR data must be empty)" or "arbitration_id exceeds CAN identifier range", checked in
// that order. Pure: takes no lock and needs no interpreter lock.
PyResult<usb::CanFrame> validate_classic_frame(std::uint32_t arb_id, bool is_ext, bool is_rtr,
                                               std::uint8_t dlc, std::string_view data);

}  // namespace norvo::py
