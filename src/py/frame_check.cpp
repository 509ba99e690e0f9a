/*
 * Checks the arguments before it builds anything, so a returned frame has a length, payload and
 * identifier that fit together.
 */
#include "py/frame_check.hpp"

#include <algorithm>

namespace norvo::py {

PyResult<usb::CanFrame> validate_classic_frame(std::uint32_t arb_id, bool is_ext, bool is_rtr,
                                               std::uint8_t dlc, std::string_view data) {
  if (dlc > 8) return value_error("DLC exceeds Classic CAN max of 8");
  // A remote frame has no payload but keeps its length: dlc 4 needs empty data, yet len is still
  // 4.
  const std::size_t expected_len = is_rtr ? 0 : dlc;
  if (data.size() != expected_len) {
    return value_error("Data length must match DLC (RTR data must be empty)");
  }
  const std::uint32_t max_id = is_ext ? 0x1FFFFFFFu : 0x7FFu;
  if (arb_id > max_id) return value_error("arbitration_id exceeds CAN identifier range");

  usb::CanFrame frame;
  frame.channel = 0;
  frame.flags = static_cast<std::uint8_t>((is_ext ? usb::kFrameFlagExtended : 0) |
                                          (is_rtr ? usb::kFrameFlagRemote : 0));
  frame.len = dlc;
  frame.reserved = 0;
  frame.id = arb_id;
  // The checks above limit this copy to 8 bytes.
  std::copy(data.begin(), data.end(), frame.data.begin());
  return frame;
}

}  // namespace norvo::py
