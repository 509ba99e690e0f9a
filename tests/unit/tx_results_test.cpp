// The transmit-result reader: records of bulk IN 0x83 completing, or faulting, tickets.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/unit/tx_test_fixture.hpp"
#include "usb/tx_session.hpp"

namespace norvo::usb {
namespace {

using namespace std::chrono_literals;
using norvo::testing::data_frame;
using norvo::testing::eventually;
using norvo::testing::kResultEp;
using norvo::testing::log_contains;
using norvo::testing::TxSessionTest;

// Feeds raw bytes to the transmit-result endpoint and checks which tickets the session's reader
// completes. The tests silence the adapter's own reports, submit frames to occupy slots, and then
// feed records that name slots by ID; concat joins several records into one read. In a confirmed
// session a good record ends the ticket in its slot, while a malformed or unowned one invalidates
// the session and ends the pending tickets as uncertain. The reader works alongside the test, so
// checks wait through outcome_of or eventually before they look at state it changes.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TxResultsTest : public TxSessionTest {
 protected:
  // A confirmed session whose adapter reports nothing by itself: the test feeds 0x83.
  void attach_silent(TxPath path = TxPath::Confirmed) {
    attach(path);
    // Without this the adapter could complete a ticket ahead of the fed record, which would then
    // name a free slot and count as a fault.
    adapter->hold_tx_results(true);
  }
};

TEST_F(TxResultsTest, RecordSplitAcrossTwoReadsCompletesAfterTheSecond) {
  attach_silent();
  TicketHandle handle = submit(data_frame(0x100));
  ASSERT_EQ(handle.slot_id, 1u);
  // A record is twelve bytes: five come here and seven below. The cut falls inside the
  // little-endian timestamp, whose bytes 0x10 and 0x27 make 0x2710.
  adapter->feed_in(kResultEp, {0, 1, 1, 0x5A, 0x10});
  // The time-out shows that the reader keeps an incomplete record and neither completes the ticket
  // nor reports a fault.
  auto early = wait_ticket(*handle.ticket, 100ms);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().is(DeviceError::Kind::Timeout));

