// Attaching a transmit session, its endpoint fence, its release and next_rx_frame.
#include "usb/tx_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/unit/tx_test_fixture.hpp"

namespace norvo::usb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norvo::testing::captured_logs;
using norvo::testing::data_frame;
using norvo::testing::eventually;
using norvo::testing::log_contains;
using norvo::testing::TxSessionTest;

// The bare rule texts, as `text()` returns them. `display()` puts the kind of error in front, for
// example "Invalid parameter: " before the first and "Not supported: " before the fourth.
constexpr const char* kRule1 = "attachment requires an already-running bus; use norvo set bus on";
constexpr const char* kRule2 = "cannot send in listen-only mode";
constexpr const char* kRule3 = "attached TX requires Classic CAN mode";
constexpr const char* kRule4 =
    "legacy echo is disabled by PRESUME_ACK; configure norvo set bus on --tx-confirm first";

// Three little-endian words: format, generation and a zero. Format 1 with generation 5 gives the
// bytes 01 00 00 00, 05 00 00 00 and 00 00 00 00.
std::vector<std::uint8_t> tx_result_mode_reply(std::uint32_t format, std::uint32_t generation) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : {format, generation, 0u}) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

// The rules are tried in order: bus state, listen-only, CAN FD, then legacy echo under
// presume-ack. Rows that break two rules pin that order: mode 0x22 has both the listen-only bit
// 0x02 and the FD bit 0x20, and a confirmed attach gets the listen-only text. Listen-only stops
// just the two sending paths, and the echo rule applies to confirmed sending alone.
TEST(TxAttachRulesTest, FirstMatchingRuleDecides) {
  constexpr auto kLegacy = TxResultFormat::LegacyEcho;
  constexpr auto kExplicit = TxResultFormat::ExplicitResults;
  struct Case {
    std::uint32_t mode;
    std::uint32_t bus_state;
    TxResultFormat format;
    TxPath path;
    const char* error;  // null: attaches
  };
  const Case cases[] = {
      {0x02, 3, kExplicit, TxPath::ReceiveOnly, kRule1},  // bus-off beats listen-only
      {0x00, 4, kExplicit, TxPath::Unconfirmed, kRule1},
      {0x00, 5, kExplicit, TxPath::Unconfirmed, kRule1},
      {0x00, 2, kExplicit, TxPath::Unconfirmed, nullptr},  // error-passive still runs
      {0x02, 0, kExplicit, TxPath::ReceiveOnly, nullptr},
      {0x02, 0, kExplicit, TxPath::Unconfirmed, kRule2},
      {0x02, 0, kExplicit, TxPath::Confirmed, kRule2},
      {0x22, 0, kExplicit, TxPath::Confirmed, kRule2},  // listen-only beats CAN FD
      {0x20, 0, kExplicit, TxPath::ReceiveOnly, kRule3},
      {0x40, 0, kLegacy, TxPath::Confirmed, kRule4},
      {0x40, 0, kExplicit, TxPath::Confirmed, nullptr},
      {0x40, 0, kLegacy, TxPath::Unconfirmed, nullptr},
      {0x00, 0, kExplicit, TxPath::ReceiveOnly, nullptr},
  };
  for (const Case& c : cases) {
    auto r = check_attach_rules(c.mode, c.bus_state, c.format, c.path);
    const std::string label =
        fmt::format("mode {:#x}, state {}, {}", c.mode, c.bus_state, debug_name(c.path));
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so `error()` is not asked of
      // a successful result.
      EXPECT_TRUE(r.ok()) << label << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().text(), c.error) << label;
    }
  }
}

// Request 27 reads the result mode and 63 is the flush. A confirmed attach reads the mode,
// flushes, then reads it again, and the session must keep the generation of the second reading.
TEST_F(TxSessionTest, ConfirmedAttachFlushesAndKeepsTheNewGeneration) {
  attach(TxPath::Confirmed);
  const std::vector<std::uint8_t> expected_prefix = {0, 1, 1, 27, 22, 21, 63, 1, 27};
  const std::vector<std::uint8_t> all = requests();
  // Guards the iterator arithmetic below. Just the prefix is compared, so requests sent after the
  // second mode reading are left open.
  ASSERT_GE(all.size(), expected_prefix.size());
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + expected_prefix.size()),
            expected_prefix);
  EXPECT_EQ(session->raw_result_format, 1u);
  EXPECT_EQ(session->effective_result_format, TxResultFormat::ExplicitResults);
  EXPECT_EQ(session->firmware_generation, adapter->firmware_state().tx_generation);
  // The generation starts at 1, as the unconfirmed attach shows, and the one flush raises it to 2.
  // A session holding 1 would have kept the stale first reading.
  EXPECT_EQ(adapter->firmware_state().tx_generation, 2u);
  // With explicit results no echo table is attached; the legacy case further down expects the
  // channel's table here.
  EXPECT_EQ(session->state->echo_table, nullptr);
  // Bit 7 marks both as IN endpoints. An attached session holds the two of them, and later tests
  // use their release as proof that cleanup is complete.
  EXPECT_TRUE(adapter->endpoint_claimed(0x83));
  EXPECT_TRUE(adapter->endpoint_claimed(0x81));
}

