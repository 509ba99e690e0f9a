/*
 * Holds the parts of the host layer that do not depend on a backend: translating errno values,
 * formatting statuses and node paths, encoding setup packets, and running one bulk OUT transfer to
 * its end. blocking_bulk_out works purely through the endpoint and transfer interfaces.
 */
#include "usb/host.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "usb/log.hpp"

namespace norvo::usb {

// Codes must be positive; a negated errno lands in Unknown. ETIMEDOUT and ETIME differ: the first
// counts as a cancelled transfer, the second as a bus fault.
TransferStatus status_from_errno(int code) {
  switch (code) {
    case 0:
      return TransferStatus::Completed;
    case ENOENT:
    case ECONNRESET:
    case ETIMEDOUT:
      return TransferStatus::Cancelled;
    case EPIPE:
      return TransferStatus::Stall;
    case ENODEV:
    case ESHUTDOWN:
      return TransferStatus::Disconnected;
    case EPROTO:
    case EILSEQ:
    case EOVERFLOW:
    case ECOMM:
    case ETIME:
      return TransferStatus::Fault;
    case EINVAL:
      return TransferStatus::InvalidArgument;
    default:
      return TransferStatus::Unknown;
  }
}

std::string debug_status(const Completion& completion) {
  switch (completion.status) {
    case TransferStatus::Completed:
      return "Completed";
    case TransferStatus::Cancelled:
      return "Cancelled";
    case TransferStatus::Stall:
      return "Stall";
    case TransferStatus::Disconnected:
      return "Disconnected";
    case TransferStatus::Fault:
      return "Fault";
    case TransferStatus::InvalidArgument:
      return "InvalidArgument";
    case TransferStatus::Unknown:
      return fmt::format("Unknown({})", completion.error_code);
  }
  return "Unknown";
}

std::string device_node_path(const std::string& dev_root, const DeviceRecord& record) {
  // Three-digit padding matches the usbfs layout: bus 1, address 7 gives 001/007 under the root.
  return fmt::format("{}/{:03}/{:03}", dev_root, record.bus_number, record.address);
}

std::array<std::uint8_t, 8> SetupPacket::bytes() const {
  // USB sends 16-bit setup fields low byte first, so shifting gives the same bytes on any host:
  // value 0x0102 becomes 02 01.
  return {request_type,
          request,
          static_cast<std::uint8_t>(value & 0xFF),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index & 0xFF),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(length & 0xFF),
          static_cast<std::uint8_t>(length >> 8)};
}

Completion blocking_bulk_out(BulkOutEndpoint& endpoint, std::span<const std::uint8_t> data,
                             Duration timeout, const WaitInterrupt& interrupt) {
  std::unique_ptr<OutTransfer> transfer = endpoint.submit(data);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const Duration elapsed = std::chrono::steady_clock::now() - start;
    // Clamped at zero because the deadline can pass between the check below and this line; a zero
    // timeout still gets one wait.
    const Duration left = elapsed >= timeout ? Duration::zero() : timeout - elapsed;
    // With an interrupt the wait is cut into slices, since it is polled only between waits.
    if (auto done = transfer->wait(interrupt ? std::min<Duration>(left, kInterruptSlice) : left)) {
      return std::move(*done);
    }
    if (std::chrono::steady_clock::now() - start >= timeout || interrupt_requested(interrupt)) {
      break;
    }
  }
  transfer->cancel();
  // The buffer belongs to the kernel until the transfer comes back, however long it takes.
  for (;;) {
    // The transfer may have finished before the cancel took effect, so the result can still be
    // Completed. The interrupt is no longer consulted here.
    if (auto done = transfer->wait(std::chrono::seconds(1))) return std::move(*done);
    NORVO_LOG(log::Level::Warn, log::kHostTarget,
              "cancelled transfer due to timeout, but it has not yet returned");
  }
}

}  // namespace norvo::usb
