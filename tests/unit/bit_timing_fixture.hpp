// Controller limits shared by the bit-timing tests.
#pragma once

#include "core/bit_timing.hpp"

namespace norvo::core::testing {

// A bxCAN-like controller: tseg1 1..16, tseg2 1..8, sjw 4, brp 1..1024 step 1.
inline BtConst bxcan_limits() {
  BtConst c;
  c.tseg1_min = 1;
  c.tseg1_max = 16;
  c.tseg2_min = 1;
  c.tseg2_max = 8;
  c.sjw_max = 4;
  c.brp_min = 1;
  c.brp_max = 1024;
  c.brp_inc = 1;
  return c;
}

}  // namespace norvo::core::testing