// Without a flush the generation stays at 1, yet the mode is read twice, so a format that changes
// in between is still caught.
TEST_F(TxSessionTest, UnconfirmedAttachSendsNoFlush) {
  attach(TxPath::Unconfirmed);
  EXPECT_EQ(count_requests(63), 0u);
  EXPECT_EQ(count_requests(27), 2u);  // the format is still read back
  EXPECT_EQ(session->firmware_generation, 1u);
}

TEST_F(TxSessionTest, WithoutTxResultsTheChannelsEchoTableNumbersTransmissions) {
  // The callback edits the simulated firmware's state before the attach, here clearing the feature
  // bit that announces explicit results.
  open_adapter([](sim::FirmwareState& fw) {
    fw.capabilities.features_supported &= ~sim::feature::kTxResults;
  });
  attach(TxPath::Confirmed);
  // An unadvertised feature is not even queried: the raw format holds a marker value, the
  // generation is empty and the effective format falls back to legacy echo.
  EXPECT_EQ(count_requests(27), 0u);
  EXPECT_EQ(session->raw_result_format, kTxResultsNotAdvertised);
  EXPECT_EQ(session->firmware_generation, std::nullopt);
  EXPECT_EQ(session->effective_result_format, TxResultFormat::LegacyEcho);
  // The echo table and the channel generation belong to the session's shared state, so they are
  // read under its lock.
  std::lock_guard<std::mutex> guard(session->state->lock);
  // Pointer equality: the session must share the channel's own slots rather than hold a second
  // table.
  EXPECT_EQ(session->state->echo_table, session->channel->echo_slots());
  EXPECT_EQ(session->state->channel_generation, session->channel->generation());
}

// The two readings of the result mode must agree with the path taken. After a flush the generation
// has to differ, so 5 followed by 5 is a mismatch for a confirmed attach. Without a flush the
// format has to stay the same, so 1 followed by 0 fails although the generation did not move.
TEST_F(TxSessionTest, ResultModeReadbackMismatchFailsAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    TxPath path;
    std::vector<std::optional<std::vector<std::uint8_t>>> replies;  // first, second reading
  };
  const std::vector<Case> cases = {
      {"generation kept across the flush",
       TxPath::Confirmed,
       {tx_result_mode_reply(1, 5), tx_result_mode_reply(1, 5)}},
      {"format changed",
       TxPath::Unconfirmed,
       {tx_result_mode_reply(1, 5), tx_result_mode_reply(0, 5)}},
  };
  for (const Case& c : cases) {
    open_adapter({});
    sim::ControlMatch m(27, std::nullopt, true);
    // The scripted replies replace the firmware's own answers, the first for the reading before
    // the flush point and the second for the one after it.
    adapter->script_control(m, c.replies);
    auto attached = try_attach(c.path);
    ASSERT_FALSE(attached.ok()) << c.name;
    EXPECT_EQ(attached.error().display(), "Communication error: TX reset/format readback mismatch")
        << c.name;
    // The flush is not undone; the channel was never opened.
    EXPECT_EQ(count_requests(63), c.path == TxPath::Confirmed ? 1u : 0u) << c.name;
    EXPECT_FALSE(adapter->endpoint_claimed(0x81)) << c.name;
    EXPECT_FALSE(adapter->endpoint_claimed(0x83)) << c.name;
  }
}

