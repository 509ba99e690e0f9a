// The simulated USB bus: NORVO adapters (and foreign devices) behind the host-access
// interface of usb/host.hpp, with fault injection and observation for tests.
//
// One simulated bus per process (`bus()`); `usb::default_host()` of a simulator build is
// its host, so the transport and the test build of the Python module talk to it exactly
// as they talk to usbfs. Tests add adapters, script their firmware and faults, and read
// back every setup packet, bulk OUT record and claim.
//
// Every method here is thread-safe and may be called while other threads run transfers.
// Lock order: the bus lock, then an adapter's lock; no callback runs under a lock,
// except the function given to `Adapter::with_firmware`, which runs under the adapter's
// lock and must not call back into the simulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/firmware.hpp"
#include "usb/host.hpp"

namespace norvo::sim {

using usb::DeviceRecord;
using usb::Duration;
using usb::EndpointDescriptor;
using usb::SetupPacket;
using usb::TransferStatus;

class AdapterCore;  // sim_host internals

// Uses of an injection: a count, or for ever.
inline constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------------------
// Control-request overrides

// Which control transfers an override applies to.
struct ControlMatch {
  ControlMatch(std::uint8_t request_code = 0,
               std::optional<std::uint16_t> value_match = std::nullopt,
               std::optional<bool> in_match = std::nullopt)  // NOLINT: implicit from a code
      : request(request_code), value(value_match), in(in_match) {}

  std::uint8_t request = 0;              // bRequest
  std::optional<std::uint16_t> value{};  // wValue; unset: any
  std::optional<bool> in;                // direction (true: IN); unset: either
};

// What an overridden control transfer does instead of reaching the firmware.
struct ControlAction {
  enum class Kind : std::uint8_t {
    Reply,       // completes with `reply` (IN: cut to wLength; OUT: firmware not called)
    Stall,       // Stall
    Timeout,     // waits the caller's whole time-out, then Cancelled
    Disconnect,  // Disconnected (this transfer only; see Adapter::unplug)
    Error,       // the status of errno `error_code` (Unknown(n) for unmapped codes)
    Firmware,    // the firmware answers (after `delay`)
  };
  Kind kind = Kind::Firmware;
  std::vector<std::uint8_t> reply{};
  int error_code = 0;
  // Waited before the action. A delay not shorter than the caller's time-out ends the
  // transfer as Cancelled at the time-out (the firmware then never sees an OUT request).
  Duration delay{0};

  static ControlAction reply_with(std::vector<std::uint8_t> bytes);
  static ControlAction stall();
  static ControlAction timeout();
  static ControlAction disconnect();
  static ControlAction error(int errno_code);
  static ControlAction firmware();
  ControlAction after(Duration wait) const;  // the same action, delayed
};

// ---------------------------------------------------------------------------------------
// Bulk OUT injections

// What the next bulk OUT transfer does (queued actions apply to the next transfers in
// order; with none queued a transfer completes normally: the firmware takes the data).
struct OutAction {
  enum class Kind : std::uint8_t {
    Normal,
    Partial,  // completes Completed with only `bytes` taken (those reach the firmware)
    Fail,     // completes at once with `status` (and `error_code`); nothing delivered
    Timeout,  // never completes by itself; cancel() completes it as Cancelled
    Hang,     // not even cancel() brings it back, until Adapter::release_hung_out()
    Delay,    // completes normally after `delay`, unless cancelled first
  };
  Kind kind = Kind::Normal;
  std::size_t bytes = 0;
  TransferStatus status = TransferStatus::Stall;
  int error_code = 0;
  Duration delay{0};

