/*
 * Moves data through the adapter's bulk endpoints. On the IN side a stream is opened by claiming
 * the endpoint and queueing transfers, each read collects the oldest one and queues a replacement,
 * and a final drain cancels and collects the rest before the stream is released. The stream has no
 * lock, so one thread at a time may use it. On the OUT side a write takes the device's bulk OUT
 * lock, sends one record, and sorts the outcome by whether bytes may have left the host. Time
 * limits cover a whole operation, lock waits included.
 */
#include "usb/bulk.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "usb/control.hpp"

namespace norvo::usb {

namespace {

using Clock = std::chrono::steady_clock;

// One budget for the whole drain, however many transfers are outstanding.
constexpr auto kDrainBudget = std::chrono::seconds(1);

DeviceError usb_error(TransferStatus status) { return DeviceError::Usb(usb_error_kind(status)); }

}  // namespace

// Submits nothing; open_bulk_in_stream queues the transfers once the object exists.
BulkInStream::BulkInStream(std::shared_ptr<BulkInEndpoint> endpoint, std::uint32_t transfer_size)
    : endpoint_(std::move(endpoint)), transfer_size_(transfer_size) {}

std::uint8_t BulkInStream::address() const { return endpoint_->address(); }

std::size_t BulkInStream::outstanding() const { return endpoint_->outstanding(); }

Result<BulkInStream> open_bulk_in_stream(NorvoDevice& device, std::uint8_t address,
                                         std::uint32_t buffer_size, std::uint32_t in_flight) {
  if (!device.interface) return DeviceError::Usb(UsbErrorKind::Other);
  // Only the first descriptor with this address counts, as the adapter exposes each once.
  const std::vector<EndpointDescriptor> descriptors = device.interface->endpoints();
  auto it = std::find_if(descriptors.begin(), descriptors.end(),
                         [&](const EndpointDescriptor& d) { return d.address == address; });
  if (it == descriptors.end()) return DeviceError::Usb(UsbErrorKind::Other);
  // The low two bits of the attributes give the transfer type, and 2 is bulk.
  if ((it->attributes & 0x03) != 0x02) return DeviceError::Usb(UsbErrorKind::Other);

  HostResult<std::shared_ptr<BulkInEndpoint>> claimed = device.interface->claim_bulk_in(address);
  if (!claimed) return DeviceError::Usb(UsbErrorKind::Other);
  std::shared_ptr<BulkInEndpoint> endpoint = std::move(claimed).value();

  // Rounds up to whole packets, since a packet longer than the space left in a transfer is a USB
  // overflow error. With 512-byte packets, 1000 becomes (1000 + 511) / 512 * 512 = 1024, and 0
  // becomes 512. The sum is done in 64 bits because rounding can pass the 32-bit limit.
  const std::uint64_t size = std::max<std::uint32_t>(buffer_size, 1);
  const std::uint64_t packet = std::max<std::uint16_t>(endpoint->max_packet_size(), 1);
  const std::uint64_t transfer_size = (size + packet - 1) / packet * packet;
  if (transfer_size > UINT32_MAX) {
    // Dropping the only reference releases the claim again.
    return DeviceError::InvalidParameter("Bulk IN buffer size is too large");
  }

  BulkInStream stream(std::move(endpoint), static_cast<std::uint32_t>(transfer_size));
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(in_flight, 1); ++i) {
    // A refused submission shows up as a failed completion at the next read.
    (void)stream.endpoint().submit(stream.transfer_size());
  }
  return stream;
}