// Each refusal must come before anything is changed on the adapter: no flush is sent, not even on
// the confirmed path, and the receive endpoint stays unclaimed.
TEST_F(TxSessionTest, AttachRefusals) {
  struct Case {
    const char* name;
    std::function<void(sim::FirmwareState&)> setup;
    TxPath path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two channels", [](sim::FirmwareState& fw) { fw.device_info.channel_count = 2; },
       TxPath::Unconfirmed, "Not supported: attached TX requires a single channel"},
      {"stopped bus", [](sim::FirmwareState& fw) { fw.bus.state = sim::bus_state::kStopped; },
       TxPath::Unconfirmed, std::string("Invalid parameter: ") + kRule1},
      {"presume-ack without results",
       [](sim::FirmwareState& fw) {
         // Clearing the feature forces the legacy echo format, and presume-ack then rules out
         // confirmed sending. Either change alone would not trigger the fourth rule.
         fw.capabilities.features_supported &= ~sim::feature::kTxResults;
         fw.mode = sim::mode::kPresumeAck;
       },
       TxPath::Confirmed, std::string("Not supported: ") + kRule4},
  };
  for (const Case& c : cases) {
    open_adapter(c.setup);
    auto attached = try_attach(c.path);
    ASSERT_FALSE(attached.ok()) << c.name;
    EXPECT_EQ(attached.error().display(), c.error) << c.name;
    EXPECT_EQ(count_requests(63), 0u) << c.name;
    EXPECT_FALSE(adapter->endpoint_claimed(0x81)) << c.name;
  }
}

TEST_F(TxSessionTest, SessionIdsFollowEachOther) {
  attach(TxPath::Unconfirmed);
  // Copied before the session is released. The test compares with this value and not with 1,
  // because earlier tests in the same process may already have used up ids.
  const std::uint64_t first = session->state->session_id;
  session.reset();
  attach(TxPath::Unconfirmed);
  EXPECT_GE(first, 1u);
  EXPECT_EQ(session->state->session_id, first + 1);
}

// The fence must resolve each pending ticket itself, since no result will arrive any more. The
// outcome is Uncertain because the session closed before learning what became of the frames.
TEST_F(TxSessionTest, FenceFailsPendingTicketsAndRunsOnce) {
  attach(TxPath::Confirmed);
  // Results are held back so that the three tickets are certain to be pending when the fence runs.
  adapter->hold_tx_results(true);
  std::vector<TicketHandle> handles;
  for (std::uint32_t id = 1; id <= 3; ++id) handles.push_back(submit(data_frame(id)));
  ASSERT_EQ(pending_count(), 3u);

  auto fenced = shutdown_tx_session(*session);
  ASSERT_TRUE(fenced.ok()) << fenced.error().display();
  for (const auto& h : handles) {
    EXPECT_EQ(outcome_of(h), TxOutcome::Uncertain(SessionInvalidReason::SessionClosed));
  }
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(invalid_reason(), SessionInvalidReason::SessionClosed);
  // No transfer of the session is left in flight.
  EXPECT_FALSE(adapter->endpoint_claimed(0x81));
  EXPECT_FALSE(adapter->endpoint_claimed(0x83));

  // With the logs emptied, the checks below show that a second call succeeds without any traffic
  // to the adapter.
  adapter->clear_logs();
  EXPECT_TRUE(shutdown_tx_session(*session).ok());
  EXPECT_TRUE(adapter->control_log().empty());
  EXPECT_TRUE(adapter->events().empty());
}

TEST_F(TxSessionTest, FenceWhoseDrainNeverReturnsRemembersItsFailure) {
  attach(TxPath::Confirmed);
  // A cancelled transfer on the result endpoint now never comes back, so the fence's wait for it
  // has to run into its time limit.
  adapter->set_in_cancel_stuck(norvo::testing::kResultEp, true);

  const auto start = Clock::now();
  auto fenced = shutdown_tx_session(*session);
  const auto took = Clock::now() - start;
  const std::string expected =
      "Communication error: endpoint cleanup unconfirmed: Timeout waiting for operation";
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().display(), expected);
  // The drain takes about a second. The lower bound shows that the fence really waited, and the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);

  adapter->clear_logs();
  const auto again_start = Clock::now();
  // The first failure is stored and returned again word for word, not replaced by success or by a
  // new attempt.
  auto again = shutdown_tx_session(*session);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), expected);
  EXPECT_LT(Clock::now() - again_start, 900ms);  // no drain: that takes a second
  EXPECT_TRUE(adapter->events().empty());

  // Releasing the session has no return value to report through, so the remembered failure has to
  // appear as a warning.
  session.reset();
  EXPECT_TRUE(log_contains(log::Level::Warn, "TX session cleanup failed: " + expected));
  // The stuck transfer is let go last, so both fence calls and the release ran while it was still
  // outstanding.
  adapter->release_stuck_in(norvo::testing::kResultEp);
}

TEST_F(TxSessionTest, ReleaseWithoutStopRunsTheFence) {
  attach(TxPath::Confirmed);
  adapter->hold_tx_results(true);
  TicketHandle handle = submit(data_frame(0x10));
  // Dropping the session with no prior shutdown call must give the same outcome as an explicit
  // fence.
  session.reset();
  // Read after the session is gone: the handle keeps the ticket usable beyond the session's life.
  EXPECT_EQ(handle.ticket->peek(), TxOutcome::Uncertain(SessionInvalidReason::SessionClosed));
  EXPECT_FALSE(log_contains("TX session cleanup failed"));
  EXPECT_FALSE(adapter->endpoint_claimed(0x83));
}

