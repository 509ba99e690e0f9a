// The send paths of a transmit session, the wait on a ticket and the cancellation of a
// confirmed transmission.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "usb/control.hpp"
#include "usb/queries.hpp"
#include "usb/tx_session.hpp"

namespace norvo::usb {

namespace {

// Holds the session's TX lock, taken within a deadline; released on every path.
class TxLockGuard {
 public:
  // Construction can end without the lock, so callers must test held() before touching what it
  // guards. The lock is taken in the initialiser of held_, which works because lock_ is declared
  // first.
  TxLockGuard(TxLock& lock, TxClock::time_point start, Duration limit,
              const WaitInterrupt& interrupt)
      : lock_(lock), held_(lock.lock_until(deadline_after(start, limit), interrupt)) {}
  ~TxLockGuard() {
    // After a failed attempt the lock belongs to someone else and must not be released here.
    if (held_) lock_.unlock();
  }
  TxLockGuard(const TxLockGuard&) = delete;
  TxLockGuard& operator=(const TxLockGuard&) = delete;

  bool held() const { return held_; }

 private:
  TxLock& lock_;
  bool held_;
};

bool is_managed_classic_frame(const CanFrame& frame) {
  // Either mark is enough to make a frame extended: the flag or bit 31 of the id.
  const bool extended = (frame.flags & kFrameFlagExtended) != 0 || (frame.id & 0x80000000u) != 0;
  if ((frame.id & 0x20000000u) != 0) return false;
  // The record has room for eight data bytes, and the length is sent as given.
  if (frame.len > 8) return false;
  if (frame.channel != 0) return false;
  if ((frame.flags & ~(kFrameFlagRemote | kFrameFlagExtended)) != 0) return false;
  // Bits 11 to 28 need an extended frame: 0x7FF passes as a standard id, 0x800 does not.
  if ((frame.id & 0x1FFFF800u) != 0 && !extended) return false;
  return true;
}

DeviceError invalid_frame() {
  return DeviceError::InvalidParameter("invalid classic CAN frame for managed TX");
}

DeviceError wrong_path() {
  return DeviceError::InvalidParameter("session does not own this transmission path");
}

// The 16-byte bulk OUT record; bytes 1 and 2 are in the opposite order from CanFrame.
std::array<std::uint8_t, 16> encode_tx_record(const CanFrame& frame, std::uint8_t byte3) {
  // Byte 3 depends on the path: confirmed sends put the slot id there, unconfirmed ones the
  // frame's reserved byte.
  std::array<std::uint8_t, 16> record{};
  record[0] = frame.channel;
  record[1] = frame.len;
  record[2] = frame.flags;
  record[3] = byte3;
  // The remote and extended flags are repeated in the top bits of the id word; bits already set in
  // the id are kept.
  const std::uint32_t id_word =
      frame.id |
      (static_cast<std::uint32_t>(frame.flags & (kFrameFlagRemote | kFrameFlagExtended)) << 29);
  // Lowest byte first: id 0x123 without flags becomes 23 01 00 00.
  for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<std::uint8_t>(id_word >> (8 * i));
  // All eight data bytes are copied whatever the length says, so bytes beyond it go out too.
  for (int i = 0; i < 8; ++i) record[8 + i] = frame.data[i];
  return record;
}

// Called only after a write known to be complete; a submission of uncertain delivery is not
// counted.
void count_sent(TxSession& session, const CanFrame& frame) {
  session.tx_frames.fetch_add(1);
  session.tx_bytes.fetch_add(frame.len);
}

// Caller holds state.lock. Reserves an entry for one submission and builds its handle.
Result<TicketHandle> reserve_ticket_entry(TxSessionState& state) {
  // Submissions stop at the last value instead of wrapping, so no sequence number is given out
  // twice in a session.
  if (state.next_ticket_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return DeviceError::Internal("TX ticket counter exhausted");
  }
  // The number counts as used even when no entry is free.
  const std::uint64_t sequence = state.next_ticket_sequence++;

  std::size_t index = 0;
  TicketEntry entry;
  // With an echo table, the table picks the slot and the entry follows it; without one, the
  // entries are searched directly.
  if (state.echo_table) {
    std::optional<EchoAllocation> echo;
    {
      // The inner block ends this lock early, because the mismatch branch below locks the same
      // mutex again.
      std::lock_guard<std::mutex> echo_guard(state.echo_table->mutex);
      echo = allocate_echo_slot(*state.echo_table, state.channel_generation);
    }
    if (!echo) return DeviceError::TxBusy();
    // Echo ids count from 1 and entries from 0: id 5 belongs to entry 4.
    index = echo->echo_id - 1u;
    if (state.entries[index].state != TicketEntryState::Free) {
      // The table and the entries disagree; a pending ticket is never overwritten.
      std::lock_guard<std::mutex> echo_guard(state.echo_table->mutex);
      release_echo_slot(*state.echo_table, echo->echo_id, echo->sequence);
      return DeviceError::TxBusy();
    }
    entry.state = TicketEntryState::PendingEcho;
    entry.echo_sequence = echo->sequence;
    entry.echo_id = echo->echo_id;
  } else {
    std::optional<std::size_t> free_index;
    for (std::size_t k = 0; k < kTicketSlotCount; ++k) {
      // The search starts after the slot used last and wraps round, so a slot just freed is not
      // taken again at once. With next_slot at 3, entry 3 busy and entry 4 free, the result is
      // index 4 and slot id 5.
      const std::size_t i = (state.next_slot + k) % kTicketSlotCount;
      if (state.entries[i].state == TicketEntryState::Free) {
        free_index = i;
        break;
      }
    }
    if (!free_index) return DeviceError::TxBusy();
    index = *free_index;
    entry.state = TicketEntryState::PendingResult;
  }

  entry.ticket = std::make_shared<TxTicket>();
  entry.ticket_sequence = sequence;
  // Built before the entry is moved into the array, which would leave entry.ticket empty. Handle
  // and entry share one ticket: the result reader completes it through the entry, and the
  // submitter waits on it through the handle.
  TicketHandle handle{entry.ticket, state.session_id, sequence,
                      static_cast<std::uint32_t>(index + 1)};
  state.entries[index] = std::move(entry);
  state.next_slot = static_cast<std::uint32_t>((index + 1) % kTicketSlotCount);
  return handle;
}

// Takes state.lock itself, so the caller must not be holding it.
void release_entry(TxSession& session, const TicketHandle& handle) {
  std::lock_guard<std::mutex> guard(session.state->lock);
  release_ticket_entry(*session.state, handle);
}

}  // namespace

Result<void> send_unconfirmed(TxSession& session, const CanFrame& frame, Duration limit,
                              const WaitInterrupt& interrupt) {
  // The clock starts before the TX lock is requested, so time spent queueing behind other senders
  // counts against the limit.
  const TxClock::time_point start = TxClock::now();
  TxLockGuard tx_guard(session.tx_lock, start, limit, interrupt);
  if (!tx_guard.held()) return DeviceError::Timeout();

  if (!is_managed_classic_frame(frame)) return invalid_frame();
  {
    // Held only for the check and not across the USB write, so that the result reader can go on
    // handling records meanwhile.
    std::lock_guard<std::mutex> guard(session.state->lock);
    if (session.state->invalid_reason) return session_invalid_error(*session.state->invalid_reason);
  }
  if (session.path != TxPath::Unconfirmed) return wrong_path();

  const std::optional<Duration> left = deadline_remaining(start, limit);
  if (!left) return DeviceError::Timeout();
  const std::array<std::uint8_t, 16> record = encode_tx_record(frame, frame.reserved);
  const BulkWriteResult written = write_bulk_out(*session.device(), record, *left, interrupt);
  // There is no ticket on this path, so a write that may or may not have gone out comes back as a
  // plain error and is left out of the counters.
  if (!written.written()) return written.error();
  count_sent(session, frame);
  return {};
}

// The order is reserve, then write. The adapter's result can arrive before the write call returns,
// and the reader fails the whole session over a result whose slot has no owner.
SubmitResult submit_confirmed(TxSession& session, const CanFrame& frame, Duration limit,
                              const WaitInterrupt& interrupt) {
  const TxClock::time_point start = TxClock::now();
  TxLockGuard tx_guard(session.tx_lock, start, limit, interrupt);
  if (!tx_guard.held()) return SubmitResult::Rejected(DeviceError::Timeout());
  // Tested again after the lock was won, so that an expired call does not reserve a slot.
  if (!deadline_remaining(start, limit)) return SubmitResult::Rejected(DeviceError::Timeout());

  if (!is_managed_classic_frame(frame)) return SubmitResult::Rejected(invalid_frame());
  if (session.path != TxPath::Confirmed) return SubmitResult::Rejected(wrong_path());

  std::optional<TicketHandle> reserved;
  {
    // The validity check and the reservation share one hold of the lock; otherwise the session
    // could be failed in between and leave the new ticket pending with nobody to end it.
    std::lock_guard<std::mutex> guard(session.state->lock);
    if (session.state->invalid_reason) {
      return SubmitResult::Rejected(session_invalid_error(*session.state->invalid_reason));
    }
    auto handle = reserve_ticket_entry(*session.state);
    if (!handle) return SubmitResult::Rejected(std::move(handle).error());
    reserved = std::move(handle).value();
  }
  TicketHandle& handle = *reserved;

  const std::optional<Duration> left = deadline_remaining(start, limit);
  if (!left) {
    // Nothing has been sent yet, so the slot can be given back at once.
    release_entry(session, handle);
    return SubmitResult::Rejected(DeviceError::Timeout());
  }
  // The slot id travels in byte 3 and comes back as the echo id of the result, which is how the
  // reader finds the entry.
  const std::array<std::uint8_t, 16> record =
      encode_tx_record(frame, static_cast<std::uint8_t>(handle.slot_id));
  const BulkWriteResult written = write_bulk_out(*session.device(), record, *left, interrupt);
  switch (written.kind()) {
    case BulkWriteResult::Kind::Written:
      count_sent(session, frame);
      return SubmitResult::Submitted(std::move(handle));
    case BulkWriteResult::Kind::NotSent:
      // The frame did not go out, so no late result can hit the slot after its next owner has
      // moved in.
      release_entry(session, handle);
      return SubmitResult::Rejected(written.error());
    case BulkWriteResult::Kind::MaybeSent:
      break;
  }
  // The adapter may have taken the frame: only its result, a cancellation or the fence
  // may end this ticket now.
  return SubmitResult::DeliveryUncertain(written.error(), std::move(handle));
}

Result<TxOutcome> wait_ticket(TxTicket& ticket, Duration limit, const WaitInterrupt& interrupt) {
  const TxClock::time_point start = TxClock::now();
  std::unique_lock<std::mutex> guard(ticket.mutex);
  // The ticket's lock is not held while the interrupt is asked: the result reader completes
  // tickets meanwhile.
  const WaitEnd end = wait_interruptible(
      guard, ticket.completed, deadline_after(start, limit),
      [&] { return ticket.outcome.has_value(); }, interrupt);
  // Ends other than Ready all become Timeout. The ticket is left as it is, still pending, and can
  // be waited on again.
  if (end != WaitEnd::Ready) return DeviceError::Timeout();
  // The outcome is copied and stays in the ticket, so a later wait on it finds it there.
  return *ticket.outcome;
}

const char* debug_name(CancelOutcome outcome) {
  switch (outcome) {
    case CancelOutcome::NotFound:
      return "NotFound";
    case CancelOutcome::Queued:
      return "Queued";
    case CancelOutcome::AbortRequested:
      return "AbortRequested";
    case CancelOutcome::Completed:
      return "Completed";
    case CancelOutcome::Ambiguous:
      return "Ambiguous";
    case CancelOutcome::Unsupported:
      return "Unsupported";
    case CancelOutcome::Busy:
      return "Busy";
  }
  return "?";
}

std::uint32_t CancelReply::status_word() const { return le32(bytes, 0); }

std::uint32_t CancelReply::generation() const { return le32(bytes, 4); }

Result<CancelReply> parse_cancel_reply(std::span<const std::uint8_t> reply) {
  CancelReply parsed;
  // The length comes first because the next check already reads byte 0, which an empty reply does
  // not have.
  if (reply.size() != parsed.bytes.size()) {
    return DeviceError::Communication(
        fmt::format("expected {} bytes, received {}", parsed.bytes.size(), reply.size()));
  }
  // Checked before the cast below; bytes from 0 to 6 are accepted.
  if (reply[0] >= 7) {
    return DeviceError::Communication(fmt::format("unknown cancellation outcome {}", reply[0]));
  }
  std::copy(reply.begin(), reply.end(), parsed.bytes.begin());
  parsed.outcome = static_cast<CancelOutcome>(reply[0]);
  return parsed;
}

// Takes state.lock on a mismatch, so callers must have released it.
Result<void> check_firmware_generation(TxSession& session, std::uint32_t reply_generation) {
  // Without advertised TX results there is no generation to hold the reply against, and any reply
  // is accepted.
  if (session.raw_result_format == kTxResultsNotAdvertised) return {};
  // A session with no recorded generation counts as changed. If 7 was recorded and the reply says
  // 8, every pending ticket is failed, not just the one being cancelled.
  if (session.firmware_generation && reply_generation == *session.firmware_generation) return {};
  {
    std::lock_guard<std::mutex> guard(session.state->lock);
    fail_pending_tickets(*session.state, SessionInvalidReason::SessionChanged);
  }
  return DeviceError::Communication("firmware TX session changed; old delivery is uncertain");
}

Result<std::optional<CancelReply>> cancel_submission(TxSession& session, const TicketHandle& handle,
                                                     Duration limit,
                                                     const WaitInterrupt& interrupt) {
  const TxClock::time_point start = TxClock::now();
  // Held to the end of the call. The reader may free the slot while the request is under way, but
  // no new submission can move into it, so the cancellation cannot strike another frame.
  TxLockGuard tx_guard(session.tx_lock, start, limit, interrupt);
  if (!tx_guard.held()) return DeviceError::Timeout();

  {
    std::lock_guard<std::mutex> guard(session.state->lock);
    if (handle.session_id != session.state->session_id) {
      return DeviceError::InvalidParameter("ticket belongs to another session");
    }
    if (session.state->invalid_reason) return session_invalid_error(*session.state->invalid_reason);
  }
  if (session.effective_result_format != TxResultFormat::ExplicitResults ||
      (session.features & feature::kCancelTx) == 0) {
    return DeviceError::NotSupported(
        "tracked cancellation requires explicit results and CANCEL_TX");
  }
  {
    std::lock_guard<std::mutex> guard(session.state->lock);
    // An empty optional means that the ticket no longer holds its slot, for example because its
    // result has come in; the adapter is not asked.
    if (!ticket_entry_matches(*session.state, handle)) return std::optional<CancelReply>();
  }

  const std::optional<Duration> left = deadline_remaining(start, limit);
  if (!left) return DeviceError::Timeout();
  // The adapter knows the transmission by its slot id alone. If the request fails, the ticket
  // stays pending and its result can still complete it.
  auto bytes = control_in(*session.device(), VendorRequest::CancelTx,
                          static_cast<std::uint16_t>(handle.slot_id), 8, *left, interrupt);
  if (!bytes) return std::move(bytes).error();
  auto reply = parse_cancel_reply(*bytes);
  if (!reply) return std::move(reply).error();
  // Comes before the outcome is looked at, since an answer from another firmware session says
  // nothing about this ticket.
  if (auto same = check_firmware_generation(session, reply->generation()); !same) {
    return std::move(same).error();
  }
  // After either of these replies the session's bookkeeping is given up, and all its pending
  // tickets fail.
  if (reply->outcome == CancelOutcome::Ambiguous || reply->outcome == CancelOutcome::Unsupported) {
    {
      std::lock_guard<std::mutex> guard(session.state->lock);
      fail_pending_tickets(*session.state, SessionInvalidReason::ProtocolFault);
    }
    return DeviceError::Communication(
        fmt::format("unexpected cancellation reply: {}", debug_name(reply->outcome)));
  }
  // The remaining outcomes, NotFound included, are handed to the caller. None of them completes
  // the ticket here.
  return std::optional<CancelReply>(std::move(reply).value());
}

}  // namespace norvo::usb
