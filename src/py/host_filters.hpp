// The host-side receive filters of one NativeNorvoDevice: applied when a frame is taken
// from the receive queue, never sent to the adapter.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace norvo::py {

// Flag bits of a frame key (and of HostFilter::can_id / can_mask).
inline constexpr std::uint32_t kKeyExtended = 0x80000000u;
inline constexpr std::uint32_t kKeyRemote = 0x40000000u;
inline constexpr std::uint32_t kKeyError = 0x20000000u;

struct HostFilter {
  std::uint32_t can_id = 0;    // identifier word to compare with, flag bits included
  std::uint32_t can_mask = 0;  // the key bits that must equal can_id
  bool inverted = false;       // matches exactly where the masked comparison fails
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

// Whether a received frame with these flags (CanFrame flag bits) and identifier word
// passes the set; an empty set passes every frame. Called with the host filter lock held;
// no allocation.
bool filter_accepts(const HostFilterSet& set, std::uint8_t flags, std::uint32_t id_word);

}  // namespace norvo::py
