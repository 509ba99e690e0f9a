/*
 * Opens, stops and reads from one transmit session on a CAN adapter. Attaching reads the adapter's
 * state, applies the rules, opens the channel and hands a bulk IN stream to a reader thread
 * through a one-place slot. The reader works on shared state, a stop flag and that slot, not on
 * the session itself. Shutdown runs the other way: it asks both workers to stop, joins them,
 * drains a stream left in the slot, then fails the pending tickets. The destructor goes through
 * the same shutdown, so an explicit call beforehand is optional.
 */
#include "usb/tx_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "usb/control.hpp"
#include "usb/log.hpp"
#include "usb/queries.hpp"

namespace norvo::usb {

namespace {

// Process-wide: ids are unique within the process and never 0.
std::atomic<std::uint64_t> g_session_counter{1};

std::optional<std::uint64_t> take_session_id() {
  // A failed exchange reloads current, so the limit is tested again on each round. The first
  // caller gets 1 and leaves 2 in the counter.
  std::uint64_t current = g_session_counter.load();
  do {
    // Stopping at the maximum keeps the counter from wrapping to 0; that last value is never
    // handed out.
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!g_session_counter.compare_exchange_weak(current, current + 1));
  return current;
}

// The join outcome of a worker as the fence judges it.
std::optional<DeviceError> judge_worker_end(const WorkerEnd<Result<void>>& end,
                                            const char* abnormal_text) {
  // Tested first because the next line dereferences the result, which counts only for a worker
  // that ended normally.
  if (end.abnormal()) return DeviceError::Internal(abnormal_text);
  if (!*end.result) return end.result->error();
  return std::nullopt;
}

Result<void> spawn_tx_result_reader(TxSession& session, const ChannelConfig& config) {
  // Opened on the attaching thread, so a failure to open goes straight back to the caller of
  // attach.
  auto stream = open_bulk_in_stream(*session.device(), kTxResultEndpoint, config.rx_buffer_size,
                                    kTxResultTransfers);
  if (!stream) return std::move(stream).error();
  // Filled before the thread starts so that the reader finds its stream. If the start fails, the
  // stream stays in the slot for the fence to drain.
  session.result_stream->put(std::move(stream).value());

  TxResultReaderInputs inputs;
  inputs.format = session.effective_result_format;
  // The thread gets shared pointers rather than the session, so it neither keeps the session alive
  // nor depends on its address.
  inputs.stream_slot = session.result_stream;
  inputs.state = session.state;
  inputs.stop = session.reader_stop;
  inputs.confirmed = session.path == TxPath::Confirmed;
  auto worker = TxResultReader::start(
      kTxResultThreadName, [inputs = std::move(inputs)] { return run_tx_result_reader(inputs); });
  if (!worker) {
    return DeviceError::Internal(fmt::format("start TX result reader: {}", worker.error()));
  }
  std::lock_guard<std::mutex> guard(session.reader_mutex);
  session.result_reader.emplace(std::move(worker).value());
  return {};
}

}  // namespace

void TxResultStreamSlot::put(BulkInStream s) {
  std::lock_guard<std::mutex> guard(mutex);
  stream.emplace(std::move(s));
}

std::optional<BulkInStream> TxResultStreamSlot::take() {
  std::lock_guard<std::mutex> guard(mutex);
  std::optional<BulkInStream> taken = std::move(stream);
  // A moved-from optional still counts as holding a value; without the reset a second take would
  // return an emptied stream instead of nothing.
  stream.reset();
  return taken;
}

Result<void> check_attach_rules(std::uint32_t mode_word, std::uint32_t bus_state,
                                TxResultFormat effective_format, TxPath path) {
  // The parameter does not hide the scope of the same name, because lookup before :: ignores
  // variables. States above kBusOff are refused too.
  if (bus_state >= bus_state::kBusOff) {
    return DeviceError::InvalidParameter(
        "attachment requires an already-running bus; use norvo set bus on");
  }
  if ((mode_word & ctrlmode::kListenOnly) != 0 && path != TxPath::ReceiveOnly) {
    return DeviceError::InvalidParameter("cannot send in listen-only mode");
  }
  if ((mode_word & ctrlmode::kFd) != 0) {
    return DeviceError::NotSupported("attached TX requires Classic CAN mode");
  }
  // All three conditions must hold: explicit results, or a path other than Confirmed, pass even
  // with PRESUME_ACK set.
  if ((mode_word & ctrlmode::kPresumeAck) != 0 && effective_format == TxResultFormat::LegacyEcho &&
      path == TxPath::Confirmed) {
    return DeviceError::NotSupported(
        "legacy echo is disabled by PRESUME_ACK; configure norvo set bus on --tx-confirm first");
  }
  return {};
}

Result<std::shared_ptr<TxSession>> attach_tx_session(std::shared_ptr<NorvoDevice> device,
                                                     const ChannelConfig& config, TxPath path) {
  auto info = read_device_info(*device);
  if (!info) return std::move(info).error();
  if (info->channel_count != 1) {
    return DeviceError::NotSupported("attached TX requires a single channel");
  }
  auto caps = read_capabilities(*device);
  if (!caps) return std::move(caps).error();
  const std::uint32_t features = caps->features_supported;

  std::uint32_t raw_format = kTxResultsNotAdvertised;
  std::optional<std::uint32_t> generation;
  // Without the feature the mode is not queried: raw_format stays 2 and generation stays empty.
  if ((features & feature::kTxResults) != 0) {
    auto mode = read_tx_result_mode(*device);
    if (!mode) return std::move(mode).error();
    raw_format = static_cast<std::uint32_t>(mode->format);
    generation = mode->generation;
  }
  // Only 1 selects explicit results; 0 and 2 both work with legacy echoes.
  const TxResultFormat effective =
      raw_format == 1 ? TxResultFormat::ExplicitResults : TxResultFormat::LegacyEcho;

  auto mode_word = read_mode(*device);
  if (!mode_word) return std::move(mode_word).error();
  auto bus = read_bus_state(*device);
  if (!bus) return std::move(bus).error();
  // Checked before the flush and the channel open, so a refused attach leaves the adapter's TX
  // queue as it was.
  if (auto rules = check_attach_rules(*mode_word, bus->state, effective, path); !rules) {
    return std::move(rules).error();
  }

  if (path == TxPath::Confirmed) {
    if (auto flushed = control_out(*device, VendorRequest::FlushTxQueue, 0, {}); !flushed) {
      return std::move(flushed).error();
    }
  }
  if (raw_format != kTxResultsNotAdvertised) {
    auto again = read_tx_result_mode(*device);
    if (!again) return std::move(again).error();
    // The flush starts a new firmware TX session; an unchanged generation means old
    // frames may still be reported under the new session.
    const bool format_changed = static_cast<std::uint32_t>(again->format) != raw_format;
    // The generation is present here because it is set together with raw_format. On a Confirmed
    // path 7 before and 7 after the flush is refused, while 7 then 8 passes; other paths did not
    // flush, so an unchanged 7 is fine.
    const bool generation_kept = path == TxPath::Confirmed && again->generation == *generation;
    if (format_changed || generation_kept) {
      return DeviceError::Communication("TX reset/format readback mismatch");
    }
    generation = again->generation;
  }

  auto channel = open_channel(device, config, AcceptanceFilter{0, 0, false});
  if (!channel) return std::move(channel).error();

  // Taken once the channel is open, so attaches that fail earlier use up no id.
  const std::optional<std::uint64_t> session_id = take_session_id();
  if (!session_id) return DeviceError::Internal("TX session counter exhausted");

  auto state = std::make_shared<TxSessionState>();
  state->session_id = *session_id;
  if (effective == TxResultFormat::LegacyEcho) {
    std::lock_guard<std::mutex> guard(state->lock);
    // Must be read before the channel is moved into the session below.
    state->echo_table = (*channel)->echo_slots();
    state->channel_generation = (*channel)->generation();
  }

  auto session = std::make_shared<TxSession>();
  session->channel = std::move(channel).value();
  session->features = features;
  session->state = std::move(state);
  session->reader_stop = std::make_shared<std::atomic<bool>>(false);
  session->result_stream = std::make_shared<TxResultStreamSlot>();
  session->raw_result_format = raw_format;
  session->firmware_generation = generation;
  session->effective_result_format = effective;
  session->path = path;

  // On failure the new session is released here, and its fence drains what was opened.
  if (auto spawned = spawn_tx_result_reader(*session, config); !spawned) {
    return std::move(spawned).error();
  }
  return session;
}

Result<void> shutdown_tx_session(TxSession& session) {
  // Waits for a running send, submission or cancellation to finish and keeps new ones out until
  // the fence is done.
  std::lock_guard<TxLock> tx_guard(session.tx_lock);
  std::lock_guard<std::mutex> fence_guard(session.fence_mutex);
  if (session.closed) return {};
  if (session.fence_state == FenceState::Failed) {
    return DeviceError::Communication(
        fmt::format("endpoint cleanup unconfirmed: {}", session.fence_failure));
  }

  session.fence_begun.store(true);
  // Every member is set by attach; the checks keep a half-built session releasable.
  if (session.reader_stop) session.reader_stop->store(true);
  // Both workers are told to stop before either is joined, so they wind down at the same time.
  if (session.channel) session.channel->request_stop();

  // Every step runs whatever failed before it; the first failure is the fence's.
  std::optional<DeviceError> failure;
  auto note = [&failure](std::optional<DeviceError> error) {
    if (error && !failure) failure = std::move(error);
  };

  if (session.channel) {
    if (std::optional<RxWorker> worker = session.channel->take_worker()) {
      note(judge_worker_end(worker->join(), "RX worker panicked before endpoint fence"));
    }
  }

  std::optional<TxResultReader> reader;
  {
    std::lock_guard<std::mutex> guard(session.reader_mutex);
    // Moved out under the mutex but joined after it is released, so reader_mutex is not held for
    // the length of the join.
    reader = std::move(session.result_reader);
    session.result_reader.reset();
  }
  if (reader) {
    note(judge_worker_end(reader->join(), "result reader panicked before endpoint fence"));
  }

  if (session.result_stream) {
    if (std::optional<BulkInStream> stream = session.result_stream->take()) {
      if (auto drained = drain_stream(*stream); !drained) note(std::move(drained).error());
    }
  }

  if (session.state) {
    std::lock_guard<std::mutex> guard(session.state->lock);
    // Comes after the reader's join, so an outcome the reader has already stored stands: a ticket
    // keeps its first one.
    fail_pending_tickets(*session.state, SessionInvalidReason::SessionClosed);
  }

  if (failure) {
    // closed stays false, so a later call reaches the Failed check and returns the same text
    // without repeating any step.
    session.fence_state = FenceState::Failed;
    session.fence_failure = failure->display();
    return DeviceError::Communication(
        fmt::format("endpoint cleanup unconfirmed: {}", session.fence_failure));
  }
  session.fence_state = FenceState::Succeeded;
  session.closed = true;
  return {};
}

TxSession::~TxSession() {
  // A destructor cannot return the error, so it is logged. After a successful shutdown this call
  // returns at once.
  if (auto fenced = shutdown_tx_session(*this); !fenced) {
    NORVO_LOG(log::Level::Warn, log::kTxSessionTarget, "TX session cleanup failed: {}",
              fenced.error().display());
  }
  // As the first member declared, the channel would otherwise be destroyed last; here it goes
  // before the state and the slot.
  channel.reset();
}

Result<ReceivedFrame> next_rx_frame(TxSession& session, Duration limit) {
  std::optional<SessionInvalidReason> invalid;
  {
    std::lock_guard<std::mutex> guard(session.state->lock);
    // Copied so that the lock is released before the wait below; holding it would block the result
    // reader for up to the whole limit.
    invalid = session.state->invalid_reason;
  }
  RxQueue& queue = session.channel->rx_queue();
  RxPopResult popped;
  if (!invalid) {
    // A negative limit is treated as zero and becomes a single poll.
    popped = queue.pop_for(std::max(limit, Duration::zero()));
  } else if (*invalid == SessionInvalidReason::TransportFailure && !session.fence_begun.load()) {
    // A failed result endpoint is most often an unplug: the frames that came in before it
    // still belong to the caller. Whichever worker noticed first, a frame the receive
    // worker queues later is taken by a later call; the one-step pop cannot report the
    // worker's end while a frame is still queued.
    popped = queue.pop_for(Duration::zero());
    // With a zero wait, Timeout means the queue is empty but the worker has not ended, so the
    // session's reason is returned. A frame or Disconnected goes on to the switch.
    if (popped.status == RxPopStatus::Timeout) return session_invalid_error(*invalid);
  } else {
    return session_invalid_error(*invalid);
  }
  switch (popped.status) {
    case RxPopStatus::Timeout:
      return DeviceError::Timeout();
    case RxPopStatus::Disconnected:
      return DeviceError::Communication("RX channel disconnected");
    case RxPopStatus::Frame:
      break;
  }
  return popped.frame;
}

}  // namespace norvo::usb