sim::RxRecord rx_record(std::uint32_t id, std::uint8_t dlc) {
  sim::RxRecord r;
  r.id_word = id;
  r.dlc = dlc;
  return r;
}

TEST_F(TxSessionTest, NextRxFrameHandsOutFramesAndCountsThem) {
  attach(TxPath::Unconfirmed);
  auto empty_start = Clock::now();
  // A zero timeout on an empty queue is a plain poll: it reports Timeout at once, and the session
  // stays usable for the calls below.
  auto empty = next_rx_frame(*session, 0ms);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(DeviceError::Kind::Timeout));
  EXPECT_LT(Clock::now() - empty_start, 1s);

  adapter->feed_rx_record(rx_record(0x123, 3));
  adapter->feed_rx_record(rx_record(0x124, 0));
  auto first = next_rx_frame(*session, 2s);
  auto second = next_rx_frame(*session, 2s);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->id, 0x123u);
  EXPECT_EQ(second->id, 0x124u);
  EXPECT_EQ(session->channel->rx_frames(), 2u);
  // Payload bytes are 3 + 0. A frame without data still counts as a frame, while the earlier
  // timeout added to neither counter.
  EXPECT_EQ(session->channel->rx_bytes(), 3u);
}

TEST_F(TxSessionTest, NextRxFrameAfterTheWorkerEndedDrainsTheQueueThenDisconnects) {
  attach(TxPath::Unconfirmed);
  adapter->feed_rx_record(rx_record(0x55, 1));
  // The frame has to be in the queue before the stop; otherwise the worker could end without
  // having read it.
  ASSERT_TRUE(eventually([&] { return session->channel->rx_queue().size() == 1; }));
  session->channel->request_stop();
  auto frame = next_rx_frame(*session, 2s);
  ASSERT_TRUE(frame.ok()) << frame.error().display();
  EXPECT_EQ(frame->id, 0x55u);
  // Once the queue is dry the error is a disconnect and not a timeout, so a caller can tell an
  // ended worker from a quiet bus.
  auto gone = next_rx_frame(*session, 3s);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display(), "Communication error: RX channel disconnected");
}

// A fence differs from a stopped worker: here the queued frame is no longer handed out, and the
// error names the reason the session became invalid.
TEST_F(TxSessionTest, NextRxFrameOnAFencedSessionRefusesEvenWithFramesQueued) {
  struct Case {
    const char* name;
    bool unplugged_first;  // the fence keeps the earlier reason of an unplugged session
    const char* reason;
  };
  for (const Case& c : {Case{"fenced", false, "SessionClosed"},
                        Case{"unplugged, then fenced", true, "TransportFailure"}}) {
    open_adapter({});
    attach(TxPath::Unconfirmed);
    adapter->feed_rx_record(rx_record(0x55, 1));
    ASSERT_TRUE(eventually([&] { return session->channel->rx_queue().size() == 1; })) << c.name;
    if (c.unplugged_first) {
      adapter->unplug();
      // Waiting here makes sure the transport failure is recorded first. Fencing sooner could
      // store SessionClosed instead, and the case would test nothing new.
      ASSERT_TRUE(wait_invalid()) << c.name;
    }
    ASSERT_TRUE(shutdown_tx_session(*session).ok()) << c.name;
    // The frame is still queued, so the refusal below comes from the session's state and not from
    // an empty queue.
    ASSERT_EQ(session->channel->rx_queue().size(), 1u) << c.name;
    auto refused = next_rx_frame(*session, 0ms);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(
        refused.error().display(),
        fmt::format("Communication error: TX session invalid: {}; close and reopen", c.reason))
        << c.name;
    // The session goes before its device, and both are gone before the next round opens another
    // adapter.
    session.reset();
    device.reset();
    if (c.unplugged_first) adapter.reset();  // an unplugged adapter is not idle
  }
}

// Which worker notices an unplug first is a race; each order is pinned by failing one
// endpoint before the adapter goes.
enum class FirstToNotice : std::uint8_t { Either, ResultReader, ReceiveWorker };

class UnplugTest : public TxSessionTest, public ::testing::WithParamInterface<FirstToNotice> {
 protected:
  // Takes the place of the fixture's own TearDown, which is not called from here. The order
  // matters: session, then device, then adapter.
  void TearDown() override {
    session.reset();
    device.reset();
    adapter.reset();  // an unplugged adapter is not idle
  }
};

