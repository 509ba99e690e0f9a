// NativeTxTicket: the Python view of one confirmed transmission handed to the adapter by
// submit_frame. It only reads the transport ticket's outcome; releasing it neither cancels
// the transmission nor frees the ticket entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "py/handle.hpp"
#include "py/process_generation.hpp"
#include "usb/tx_state.hpp"

namespace norvo::py {

// What a NativeTxTicket holds. Fixed once the object exists.
struct TxTicketRecord {
  // The display text of the bulk write error when delivery became uncertain.
  std::optional<std::string> usb_error_text;
  std::shared_ptr<usb::TicketHandle> ticket_handle;
  // Recognises the submitting device only; does not keep it alive.
  std::weak_ptr<HandleShared> owner;
  // The handle's session generation read under the lock that covered the submission.
  std::uint64_t submit_generation = 0;
  // The process generation it was made under; another one means it was inherited through
  // fork() and is never used or released here.
  std::uint64_t process_generation = py::process_generation();
};

// A new NativeTxTicket taking over `record`; nullptr with an exception set (the record's
// references are then released).
PyObject* new_tx_ticket(TxTicketRecord record);

}  // namespace norvo::py
