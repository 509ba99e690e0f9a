// The send paths: send_unconfirmed and submit_confirmed, the bytes they write and the
// line they draw between "not sent", "maybe sent" and "sent".
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/unit/tx_test_fixture.hpp"
#include "usb/tx_session.hpp"

namespace norvo::usb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norvo::testing::data_frame;
using norvo::testing::TxSessionTest;

// Calls send_unconfirmed and submit_confirmed on a simulated adapter and compares the return value
// with the bytes that reached it and with the session's counters and pending entries. Where a
// failure falls decides the answer. A refusal before the write leaves no bytes and no pending
// ticket, and a failed confirmed write keeps its ticket pending because the frame may have gone
// out. A completed confirmed write returns a handle that the adapter's result settles later. Tests
// that need a ticket to stay pending hold those results back before they submit.
constexpr const char* kInvalidFrame = "Invalid parameter: invalid classic CAN frame for managed TX";
constexpr const char* kWrongPath = "Invalid parameter: session does not own this transmission path";

// Takes the frame by value and returns the changed copy, so a table row can show the one field
// that differs from a valid frame.
CanFrame with(CanFrame f, const std::function<void(CanFrame&)>& change) {
  change(f);
  return f;
}

class TxSendTest : public TxSessionTest {};

TEST_F(TxSendTest, ClassicFrameCheck) {
  attach(TxPath::Unconfirmed);
  struct Case {
    const char* name;
    CanFrame frame;
    bool accepted;
  };
  // A standard ID has 11 bits, so 0x7FF passes and 0x800 fails; an extended one has 29, so
  // 0x1FFFFFFF passes and 0x20000000 fails. Flag 0x04 marks extended and 0x02 remote. Bit 31 of
  // the ID also marks extended: 0x80012345 passes without the flag although 0x12345 exceeds 11
  // bits.
  const std::vector<Case> cases = {
      {"len 9", with(data_frame(1), [](CanFrame& f) { f.len = 9; }), false},
      {"channel 1", with(data_frame(1), [](CanFrame& f) { f.channel = 1; }), false},
      {"error flag", with(data_frame(1), [](CanFrame& f) { f.flags = 0x08; }), false},
      {"unknown flag", with(data_frame(1), [](CanFrame& f) { f.flags = 0x01; }), false},
      {"id 0x800 standard", data_frame(0x800), false},
      {"id bit 29", with(data_frame(0x20000000), [](CanFrame& f) { f.flags = 0x04; }), false},
      {"id 0x7FF standard", data_frame(0x7FF), true},
      {"id 0x1FFFFFFF extended", with(data_frame(0x1FFFFFFF), [](CanFrame& f) { f.flags = 0x04; }),
       true},
      {"bit 31 counts as extended", data_frame(0x80012345), true},
      {"remote", with(data_frame(0x10, 0), [](CanFrame& f) { f.flags = 0x02; }), true},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    auto r = send_unconfirmed(*session, c.frame, 1s);
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    if (!c.accepted && !r.ok()) {
      EXPECT_EQ(r.error().display(), kInvalidFrame) << c.name;
    }
    accepted += c.accepted;
  }
  // One record for each accepted frame, so a refused frame wrote nothing.
  EXPECT_EQ(adapter->bulk_out_records().size(), accepted);
}

TEST_F(TxSendTest, RecordLayoutAndCounters) {
  attach(TxPath::Unconfirmed);
  CanFrame frame = data_frame(0x123, 3);
  frame.flags = 0x06;  // extended remote
  frame.reserved = 0x00;
  ASSERT_TRUE(send_unconfirmed(*session, frame, 1s).ok());
  const auto records = adapter->bulk_out_records();
  ASSERT_EQ(records.size(), 1u);
  // Byte 1 is the length, byte 2 the flags and byte 3 the slot, zero as nobody tracks this frame.
  // The ID follows low byte first as 0xC0000123: 0x123 with bit 31 for extended and bit 30 for
  // remote. Three data bytes are then padded with zeros to the fixed 16.
  const std::vector<std::uint8_t> expected = {0x00, 0x03, 0x06, 0x00, 0x23, 0x01, 0x00, 0xC0,
                                              0x11, 0x22, 0x33, 0,    0,    0,    0,    0};
  EXPECT_EQ(records[0], expected);
  EXPECT_EQ(session->tx_frames.load(), 1u);
  // Counts the frame's data length of 3 and not the 16 bytes written.
  EXPECT_EQ(session->tx_bytes.load(), 3u);
}

