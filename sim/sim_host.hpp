// Internals of the simulated bus: the per-adapter core that the host objects of
// sim_host.cpp (UsbHost, UsbDevice, UsbInterface, endpoints, transfers) and the test API
// of sim.cpp share. Not for tests; they use sim/sim.hpp.
//
// One mutex per adapter (`AdapterCore::mu`) guards every field below it; one condition
// variable (`cv`) is notified on every change (`activity` counts the changes), so all
// waits are timed waits on it, never polling.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware.hpp"
#include "sim/sim.hpp"
#include "usb/host.hpp"

namespace norvo::sim {

using Clock = std::chrono::steady_clock;

// now + timeout, saturated: a time-out too large for the clock waits (practically) for ever.
inline Clock::time_point deadline_after(Duration timeout) {
  const auto now = Clock::now();
  if (timeout <= Duration::zero()) return now;
  const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  const auto cap = room - std::chrono::hours(24);
  return timeout >= cap ? now + cap : now + timeout;
}

// One item of a bulk IN endpoint's device-side queue: a chunk, or a failed completion.
struct InItem {
  bool failure = false;
  std::vector<std::uint8_t> data;
  TransferStatus status = TransferStatus::Completed;
  int error_code = 0;
};

// One submitted bulk IN transfer.
struct InTransfer {
  std::uint32_t size = 0;
  bool done = false;
  bool cancel_requested = false;
  usb::Completion completion;
};

struct InEndpointState {
  std::deque<InItem> queue;          // what the adapter will hand to the next transfers
  std::deque<InTransfer> transfers;  // submitted, oldest first, until collected
  std::optional<std::vector<std::uint8_t>> flood;
  bool cancel_stuck = false;
  std::size_t submitted = 0;
};

// One bulk OUT transfer in flight.
struct OutState {
  OutAction action;
  std::vector<std::uint8_t> data;
  std::uint8_t endpoint = 0;
  bool done = false;
  bool cancelled = false;
  Clock::time_point due;  // Delay: when it completes by itself
  usb::Completion completion;
};

struct ControlOverrideEntry {
  std::size_t id = 0;
  ControlMatch match;
  ControlAction action;
  std::size_t uses = kForever;
};

struct HaltFailure {
  TransferStatus status = TransferStatus::Stall;
  int error_code = 0;
  std::size_t uses = 1;
};

class AdapterCore {
 public:
  AdapterCore(DeviceRecord record, std::vector<EndpointDescriptor> endpoints,
              FirmwareState firmware);

  const DeviceRecord record;
  const std::string node_path;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t activity = 0;  // guarded by mu

  Firmware firmware;                                   // guarded by mu
  std::vector<EndpointDescriptor> endpoints;           // guarded by mu
  bool unplugged = false;                              // guarded by mu
  bool held_elsewhere = false;                         // guarded by mu
  std::optional<std::string> open_failure;             // guarded by mu
  std::optional<std::string> interface_claim_failure;  // guarded by mu
  Duration open_delay{0};                              // guarded by mu

  std::vector<ControlOverrideEntry> overrides;  // guarded by mu, oldest first
  std::size_t next_override_id = 1;             // guarded by mu

  std::map<std::uint8_t, InEndpointState> in_endpoints;  // guarded by mu
  std::deque<OutAction> out_actions;                     // guarded by mu
  std::vector<std::shared_ptr<OutState>> outs_pending;   // guarded by mu
  std::optional<HaltFailure> halt_failure;               // guarded by mu

  std::size_t open_nodes = 0;                    // guarded by mu
  bool interface_claimed = false;                // guarded by mu
  std::map<std::uint8_t, bool> endpoint_claims;  // guarded by mu

  std::uint64_t sequence = 0;               // guarded by mu; orders every log entry
  std::vector<ControlRecord> control_log;   // guarded by mu
  std::vector<BulkOutRecord> bulk_out_log;  // guarded by mu
  std::vector<Event> events;                // guarded by mu

  // All of these expect `mu` held.
  void bump();
  void add_event(EventKind kind, std::uint8_t number = 0, std::string text = {},
                 std::size_t outstanding = 0);
  // Moves the firmware's queued IN chunks to the endpoint queues and completes waiting
  // transfers from them.
  void pump();
  void fill(std::uint8_t endpoint);
  // Completes delayed OUT transfers that are due; returns the earliest still pending due
  // instant, if any.
  std::optional<Clock::time_point> settle_outs(Clock::time_point now);
  void complete_out(OutState& out, TransferStatus status, std::size_t transferred,
                    int error_code = 0);
  void deliver_out(OutState& out, std::size_t bytes);
  void unplug_locked();

  // The control transfer of UsbDevice::control, run on the caller's thread.
  usb::Completion control(const SetupPacket& setup, std::span<const std::uint8_t> out,
                          Duration timeout, const usb::WaitInterrupt& interrupt);
};

// Opens an adapter's node for the host (after the open delay); defined in sim_host.cpp.
usb::HostResult<std::shared_ptr<usb::UsbDevice>> open_adapter(std::shared_ptr<Adapter> adapter);

// Bus-level registry of open node paths (a leaf lock of its own); defined in sim.cpp.
void note_node_opened(const std::string& path);
void note_node_closed(const std::string& path);

}  // namespace norvo::sim
