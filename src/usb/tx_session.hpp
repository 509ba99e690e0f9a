// TxSession: the managed transmit and receive session of one running bus. It owns the
// channel with its receive worker, the transmit-result reader "norvo-tx-results" on bulk
// IN 0x83, the ticket state of confirmed transmissions, the send counters and the
// session's validity. Stopping it runs the endpoint fence, so that no transfer of the old
// session is in flight when the caller reconfigures the adapter.
//
// Lock order of a session, outermost first (a path may skip levels, never take an outer
// lock while holding an inner one):
//   1. TxSession::tx_lock      every send, submission and cancellation for its whole
//                              duration (within the caller's deadline); the fence
//   2. TxSession::fence_mutex  the fence
//   3. TxSessionState::lock    short sections, never across a USB transfer
//   4. inside the state lock:  an EchoSlotTable's mutex or a TxTicket's mutex, one at a time
// TxSession::reader_mutex, TxResultStreamSlot::mutex and the channel's own locks are
// leaves, taken under 1 and 2 at most. The fence joins the workers holding 1 and 2 but not
// 3, so the result reader, which takes 3 for every record, can always finish. Callers
// above (the device handle) take their own state lock before 1.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb/bulk.hpp"
#include "usb/channel.hpp"
#include "usb/deadline.hpp"
#include "usb/device.hpp"
#include "usb/error.hpp"
#include "usb/frame.hpp"
#include "usb/host.hpp"
#include "usb/settings.hpp"
#include "usb/tx_state.hpp"
#include "usb/worker_thread.hpp"

namespace norvo::usb {

using TxClock = std::chrono::steady_clock;

// The raw result format of an adapter that does not advertise TX_RESULTS.
inline constexpr std::uint32_t kTxResultsNotAdvertised = 2;
inline constexpr std::uint32_t kTxResultTransfers = 2;
inline constexpr std::chrono::milliseconds kTxResultReadTimeout{25};
// The kernel keeps 15 characters of a thread name: this is "norvo-tx-results".
inline constexpr const char* kTxResultThreadName = "norvo-tx-result";

// The session's TX lock, taken within the caller's deadline.
using TxLock = DeadlineMutex;

// The one-place hand-over of the result endpoint's stream: attach fills it, the result
// reader empties it when it starts, the fence empties it if the reader never did.
struct TxResultStreamSlot {
  std::mutex mutex;
  std::optional<BulkInStream> stream;  // guarded by mutex

  void put(BulkInStream s);
  std::optional<BulkInStream> take();
};

// What the result reader is given when attach starts it.
struct TxResultReaderInputs {
  TxResultFormat format = TxResultFormat::LegacyEcho;  // the effective format
  std::shared_ptr<TxResultStreamSlot> stream_slot;
  std::shared_ptr<TxSessionState> state;
  std::shared_ptr<std::atomic<bool>> stop;
  bool confirmed = false;  // the session's path is Confirmed
};

// The body of "norvo-tx-results": completes tickets from the records of bulk IN 0x83 until
// stopped, a protocol fault or a read failure; returns the outcome of its final drain.
Result<void> run_tx_result_reader(const TxResultReaderInputs& inputs);

using TxResultReader = WorkerThread<Result<void>>;

enum class FenceState : std::uint8_t { NotRun, Succeeded, Failed };

struct TxSession {
  // Release: runs the fence (a failure is logged), then frees the channel and the rest.
  ~TxSession();

  std::unique_ptr<NorvoChannel> channel;
  std::mutex reader_mutex;
  std::optional<TxResultReader> result_reader;  // guarded by reader_mutex
  // Frames the send paths wrote and their data bytes; read by statistics without a lock.
  std::atomic<std::uint64_t> tx_frames{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  std::mutex fence_mutex;
  FenceState fence_state = FenceState::NotRun;  // guarded by fence_mutex
  std::string fence_failure;  // guarded by fence_mutex; display text of a failed fence
  bool closed = false;        // guarded by fence_mutex; the fence succeeded
  // Set when the fence first runs; from then on no received frame is handed out.
  std::atomic<bool> fence_begun{false};
  std::uint32_t features = 0;  // the adapter's features_supported, taken at attach
  std::shared_ptr<TxSessionState> state;
  std::shared_ptr<std::atomic<bool>> reader_stop;
  std::shared_ptr<TxResultStreamSlot> result_stream;
  // 0 legacy echo, 1 explicit results, 2 TX_RESULTS not advertised; the firmware TX
  // generation read back at attach is kept only for 0 and 1.
  std::uint32_t raw_result_format = kTxResultsNotAdvertised;
  std::optional<std::uint32_t> firmware_generation;
  TxResultFormat effective_result_format = TxResultFormat::LegacyEcho;
  TxLock tx_lock;
  TxPath path = TxPath::Unconfirmed;

  const std::shared_ptr<NorvoDevice>& device() const { return channel->device(); }
};

// The attach rules: a running bus, no listen-only mode unless receive-only, Classic CAN,
// and no PRESUME_ACK for confirmed legacy echoes. The first rule that matches decides.
Result<void> check_attach_rules(std::uint32_t mode_word, std::uint32_t bus_state,
                                TxResultFormat effective_format, TxPath path);

// Checks the adapter and the attach rules, flushes the TX queue for a confirmed path,
// opens the channel (accepting every frame) and starts the result reader. Its only caller
// is the session start of the device handle, right after the bus was switched on.
Result<std::shared_ptr<TxSession>> attach_tx_session(std::shared_ptr<NorvoDevice> device,
                                                     const ChannelConfig& config, TxPath path);

// The endpoint fence: stops and joins both workers, drains the result endpoint and fails
// every pending ticket with SessionClosed. Runs its steps at most once; a later call
// returns the remembered outcome.
Result<void> shutdown_tx_session(TxSession& session);

// The oldest received frame, waiting up to `limit`: Timeout when none came, Communication
// "RX channel disconnected" once the queue is empty and the worker has ended. An invalid
// session refuses with its reason, except after a TransportFailure (an unplug) before the
// fence: then the frames still queued are handed out without waiting, the refusal comes
// only with the queue empty, and "RX channel disconnected" once the worker has ended too.
Result<ReceivedFrame> next_rx_frame(TxSession& session, Duration limit);

// ---------------------------------------------------------------------------------------
// Send paths. Both hold the TX lock for the whole call, taken within `limit` counted from
// the call, and write one 16-byte record to bulk OUT 0x02 with the time that is left. An
// `interrupt` that asks ends the call as the end of its limit would at that moment.

// Writes one frame on an Unconfirmed session.
Result<void> send_unconfirmed(TxSession& session, const CanFrame& frame, Duration limit,
                              const WaitInterrupt& interrupt = {});

// The outcome of a confirmed submission.
class SubmitResult {
 public:
  enum class Kind : std::uint8_t {
    Rejected,           // nothing reached the adapter; no ticket entry stays reserved
    Submitted,          // the record was written
    DeliveryUncertain,  // the write failed after submission; the ticket stays pending
  };

