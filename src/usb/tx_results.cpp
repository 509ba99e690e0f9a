// The transmit-result reader "norvo-tx-results": cuts the byte stream of bulk IN 0x83 into
// records (12-byte explicit results or 10-byte legacy echoes) and completes the ticket of
// each reported slot. A record that does not fit the session's bookkeeping is a protocol
// fault, a failed read a transport failure; either fails every pending ticket and ends
// the thread.
#include <fmt/format.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "usb/log.hpp"
#include "usb/tx_session.hpp"

namespace norvo::usb {

namespace {

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// A record decoded and checked on its own, before the session's bookkeeping is consulted.
Result<TxResult> decode_record(TxResultFormat format, std::span<const std::uint8_t> record) {
  if (format == TxResultFormat::ExplicitResults) {
    if (record[0] != 0) return DeviceError::Communication("TX result has nonzero channel");
    if (record[2] >= 4) {
      return DeviceError::Communication(fmt::format("unknown TX status {}", record[2]));
    }
    return TxResult{record[1], static_cast<TxStatus>(record[2]), record[3], le64(&record[4])};
  }
  if (record[0] != 0) return DeviceError::Communication("nonzero legacy echo channel");
  // An echo stands for a successful transmission.
  return TxResult{record[1], TxStatus::Success, 0, le64(&record[2])};
}

DeviceError unowned_result() {
  return DeviceError::Communication("unowned/duplicate TX result ID");
}

// Caller holds state.lock.
Result<void> handle_confirmed(TxSessionState& state, const TxResult& result) {
  if (state.invalid_reason) return session_invalid_error(*state.invalid_reason);
  const std::uint8_t slot_id = result.echo_id;
  if (slot_id >= 1 && slot_id <= kTicketSlotCount &&
      state.entries[slot_id - 1].state != TicketEntryState::Free) {
    // The record completes whatever ticket holds the slot.
    TicketEntry& entry = state.entries[slot_id - 1];
    entry.state = TicketEntryState::Free;
    if (state.echo_table) {
      std::lock_guard<std::mutex> echo_guard(state.echo_table->mutex);
      EchoSlot* slot = echo_slot(*state.echo_table, slot_id);
      const bool ours =
          slot->state == EchoSlotState::Pending && slot->generation == state.channel_generation;
      if (ours || slot->state != EchoSlotState::Pending) slot->state = EchoSlotState::Free;
    }
    std::shared_ptr<TxTicket> ticket = std::move(entry.ticket);
    entry.ticket.reset();
    if (ticket) ticket->complete(TxOutcome::Terminal(result));
    return {};
  }

  if (!state.echo_table || slot_id > kTicketSlotCount) {
    fail_pending_tickets(state, SessionInvalidReason::ProtocolFault);
    return unowned_result();
  }
  if (slot_id == 0) return {};
  {
    std::lock_guard<std::mutex> echo_guard(state.echo_table->mutex);
    EchoSlot* slot = echo_slot(*state.echo_table, slot_id);
    if (slot->state == EchoSlotState::Closed) {
      // The late echo of an abandoned transmission: the id may be handed out again.
      slot->state = EchoSlotState::Free;
      return {};
    }
  }
  fail_pending_tickets(state, SessionInvalidReason::ProtocolFault);
  return unowned_result();
}

// Caller holds state.lock. Sessions that own no tickets only recycle closed echo slots.
void handle_unconfirmed(TxSessionState& state, const TxResult& result) {
  if (!state.echo_table) return;
  std::lock_guard<std::mutex> echo_guard(state.echo_table->mutex);
  EchoSlot* slot = echo_slot(*state.echo_table, result.echo_id);
  if (slot != nullptr && slot->state == EchoSlotState::Closed) slot->state = EchoSlotState::Free;
}

Result<void> handle_record(const TxResultReaderInputs& in, std::span<const std::uint8_t> record) {
  auto result = decode_record(in.format, record);
  if (!result) return std::move(result).error();
  std::lock_guard<std::mutex> guard(in.state->lock);
  if (in.confirmed) return handle_confirmed(*in.state, *result);
  handle_unconfirmed(*in.state, *result);
  return {};
}

void fail_session(TxSessionState& state, SessionInvalidReason reason) {
  std::lock_guard<std::mutex> guard(state.lock);
  fail_pending_tickets(state, reason);
}

}  // namespace

Result<void> run_tx_result_reader(const TxResultReaderInputs& in) {
  std::optional<BulkInStream> stream = in.stream_slot->take();
  if (!stream) throw std::logic_error("single TX result reader owns stream handoff");

  const std::size_t record_size = in.format == TxResultFormat::ExplicitResults ? 12 : 10;
  std::vector<std::uint8_t> buffer(stream->transfer_size());
  std::vector<std::uint8_t> pending;  // the start of a record whose rest has not come yet

  while (!in.stop->load()) {
    auto received = read_stream(*stream, buffer, kTxResultReadTimeout);
    if (!received) {
      if (received.error().is(DeviceError::Kind::Timeout)) continue;
      NORVO_LOG(log::Level::Error, log::kTxSessionTarget, "TX result reader failed: {}",
                received.error().display());
      fail_session(*in.state, SessionInvalidReason::TransportFailure);
      break;
    }
    if (*received == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + *received);

    std::size_t pos = 0;
    std::optional<DeviceError> fault;
    while (!fault && pending.size() - pos >= record_size) {
      auto handled = handle_record(in, std::span(pending).subspan(pos, record_size));
      if (!handled) fault = std::move(handled).error();
      pos += record_size;
    }
    if (fault) {
      // The records after the faulty one are not looked at.
      NORVO_LOG(log::Level::Error, log::kTxSessionTarget, "TX result protocol failure: {}",
                fault->display());
      fail_session(*in.state, SessionInvalidReason::ProtocolFault);
      break;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return drain_stream(*stream);
}

}  // namespace norvo::usb