TEST_F(TxSendTest, WrongPathIsRefusedBothWays) {
  attach(TxPath::Confirmed);
  auto plain = send_unconfirmed(*session, data_frame(1), 1s);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().display(), kWrongPath);
  session.reset();

  // ReceiveOnly owns neither send path, so it is refused just like a session attached for the
  // other one.
  for (TxPath path : {TxPath::Unconfirmed, TxPath::ReceiveOnly}) {
    attach(path);
    SubmitResult r = submit_confirmed(*session, data_frame(1), 1s);
    ASSERT_EQ(r.kind(), SubmitResult::Kind::Rejected) << debug_name(path);
    EXPECT_EQ(r.error().display(), kWrongPath) << debug_name(path);
    session.reset();
  }
  // The same adapter served all three attempts, so the path check comes before any write.
  EXPECT_TRUE(adapter->bulk_out_records().empty());
}

TEST_F(TxSendTest, ZeroTimeLimitWritesNothingAndChecksInOrder) {
  attach(TxPath::Unconfirmed);
  // Both the frame and the limit are bad here, and the frame error wins: this path checks the
  // frame before the time.
  auto bad_frame = send_unconfirmed(*session, data_frame(0x800), 0ms);
  ASSERT_FALSE(bad_frame.ok());
  EXPECT_EQ(bad_frame.error().display(), kInvalidFrame);
  auto in_time = send_unconfirmed(*session, data_frame(1), 0ms);
  ASSERT_FALSE(in_time.ok());
  EXPECT_TRUE(in_time.error().is(DeviceError::Kind::Timeout));
  {
    std::lock_guard<std::mutex> guard(session->state->lock);
    // Invalidates the session even though no ticket is pending. The state's lock is held around
    // the call.
    fail_pending_tickets(*session->state, SessionInvalidReason::SessionChanged);
  }
  // The limit is still zero, so this answer shows that an invalid session is reported ahead of a
  // time-out.
  auto invalid = send_unconfirmed(*session, data_frame(1), 0ms);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().display(),
            "Communication error: TX session invalid: SessionChanged; close and reopen");
  session.reset();

  attach(TxPath::Confirmed);
  // The elapsed time is checked before the frame.
  SubmitResult r = submit_confirmed(*session, data_frame(0x800), 0ms);
  ASSERT_EQ(r.kind(), SubmitResult::Kind::Rejected);
  EXPECT_TRUE(r.error().is(DeviceError::Kind::Timeout));
  // A submission refused for time leaves no entry behind, so it cannot use up a slot.
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_TRUE(adapter->bulk_out_records().empty());
}

TEST_F(TxSendTest, ExplicitSlotsGoRoundRobinFromTheNextSlot) {
  attach(TxPath::Confirmed);
  {
    std::lock_guard<std::mutex> guard(session->state->lock);
    // Counted from zero, so 15 selects slot 16, the last one; the next submission wraps to slot 1.
    // Ticket sequence numbers run separately and start at 1.
    session->state->next_slot = 15;
  }
  TicketHandle a = submit(data_frame(1));
  TicketHandle b = submit(data_frame(2));
  EXPECT_EQ(a.slot_id, 16u);
  EXPECT_EQ(b.slot_id, 1u);
  EXPECT_EQ(a.ticket_sequence, 1u);
  EXPECT_EQ(b.ticket_sequence, 2u);
  const auto records = adapter->bulk_out_records();
  ASSERT_EQ(records.size(), 2u);
  // Byte 3 of the record carries the slot ID, which the adapter's result repeats so that the
  // reader can find the ticket.
  EXPECT_EQ(records[0][3], 16);
  EXPECT_EQ(records[1][3], 1);
  // The simulated adapter reports success for both.
  const TxOutcome first = outcome_of(a);
  ASSERT_TRUE(first.terminal());
  EXPECT_EQ(first.result().echo_id, 16u);
  EXPECT_EQ(first.result().status, TxStatus::Success);
  EXPECT_TRUE(outcome_of(b).terminal());
  EXPECT_EQ(session->tx_frames.load(), 2u);
}

