// The USB host-access layer: what the transport needs of usbfs and sysfs.
//
// Two backends implement it: host_linux.cpp (real adapters, libusb over usbfs) and the
// simulator under sim/. Nothing above this header knows which one it talks to.
//
// Ownership: an endpoint keeps its interface alive, an interface keeps its device alive.
// Dropping the last reference releases the claim (endpoint, then interface) and closes
// the device node. Every object here is safe for use from several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb/deadline.hpp"
#include "usb/expected.hpp"

namespace norvo::usb {

using Duration = std::chrono::nanoseconds;

// How a transfer ended, as callers tell it apart.
enum class TransferStatus : std::uint8_t {
  Completed,
  Cancelled,        // cancelled, also when a time-out cancelled it
  Stall,            // EPIPE
  Disconnected,     // ENODEV, ESHUTDOWN
  Fault,            // EPROTO, EILSEQ, EOVERFLOW, ECOMM, ETIME
  InvalidArgument,  // EINVAL
  Unknown,          // any other kernel error number
};

// Maps a kernel result code (0 or a positive errno) to a status.
TransferStatus status_from_errno(int code);

struct Completion {
  TransferStatus status = TransferStatus::Completed;
  int error_code = 0;              // the errno behind Unknown (and the others, when known)
  std::vector<std::uint8_t> data;  // IN: the bytes received (the transfer's own buffer)
  std::size_t transferred = 0;     // bytes moved (IN: data.size())
  bool submitted = true;           // false: the host refused the transfer; nothing left it

  bool ok() const { return status == TransferStatus::Completed; }
};

// Debug form of a status as log texts show it: "Cancelled", "Stall", "Unknown(71)", ...
std::string debug_status(const Completion& completion);

// A failure of the host layer itself (open, claim, enumeration), with a text for logs.
struct HostError {
  std::string text;
};

template <class T>
using HostResult = Expected<T, HostError>;

// One attached device as sysfs describes it.
struct DeviceRecord {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial;
  std::uint8_t bus_number = 0;
  std::uint8_t address = 0;
  std::string bus_id;      // e.g. "1-2.3"
  std::string sysfs_path;  // the device's directory
};

// "/dev/bus/usb/BBB/DDD" under the given root ("/dev/bus/usb" on a real system).
std::string device_node_path(const std::string& dev_root, const DeviceRecord& record);

struct EndpointDescriptor {
  std::uint8_t address = 0;           // bEndpointAddress
  std::uint8_t attributes = 0;        // bmAttributes; & 3 == 2 is bulk
  std::uint16_t max_packet_size = 0;  // wMaxPacketSize & 0x7FF
};

// The eight setup bytes of a control transfer, in host order.
struct SetupPacket {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;

  std::array<std::uint8_t, 8> bytes() const;
};

// A bulk IN endpoint claimed for streaming: a FIFO of submitted transfers.
class BulkInEndpoint {
 public:
  virtual ~BulkInEndpoint() = default;
  virtual std::uint8_t address() const = 0;
  virtual std::uint16_t max_packet_size() const = 0;
  // Submits one transfer of `size` bytes with a fresh buffer of its own. Returns the
  // submission status (Completed when it was queued).
  virtual TransferStatus submit(std::uint32_t size) = 0;
  // Waits up to `timeout` for the oldest submitted transfer to complete and takes it off
  // the queue. No completion in time: nullopt, and every transfer stays submitted.
  virtual std::optional<Completion> wait_oldest(Duration timeout) = 0;
  // Requests cancellation of every submitted transfer; they still complete (as
  // Cancelled, or with whatever they had) and must be collected with wait_oldest.
  virtual void cancel_all() = 0;
  // Transfers submitted and not yet collected.
  virtual std::size_t outstanding() const = 0;
};

// One bulk OUT transfer in flight; its buffer lives until it has come back.
class OutTransfer {
 public:
  virtual ~OutTransfer() = default;
  // Waits up to `timeout` for completion. nullopt: not yet completed.
  virtual std::optional<Completion> wait(Duration timeout) = 0;
  virtual void cancel() = 0;
};

class BulkOutEndpoint {
 public:
  virtual ~BulkOutEndpoint() = default;
  virtual std::uint8_t address() const = 0;
  virtual std::uint16_t max_packet_size() const = 0;
  // Submits one transfer carrying a copy of `data`. A refused submission comes back as
  // an already completed transfer with the failing status and `submitted` false.
  virtual std::unique_ptr<OutTransfer> submit(std::span<const std::uint8_t> data) = 0;
};

// Interface 0 of an opened device, claimed.
class UsbInterface {
 public:
  virtual ~UsbInterface() = default;
  virtual std::uint8_t number() const = 0;
  // Endpoint descriptors of the current alternate setting, in descriptor order.
  virtual std::vector<EndpointDescriptor> endpoints() const = 0;
  // Exclusive claims: fail when the endpoint is missing from the current alternate
  // setting, is not bulk, has the wrong direction, or is claimed already.
  virtual HostResult<std::shared_ptr<BulkInEndpoint>> claim_bulk_in(std::uint8_t address) = 0;
  virtual HostResult<std::shared_ptr<BulkOutEndpoint>> claim_bulk_out(std::uint8_t address) = 0;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual HostResult<std::shared_ptr<UsbInterface>> claim_interface(std::uint8_t number) = 0;
  // One control transfer, cancelled when `timeout` passes or `interrupt` asks (status
  // Cancelled either way) and waited for until it has come back. For IN (request_type bit
  // 7 set) the reply is in `data` (at most setup.length bytes); for OUT `out` holds
  // setup.length bytes.
  virtual Completion control(const SetupPacket& setup, std::span<const std::uint8_t> out,
                             Duration timeout, const WaitInterrupt& interrupt) = 0;
  Completion control(const SetupPacket& setup, std::span<const std::uint8_t> out,
                     Duration timeout) {
    return control(setup, out, timeout, {});
  }
  // Clears a halt (stall) condition of an endpoint.
  virtual Completion clear_halt(std::uint8_t endpoint) = 0;
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;
  // One record per attached device whose identity attributes could be read; devices
  // with unreadable or malformed attributes are left out. An unreadable device
  // directory is one error.
  virtual HostResult<std::vector<DeviceRecord>> enumerate() = 0;
  // Opens the record's device node read-write, reads its descriptors and active
  // configuration and registers it for completion events.
  virtual HostResult<std::shared_ptr<UsbDevice>> open(const DeviceRecord& record) = 0;
};

// The host of this build: the real one in the production module, the simulator in tests.
UsbHost& default_host();

// One bulk OUT transfer waited on up to `timeout`; at the time-out, or when `interrupt`
// asks, it is cancelled and waited for until it has come back, warning each second that it
// has not. A cancelled transfer is never submitted again: its record may have gone out.
Completion blocking_bulk_out(BulkOutEndpoint& endpoint, std::span<const std::uint8_t> data,
                             Duration timeout, const WaitInterrupt& interrupt = {});

}  // namespace norvo::usb
