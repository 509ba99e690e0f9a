// The host-side receive filters of one NativeNorvoDevice: applied when a frame is taken
// from the receive queue, never sent to the adapter.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace norvo::py {

struct HostFilter {
  std::uint32_t can_id = 0;
  std::uint32_t can_mask = 0;
  bool inverted = false;
};

struct HostFilterSet {
  std::vector<HostFilter> entries;
  std::uint8_t match_mode = 0;  // 0: any entry matches; otherwise every entry must
};

// The filter set behind the host filter lock.
struct HostFilters {
  std::mutex lock;
  HostFilterSet set;  // guarded by lock
};

}  // namespace norvo::py
