// EchoSlotTable: hands out the echo ids 1..16 that match a confirmed transmission to its
// legacy echo. One table per adapter, kept in a process-wide registry keyed by serial
// number so it outlives channels and sessions; a generation, raised at every channel
// open, separates the slots of successive channels of the same adapter.
//
// Locking: the registry mutex is held only to find or create a table and is released
// before any table mutex is taken. Every field of a table is guarded by its `mutex`; the
// functions below that take a table require the caller to hold it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "usb/error.hpp"

namespace norvo::usb {

inline constexpr std::size_t kEchoSlotCount = 16;

enum class EchoSlotState : std::uint8_t {
  Free,     // available; the initial state
  Pending,  // handed out for a transmission whose echo has not been consumed
  Closed,   // abandoned before its echo came; held back until the late echo arrives
};

struct EchoSlot {
  EchoSlotState state = EchoSlotState::Free;
  std::uint64_t generation = 0;  // the table generation it was handed out under
  std::uint64_t sequence = 0;    // the table-wide sequence number of that hand-out
};

struct EchoSlotTable {
  std::mutex mutex;
  std::array<EchoSlot, kEchoSlotCount> slots{};  // guarded by mutex; slot i has echo id i + 1
  std::uint32_t next_index = 0;                  // guarded by mutex; where the search starts
  std::uint64_t next_sequence = 1;               // guarded by mutex
  std::uint64_t generation = 1;                  // guarded by mutex; only grows
};

// One hand-out of allocate_echo_slot.
struct EchoAllocation {
  std::uint64_t sequence = 0;
  std::uint8_t echo_id = 0;  // 1..16

  friend bool operator==(const EchoAllocation&, const EchoAllocation&) = default;
};

// The adapter's shared table, created (16 Free slots, generation 1) on first use.
std::shared_ptr<EchoSlotTable> echo_slot_table_for(const std::string& serial);

// Lock held. Closes the current generation's pending slots and returns the raised
// generation; TxBusy when the generation is at its 64-bit maximum.
Result<std::uint64_t> next_echo_generation(EchoSlotTable& table);

// Lock held. Takes the first Free slot from next_index on for generation `generation`;
// none when that generation is stale, no slot is Free, or the sequence is used up.
std::optional<EchoAllocation> allocate_echo_slot(EchoSlotTable& table, std::uint64_t generation);

// Lock held. Every Pending slot of `generation` becomes Closed.
void close_echo_generation(EchoSlotTable& table, std::uint64_t generation);

// Lock held. The slot with `echo_id`, or null outside 1..16.
EchoSlot* echo_slot(EchoSlotTable& table, std::uint8_t echo_id);

// Lock held. A Pending slot with this id and sequence becomes Free (its ticket entry was
// released); returns whether it did.
bool release_echo_slot(EchoSlotTable& table, std::uint8_t echo_id, std::uint64_t sequence);

// Lock held. A Pending slot with this id and sequence becomes Closed (its ticket was failed);
// returns whether it did.
bool close_echo_slot(EchoSlotTable& table, std::uint8_t echo_id, std::uint64_t sequence);

}  // namespace norvo::usb
