// Periodic task ids: handed out in increasing order modulo 2^32, never 0, never one that
// is still registered.
#pragma once

#include <cstdint>

namespace norvo::py {

// Takes the next free id from `next` (which moves past it). `registered(id)` tells whether
// an id is in use; the caller guarantees that some id is free.
template <class Registered>
std::uint32_t allocate_task_id(std::uint32_t& next, const Registered& registered) {
  for (;;) {
    const std::uint32_t candidate = next++;  // wraps from 4,294,967,295 to 0
    if (candidate != 0 && !registered(candidate)) return candidate;
  }
}

}  // namespace norvo::py
