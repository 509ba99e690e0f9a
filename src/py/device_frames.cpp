// Sending frames: the unconfirmed and confirmed send methods, and the confirmation setting
// that decides which of the two the next session accepts.
#include <optional>
#include <string>

#include "py/device.hpp"
#include "py/dict_builder.hpp"
#include "py/frame_check.hpp"
#include "py/interrupt.hpp"
#include "py/ticket.hpp"
#include "usb/queries.hpp"
#include "usb/tx_session.hpp"

namespace norvo::py {
namespace {

// Compared with the state word in the adapter's bus state reply by device_configure_confirmation.
constexpr std::uint32_t kBusStateStopped = 4;

// The arguments as plain C++ values. They are converted while the interpreter lock is held, so the
// send itself can run without the lock and touch no Python object.
struct FrameCall {
  usb::CanFrame frame;
  std::uint64_t timeout_ms = 0;
};

// Parses and converts the six frame arguments in order, then runs the frame check; nullopt
// with an exception set.
std::optional<FrameCall> parse_frame_call(PyObject* args, PyObject* kwargs, const char* format) {
  // The order must match both the pointers passed to the parser and the six O units of the format;
  // the nullptr ends the list.
  static const char* kKeywords[] = {"arb_id", "is_ext",     "is_rtr", "dlc",
                                    "data",   "timeout_ms", nullptr};
  // Borrowed references, kept alive by the caller's args and kwargs, so nothing is released here.
  // They are read only after a successful parse, which sets all six because none is optional.
  PyObject *arb_id_arg, *is_ext_arg, *is_rtr_arg, *dlc_arg, *data_arg, *timeout_arg;
  // The format comes from the caller because the name after its colon is what Python shows in
  // argument errors, "send_frame" or "submit_frame".
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords), &arb_id_arg,
                                   &is_ext_arg, &is_rtr_arg, &dlc_arg, &data_arg, &timeout_arg)) {
    return std::nullopt;
  }
  // Conversion follows the argument order and stops at the first failure, so with both a bad
  // arb_id and a bad dlc the caller hears about arb_id.
  auto arb_id = to_u32(arb_id_arg, "arb_id");
  if (!arb_id) return std::nullopt;
  auto is_ext = to_bool(is_ext_arg, "is_ext");
  if (!is_ext) return std::nullopt;
  auto is_rtr = to_bool(is_rtr_arg, "is_rtr");
  if (!is_rtr) return std::nullopt;
  auto dlc = to_u8(dlc_arg, "dlc");
  if (!dlc) return std::nullopt;
  auto data = to_bytes(data_arg, "data");
  if (!data) return std::nullopt;
  auto timeout_ms = to_u64(timeout_arg, "timeout_ms");
  if (!timeout_ms) return std::nullopt;
  // Runs once the types are known to be right, as it judges the values together. Its error is not
  // yet a Python exception, hence the explicit raise() before nullopt is returned.
  auto frame = validate_classic_frame(*arb_id, *is_ext, *is_rtr, *dlc, *data);
  if (!frame) {
    frame.error().raise();
    return std::nullopt;
  }
  return FrameCall{frame.value(), *timeout_ms};
}

}  // namespace

PyObject* device_send_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto call = parse_frame_call(args, kwargs, "OOOOOO:send_frame");
  if (!call) return nullptr;
  HandleShared& shared = *record_of(self).shared;
  CallInterrupt interrupt(shared.status.get(), CallInterrupt::Locks::Held);
  auto result = without_gil([&]() -> PyResult<void> {
    // One deadline covers both the wait for the handle lock and the USB write. With timeout_ms 100
    // and 30 ms spent waiting for the lock, about 70 ms are left for the write.
    const CallDeadline deadline = CallDeadline::from_ms(call->timeout_ms);
    auto lock = lock_until(shared, deadline, interrupt.signals());
    if (!lock) return lock_timeout_error();
    HandleState& state = shared.state;
    // Tested before the open and session checks, so when confirmation is on, this text is given
    // whatever else is wrong.
    if (state.tx_confirmation) {
      return runtime_error_from_str("Use submit_frame for confirmed transmission");
    }
    if (auto device = ensure_open(state); !device) return std::move(device).error();
    if (!state.session) return runtime_error_from_str("CAN bus is stopped");
    // Computed after the lock is held, so the write gets what is left and not the full limit. If
    // nothing is left, the call fails here before any frame is written.
    auto remaining = remaining_until(deadline);
    if (!remaining) return std::move(remaining).error();
    // A close cuts the write as the end of the limit would; the record may have gone out.
    if (auto sent = usb::send_unconfirmed(*state.session, call->frame, *remaining,
                                          interrupt.signals_or_close());
        !sent) {
      return map_timeout_tx(sent.error());
    }
    return {};
  });
  // Looked at before the result: a signal that cut the wait or the write must surface as its own
  // exception, not as the time-out it left in the result.
  if (interrupt.by_signal()) return interrupt.raise_signal();
  return finish_none(result);
}