Result<std::size_t> read_stream(BulkInStream& stream, std::span<std::uint8_t> buffer,
                                Duration timeout) {
  // Checked before a completion is collected, because bytes that did not fit would be lost
  // afterwards.
  if (buffer.size() < stream.transfer_size()) {
    return DeviceError::InvalidParameter(
        fmt::format("Streaming read buffer must hold at least {} bytes", stream.transfer_size()));
  }
  if (stream.outstanding() == 0) {
    // Every earlier submission was refused (the device is gone, say): waiting would only
    // time out forever, so the refusal itself is the read's failure.
    const TransferStatus status = stream.endpoint().submit(stream.transfer_size());
    if (status != TransferStatus::Completed) return usb_error(status);
  }
  std::optional<Completion> done = stream.endpoint().wait_oldest(timeout);
  if (!done) return DeviceError::Timeout();
  // The replacement goes in before the completion is judged, so the adapter never finds
  // the endpoint short of a buffer.
  (void)stream.endpoint().submit(stream.transfer_size());
  if (!done->ok()) return usb_error(done->status);
  // The copy is bounded by all three sizes. A zero count skips memcpy, whose pointers must be
  // valid even for zero bytes, while an empty vector may give null.
  const std::size_t count =
      std::min<std::size_t>({done->data.size(), stream.transfer_size(), buffer.size()});
  if (count > 0) std::memcpy(buffer.data(), done->data.data(), count);
  return count;
}

// cancel_all only asks for the transfers back, so the loop waits for each one to return. The
// caller should release the stream after this, not before.
Result<void> drain_stream(BulkInStream& stream) {
  BulkInEndpoint& endpoint = stream.endpoint();
  endpoint.cancel_all();
  const Clock::time_point start = Clock::now();
  while (endpoint.outstanding() > 0) {
    // Measured from the start on each pass, so the wait shrinks: after 400 ms the next one gets at
    // most 600 ms.
    const Clock::duration elapsed = Clock::now() - start;
    if (elapsed >= kDrainBudget) return DeviceError::Timeout();
    // Whatever came back is discarded; only that it came back matters.
    if (!endpoint.wait_oldest(kDrainBudget - elapsed)) return DeviceError::Timeout();
  }
  return {};
}

BulkWriteResult write_bulk_out(NorvoDevice& device, std::span<const std::uint8_t, 16> record,
                               Duration timeout, const WaitInterrupt& interrupt) {
  // Fixed once on entry, so the lock wait counts against the same limit. With 50 ms given and 20
  // ms spent waiting for the lock, the transfer gets at most 30 ms.
  const std::optional<Clock::time_point> deadline = deadline_after(Clock::now(), timeout);
  if (!deadline) {
    return BulkWriteResult::NotSent(
        DeviceError::InvalidParameter("Bulk write timeout is too large"));
  }
  if (timeout <= Duration::zero()) return BulkWriteResult::NotSent(DeviceError::Timeout());

  if (!device.bulk_out_lock.lock_until(*deadline, interrupt)) {
    return BulkWriteResult::NotSent(DeviceError::Timeout());
  }
  // lock_until has already taken the lock. Adopting it makes each return below release it.
  std::unique_lock<DeadlineMutex> lock(device.bulk_out_lock, std::adopt_lock);
  // The lock may be obtained just as the deadline passes. Nothing has been submitted yet, so this
  // still counts as NotSent.
  const Clock::duration remaining = *deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) {
    return BulkWriteResult::NotSent(DeviceError::Timeout());
  }
  if (!device.bulk_out) return BulkWriteResult::NotSent(DeviceError::Usb(UsbErrorKind::NoDevice));

  const Completion done = blocking_bulk_out(*device.bulk_out, record, remaining, interrupt);
  // The completion is a local value, so the next writer need not wait while the result is built.
  lock.unlock();

  // A transfer the host refused to submit never left it.
  if (!done.submitted) return BulkWriteResult::NotSent(usb_error(done.status));
  if (done.ok()) {
    // A transfer can complete and still be short. 8 of 16 bytes gives MaybeSent, because the
    // adapter has taken part of the record.
    if (done.transferred >= record.size()) return BulkWriteResult::Written(record.size());
    return BulkWriteResult::MaybeSent(DeviceError::Communication(
        fmt::format("partial TX record ({}/16 bytes); delivery uncertain", done.transferred)));
  }
  // The transfer was submitted and then cancelled, so the adapter may have taken it first. NotSent
  // would wrongly tell the caller that a resend cannot duplicate the frame.
  if (done.status == TransferStatus::Cancelled) {
    return BulkWriteResult::MaybeSent(DeviceError::Timeout());
  }
  return BulkWriteResult::MaybeSent(usb_error(done.status));
}

}  // namespace norvo::usb
