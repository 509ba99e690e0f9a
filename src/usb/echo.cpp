/*
 * Manages the echo slots that tie a transmission to its later echo. A channel raises the table's
 * generation, then allocates slots under it; each allocation pairs an echo id with a sequence
 * number, and both are needed to release or close the slot. The functions that take a table do no
 * locking themselves.
 */
#include "usb/echo.hpp"

#include <limits>
#include <map>

#include "usb/process_generation.hpp"

namespace norvo::usb {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EchoSlotTable>> tables;  // guarded by mutex
};

// Never destroyed: channels may still be closing their slots while the process exits. A
// forked child starts its own: a parent thread may have held the lock at the fork.
Registry& registry() {
  static PerProcess<Registry> registries;
  return registries.get();
}

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::shared_ptr<EchoSlotTable> echo_slot_table_for(const std::string& serial) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // operator[] inserts a null pointer for a new serial, filled under the same lock, so concurrent
  // first callers share one table.
  std::shared_ptr<EchoSlotTable>& table = r.tables[serial];
  if (!table) table = std::make_shared<EchoSlotTable>();
  return table;
}

Result<std::uint64_t> next_echo_generation(EchoSlotTable& table) {
  // Checked before anything is closed, so a refused call leaves the table unchanged.
  if (table.generation == kMax64) return DeviceError::TxBusy();
  close_echo_generation(table, table.generation);
  return ++table.generation;
}

std::optional<EchoAllocation> allocate_echo_slot(EchoSlotTable& table, std::uint64_t generation) {
  if (generation != table.generation) return std::nullopt;
  for (std::size_t k = 0; k < kEchoSlotCount; ++k) {
    // The search wraps around: with next_index 15, slot 15 is tried first (echo id 16), then slot
    // 0. Starting after the last hand-out delays reuse of an id.
    const std::size_t index = (table.next_index + k) % kEchoSlotCount;
    EchoSlot& slot = table.slots[index];
    // Closed slots are skipped like Pending ones, so abandoned slots reduce the capacity.
    if (slot.state != EchoSlotState::Free) continue;
    if (table.next_sequence == kMax64) return std::nullopt;
    const std::uint64_t sequence = table.next_sequence++;
    slot = EchoSlot{EchoSlotState::Pending, generation, sequence};
    table.next_index = static_cast<std::uint32_t>((index + 1) % kEchoSlotCount);
    return EchoAllocation{sequence, static_cast<std::uint8_t>(index + 1)};
  }
  return std::nullopt;
}

void close_echo_generation(EchoSlotTable& table, std::uint64_t generation) {
  for (EchoSlot& slot : table.slots) {
    if (slot.state == EchoSlotState::Pending && slot.generation == generation) {
      slot.state = EchoSlotState::Closed;
    }
  }
}

EchoSlot* echo_slot(EchoSlotTable& table, std::uint8_t echo_id) {
  if (echo_id < 1 || echo_id > kEchoSlotCount) return nullptr;
  return &table.slots[echo_id - 1];
}

bool release_echo_slot(EchoSlotTable& table, std::uint8_t echo_id, std::uint64_t sequence) {
  EchoSlot* slot = echo_slot(table, echo_id);
  // Ids are reused but sequence numbers are not, so a late call for an earlier hand-out cannot
  // touch the slot's present owner.
  if (slot == nullptr || slot->state != EchoSlotState::Pending || slot->sequence != sequence) {
    return false;
  }
  slot->state = EchoSlotState::Free;
  return true;
}

bool close_echo_slot(EchoSlotTable& table, std::uint8_t echo_id, std::uint64_t sequence) {
  EchoSlot* slot = echo_slot(table, echo_id);
  if (slot == nullptr || slot->state != EchoSlotState::Pending || slot->sequence != sequence) {
    return false;
  }
  slot->state = EchoSlotState::Closed;
  return true;
}

}  // namespace norvo::usb