  static SubmitResult Rejected(DeviceError error) {
    return SubmitResult(Kind::Rejected, std::move(error), std::nullopt);
  }
  static SubmitResult Submitted(TicketHandle handle) {
    return SubmitResult(Kind::Submitted, std::nullopt, std::move(handle));
  }
  static SubmitResult DeliveryUncertain(DeviceError error, TicketHandle handle) {
    return SubmitResult(Kind::DeliveryUncertain, std::move(error), std::move(handle));
  }

  Kind kind() const { return kind_; }
  // Rejected and DeliveryUncertain only.
  const DeviceError& error() const { return *error_; }
  // Submitted and DeliveryUncertain only.
  const TicketHandle& handle() const { return *handle_; }

 private:
  SubmitResult(Kind kind, std::optional<DeviceError> error, std::optional<TicketHandle> handle)
      : kind_(kind), error_(std::move(error)), handle_(std::move(handle)) {}

  Kind kind_;
  std::optional<DeviceError> error_;
  std::optional<TicketHandle> handle_;
};

// Reserves a ticket entry, then writes one frame on a Confirmed session; the result reader
// completes the ticket when the adapter reports the outcome.
SubmitResult submit_confirmed(TxSession& session, const CanFrame& frame, Duration limit,
                              const WaitInterrupt& interrupt = {});

// ---------------------------------------------------------------------------------------
// Tickets and cancellation

// The ticket's outcome, waiting up to `limit` (a completed ticket answers even with a zero
// limit); Timeout leaves the ticket pending. An `interrupt` that asks ends the wait as the
// end of its limit would.
Result<TxOutcome> wait_ticket(TxTicket& ticket, Duration limit,
                              const WaitInterrupt& interrupt = {});

// Byte 0 of the CancelTx reply.
enum class CancelOutcome : std::uint8_t {
  NotFound = 0,
  Queued = 1,
  AbortRequested = 2,
  Completed = 3,
  Ambiguous = 4,    // a protocol fault
  Unsupported = 5,  // a protocol fault
  Busy = 6,
};

// "NotFound", "Queued", ...
const char* debug_name(CancelOutcome outcome);

// The decoded 8-byte CancelTx reply.
struct CancelReply {
  std::array<std::uint8_t, 8> bytes{};
  CancelOutcome outcome = CancelOutcome::NotFound;

  // Bytes 0..3: the outcome in the low byte, the flags in the next.
  std::uint32_t status_word() const;
  std::uint8_t flags() const { return bytes[1]; }
  // Bytes 4..7: the firmware TX generation.
  std::uint32_t generation() const;
};

// Communication "expected 8 bytes, received {}" or "unknown cancellation outcome {}".
Result<CancelReply> parse_cancel_reply(std::span<const std::uint8_t> reply);

// A reply from another firmware TX generation than the one kept at attach fails every
// pending ticket with SessionChanged; sessions without TX_RESULTS pass any generation.
Result<void> check_firmware_generation(TxSession& session, std::uint32_t reply_generation);

// Asks the adapter to abort a still-queued confirmed transmission. None when the ticket is
// no longer pending. A reply never completes the ticket; its result still comes through
// the result reader. An `interrupt` that asks ends the call as the end of its limit would.
Result<std::optional<CancelReply>> cancel_submission(TxSession& session, const TicketHandle& handle,
                                                     Duration limit,
                                                     const WaitInterrupt& interrupt = {});

}  // namespace norvo::usb
