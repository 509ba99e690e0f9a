// The receive side's count shared with the diagnostics.
#pragma once

#include <cstdint>

#include "py/binding.hpp"

namespace norvo::py {

struct NativeDeviceRecord;

// Received frames dropped because the receive queue was full: the handle's carried-over
// total plus the running session's count, saturating. Call with the interpreter lock held;
// it is released while the handle state lock is taken (see lock_state). No open check.
PyResult<std::uint64_t> host_rx_drop_total(NativeDeviceRecord& record);

}  // namespace norvo::py
