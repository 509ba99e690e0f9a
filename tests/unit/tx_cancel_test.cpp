// Waiting on a ticket and cancelling a confirmed transmission.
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

// Runs ticket waiting and cancellation against a simulated adapter. The wait tests complete a
// TxTicket by hand and check what wait_ticket returns. The cancel tests hold the adapter's results
// back so that a ticket stays pending, call cancel_submission, and then check both the reply and
// the ticket. A usable reply leaves the ticket pending until a transmit result ends it, while a
// reply that invalidates the session ends the ticket as uncertain and makes later submissions
// fail.
constexpr std::uint8_t kCancelTx = 66;
constexpr TxResult kResult{1, TxStatus::Success, 0, 9};

TEST(TxWaitTest, CompletedTicketAnswersEvenWithAZeroLimit) {
  TxTicket ticket;
  ticket.complete(TxOutcome::Terminal(kResult));
  auto r = wait_ticket(ticket, 0ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), TxOutcome::Terminal(kResult));
}

// A time-out belongs to the wait and not to the ticket: both waits give up, yet the ticket has no
// outcome afterwards and could still be completed.
TEST(TxWaitTest, PendingTicketTimesOutAndStaysPending) {
  TxTicket ticket;
  auto start = Clock::now();
  auto at_once = wait_ticket(ticket, 0ms);
  ASSERT_FALSE(at_once.ok());
  EXPECT_TRUE(at_once.error().is(DeviceError::Kind::Timeout));
  EXPECT_LT(Clock::now() - start, 1s);

  // The clock is read again so that the second measurement leaves out the first wait.
  start = Clock::now();
  auto later = wait_ticket(ticket, 150ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().is(DeviceError::Kind::Timeout));
  // The lower bound sits 10 ms under the limit to allow for timer granularity; the upper one is
  // loose so that a slow machine still passes.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(ticket.peek().has_value());
}

TEST(TxWaitTest, CompletionWakesTheWaiter) {
  TxTicket ticket;
  std::thread completer([&ticket] {
    std::this_thread::sleep_for(50ms);
    ticket.complete(TxOutcome::Uncertain(SessionInvalidReason::SessionClosed));
  });
  const auto start = Clock::now();
  auto r = wait_ticket(ticket, 30s);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable std::thread terminates the process. The thread also refers to the ticket on this
  // stack.
  completer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), TxOutcome::Uncertain(SessionInvalidReason::SessionClosed));
  // Far below the 30 s limit, so the completion must have woken the waiter after about 50 ms.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(TxCancelReplyTest, ParsesTheEightByteReply) {
  // Byte 0 is the outcome and byte 1 the flags. The first four bytes read as one little-endian
  // word give 0x02 + (0x80 << 8) = 0x8002, and the last four give 0x05 + (0x01 << 8) = 0x0105.
  const std::vector<std::uint8_t> bytes = {2, 0x80, 0, 0, 0x05, 0x01, 0, 0};
  auto reply = parse_cancel_reply(bytes);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->outcome, CancelOutcome::AbortRequested);
  EXPECT_EQ(reply->flags(), 0x80);
  EXPECT_EQ(reply->status_word(), 0x8002u);
  EXPECT_EQ(reply->generation(), 0x0105u);
}

// Builds a well-formed reply with its flag bytes zero. The generation goes out low byte first, so
// 0x0105 becomes 05 01 00 00.
std::vector<std::uint8_t> cancel_reply(std::uint8_t outcome, std::uint32_t generation) {
  std::vector<std::uint8_t> out = {outcome, 0, 0, 0};
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(generation >> (8 * b)));
  return out;
}

class TxCancelTest : public TxSessionTest {
 protected:
  // A confirmed session with one ticket whose result the adapter holds back.
  TicketHandle queued_ticket() {
    attach(TxPath::Confirmed);
    // Must come before the submission, or the adapter could report success and leave nothing to
    // cancel.
    adapter->hold_tx_results(true);
    return submit(data_frame(0x10));
  }

  void reply_cancel(std::vector<std::uint8_t> bytes) {
    // The given bytes replace the adapter's own answer to this request, so a test can choose
    // outcomes and lengths that the simulation would not produce.
    adapter->override_control(sim::ControlMatch(kCancelTx, std::nullopt, true),
                              sim::ControlAction::reply_with(std::move(bytes)));
  }

  // Dereferences without a check, so a session must be attached first; queued_ticket does that.
  std::uint32_t generation() const { return *session->firmware_generation; }
};

TEST_F(TxCancelTest, QueuedTransmissionIsCancelledAndEndsThroughItsResult) {
  TicketHandle handle = queued_ticket();
  {
    // next_slot counts from zero while slot IDs count from one, so 4 makes the next ticket slot 5.
    // The block ends here to release the lock before submitting.
    std::lock_guard<std::mutex> guard(session->state->lock);
    session->state->next_slot = 4;
  }
  TicketHandle second = submit(data_frame(0x11));
  ASSERT_EQ(second.slot_id, 5u);

  auto r = cancel_submission(*session, second, 1s);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value()->outcome, CancelOutcome::Queued);
  EXPECT_EQ(r.value()->generation(), generation());
  const auto log = adapter->control_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().setup.request, kCancelTx);
  // The request carries the slot ID as its value and asks for the whole eight-byte reply. An ID
  // other than the first ticket's shows that the right one was sent.
  EXPECT_EQ(log.back().setup.value, 5);
  EXPECT_EQ(log.back().setup.length, 8);

  // The reply itself settles nothing; the adapter's result does.
  const TxOutcome outcome = outcome_of(second);
  ASSERT_TRUE(outcome.terminal());
  EXPECT_EQ(outcome.result().status, TxStatus::Cancelled);
  // The first ticket still waits, so the cancellation touched slot 5 alone.
  EXPECT_TRUE(pending(handle));
}

