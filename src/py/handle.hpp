// The shared layer of one NativeNorvoDevice: the status read without locks, the state
// behind the handle state lock, the per-call deadline and the entry checks every method
// makes first.
//
// Lock order: the handle state lock first; under it, one at a time, the calls-in-flight
// lock, the state-changed lock, the periodic registry and the transmit session's locks.
// No path takes the handle state lock while holding one of those.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "py/binding.hpp"
#include "py/deadline.hpp"
#include "py/turn_lock.hpp"
#include "usb/device.hpp"

namespace norvo::usb {
class TxSession;
}

namespace norvo::py {

struct HandleStatus {
  // Raised at every session stop and every successful start.
  std::atomic<std::uint64_t> generation{0};
  // Set by close() before it waits for the handle state lock, and never cleared.
  std::atomic<bool> closed{false};
  std::atomic<bool> failed{false};  // written under the handle state lock
};

// A 64-bit addition that stops at the maximum instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The traffic and bus-event counts of a session, and of the handle over its stopped
// sessions.
struct TrafficCounts {
  std::uint64_t rx_frames = 0;     // frames received
  std::uint64_t tx_frames = 0;     // frames sent
  std::uint64_t rx_data = 0;       // data bytes received
  std::uint64_t tx_data = 0;       // data bytes sent
  std::uint64_t overruns = 0;      // received frames dropped because the queue was full
  std::uint64_t bus_warnings = 0;  // bus-warning events
  std::uint64_t bus_off = 0;       // bus-off events

  // Adds each count of `more`, saturating.
  void add(const TrafficCounts& more) {
    rx_frames = saturating_add(rx_frames, more.rx_frames);
    tx_frames = saturating_add(tx_frames, more.tx_frames);
    rx_data = saturating_add(rx_data, more.rx_data);
    tx_data = saturating_add(tx_data, more.tx_data);
    overruns = saturating_add(overruns, more.overruns);
    bus_warnings = saturating_add(bus_warnings, more.bus_warnings);
    bus_off = saturating_add(bus_off, more.bus_off);
  }
};

struct HandleState {
  std::optional<std::string> failure;  // sticky: raised by every later call
  std::shared_ptr<HandleStatus> status;
  std::shared_ptr<usb::NorvoDevice> device;  // none after close
  std::shared_ptr<usb::TxSession> session;   // none while the bus is stopped
  // Totals carried over from stopped sessions.
  TrafficCounts totals;
  bool tx_confirmation = false;
  bool listen_only = false;
  bool attach_failed = false;
};

// The handle state lock, held for the length of one call's work on the handle. Its waiters
// take turns in the order they came, so a thread that calls back to back holds up nobody.
using StateLock = std::unique_lock<TurnLock>;

struct HandleShared {
  std::shared_ptr<HandleStatus> status;
  TurnLock state_lock;
  HandleState state;  // guarded by state_lock

  std::mutex state_changed_lock;  // guards nothing but the condition
  std::condition_variable state_changed;

  std::mutex in_flight_lock;
  std::uint32_t calls_in_flight = 0;  // guarded by in_flight_lock
  std::condition_variable in_flight_changed;

  explicit HandleShared(std::shared_ptr<usb::NorvoDevice> device);
};

// The handle state lock, taken in turn within the deadline: a free lock that nobody waits
// for is taken even with no time left. nullopt when the limit passed or `interrupt` (asked
// every slice) asked.
std::optional<StateLock> lock_until(HandleShared& shared, const CallDeadline& deadline,
                                    const std::function<bool()>& interrupt = {});

// The handle state lock for a method call, waited for in turn as long as it takes. On the
// main thread the wait runs pending signal handlers between slices, and gives up once the
// call was cut (nullopt: the call has done nothing and raises call_cut()).
std::optional<StateLock> lock_state(HandleShared& shared);

// The time left, always positive, or TimeoutError "Operation deadline expired".
PyResult<Clock::duration> remaining_until(const CallDeadline& deadline);

// The entry checks, called with the handle state lock held.
PyResult<std::shared_ptr<usb::NorvoDevice>> ensure_open(const HandleState& state);
PyResult<std::shared_ptr<usb::TxSession>> ensure_started(const HandleState& state);

void wake_state_waiters(HandleShared& shared);

// TimeoutError "Operation timed out waiting for native configuration".
PyError lock_timeout_error();

}  // namespace norvo::py