// Frames that arrived before an unplug come out in order, then the channel reports its
// end; sends are refused meanwhile.
TEST_P(UnplugTest, FramesQueuedBeforeAnUnplugAreHandedOutThenTheChannelDisconnects) {
  constexpr const char* kInvalid =
      "Communication error: TX session invalid: TransportFailure; close and reopen";
  constexpr const char* kDisconnected = "Communication error: RX channel disconnected";
  attach(TxPath::Unconfirmed);
  RxQueue& queue = session->channel->rx_queue();
  // Ids 0x101 to 0x103 carry 1, 2 and 3 bytes, so a frame that is lost, repeated or out of order
  // shows in the ids or in the byte total.
  for (std::uint8_t i = 1; i <= 3; ++i) adapter->feed_rx_record(rx_record(0x100 + i, i));
  ASSERT_TRUE(eventually([&] { return queue.size() == 3; }));
  std::vector<std::uint32_t> expected = {0x101, 0x102, 0x103};

  if (GetParam() == FirstToNotice::ResultReader) {
    // Failing the result endpoint invalidates the session while the adapter is still plugged in,
    // which leaves the receive worker running.
    adapter->fail_next_in(norvo::testing::kResultEp, TransferStatus::Disconnected);
    ASSERT_TRUE(wait_invalid());
    // The receive worker still runs: what it queues now is handed out as well.
    adapter->feed_rx_record(rx_record(0x104, 4));
    ASSERT_TRUE(eventually([&] { return queue.size() == 4; }));
    expected.push_back(0x104);
  } else if (GetParam() == FirstToNotice::ReceiveWorker) {
    adapter->fail_next_in(0x81, TransferStatus::Disconnected);
    // The receive worker has stopped and closed its side of the queue, yet the session must still
    // count as valid. The unplug that follows is then noticed through the other worker.
    ASSERT_TRUE(eventually([&] { return queue.sending_closed(); }));
    ASSERT_FALSE(invalid_reason().has_value());
  }
  adapter->unplug();
  ASSERT_TRUE(wait_invalid());
  ASSERT_EQ(invalid_reason(), SessionInvalidReason::TransportFailure);

  std::vector<std::uint32_t> ids;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // No waiting is needed: all expected frames were confirmed to be in the queue before the
    // unplug.
    auto frame = next_rx_frame(*session, 0ms);
    ASSERT_TRUE(frame.ok()) << frame.error().display();
    ids.push_back(frame->id);
    bytes += frame->len;
    // Tried after the first frame, with others still queued: sending is refused although receiving
    // goes on, and the refused send must not disturb the remaining frames.
    if (i == 0) {
      auto sent = send_unconfirmed(*session, data_frame(0x7), 1s);
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().display(), kInvalid);
    }
  }
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(session->channel->rx_frames(), expected.size());
  EXPECT_EQ(session->channel->rx_bytes(), bytes);

  // Until the receive worker has ended, the session's own failure is all that is known.
  const bool worker_gone = eventually([&] {
    auto r = next_rx_frame(*session, 0ms);
    EXPECT_FALSE(r.ok()) << "a frame after the queue ran dry";
    // A frame here has already been recorded as a failure, so polling ends at once. Testing `ok()`
    // first also keeps `error()` from being called on a success.
    if (r.ok() || r.error().display() == kDisconnected) return true;
    EXPECT_EQ(r.error().display(), kInvalid);
    return false;
  });
  ASSERT_TRUE(worker_gone);
  // The disconnect is final: repeated calls get the same answer and do not fall back to the
  // session's error or a timeout.
  for (int again = 0; again < 2; ++again) {
    auto gone = next_rx_frame(*session, 100ms);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().display(), kDisconnected);
  }
  // The failed calls since the last frame must not have raised the count.
  EXPECT_EQ(session->channel->rx_frames(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Orders, UnplugTest,
                         ::testing::Values(FirstToNotice::Either, FirstToNotice::ResultReader,
                                           FirstToNotice::ReceiveWorker),
                         [](const ::testing::TestParamInfo<FirstToNotice>& info) {
                           // The returned text becomes part of the test's name, so each enumerator
                           // needs a distinct one. The return after the switch gives the lambda a
                           // value on the path where no case matches.
                           switch (info.param) {
                             case FirstToNotice::Either:
                               return "BothNotice";
                             case FirstToNotice::ResultReader:
                               return "ResultReaderFirst";
                             case FirstToNotice::ReceiveWorker:
                               return "ReceiveWorkerFirst";
                           }
                           return "?";
                         });

}  // namespace
}  // namespace norvo::usb