  adapter->feed_in(kResultEp, {0x27, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(outcome_of(handle), TxOutcome::Terminal(TxResult{1, TxStatus::Failed, 0x5A, 0x2710}));
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(TxResultsTest, TwoRecordsAndAByteInOneReadKeepTheByteForTheNextRead) {
  attach_silent();
  TicketHandle a = submit(data_frame(1));
  TicketHandle b = submit(data_frame(2));
  TicketHandle c = submit(data_frame(3));
  const auto third = sim::encode_tx_result(3, sim::tx_status::kArbitrationLost, 0, 77);
  // Two whole records and the first byte of a third, 25 bytes in one read. If the reader dropped
  // the odd byte, the eleven that follow would be read out of step.
  adapter->feed_in(
      kResultEp,
      concat({sim::encode_tx_result(1, 0, 0, 5), sim::encode_tx_result(2, 3, 1, 6), {third[0]}}));
  EXPECT_EQ(outcome_of(a), TxOutcome::Terminal(TxResult{1, TxStatus::Success, 0, 5}));
  EXPECT_EQ(outcome_of(b), TxOutcome::Terminal(TxResult{2, TxStatus::Cancelled, 1, 6}));
  // Waiting for a and b first shows that the read has been handled, so c is pending because its
  // record is incomplete and not because the reader is late.
  EXPECT_TRUE(pending(c));
  adapter->feed_in(kResultEp, std::vector<std::uint8_t>(third.begin() + 1, third.end()));
  EXPECT_EQ(outcome_of(c), TxOutcome::Terminal(TxResult{3, TxStatus::ArbitrationLost, 0, 77}));
  EXPECT_FALSE(invalid_reason().has_value());
}

TEST_F(TxResultsTest, ResultForAFreeSlotIsAProtocolFault) {
  attach_silent();
  TicketHandle first = submit(data_frame(1));
  TicketHandle second = submit(data_frame(2));
  TicketHandle third = submit(data_frame(3));
  adapter->feed_in(kResultEp, sim::encode_tx_result(2, 0, 0, 1));  // completes slot 2
  // Waits until slot 2 is free, so that the next record for it really has no owner.
  EXPECT_TRUE(outcome_of(second).terminal());
  adapter->feed_in(kResultEp, sim::encode_tx_result(2, 0, 0, 2));  // slot 2 is free now

  // Neither of these tickets was named by the bad record. One such record means results can no
  // longer be matched to slots, so they all end as uncertain.
  EXPECT_EQ(outcome_of(first), TxOutcome::Uncertain(SessionInvalidReason::ProtocolFault));
  EXPECT_EQ(outcome_of(third), TxOutcome::Uncertain(SessionInvalidReason::ProtocolFault));
  EXPECT_EQ(invalid_reason(), SessionInvalidReason::ProtocolFault);
  // The tickets fail before the reader writes its record.
  EXPECT_TRUE(eventually([] {
    return log_contains(log::Level::Error,
                        "TX result protocol failure: Communication error: "
                        "unowned/duplicate TX result ID");
  }));
  SubmitResult refused = submit_confirmed(*session, data_frame(4), 1s);
  ASSERT_EQ(refused.kind(), SubmitResult::Kind::Rejected);
  EXPECT_EQ(refused.error().display(),
            "Communication error: TX session invalid: ProtocolFault; close and reopen");
}

TEST_F(TxResultsTest, MalformedRecordsAreProtocolFaults) {
  struct Case {
    bool legacy;
    std::vector<std::uint8_t> record;
    const char* fault;
  };
  // Each record names slot 1, which the submitted ticket owns. The fault thus comes from the bad
  // status or channel and not from an unowned ID.
  const std::vector<Case> cases = {
      {false, sim::encode_tx_result(1, 7, 0, 0), "unknown TX status 7"},
      {false, sim::encode_tx_result(1, 0, 0, 0, 1), "TX result has nonzero channel"},
      {true, sim::encode_tx_echo(1, 0, 2), "nonzero legacy echo channel"},
  };
  for (const Case& c : cases) {
    // Sets the record format before the session is attached, so that the reader parses echoes in
    // the legacy case and explicit results otherwise.
    open_adapter([&c](sim::FirmwareState& fw) { fw.tx_result_format = c.legacy ? 0 : 1; });
    attach_silent();
    TicketHandle handle = submit(data_frame(1));
    adapter->feed_in(kResultEp, c.record);
    EXPECT_EQ(outcome_of(handle), TxOutcome::Uncertain(SessionInvalidReason::ProtocolFault))
        << c.fault;
    EXPECT_TRUE(
        log_contains(log::Level::Error,
                     std::string("TX result protocol failure: Communication error: ") + c.fault))
        << c.fault;
  }
}

TEST_F(TxResultsTest, ReadFailureFailsPendingTicketsAsTransportFailure) {
  struct Case {
    TransferStatus status;
    const char* text;
  };
  // A cancelled completion is a USB-level time-out, not the quiet read time-out.
  for (const Case& c : {Case{TransferStatus::Stall, "USB error: endpoint stall"},
                        Case{TransferStatus::Cancelled, "USB error: timed out"}}) {
    open_adapter({});
    attach_silent();
    TicketHandle handle = submit(data_frame(1));
    // Armed after the submission, so that a ticket is pending when the read fails.
    adapter->fail_next_in(kResultEp, c.status);
    EXPECT_EQ(outcome_of(handle), TxOutcome::Uncertain(SessionInvalidReason::TransportFailure))
        << c.text;
    EXPECT_TRUE(log_contains(log::Level::Error, std::string("TX result reader failed: ") + c.text));
    // The reader ended and drained its stream; the fence finds nothing left to do.
    EXPECT_TRUE(shutdown_tx_session(*session).ok());
    // The first reason stays: a later orderly shutdown does not turn TransportFailure into
    // SessionClosed.
    EXPECT_EQ(invalid_reason(), SessionInvalidReason::TransportFailure);
  }
}

TEST_F(TxResultsTest, LegacyEchoesIgnoreIdZeroAndRecycleClosedSlots) {
  open_adapter([](sim::FirmwareState& fw) { fw.tx_result_format = 0; });
  attach_silent();
  TicketHandle abandoned = submit(data_frame(1));
  ASSERT_EQ(abandoned.slot_id, 1u);
  session.reset();  // the fence closes echo slot 1 with its ticket
  // The handle still reaches its ticket after the session is gone, so a caller can learn how it
  // ended.
  EXPECT_EQ(abandoned.ticket->peek(), TxOutcome::Uncertain(SessionInvalidReason::SessionClosed));

  attach_silent();
  auto slot_state = [this](std::uint8_t id) {
    // The reader changes echo slots too, so the state is copied out under the table's mutex. The
    // lambda goes through the current session at each call.
    std::lock_guard<std::mutex> guard(session->state->echo_table->mutex);
    return echo_slot(*session->state->echo_table, id)->state;
  };
  // The new session finds the slot as the old one left it, so the echo table outlives a session.
  // Reusing slot 1 now would let the old frame's echo complete a new ticket.
  ASSERT_EQ(slot_state(1), EchoSlotState::Closed);
  // The next echo id is 2: the closed slot is held back until its late echo comes.
  TicketHandle live = submit(data_frame(2));
  EXPECT_EQ(live.slot_id, 2u);

  // Three echoes in one read: ID 0 is skipped, ID 1 frees the closed slot without completing
  // anything, and ID 2 completes the live ticket with timestamp 3.
  adapter->feed_in(kResultEp, concat({sim::encode_tx_echo(0, 1), sim::encode_tx_echo(1, 2),
                                      sim::encode_tx_echo(2, 3)}));
  EXPECT_EQ(outcome_of(live), TxOutcome::Terminal(TxResult{2, TxStatus::Success, 0, 3}));
  EXPECT_EQ(slot_state(1), EchoSlotState::Free);
  EXPECT_EQ(slot_state(2), EchoSlotState::Free);
  EXPECT_FALSE(invalid_reason().has_value());

  // An echo nobody waits for, in a slot that is not closed, is a fault.
  adapter->feed_in(kResultEp, sim::encode_tx_echo(5, 4));
  EXPECT_TRUE(eventually([this] { return invalid_reason().has_value(); }));
  EXPECT_EQ(invalid_reason(), SessionInvalidReason::ProtocolFault);
}

TEST_F(TxResultsTest, UnconfirmedSessionChecksRecordsButOwnsNoTickets) {
  attach_silent(TxPath::Unconfirmed);
  // In a confirmed session this record would be a fault. Here it passes, because no ticket is
  // expected to own slot 5.
  adapter->feed_in(kResultEp, sim::encode_tx_result(5, 0, 0, 1));  // no such ticket: fine
  adapter->feed_in(kResultEp, sim::encode_tx_result(1, 9, 0, 1));  // unknown status: fault
  EXPECT_TRUE(eventually([this] { return invalid_reason().has_value(); }));
  EXPECT_EQ(invalid_reason(), SessionInvalidReason::ProtocolFault);
  EXPECT_TRUE(log_contains(log::Level::Error, "unknown TX status 9"));
  // Confirms that the session failed over the second record alone; the first left no complaint.
  EXPECT_FALSE(log_contains("unowned/duplicate TX result ID"));
}

}  // namespace
}  // namespace norvo::usb
