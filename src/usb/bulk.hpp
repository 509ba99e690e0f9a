// The adapter's bulk endpoints: BulkInStream keeps a fixed number of equal transfers
// submitted on a bulk IN endpoint at all times, so the adapter always finds a host buffer
// waiting; write_bulk_out writes one 16-byte transmit record under the endpoint's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "usb/device.hpp"
#include "usb/error.hpp"
#include "usb/host.hpp"

namespace norvo::usb {

// A claimed bulk IN endpoint with `in_flight` transfers of `transfer_size` bytes submitted.
// Used by one thread at a time (the worker reading it, or a closing path draining a stream
// no worker took). Releasing it releases the endpoint claim; drain it first.
class BulkInStream {
 public:
  BulkInStream(std::shared_ptr<BulkInEndpoint> endpoint, std::uint32_t transfer_size);
  BulkInStream(BulkInStream&&) noexcept = default;
  BulkInStream& operator=(BulkInStream&&) noexcept = default;
  BulkInStream(const BulkInStream&) = delete;
  BulkInStream& operator=(const BulkInStream&) = delete;

  // The size of every transfer: at least 1, a multiple of the endpoint's packet size.
  std::uint32_t transfer_size() const { return transfer_size_; }
  std::uint8_t address() const;
  // Transfers submitted and not yet collected.
  std::size_t outstanding() const;
  BulkInEndpoint& endpoint() { return *endpoint_; }

 private:
  std::shared_ptr<BulkInEndpoint> endpoint_;
  std::uint32_t transfer_size_;
};

// Claims bulk IN endpoint `address` of the device's interface and submits `in_flight`
// (at least 1) transfers of `buffer_size` raised to whole packets (0 counts as one packet).
// Missing, non-bulk or already claimed endpoint: Usb(Other); a size beyond 32 bits:
// InvalidParameter "Bulk IN buffer size is too large".
Result<BulkInStream> open_bulk_in_stream(NorvoDevice& device, std::uint8_t address,
                                         std::uint32_t buffer_size, std::uint32_t in_flight);

// Waits up to `timeout` for the oldest transfer and copies its bytes to the start of
// `buffer`; returns their count (0 for a zero-length completion). A replacement transfer
// is submitted before the completion is judged. Nothing in time: Timeout, every transfer
// still submitted. Failed completion: Usb(Timeout) (cancelled), Usb(Stall), Usb(NoDevice)
// or Usb(Other). A buffer shorter than transfer_size: InvalidParameter, nothing taken.
Result<std::size_t> read_stream(BulkInStream& stream, std::span<std::uint8_t> buffer,
                                Duration timeout);

// Cancels every submitted transfer and reaps them for at most 1 s; Timeout when some did not
// come back (they stay cancelled but outstanding). Called once, when the reader is done.
Result<void> drain_stream(BulkInStream& stream);

// The outcome of one bulk OUT write.
class BulkWriteResult {
 public:
  enum class Kind : std::uint8_t {
    Written,    // the adapter took the whole record
    NotSent,    // failed before any transfer was submitted; nothing left the host
    MaybeSent,  // a transfer was submitted and did not complete cleanly
  };

  static BulkWriteResult Written(std::size_t count) { return BulkWriteResult(count); }
  static BulkWriteResult NotSent(DeviceError error) {
    return BulkWriteResult(Kind::NotSent, std::move(error));
  }
  static BulkWriteResult MaybeSent(DeviceError error) {
    return BulkWriteResult(Kind::MaybeSent, std::move(error));
  }

  Kind kind() const { return kind_; }
  bool written() const { return kind_ == Kind::Written; }
  // Bytes the adapter took (16) when Written, else 0.
  std::size_t count() const { return count_; }
  // The failure of NotSent and MaybeSent; must not be called on Written.
  const DeviceError& error() const { return *error_; }

 private:
  explicit BulkWriteResult(std::size_t count) : kind_(Kind::Written), count_(count) {}
  BulkWriteResult(Kind kind, DeviceError error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  std::size_t count_ = 0;
  std::optional<DeviceError> error_;
};

// Writes one 16-byte transmit record to the bulk OUT endpoint within `timeout` (the time
// left of the caller's deadline), holding NorvoDevice::bulk_out_lock for the whole
// transfer. A zero time limit, or the lock not had in time: NotSent(Timeout). A transfer
// that times out is cancelled and waited for until it has come back: MaybeSent(Timeout).
// An `interrupt` that asks counts as the end of the time limit at that moment.
BulkWriteResult write_bulk_out(NorvoDevice& device, std::span<const std::uint8_t, 16> record,
                               Duration timeout, const WaitInterrupt& interrupt = {});

}  // namespace norvo::usb
