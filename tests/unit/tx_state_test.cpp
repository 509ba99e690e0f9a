// The shared ticket state of a transmit session, on its own.
#include "usb/tx_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace norvo::usb {
namespace {

using namespace std::chrono_literals;

// Exercises the shared ticket state without an adapter: tests put entries in by hand, fail or
// release them, then look at the tickets, the pending count and the echo slots. Whether an entry
// gets an echo slot depends on the state, so a test that wants one sets the echo table and channel
// generation before adding entries. Failing gives a pending ticket an Uncertain outcome and closes
// its echo slot; releasing frees both entry and slot but leaves the ticket without an outcome.
constexpr TxResult kResult{3, TxStatus::Failed, 0x5A, 1200};

// Puts a pending entry for `slot_id` into the state, with an echo slot when the state
// has an echo table.
TicketHandle add_entry(TxSessionState& state, std::uint32_t slot_id, std::uint64_t sequence) {
  // Slot ids start at 1, so slot 1 is entries[0]. The index is not checked here: slot 0 would wrap
  // around.
  TicketEntry& entry = state.entries[slot_id - 1];
  entry.ticket = std::make_shared<TxTicket>();
  entry.ticket_sequence = sequence;
  entry.state = TicketEntryState::PendingResult;
  if (state.echo_table) {
    std::lock_guard<std::mutex> guard(state.echo_table->mutex);
    auto echo = allocate_echo_slot(*state.echo_table, state.channel_generation);
    EXPECT_TRUE(echo.has_value());
    // With an echo table the entry waits for its echo first, so this replaces the PendingResult
    // set above.
    entry.state = TicketEntryState::PendingEcho;
    entry.echo_id = echo->echo_id;
    entry.echo_sequence = echo->sequence;
  }
  // Session id, sequence and slot together identify the entry; a release acts only when all three
  // still match.
  return TicketHandle{entry.ticket, state.session_id, sequence, slot_id};
}

// Needs a state with an echo table and an id that the table knows, because neither pointer is
// checked. The table's own mutex guards the read.
EchoSlotState echo_state(TxSessionState& state, std::uint8_t echo_id) {
  std::lock_guard<std::mutex> guard(state.echo_table->mutex);
  return echo_slot(*state.echo_table, echo_id)->state;
}

TEST(TxStateTest, DebugTexts) {
  // Flags print in decimal, so 0x5A appears as 90.
  EXPECT_EQ(debug(kResult),
            "TxResult { echo_id: 3, status: Failed, flags: 90, timestamp_us: 1200 }");
  EXPECT_EQ(debug(TxOutcome::Terminal(kResult)),
            "Terminal(TxResult { echo_id: 3, status: Failed, flags: 90, timestamp_us: 1200 })");
  EXPECT_EQ(debug(TxOutcome::Uncertain(SessionInvalidReason::TransportFailure)),
            "Uncertain(TransportFailure)");
  EXPECT_EQ(session_invalid_error(SessionInvalidReason::SessionClosed).display(),
            "Communication error: TX session invalid: SessionClosed; close and reopen");
}

TEST(TxStateTest, TicketKeepsItsFirstOutcomeAndWakesEveryWaiter) {
  TxTicket ticket;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::unique_lock<std::mutex> guard(ticket.mutex);
      // The predicate is tested before sleeping, so a thread that arrives after the completion
      // returns at once instead of missing the wake-up.
      ticket.completed.wait(guard, [&] { return ticket.outcome.has_value(); });
      ++woken;
    });
  }
  // Gives the threads time to block, so that the wake-up itself is likely to be exercised; the
  // result does not depend on it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ticket.complete(TxOutcome::Terminal(kResult)));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);

  // The false return tells the caller that its outcome came too late and was dropped.
  EXPECT_FALSE(ticket.complete(TxOutcome::Uncertain(SessionInvalidReason::SessionClosed)));
  EXPECT_EQ(ticket.peek(), TxOutcome::Terminal(kResult));
}

TEST(TxStateTest, FailingKeepsTheFirstReasonButTicketsCarryTheGivenOne) {
  TxSessionState state;
  state.session_id = 7;
  TicketHandle first = add_entry(state, 2, 1);
  fail_pending_tickets(state, SessionInvalidReason::ProtocolFault);
  // Added by hand to a state that is already invalid, so that the second failure has a ticket of
  // its own to complete.
  TicketHandle second = add_entry(state, 5, 2);
  fail_pending_tickets(state, SessionInvalidReason::SessionClosed);

  EXPECT_EQ(state.invalid_reason, SessionInvalidReason::ProtocolFault);
  EXPECT_EQ(first.ticket->peek(), TxOutcome::Uncertain(SessionInvalidReason::ProtocolFault));
  EXPECT_EQ(second.ticket->peek(), TxOutcome::Uncertain(SessionInvalidReason::SessionClosed));
  EXPECT_EQ(pending_ticket_count(state), 0u);
}

TEST(TxStateTest, FailingClosesTheEchoSlotsOfPendingTickets) {
  TxSessionState state;
  state.echo_table = std::make_shared<EchoSlotTable>();
  state.channel_generation = 1;
  add_entry(state, 1, 1);
  fail_pending_tickets(state, SessionInvalidReason::SessionClosed);
  // Echo id 1 is the first one a new table gives out. The slot ends up Closed, not Free as after a
  // release.
  EXPECT_EQ(echo_state(state, 1), EchoSlotState::Closed);
}

TEST(TxStateTest, ReleaseChangesNothingForAHandleThatNoLongerMatches) {
  TxSessionState state;
  state.session_id = 4;
  state.echo_table = std::make_shared<EchoSlotTable>();
  state.channel_generation = 1;
  TicketHandle handle = add_entry(state, 1, 9);

  struct Case {
    const char* name;
    std::uint64_t session_id;
    std::uint32_t slot_id;
    std::uint64_t sequence;
  };
  // The valid handle is session 4, slot 1, sequence 9, and each case changes one of these. Slots 0
  // and 17 must be turned away before they are used as an index.
  for (const Case& c : {Case{"other session", 5, 1, 9}, Case{"slot 0", 4, 0, 9},
                        Case{"stale sequence", 4, 1, 8}, Case{"slot 17", 4, 17, 9}}) {
    release_ticket_entry(state, TicketHandle{handle.ticket, c.session_id, c.sequence, c.slot_id});
    EXPECT_EQ(pending_ticket_count(state), 1u) << c.name;
    EXPECT_EQ(echo_state(state, 1), EchoSlotState::Pending) << c.name;
  }

  release_ticket_entry(state, handle);
  EXPECT_EQ(pending_ticket_count(state), 0u);
  EXPECT_EQ(echo_state(state, 1), EchoSlotState::Free);
  // Released, not completed: whoever holds the ticket still sees it pending.
  EXPECT_FALSE(handle.ticket->peek().has_value());
  EXPECT_FALSE(state.invalid_reason.has_value());
}

}  // namespace
}  // namespace norvo::usb