  static OutAction normal() { return {}; }
  static OutAction partial(std::size_t taken) { return {Kind::Partial, taken}; }
  static OutAction stall() { return {Kind::Fail, 0, TransferStatus::Stall}; }
  static OutAction fail(TransferStatus status, int error_code = 0) {
    return {Kind::Fail, 0, status, error_code};
  }
  static OutAction timeout() { return {Kind::Timeout}; }
  static OutAction hang() { return {Kind::Hang}; }
  static OutAction delayed(Duration wait) {
    return {Kind::Delay, 0, TransferStatus::Completed, 0, wait};
  }
};

// ---------------------------------------------------------------------------------------
// Observation records

struct ControlRecord {
  SetupPacket setup{};
  std::array<std::uint8_t, 8> setup_bytes{};
  std::vector<std::uint8_t> out_data;  // OUT data stage as sent (empty for IN)
  TransferStatus status = TransferStatus::Completed;
  int error_code = 0;
  std::vector<std::uint8_t> reply{};  // IN bytes returned to the caller
  bool overridden = false;            // an override decided the outcome
  std::uint64_t sequence = 0;         // order among all log entries and events of the adapter
};

struct BulkOutRecord {
  std::uint8_t endpoint = 0;
  std::vector<std::uint8_t> data{};  // the payload as submitted
  std::uint64_t sequence = 0;
};

enum class EventKind : std::uint8_t {
  Open,                  // device node opened (path)
  OpenFailed,            // open refused (path, text)
  Close,                 // device node closed (path)
  ClaimInterface,        // number
  ClaimInterfaceFailed,  // number, text
  ReleaseInterface,      // number
  ClaimEndpoint,         // number = address
  ClaimEndpointFailed,   // number = address, text
  ReleaseEndpoint,       // number = address; outstanding = transfers left uncollected
  ClearHalt,             // number = address, text = status
  Unplug,
};

struct Event {
  EventKind kind = EventKind::Open;
  std::string path{};       // node path for Open/OpenFailed/Close
  std::uint8_t number = 0;  // interface number or endpoint address
  std::size_t outstanding = 0;
  std::string text{};
  std::uint64_t sequence = 0;
};

// Debug name of an event kind ("Open", "ClaimEndpoint", ...).
const char* event_kind_name(EventKind kind);

// ---------------------------------------------------------------------------------------
// Adapters

struct AdapterOptions {
  // Serial number; unset: a fresh valid one, kSerialVendorPrefix + 'H' + 8 digits.
  std::optional<std::string> serial{};
  bool no_serial = false;  // the record carries no serial-number string at all
  std::uint16_t vendor_id = 0x16C0;
  std::uint16_t product_id = 0x27D8;
  std::uint8_t bus_number = 0;  // 0: 1
  std::uint8_t address = 0;     // 0: the next free address on the bus
  std::string bus_id{};         // empty: "<bus>-<port>"
  std::string sysfs_path{};     // empty: "/sys/bus/usb/devices/<bus_id>"
  // Interface 0's endpoints; empty: 0x81 bulk IN 512, 0x02 bulk OUT 512, 0x83 bulk IN 512.
  std::vector<EndpointDescriptor> endpoints{};
  FirmwareState firmware{};  // default: a healthy single-channel adapter, bus stopped
};

// The endpoints of a default adapter.
std::vector<EndpointDescriptor> default_endpoints();

class Adapter {
 public:
  explicit Adapter(std::unique_ptr<AdapterCore> core);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Identity.
  const DeviceRecord& record() const;
  std::string serial() const;  // "" without serial
  std::string node_path() const;

  // Firmware access under the adapter's lock; IN data the function makes the firmware
  // queue is delivered afterwards.
  void with_firmware(const std::function<void(Firmware&)>& fn);
  FirmwareState firmware_state() const;  // a copy

  // -- control transfers
  // Adds an override; the newest matching override with uses left decides. Returns its id.
  std::size_t override_control(ControlMatch match, ControlAction action,
                               std::size_t uses = kForever);
  void remove_override(std::size_t id);
  std::size_t override_uses_left(std::size_t id) const;
  void clear_overrides();
  // Convenience: successive replies (or stalls, as nullopt) for one request, one each.
  void script_control(ControlMatch match,
                      std::vector<std::optional<std::vector<std::uint8_t>>> replies);

  // -- bulk IN (0x81, 0x83)
  // One chunk: one completion (cut to the transfer size; the rest completes the next).
  void feed_in(std::uint8_t endpoint, std::vector<std::uint8_t> chunk);
  // The bytes cut into chunks of the given sizes (the remainder, if any, is one more).
  void feed_in_chunks(std::uint8_t endpoint, const std::vector<std::uint8_t>& bytes,
                      const std::vector<std::size_t>& chunk_sizes);
  void feed_rx_record(const RxRecord& record);  // one 24-byte chunk on 0x81
  // A failed completion: `fail_next_in` makes it the very next completion, ahead of
  // queued data; `queue_in_failure` queues it behind the data already queued.
  void fail_next_in(std::uint8_t endpoint, TransferStatus status, int error_code = 0);
  void queue_in_failure(std::uint8_t endpoint, TransferStatus status, int error_code = 0);
  // While set, every submitted transfer of the endpoint completes at once with `chunk`
  // (an adapter that never stops sending).
  void set_in_flood(std::uint8_t endpoint, std::optional<std::vector<std::uint8_t>> chunk);
  // While set, cancel_all leaves the endpoint's transfers pending (they never come back),
  // until release_stuck_in, which completes the cancelled ones as Cancelled.
  void set_in_cancel_stuck(std::uint8_t endpoint, bool stuck);
  void release_stuck_in(std::uint8_t endpoint);
  void clear_in(std::uint8_t endpoint);                       // drops queued chunks
  std::size_t queued_in_chunks(std::uint8_t endpoint) const;  // chunks not yet delivered