TEST_F(TxCancelTest, RepliesThatAreReturnedOrRefused) {
  // A case sets either outcome or error. An empty session_failure means that the session must stay
  // valid, even when the call returns an error.
  struct Case {
    const char* name;
    // A function and not plain bytes, because the generation is known only once the loop has
    // attached a session.
    std::function<std::vector<std::uint8_t>(std::uint32_t generation)> reply;
    std::optional<CancelOutcome> outcome;                 // returned as it is
    std::string error;                                    // otherwise this error
    std::optional<SessionInvalidReason> session_failure;  // and the session fails so
  };
  // A reply of the wrong length or with an unknown outcome fails just the call. Ambiguous,
  // unsupported and a foreign generation (g + 1) also end the session, since its tickets can no
  // longer be matched to the adapter's state.
  const std::vector<Case> cases = {
      {"busy", [](std::uint32_t g) { return cancel_reply(6, g); }, CancelOutcome::Busy, "",
       std::nullopt},
      {"queued", [](std::uint32_t g) { return cancel_reply(1, g); }, CancelOutcome::Queued, "",
       std::nullopt},
      {"four bytes",
       [](std::uint32_t) {
         return std::vector<std::uint8_t>{1, 0, 0, 0};
       },
       std::nullopt, "Communication error: expected 8 bytes, received 4", std::nullopt},
      {"outcome 7", [](std::uint32_t g) { return cancel_reply(7, g); }, std::nullopt,
       "Communication error: unknown cancellation outcome 7", std::nullopt},
      {"ambiguous", [](std::uint32_t g) { return cancel_reply(4, g); }, std::nullopt,
       "Communication error: unexpected cancellation reply: Ambiguous",
       SessionInvalidReason::ProtocolFault},
      {"unsupported", [](std::uint32_t g) { return cancel_reply(5, g); }, std::nullopt,
       "Communication error: unexpected cancellation reply: Unsupported",
       SessionInvalidReason::ProtocolFault},
      {"next generation", [](std::uint32_t g) { return cancel_reply(1, g + 1); }, std::nullopt,
       "Communication error: firmware TX session changed; old delivery is uncertain",
       SessionInvalidReason::SessionChanged},
  };
  for (const Case& c : cases) {
    // A failed session refuses further work, so each case gets a fresh adapter and session.
    open_adapter({});
    TicketHandle handle = queued_ticket();
    // Follows queued_ticket, because generation() reads the session attached there.
    reply_cancel(c.reply(generation()));
    auto r = cancel_submission(*session, handle, 1s);
    if (c.outcome) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      ASSERT_TRUE(r.value().has_value()) << c.name;
      EXPECT_EQ(r.value()->outcome, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
    EXPECT_EQ(invalid_reason(), c.session_failure) << c.name;
    if (c.session_failure) {
      // The failure reaches the ticket as well, with the same reason, so a waiter is not left
      // hanging.
      EXPECT_EQ(handle.ticket->peek(), TxOutcome::Uncertain(*c.session_failure)) << c.name;
      SubmitResult refused = submit_confirmed(*session, data_frame(1), 1s);
      ASSERT_EQ(refused.kind(), SubmitResult::Kind::Rejected) << c.name;
      EXPECT_EQ(refused.error().display(),
                fmt::format("Communication error: TX session invalid: {}; close and reopen",
                            debug_name(*c.session_failure)))
          << c.name;
    } else {
      EXPECT_TRUE(pending(handle)) << c.name;
    }
  }
}

TEST_F(TxCancelTest, LegacyEchoSessionCannotCancel) {
  // Format 0 puts the session on legacy echoes. The refusal therefore comes from the missing
  // explicit results, and no control request goes out.
  open_adapter([](sim::FirmwareState& fw) { fw.tx_result_format = 0; });  // CANCEL_TX advertised
  TicketHandle handle = queued_ticket();
  auto r = cancel_submission(*session, handle, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Not supported: tracked cancellation requires explicit results and CANCEL_TX");
  EXPECT_EQ(count_requests(kCancelTx), 0u);
}

TEST_F(TxCancelTest, TicketNoLongerPendingNeedsNoRequest) {
  attach(TxPath::Confirmed);
  TicketHandle handle = submit(data_frame(1));
  // Waits for the result first, so the ticket is settled before the cancel. The call then succeeds
  // with an empty optional, which tells "nothing to cancel" apart from an error.
  ASSERT_TRUE(outcome_of(handle).terminal());
  auto r = cancel_submission(*session, handle, 1s);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r.value().has_value());
  EXPECT_EQ(count_requests(kCancelTx), 0u);
}

TEST_F(TxCancelTest, HandleOfAnotherSessionIsRefused) {
  TicketHandle handle = queued_ticket();
  // Slot and ticket stay genuine and only the session ID is off. Slot IDs repeat between sessions,
  // so without this check a stale handle could cancel someone else's frame.
  handle.session_id += 100;
  auto r = cancel_submission(*session, handle, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Invalid parameter: ticket belongs to another session");
}

}  // namespace
}  // namespace norvo::usb
