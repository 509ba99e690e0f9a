// The NativeTxTicket type (wait, id, usb_error) and NativeNorvoDevice.cancel_ticket.
#include "py/ticket.hpp"

#include <chrono>

#include "py/device.hpp"
#include "py/dict_builder.hpp"
#include "py/interrupt.hpp"
#include "py/logging_bridge.hpp"
#include "usb/tx_session.hpp"

namespace norvo::py {
namespace {

// tp_alloc returns zeroed memory and runs no C++ constructor, so the record is a plain pointer. It
// is null until new_tx_ticket stores one, and ticket_dealloc accepts that state.
struct TicketObject {
  PyObject_HEAD TxTicketRecord* record;  // owned
};

// The cast checks nothing, so the caller must already know the type. For methods in the table
// Python has checked `self`; device_cancel_ticket checks its argument before it comes here.
TxTicketRecord& ticket_record(PyObject* self) {
  return *reinterpret_cast<TicketObject*>(self)->record;
}

// Milliseconds as a transport duration; limits beyond its range wait without limit.
usb::Duration ms_to_duration(std::uint64_t ms) {
  // The cast to milliseconds truncates, so every value below kMaxMs converts back without overflow
  // and also fits the signed 64-bit cast. With a signed 64-bit nanosecond count the bound is
  // 9223372036854 ms, about 292 years.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(usb::Duration::max()).count());
  if (ms >= kMaxMs) return usb::Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// No default label, so a compiler can warn when an enumerator is added without a name. A raw value
// outside the enum falls through to "unknown"; outcome_dict stores the number next to the text, so
// it is still visible to Python.
const char* status_name(usb::TxStatus status) {
  switch (status) {
    case usb::TxStatus::Success:
      return "success";
    case usb::TxStatus::Failed:
      return "failed";
    case usb::TxStatus::ArbitrationLost:
      return "arbitration_lost";
    case usb::TxStatus::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

// Used only for outcomes that are not terminal, where the result of the transmission is not known.
const char* reason_name(usb::SessionInvalidReason reason) {
  switch (reason) {
    case usb::SessionInvalidReason::SessionClosed:
      return "session_closed";
    case usb::SessionInvalidReason::SessionChanged:
      return "session_changed";
    case usb::SessionInvalidReason::TransportFailure:
      return "transport_failure";
    case usb::SessionInvalidReason::ProtocolFault:
      return "protocol_fault";
  }
  return "unknown";
}

// These strings are what Python callers compare against, so renaming one changes the interface. As
// in status_name, an unlisted value gives "unknown" beside its raw number.
const char* cancel_outcome_name(usb::CancelOutcome outcome) {
  switch (outcome) {
    case usb::CancelOutcome::NotFound:
      return "not_found";
    case usb::CancelOutcome::Queued:
      return "queued";
    case usb::CancelOutcome::AbortRequested:
      return "abort_requested";
    case usb::CancelOutcome::Completed:
      return "completed";
    case usb::CancelOutcome::Ambiguous:
      return "ambiguous";
    case usb::CancelOutcome::Unsupported:
      return "unsupported";
    case usb::CancelOutcome::Busy:
      return "busy";
  }
  return "unknown";
}

// Both kinds of outcome fill status, status_raw, timestamp_us, flags and echo_id, so Python code
// can read those keys without testing for them. An uncertain outcome has None there, except for
// flags, which is 0. The first setter that fails ends the && chain, the Ref frees the half-filled
// dict, and null is returned.
PyObject* outcome_dict(const usb::TxOutcome& outcome) {
  Ref dict = new_dict();
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  bool ok;
  if (outcome.terminal()) {
    // result() is read only on this branch and reason() only on the other, matching what
    // terminal() reports.
    const usb::TxResult& r = outcome.result();
    ok = dict_set_str(d, "status", status_name(r.status)) &&
         dict_set_u8(d, "status_raw", static_cast<std::uint8_t>(r.status)) &&
         dict_set_u64(d, "timestamp_us", r.timestamp_us) && dict_set_u8(d, "flags", r.flags) &&
         dict_set_u8(d, "echo_id", r.echo_id) && dict_set_reason_none(d);
  } else {
    ok = dict_set_str(d, "status", "uncertain") && dict_set_none(d, "status_raw") &&
         dict_set_none(d, "timestamp_us") && dict_set_u8(d, "flags", 0) &&
         dict_set_none(d, "echo_id") && dict_set_str(d, "reason", reason_name(outcome.reason()));
  }
  return ok ? dict.release() : nullptr;
}

// The reply describes the cancel request, not the end of the transmission. That is why terminal is
// False for each outcome, "completed" included; the final result is read through the ticket's
// wait.
PyObject* cancel_reply_dict(const usb::CancelReply& reply) {
  Ref dict = new_dict();
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool ok = dict_set_str(d, "outcome", cancel_outcome_name(reply.outcome)) &&
                  dict_set_u8(d, "outcome_raw", static_cast<std::uint8_t>(reply.outcome)) &&
                  dict_set_u32(d, "generation", reply.generation()) &&
                  dict_set_u32(d, "status_word", reply.status_word()) &&
                  dict_set_u8(d, "flags", reply.flags()) && dict_set_bool(d, "terminal", false);
  return ok ? dict.release() : nullptr;
}

// Arguments are converted while the interpreter lock is held, the wait runs without it, and errors
// travel back as values that are raised once the lock is held again.
PyObject* ticket_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"timeout_ms", nullptr};
  PyObject* timeout_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:wait", const_cast<char**>(kKeywords),
                                   &timeout_arg)) {
    return nullptr;
  }
  auto timeout_ms = to_u64(timeout_arg, "timeout_ms");
  if (!timeout_ms) return nullptr;
  // The object, and with it the ticket, lives for the whole call: `self` is borrowed from
  // the caller.
  usb::TxTicket& ticket = *ticket_record(self).ticket_handle->ticket;
  const usb::Duration limit = ms_to_duration(*timeout_ms);
  // A close fails the ticket on its own, so the wait watches for signals only.
  CallInterrupt interrupt(nullptr, CallInterrupt::Locks::None);
  auto outcome = without_gil([&] { return usb::wait_ticket(ticket, limit, interrupt.signals()); });
  // The signal is tested before the outcome, because a wait cut short by one also returns
  // something, and the exception of the signal handler has to win over a timeout error.
  if (interrupt.by_signal()) return interrupt.raise_signal();
  if (!outcome) return map_timeout_tx(outcome.error()).raise();
  return outcome_dict(outcome.value());
}

PyObject* ticket_id(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(ticket_record(self).ticket_handle->ticket_sequence);
}

// The text was stored when the ticket was made, so a later wait does not change the answer. None
// means no bulk write error was recorded.
PyObject* ticket_usb_error(PyObject* self, PyObject*) {
  const auto& text = ticket_record(self).usb_error_text;
  if (!text) Py_RETURN_NONE;
  return new_str(*text);
}

void ticket_dealloc(PyObject* self) {
  TxTicketRecord* record = reinterpret_cast<TicketObject*>(self)->record;
  // An inherited record is leaked: its references lead into the parent process's session.
  if (record != nullptr && made_in_this_process(record->process_generation)) delete record;
  // An instance of a heap type holds a reference to its type. The type is read before tp_free,
  // because `self` is gone afterwards, and released last, because tp_free is reached through it.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A named array with static storage, because it is passed as a template argument and a string
// literal cannot be one.
constexpr char kRefusal[] =
    "NativeTxTicket methods cannot be called from a logging handler of its own records";

// Passed to RefusedWhenInherited as a template argument, so the generation can be looked up before
// any method body runs.
std::uint64_t generation_of(PyObject* self) { return ticket_record(self).process_generation; }

// The inherited-object check comes first: it needs nothing but the object itself.
template <auto Method>
PyCFunction guarded() {
  using Delivery = RefusedInLogDelivery<kRefusal, Method>;
  using Inherited = RefusedWhenInherited<generation_of, &Delivery::call>;
  // The detour through void (*)() lets functions with two and with three parameters share one
  // pointer type without a cast warning. Python casts back according to the METH_ flags.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Inherited::call));
}

// Each entry's flags must fit the function's parameters: two for METH_NOARGS, three for
// METH_VARARGS | METH_KEYWORDS. The casts in guarded hide a mismatch from the compiler. Python
// takes the text before "--" as the signature that inspect shows.
PyMethodDef kTicketMethods[] = {
    {"id", guarded<ticket_id>(), METH_NOARGS, "id($self)\n--\n\n"},
    {"usb_error", guarded<ticket_usb_error>(), METH_NOARGS, "usb_error($self)\n--\n\n"},
    {"wait", guarded<ticket_wait>(), METH_VARARGS | METH_KEYWORDS,
     "wait($self, timeout_ms)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTicketSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ticket_dealloc)},
    {Py_tp_methods, kTicketMethods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Without instantiation from Python, instances come from new_tx_ticket and so carry a record.
// There is no garbage collector flag because the record holds no Python references that could form
// a cycle.
PyType_Spec kTicketSpec = {"norvo_pythoncan_ext.NativeTxTicket", sizeof(TicketObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kTicketSlots};

// Built under the interpreter lock, so the check-then-create needs no lock of its own.
PyObject* g_ticket_type = nullptr;

}  // namespace

// The type is made on first use and cached. Callers borrow the reference and must not release it.
// A failed creation leaves null in the cache with the exception set, so the next call tries again.
PyObject* tx_ticket_type_object() {
  if (g_ticket_type == nullptr) g_ticket_type = new_type_in_module(kTicketSpec);
  return g_ticket_type;
}

// The unique_ptr owns the record until the object exists, so both early returns free it. tp_alloc
// also takes the reference to the type that ticket_dealloc gives back.
PyObject* new_tx_ticket(TxTicketRecord record) {
  auto owned = std::make_unique<TxTicketRecord>(std::move(record));
  PyObject* type = tx_ticket_type_object();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = tp->tp_alloc(tp, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<TicketObject*>(self)->record = owned.release();
  return self;
}

// Checks the arguments under the interpreter lock, then, under the handle's state lock, checks
// that the ticket belongs to this device and its current session before asking the transport to
// cancel.
PyObject* device_cancel_ticket(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"ticket", "timeout_ms", nullptr};
  PyObject* ticket_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:cancel_ticket", const_cast<char**>(kKeywords),
                                   &ticket_arg, &timeout_arg)) {
    return nullptr;
  }
  PyObject* ticket_type = tx_ticket_type_object();
  if (ticket_type == nullptr) return nullptr;
  // This has to come before the first ticket_record call on the argument, which would otherwise
  // reinterpret an arbitrary object.
  if (!PyObject_TypeCheck(ticket_arg, reinterpret_cast<PyTypeObject*>(ticket_type))) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object is not a NativeTxTicket",
                 Py_TYPE(ticket_arg)->tp_name);
    add_note_to_current("while processing 'ticket'");
    return nullptr;
  }
  // The guarded wrappers look only at `self`. Here the ticket is an argument, so its process
  // generation needs a check of its own.
  if (!made_in_this_process(ticket_record(ticket_arg).process_generation)) {
    return raise_inherited();
  }
  auto timeout_ms = to_u64(timeout_arg, "timeout_ms");
  if (!timeout_ms) return nullptr;

  // Copies taken under the interpreter lock; the ticket object itself stays borrowed from
  // the caller's arguments for the whole call.
  const TxTicketRecord& ticket = ticket_record(ticket_arg);
  const std::shared_ptr<usb::TicketHandle> handle = ticket.ticket_handle;
  const std::weak_ptr<HandleShared> owner = ticket.owner;
  const std::uint64_t submit_generation = ticket.submit_generation;
  const std::shared_ptr<HandleShared>& shared = record_of(self).shared;

  CallInterrupt interrupt(shared->status.get(), CallInterrupt::Locks::Held);
  auto result = without_gil([&]() -> PyResult<std::optional<usb::CancelReply>> {
    // Set before the state lock is requested, so the wait for the lock and the cancel share one
    // limit. With timeout_ms 100 and 30 ms spent on the lock, the cancel gets at most 70 ms.
    const CallDeadline deadline = CallDeadline::from_ms(*timeout_ms);
    auto lock = lock_until(*shared, deadline, interrupt.signals());
    if (!lock) return lock_timeout_error();
    HandleState& state = shared->state;
    // Owner-based comparison: the weak reference keeps its control block, so a later
    // device can never be mistaken for the one that made the ticket.
    const bool same_owner = !owner.owner_before(shared) && !shared.owner_before(owner);
    // Stopping or starting a session raises the generation. A ticket from an earlier session on
    // the same device therefore passes the owner test but fails this one. The state lock keeps the
    // session from changing between this test and the cancel.
    if (!same_owner || submit_generation != state.status->generation.load()) {
      return runtime_error_from_str("Ticket belongs to a different or closed session");
    }
    if (auto device = ensure_open(state); !device) return std::move(device).error();
    if (!state.session) return runtime_error_from_str("CAN bus is stopped");
    auto remaining = remaining_until(deadline);
    if (!remaining) return std::move(remaining).error();
    auto reply =
        usb::cancel_submission(*state.session, *handle, *remaining, interrupt.signals_or_close());
    if (!reply) return map_timeout_tx(reply.error());
    return std::move(reply).value();
  });
  if (interrupt.by_signal()) return interrupt.raise_signal();
  if (!result) return result.error().raise();
  // An empty optional is a success without a reply, which Python sees as None.
  if (!result.value()) Py_RETURN_NONE;
  return cancel_reply_dict(*result.value());
}

}  // namespace norvo::py