  // -- transmit results (the firmware's TX queue)
  // While held, transmitted frames stay queued in the firmware, unreported: CancelTx
  // finds them (Queued, and a Cancelled result is reported at once), FlushTxQueue drops
  // them without a result.
  void hold_tx_results(bool hold);
  // See Firmware::release_tx_results.
  void release_tx_results(const std::vector<std::size_t>& order = {});
  std::vector<HeldTxResult> held_tx_results() const;

  // -- bulk OUT (0x02)
  void queue_out_action(OutAction action);
  void clear_out_actions();
  // Brings back every hung OUT transfer: Cancelled if it was cancelled, else Completed.
  void release_hung_out();
  std::size_t hung_out_count() const;

  // -- clear_halt
  void fail_clear_halt(TransferStatus status, int error_code = 0, std::size_t uses = 1);

  // -- device-level faults
  // Every pending (hung and stuck ones included) and later transfer fails Disconnected
  // (a later IN submit is refused with Disconnected); control transfers fail
  // Disconnected; enumeration drops the adapter; open and claims fail. Not undone (add a
  // new adapter for a re-plug).
  void unplug();
  bool unplugged() const;
  // Another process holds the interface: the node opens, claim_interface fails (EBUSY).
  void set_held_elsewhere(bool held);
  void set_open_failure(std::optional<std::string> text);             // open() fails
  void set_interface_claim_failure(std::optional<std::string> text);  // claim fails
  void set_endpoints(std::vector<EndpointDescriptor> endpoints);      // current alt setting
  std::vector<EndpointDescriptor> endpoints() const;
  void set_open_delay(Duration delay);

  // -- observation
  std::vector<ControlRecord> control_log() const;
  std::vector<std::array<std::uint8_t, 8>> setup_packets() const;
  std::vector<BulkOutRecord> bulk_out_log() const;
  std::vector<std::vector<std::uint8_t>> bulk_out_records() const;  // payloads only
  std::vector<Event> events() const;
  void clear_logs();               // control log, bulk OUT log and events
  std::size_t open_nodes() const;  // device objects currently open
  bool interface_claimed() const;
  bool endpoint_claimed(std::uint8_t endpoint) const;
  // Nothing open, nothing claimed, no IN transfer outstanding, no OUT transfer pending.
  bool idle() const;
  std::size_t submitted(std::uint8_t endpoint) const;    // IN transfers ever submitted
  std::size_t outstanding(std::uint8_t endpoint) const;  // submitted, not collected
  std::size_t pending_out() const;                       // OUT transfers not come back

  // -- waits (condition variables; true when the condition held in time)
  bool wait_for(const std::function<bool()>& condition, Duration timeout) const;
  bool wait_control_count(std::size_t count, Duration timeout) const;
  bool wait_bulk_out_count(std::size_t count, Duration timeout) const;
  bool wait_outstanding(std::uint8_t endpoint, std::size_t count, Duration timeout) const;
  bool wait_idle(Duration timeout) const;

  AdapterCore& core() { return *core_; }

 private:
  std::unique_ptr<AdapterCore> core_{};
};

// ---------------------------------------------------------------------------------------
// The bus

class Bus {
 public:
  Bus();
  ~Bus();

  // Unplugs and forgets every device, clears every bus-level option.
  void reset();

  std::shared_ptr<Adapter> add_adapter(AdapterOptions options = {});
  // A device that is not a simulated adapter (foreign, or without serial); bus number 0
  // means 1, address 0 the next free one; returns the record as enumerated.
  DeviceRecord add_device(DeviceRecord record);

  std::vector<std::shared_ptr<Adapter>> adapters() const;  // in enumeration order
  std::shared_ptr<Adapter> find(const std::string& serial) const;

  // Enumeration faults.
  void set_enumeration_delay(Duration delay);
  // The next `times` enumerations fail with `text` (kForever: until cleared with 0).
  void fail_enumeration(std::size_t times, std::string text = "cannot read /sys/bus/usb/devices");
  std::size_t enumeration_count() const;

  // Node paths of every open simulated device, in opening order.
  std::vector<std::string> open_node_paths() const;

  usb::UsbHost& host();

 private:
  friend struct BusAccess;
  struct State;
  std::unique_ptr<State> state_{};
};

// The one simulated bus of this process.
Bus& bus();

}  // namespace norvo::sim
