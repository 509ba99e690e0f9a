// The state a transmit session shares between its send paths, its cancellation path and
// its transmit-result reader: the 16 ticket entries of confirmed transmissions, the
// numbers that identify them, and the session's validity. Also the values a confirmed
// transmission ends with (TxResult, TxOutcome) and the submitter's TicketHandle.
//
// Locking (part of the session's lock order, see usb/tx_session.hpp): TxSessionState::lock
// guards every field of the state; inside it a caller may take an EchoSlotTable's mutex or
// a TxTicket's mutex, one at a time. No path takes the state lock while holding either.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "usb/echo.hpp"
#include "usb/error.hpp"

namespace norvo::usb {

inline constexpr std::size_t kTicketSlotCount = 16;

// Which transmissions a session accepts; fixed at attach.
enum class TxPath : std::uint8_t {
  Unconfirmed = 0,  // send_unconfirmed only
  Confirmed = 1,    // submit_confirmed only; the adapter's TX queue is flushed at attach
  ReceiveOnly = 2,  // no transmission; the only path a listen-only bus admits
};

// "Unconfirmed", "Confirmed", "ReceiveOnly".
const char* debug_name(TxPath path);

// The adapter's verdict on one frame (one byte on the wire; other values are faults).
enum class TxStatus : std::uint8_t { Success = 0, Failed = 1, ArbitrationLost = 2, Cancelled = 3 };

// "Success", "Failed", "ArbitrationLost", "Cancelled".
const char* debug_name(TxStatus status);

// The adapter's report on one confirmed frame.
struct TxResult {
  std::uint8_t echo_id = 0;  // the slot id or echo id of the record, 1..16
  TxStatus status = TxStatus::Success;
  std::uint8_t flags = 0;  // passed through from the record
  std::uint64_t timestamp_us = 0;

  friend bool operator==(const TxResult&, const TxResult&) = default;
};

// "TxResult { echo_id: 3, status: Failed, flags: 0, timestamp_us: 1200 }".
std::string debug(const TxResult& result);

// Why a session stopped being valid.
enum class SessionInvalidReason : std::uint8_t {
  SessionClosed = 0,     // the endpoint fence
  SessionChanged = 1,    // a cancellation reply from another firmware TX generation
  TransportFailure = 2,  // a failed read of the transmit-result endpoint
  ProtocolFault = 3,     // an implausible transmit result or cancellation reply
};

// "SessionClosed", "SessionChanged", "TransportFailure", "ProtocolFault".
const char* debug_name(SessionInvalidReason reason);

// Communication "TX session invalid: {}; close and reopen" with the reason's name.
DeviceError session_invalid_error(SessionInvalidReason reason);

// How a ticket ended: the adapter reported the frame (Terminal), or the session failed
// first and whether the frame went out is unknown (Uncertain).
class TxOutcome {
 public:
  static TxOutcome Terminal(TxResult result) { return TxOutcome(result); }
  static TxOutcome Uncertain(SessionInvalidReason reason) { return TxOutcome(reason); }

  bool terminal() const { return v_.index() == 0; }
  // The adapter's report; Terminal only.
  const TxResult& result() const { return std::get<0>(v_); }
  // The session's failure; Uncertain only.
  SessionInvalidReason reason() const { return std::get<1>(v_); }

  friend bool operator==(const TxOutcome&, const TxOutcome&) = default;

 private:
  explicit TxOutcome(TxResult result) : v_(result) {}
  explicit TxOutcome(SessionInvalidReason reason) : v_(reason) {}

  std::variant<TxResult, SessionInvalidReason> v_;
};

// "Terminal(TxResult { ... })" or "Uncertain(SessionClosed)".
std::string debug(const TxOutcome& outcome);

// The completion cell of one confirmed transmission, shared by its ticket entry, the
// submitter's handle and every waiter. It ends exactly once, with the first outcome stored.
struct TxTicket {
  std::mutex mutex;
  std::optional<TxOutcome> outcome;   // guarded by mutex; absent while pending
  std::condition_variable completed;  // notified when the outcome is stored

  // Stores the outcome and wakes every waiter if the ticket is still pending; otherwise
  // changes nothing. Returns whether it stored.
  bool complete(const TxOutcome& result);
  // A copy of the outcome; absent while pending.
  std::optional<TxOutcome> peek();
};

// What a confirmed submission gives its caller.
struct TicketHandle {
  std::shared_ptr<TxTicket> ticket;
  std::uint64_t session_id = 0;       // the TxSessionState's id
  std::uint64_t ticket_sequence = 0;  // from 1 within each session; the Python ticket's id
  std::uint32_t slot_id = 0;          // 1..16
};

enum class TicketEntryState : std::uint8_t {
  Free,
  PendingResult,  // waits for an explicit transmit result
  PendingEcho,    // waits for a legacy echo; holds an echo slot
};

struct TicketEntry {
  TicketEntryState state = TicketEntryState::Free;
  std::uint64_t echo_sequence = 0;  // the echo slot's sequence (legacy echo only)
  std::uint8_t echo_id = 0;         // the echo slot's id, 1..16 (legacy echo only)
  std::shared_ptr<TxTicket> ticket;
  std::uint64_t ticket_sequence = 0;
};

struct TxSessionState {
  std::mutex lock;
  // Guarded by lock; the entry of slot id s is entries[s - 1].
  std::array<TicketEntry, kTicketSlotCount> entries{};
  std::uint64_t session_id = 0;            // guarded by lock
  std::uint64_t next_ticket_sequence = 1;  // guarded by lock
  std::uint32_t next_slot = 0;             // guarded by lock; where the free-entry search starts
  // Guarded by lock. Present exactly when the session works with legacy echoes: the
  // channel's own table, and the echo generation the channel was opened under.
  std::shared_ptr<EchoSlotTable> echo_table;
  std::uint64_t channel_generation = 0;
  // Guarded by lock. Empty while valid; once set it never changes.
  std::optional<SessionInvalidReason> invalid_reason;
};

// The number of entries that are not free (0..16); takes the state lock.
std::size_t pending_ticket_count(TxSessionState& state);

// Caller holds state.lock. True when the handle's entry still holds its submission: same
// session, slot id 1..16, entry not free, same ticket sequence.
bool ticket_entry_matches(const TxSessionState& state, const TicketHandle& handle);

// Caller holds state.lock. Frees the handle's entry (and its echo slot) without completing
// its ticket; a handle that no longer matches its entry changes nothing.
void release_ticket_entry(TxSessionState& state, const TicketHandle& handle);

// Caller holds state.lock. Marks the session invalid (an earlier reason stays) and ends
// every pending ticket Uncertain with `reason`, closing their echo slots so that a late
// echo is recognised.
void fail_pending_tickets(TxSessionState& state, SessionInvalidReason reason);

}  // namespace norvo::usb