TEST_F(TxSendTest, SeventeenthSubmissionIsBusyAndUsesUpASequenceNumber) {
  attach(TxPath::Confirmed);
  adapter->hold_tx_results(true);
  // Sixteen held tickets occupy all the slots; with results flowing, some would free up and the
  // next call would not be busy.
  for (int i = 0; i < 16; ++i) submit(data_frame(static_cast<std::uint32_t>(i)));
  ASSERT_EQ(pending_count(), 16u);

  SubmitResult busy = submit_confirmed(*session, data_frame(0x77), 1s);
  ASSERT_EQ(busy.kind(), SubmitResult::Kind::Rejected);
  EXPECT_EQ(busy.error().display(), "TX busy - all echo slots in use");
  EXPECT_EQ(adapter->bulk_out_records().size(), 16u);

  // The index picks among the held results in order, so 0 releases that of the first submission.
  adapter->release_tx_results({0});  // slot 1 completes
  // The reader frees the entry in its own time, so submitting at once could still find the slots
  // full.
  ASSERT_TRUE(norvo::testing::eventually([this] { return pending_count() == 15; }));
  TicketHandle next = submit(data_frame(0x78));
  // Sixteen accepted submissions and one refused used up 1 to 17, so gaps in the sequence are
  // normal.
  EXPECT_EQ(next.ticket_sequence, 18u);
  EXPECT_EQ(next.slot_id, 1u);
}

TEST_F(TxSendTest, MaybeSentKeepsTheTicketPending) {
  attach(TxPath::Confirmed);
  adapter->hold_tx_results(true);
  // The stall hits the write itself, after the ticket has its slot. The adapter may already have
  // the frame, so the slot is kept: a late result must not complete another frame's ticket.
  adapter->queue_out_action(sim::OutAction::stall());
  SubmitResult r = submit_confirmed(*session, data_frame(1), 1s);
  ASSERT_EQ(r.kind(), SubmitResult::Kind::DeliveryUncertain);
  EXPECT_EQ(r.error().display(), "USB error: endpoint stall");
  EXPECT_EQ(r.handle().slot_id, 1u);
  EXPECT_TRUE(pending(r.handle()));
  EXPECT_EQ(pending_count(), 1u);
  // The counter grows only after a write that succeeded, so a frame that may have been sent is not
  // counted.
  EXPECT_EQ(session->tx_frames.load(), 0u);

  // Only the session's end can settle it now.
  ASSERT_TRUE(shutdown_tx_session(*session).ok());
  EXPECT_EQ(r.handle().ticket->peek(), TxOutcome::Uncertain(SessionInvalidReason::SessionClosed));
}

TEST_F(TxSendTest, NotSentGivesTheEntryBack) {
  attach(TxPath::Confirmed);
  // With the output lock taken, the submission waits there until its limit runs out and has
  // written nothing. That makes the failure a plain rejection and not an uncertain delivery.
  std::unique_lock<DeadlineMutex> held(device->bulk_out_lock);  // another writer
  const auto start = Clock::now();
  SubmitResult r = submit_confirmed(*session, data_frame(1), 100ms);
  EXPECT_GE(Clock::now() - start, 90ms);
  // Released before the later submission, which needs the same lock to write.
  held.unlock();
  ASSERT_EQ(r.kind(), SubmitResult::Kind::Rejected);
  EXPECT_TRUE(r.error().is(DeviceError::Kind::Timeout));
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_TRUE(adapter->bulk_out_records().empty());

  // The entry is free again, so the next submission takes the following slot.
  TicketHandle next = submit(data_frame(2));
  // The rejected attempt used up sequence number 1, although its entry was given back.
  EXPECT_EQ(next.ticket_sequence, 2u);
  EXPECT_EQ(next.slot_id, 2u);
}