PyObject* device_submit_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto call = parse_frame_call(args, kwargs, "OOOOOO:submit_frame");
  if (!call) return nullptr;
  // A reference to the shared pointer, not to the HandleShared as in device_send_frame, because
  // the ticket made below needs a share of its own.
  const std::shared_ptr<HandleShared>& shared = record_of(self).shared;
  CallInterrupt interrupt(shared->status.get(), CallInterrupt::Locks::Held);
  auto result = without_gil([&]() -> PyResult<TxTicketRecord> {
    const CallDeadline deadline = CallDeadline::from_ms(call->timeout_ms);
    auto lock = lock_until(*shared, deadline, interrupt.signals());
    if (!lock) return lock_timeout_error();
    HandleState& state = shared->state;
    // Comes before the confirmation check, so a listen-only handle without confirmation reports
    // listen-only mode.
    if (state.listen_only) {
      return runtime_error_from_str("Transmission is disabled in listen-only mode");
    }
    if (!state.tx_confirmation) return runtime_error_from_str("TX confirmation is not configured");
    auto session = ensure_started(state);
    if (!session) return std::move(session).error();
    auto remaining = remaining_until(deadline);
    if (!remaining) return std::move(remaining).error();
    // Of the three outcomes, only a rejection becomes an exception. The other two both lead to a
    // ticket, since in both the frame may be on its way.
    usb::SubmitResult submitted = usb::submit_confirmed(*session.value(), call->frame, *remaining,
                                                        interrupt.signals_or_close());
    TxTicketRecord out;
    switch (submitted.kind()) {
      case usb::SubmitResult::Kind::Rejected:
        return map_timeout_tx(submitted.error());
      case usb::SubmitResult::Kind::DeliveryUncertain:
        // The frame may have reached the bus: the ticket stays pending and carries the text.
        out.usb_error_text = submitted.error().display();
        break;
      case usb::SubmitResult::Kind::Submitted:
        break;
    }
    // Reached for Submitted and DeliveryUncertain alike, so an uncertain frame can still be
    // followed up through its ticket.
    out.ticket_handle = std::make_shared<usb::TicketHandle>(submitted.handle());
    // The ticket shares ownership of the handle's state, which therefore outlives the device
    // object if the ticket does.
    out.owner = shared;
    // Read while the handle lock is still held, in the same critical section as the submission.
    out.submit_generation = state.status->generation.load();
    return out;
  });
  // A cut write leaves its ticket pending in the session, as a time-out does.
  if (interrupt.by_signal()) return interrupt.raise_signal();
  if (!result) return result.error().raise();
  // Creates a Python object, so it has to wait until without_gil has returned.
  return new_tx_ticket(std::move(result.value()));
}

PyObject* device_configure_confirmation(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"enabled", nullptr};
  PyObject* enabled_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:configure_confirmation",
                                   const_cast<char**>(kKeywords), &enabled_arg)) {
    return nullptr;
  }
  auto enabled = to_bool(enabled_arg, "enabled");
  if (!enabled) return nullptr;
  HandleShared& shared = *record_of(self).shared;
  auto result = without_gil([&]() -> PyResult<void> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    HandleState& state = shared.state;
    auto device = ensure_open(state);
    if (!device) return std::move(device).error();
    if (state.session) return runtime_error_from_str("Configure confirmation while CAN is stopped");
    // The adapter must report the stopped state itself: bus-off and sleeping are refused.
    auto bus = usb::read_bus_state(*device.value());
    if (!bus) return runtime_error_from_device_error(bus.error());
    if (bus->state != kBusStateStopped) {
      return runtime_error_from_str("Configure confirmation while CAN is stopped");
    }
    state.tx_confirmation = *enabled;
    return {};
  });
  return finish_none(result);
}

PyObject* device_confirmation_info(PyObject* self, PyObject*) {
  struct Info {
    bool enabled = false;
    std::optional<usb::TxResultFormat> result_mode;  // none while no session runs
    bool cancellation_available = false;
    std::size_t pending = 0;
  };
  HandleShared& shared = *record_of(self).shared;
  auto result = without_gil([&]() -> PyResult<Info> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    HandleState& state = shared.state;
    if (auto device = ensure_open(state); !device) return std::move(device).error();
    Info info;
    info.enabled = state.tx_confirmation;
    if (const auto& session = state.session) {
      info.result_mode = session->effective_result_format;
      info.cancellation_available =
          session->effective_result_format == usb::TxResultFormat::ExplicitResults &&
          (session->features & usb::feature::kCancelTx) != 0;
      info.pending = usb::pending_ticket_count(*session->state);
    }
    return info;
  });
  if (!result) return result.error().raise();
  const Info& info = result.value();
  Ref dict = new_dict();
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  bool ok = dict_set_bool(d, "enabled", info.enabled);
  if (!info.result_mode) {
    ok = ok && dict_set_none(d, "result_mode");
  } else {
    ok = ok && dict_set_str(d, "result_mode",
                            *info.result_mode == usb::TxResultFormat::ExplicitResults ? "explicit"
                                                                                      : "legacy");
  }
  ok = ok && dict_set_bool(d, "cancellation_available", info.cancellation_available) &&
       dict_set_u64(d, "pending", info.pending);
  if (!ok) return nullptr;
  return dict.release();
}

}  // namespace norvo::py
