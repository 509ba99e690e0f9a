/*
 * Ties a session's ticket entries to their tickets and echo slots, and puts the state's values
 * into text. A pending entry is freed here in one of two ways: release_ticket_entry gives its
 * ticket no outcome, fail_pending_tickets ends it as Uncertain. Both work under the caller's state
 * lock and take an echo table's or a ticket's mutex inside it.
 */
#include "usb/tx_state.hpp"

#include <fmt/format.h>

namespace norvo::usb {

const char* debug_name(TxPath path) {
  switch (path) {
    case TxPath::Unconfirmed:
      return "Unconfirmed";
    case TxPath::Confirmed:
      return "Confirmed";
    case TxPath::ReceiveOnly:
      return "ReceiveOnly";
  }
  return "?";
}

const char* debug_name(TxStatus status) {
  switch (status) {
    case TxStatus::Success:
      return "Success";
    case TxStatus::Failed:
      return "Failed";
    case TxStatus::ArbitrationLost:
      return "ArbitrationLost";
    case TxStatus::Cancelled:
      return "Cancelled";
  }
  return "?";
}

std::string debug(const TxResult& result) {
  return fmt::format("TxResult {{ echo_id: {}, status: {}, flags: {}, timestamp_us: {} }}",
                     result.echo_id, debug_name(result.status), result.flags, result.timestamp_us);
}

const char* debug_name(SessionInvalidReason reason) {
  switch (reason) {
    case SessionInvalidReason::SessionClosed:
      return "SessionClosed";
    case SessionInvalidReason::SessionChanged:
      return "SessionChanged";
    case SessionInvalidReason::TransportFailure:
      return "TransportFailure";
    case SessionInvalidReason::ProtocolFault:
      return "ProtocolFault";
  }
  return "?";
}

DeviceError session_invalid_error(SessionInvalidReason reason) {
  return DeviceError::Communication(
      fmt::format("TX session invalid: {}; close and reopen", debug_name(reason)));
}

std::string debug(const TxOutcome& outcome) {
  // The test must come first: result() on an Uncertain outcome would throw
  // std::bad_variant_access.
  if (outcome.terminal()) return fmt::format("Terminal({})", debug(outcome.result()));
  return fmt::format("Uncertain({})", debug_name(outcome.reason()));
}

bool TxTicket::complete(const TxOutcome& result) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    // The first outcome wins: a late adapter result cannot replace an Uncertain that a waiter has
    // already seen, nor the reverse.
    if (outcome) return false;
    outcome = result;
  }
  completed.notify_all();
  return true;
}

std::optional<TxOutcome> TxTicket::peek() {
  std::lock_guard<std::mutex> guard(mutex);
  return outcome;
}

std::size_t pending_ticket_count(TxSessionState& state) {
  // Taken here, so a caller must not already hold it; the mutex is not recursive.
  std::lock_guard<std::mutex> guard(state.lock);
  std::size_t count = 0;
  for (const TicketEntry& entry : state.entries) {
    if (entry.state != TicketEntryState::Free) ++count;
  }
  return count;
}

bool ticket_entry_matches(const TxSessionState& state, const TicketHandle& handle) {
  if (handle.session_id != state.session_id) return false;
  // Keeps the index below in range: slot id 16 reads entries[15], while 0 or 17 would fall outside
  // the array.
  if (handle.slot_id < 1 || handle.slot_id > kTicketSlotCount) return false;
  const TicketEntry& entry = state.entries[handle.slot_id - 1];
  // Entries are reused: a handle with sequence 5 no longer matches once its entry holds sequence
  // 21.
  return entry.state != TicketEntryState::Free && entry.ticket_sequence == handle.ticket_sequence;
}

void release_ticket_entry(TxSessionState& state, const TicketHandle& handle) {
  if (!ticket_entry_matches(state, handle)) return;
  TicketEntry& entry = state.entries[handle.slot_id - 1];
  // Read before the state is overwritten; only a PendingEcho entry has an echo slot to give back.
  const bool had_echo = entry.state == TicketEntryState::PendingEcho;
  entry.state = TicketEntryState::Free;
  if (had_echo && state.echo_table) {
    std::lock_guard<std::mutex> echo_guard(state.echo_table->mutex);
    release_echo_slot(*state.echo_table, entry.echo_id, entry.echo_sequence);
  }
  // Drops the entry's reference only; a ticket still held through a handle stays pending.
  entry.ticket.reset();
}

void fail_pending_tickets(TxSessionState& state, SessionInvalidReason reason) {
  // If a TransportFailure came first, the fence's SessionClosed does not replace it here, yet
  // tickets still pending at the fence end with SessionClosed.
  if (!state.invalid_reason) state.invalid_reason = reason;
  for (TicketEntry& entry : state.entries) {
    if (entry.state == TicketEntryState::Free) continue;
    const bool had_echo = entry.state == TicketEntryState::PendingEcho;
    entry.state = TicketEntryState::Free;
    if (had_echo && state.echo_table) {
      // Closed rather than freed: the echo may still come and must not be taken for the
      // echo of a later transmission.
      std::lock_guard<std::mutex> echo_guard(state.echo_table->mutex);
      close_echo_slot(*state.echo_table, entry.echo_id, entry.echo_sequence);
    }
    if (entry.ticket) entry.ticket->complete(TxOutcome::Uncertain(reason));
    entry.ticket.reset();
  }
}

}  // namespace norvo::usb