TEST_F(TxSendTest, UnconfirmedWriteFailureIsReturnedAndNotCounted) {
  attach(TxPath::Unconfirmed);
  // Half of the 16-byte record goes out. No ticket exists on this path, so the doubt about
  // delivery can be told only through the returned error.
  adapter->queue_out_action(sim::OutAction::partial(8));
  auto r = send_unconfirmed(*session, data_frame(1), 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Communication error: partial TX record (8/16 bytes); delivery uncertain");
  EXPECT_EQ(session->tx_frames.load(), 0u);
}

TEST_F(TxSendTest, BusyTxLockTimesOut) {
  attach(TxPath::Unconfirmed);
  session->tx_lock.lock();  // a fence or another send in progress
  const auto start = Clock::now();
  auto r = send_unconfirmed(*session, data_frame(1), 100ms);
  const auto took = Clock::now() - start;
  // Unlocked by hand before the first ASSERT, because a failing ASSERT returns from the test and
  // would leave the lock held while the fixture is torn down.
  session->tx_lock.unlock();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(DeviceError::Kind::Timeout));
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(adapter->bulk_out_records().empty());
}

TEST_F(TxSendTest, LegacyEchoSubmissionTakesTheEchoSlotAndItsEcho) {
  open_adapter([](sim::FirmwareState& fw) {
    // Clears just the explicit-results bit and keeps the other features, which makes the confirmed
    // session fall back to echoes.
    fw.capabilities.features_supported &= ~sim::feature::kTxResults;
  });
  attach(TxPath::Confirmed);
  TicketHandle handle = submit(data_frame(0x42));
  EXPECT_EQ(handle.slot_id, 1u);
  EXPECT_EQ(adapter->bulk_out_records().at(0)[3], 1);
  TxOutcome outcome = outcome_of(handle);
  ASSERT_TRUE(outcome.terminal());
  EXPECT_EQ(outcome.result().echo_id, 1u);
  // An echo carries no status of its own, so its arrival is reported as success.
  EXPECT_EQ(outcome.result().status, TxStatus::Success);
  std::lock_guard<std::mutex> guard(session->state->echo_table->mutex);
  // By the time the outcome can be seen, the echo slot is free for the next submission.
  EXPECT_EQ(echo_slot(*session->state->echo_table, 1)->state, EchoSlotState::Free);
}

TEST_F(TxSendTest, EchoSlotThatDisagreesWithItsEntryNeverOverwritesAPendingTicket) {
  open_adapter([](sim::FirmwareState& fw) { fw.tx_result_format = 0; });
  attach(TxPath::Confirmed);
  adapter->hold_tx_results(true);
  TicketHandle first = submit(data_frame(1));
  ASSERT_EQ(first.slot_id, 1u);
  {
    std::lock_guard<std::mutex> guard(session->state->echo_table->mutex);
    // Makes the two records disagree: the echo table calls slot 1 free while the session's entry
    // still holds the first ticket. Setting next_index to 0 makes the table offer that slot first.
    session->state->echo_table->slots[0].state = EchoSlotState::Free;
    session->state->echo_table->next_index = 0;
  }
  SubmitResult r = submit_confirmed(*session, data_frame(2), 1s);
  ASSERT_EQ(r.kind(), SubmitResult::Kind::Rejected);
  // The submission is refused as busy although other slots are free. Going on would replace the
  // pending ticket, and its waiter would never get an answer.
  EXPECT_TRUE(r.error().is(DeviceError::Kind::TxBusy));
  EXPECT_TRUE(pending(first));
  EXPECT_EQ(pending_count(), 1u);
  std::lock_guard<std::mutex> guard(session->state->echo_table->mutex);
  // The echo slot claimed for the refused attempt was handed back, so the refusal uses up no slot.
  EXPECT_EQ(session->state->echo_table->slots[0].state, EchoSlotState::Free);
}

}  // namespace
}  // namespace norvo::usb
