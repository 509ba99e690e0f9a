// The host-access interface of usb/host.hpp over the simulated adapters: device nodes,
// interface and endpoint claims, control transfers, the bulk IN FIFOs and bulk OUT
// transfers. Completions are made synchronously under the adapter's lock whenever data,
// a submission, a cancellation or a fault arrives; waiters sleep on the adapter's
// condition variable.
#include "sim/sim_host.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace norvo::sim {
namespace {

usb::Completion failed(TransferStatus status, int error_code = 0) {
  usb::Completion c;
  c.status = status;
  c.error_code = error_code;
  return c;
}

// A match without a value or a direction accepts any. Bit 7 of the request type is the USB
// direction bit: 0xC0 counts as IN, 0x40 as OUT.
bool matches(const ControlMatch& match, const SetupPacket& setup) {
  if (match.request != setup.request) return false;
  if (match.value && *match.value != setup.value) return false;
  if (match.in && *match.in != ((setup.request_type & 0x80) != 0)) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AdapterCore

AdapterCore::AdapterCore(DeviceRecord rec, std::vector<EndpointDescriptor> eps, FirmwareState fw)
    : record(std::move(rec)),
      node_path(usb::device_node_path("/dev/bus/usb", record)),
      firmware(std::move(fw)),
      endpoints(std::move(eps)) {}

// Call with mu held after each change a sleeper might be waiting for. It wakes all waiters because
// they share one condition variable but wait for different things.
void AdapterCore::bump() {
  ++activity;
  cv.notify_all();
}

// Call with mu held. The number comes from the same counter that stamps the control and bulk OUT
// logs, so entries of all three can be put into one order.
void AdapterCore::add_event(EventKind kind, std::uint8_t number, std::string text,
                            std::size_t outstanding) {
  Event e;
  e.kind = kind;
  e.path = node_path;
  e.number = number;
  e.outstanding = outstanding;
  e.text = std::move(text);
  e.sequence = ++sequence;
  events.push_back(std::move(e));
  bump();
}

// Moves what the firmware has ready for the host into the IN queues and completes waiting
// transfers with it. It has to run after every call that hands the firmware input, or its answer
// would stay inside the firmware and a reader would sleep on.
void AdapterCore::pump() {
  for (std::uint8_t ep : {kRxEndpoint, kTxResultEndpoint}) {
    if (!firmware.has_in(ep)) continue;
    auto chunks = firmware.take_in(ep);
    auto& state = in_endpoints[ep];
    for (auto& chunk : chunks) state.queue.push_back(InItem{false, std::move(chunk)});
    fill(ep);
  }
}

// Completes pending transfers in submission order, oldest first, from the endpoint's flood data or
// its queue. Call with mu held.
void AdapterCore::fill(std::uint8_t endpoint) {
  auto& state = in_endpoints[endpoint];
  bool changed = false;
  for (auto& t : state.transfers) {
    // A transfer whose cancellation is stuck must not take data, so the chunk goes to the next
    // live transfer instead.
    if (t.done || t.cancel_requested) continue;
    // Flood data is never used up: every pending transfer gets the same bytes from its start, cut
    // to the transfer's size, and queued items stay untouched behind it.
    if (state.flood) {
      t.completion = usb::Completion{};
      std::size_t n = std::min<std::size_t>(t.size, state.flood->size());
      t.completion.data.assign(state.flood->begin(), state.flood->begin() + n);
      t.completion.transferred = n;
      t.done = true;
      changed = true;
      continue;
    }
    // The later transfers would find the same empty queue, so there is nothing left to do for them
    // either.
    if (state.queue.empty()) break;
    InItem& item = state.queue.front();
    t.completion = usb::Completion{};
    // A queued failure takes its turn among the data chunks and uses up exactly one transfer.
    if (item.failure) {
      t.completion.status = item.status;
      t.completion.error_code = item.error_code;
      state.queue.pop_front();
    } else {
      // One chunk is one completion; what does not fit waits for the next transfer.
      std::size_t n = std::min<std::size_t>(t.size, item.data.size());
      t.completion.data.assign(item.data.begin(), item.data.begin() + n);
      t.completion.transferred = n;
      // With a 100-byte chunk and 64-byte transfers, the first transfer gets 64 bytes and the
      // remaining 36 stay at the front for the next. Two chunks are never joined in one transfer,
      // and an empty chunk completes a transfer with 0 bytes.
      if (n == item.data.size()) {
        state.queue.pop_front();
      } else {
        item.data.erase(item.data.begin(), item.data.begin() + n);
      }
    }
    t.done = true;
    changed = true;
  }
  if (changed) bump();
}

// Gives the firmware the first bytes of the transfer, capped at its length, and then pumps, as the
// firmware may answer on an IN endpoint at once. It does not complete the transfer; callers do
// that next with complete_out.
void AdapterCore::deliver_out(OutState& out, std::size_t bytes) {
  bytes = std::min(bytes, out.data.size());
  firmware.handle_bulk_out(out.endpoint, std::span(out.data.data(), bytes));
  pump();
}

// Records the result and takes the transfer off the pending list. That drops the list's shared
// pointer, so the caller must hold another one for as long as it uses the reference.
void AdapterCore::complete_out(OutState& out, TransferStatus status, std::size_t transferred,
                               int error_code) {
  out.done = true;
  out.completion = usb::Completion{};
  out.completion.status = status;
  out.completion.error_code = error_code;
  out.completion.transferred = transferred;
  std::erase_if(outs_pending, [&](const std::shared_ptr<OutState>& p) { return p.get() == &out; });
  bump();
}

// Finishes the delayed transfers whose time has come and returns when the next one is due, or
// nothing if none is left. No timer drives this: a delayed transfer reaches the firmware only when
// some waiter calls here.
std::optional<Clock::time_point> AdapterCore::settle_outs(Clock::time_point now) {
  std::optional<Clock::time_point> earliest;
  // Due transfers are collected first because complete_out erases from outs_pending, which would
  // invalidate the loop over it.
  std::vector<std::shared_ptr<OutState>> due;
  for (const auto& out : outs_pending) {
    if (out->done || out->action.kind != OutAction::Kind::Delay || out->cancelled) continue;
    if (out->due <= now) {
      due.push_back(out);
    } else if (!earliest || out->due < *earliest) {
      earliest = out->due;
    }
  }
  for (const auto& out : due) {
    deliver_out(*out, out->data.size());
    complete_out(*out, TransferStatus::Completed, out->data.size());
  }
  return earliest;
}

// Call with mu held. A second call does nothing, so the unplug event is logged once. Transfers
// that were already done keep their results and can still be collected.
void AdapterCore::unplug_locked() {
  if (unplugged) return;
  unplugged = true;
  // The kernel gives back every transfer of a vanished device, hung ones included.
  for (auto& [ep, state] : in_endpoints) {
    state.queue.clear();
    state.flood.reset();
    for (auto& t : state.transfers) {
      if (t.done) continue;
      t.completion = failed(TransferStatus::Disconnected, ENODEV);
      t.done = true;
    }
  }
  // Iterates over a copy, since complete_out removes each entry from outs_pending. The copy also
  // keeps the states alive while they are completed.
  auto outs = outs_pending;
  for (const auto& out : outs) complete_out(*out, TransferStatus::Disconnected, 0, ENODEV);
  // The event wakes sleepers in control(), whose wait condition is the unplugged flag.
  add_event(EventKind::Unplug);
}

// Logs the request, looks for an override, applies its delay and then either acts out the override
// or asks the firmware. Every way out goes through finish, so the log entry gets the same result
// as the caller.
usb::Completion AdapterCore::control(const SetupPacket& setup, std::span<const std::uint8_t> out,
                                     Duration timeout, const usb::WaitInterrupt& interrupt) {
  const bool is_in = (setup.request_type & 0x80) != 0;
  // Taken before the lock, so time spent waiting for the mutex counts against the timeout.
  const auto deadline = deadline_after(timeout);
  std::unique_lock<std::mutex> lock(mu);

  ControlRecord rec;
  rec.setup = setup;
  rec.setup_bytes = setup.bytes();
  if (!is_in) rec.out_data.assign(out.begin(), out.end());
  // The entry is logged and announced before anything is decided, so a request still in flight, or
  // one sent to an unplugged adapter, is visible in the log.
  rec.sequence = ++sequence;
  const std::uint64_t seq = rec.sequence;
  control_log.push_back(rec);
  bump();

  // The entry is found again by its sequence number because the waits release the lock and other
  // requests may have been logged since. The search starts at the end, where recent entries are.
  auto finish = [&](usb::Completion c, bool overridden) {
    for (auto it = control_log.rbegin(); it != control_log.rend(); ++it) {
      if (it->sequence != seq) continue;
      it->status = c.status;
      it->error_code = c.error_code;
      it->reply = c.data;
      it->overridden = overridden;
      break;
    }
    bump();
    return c;
  };
  // An IN reply is cut to the length the host asked for: 4 bytes for a setup length of 2 give 2. A
  // shorter reply stays short. An OUT request reports all its data as transferred.
  auto reply = [&](std::vector<std::uint8_t> bytes) {
    usb::Completion c;
    if (is_in) {
      if (bytes.size() > setup.length) bytes.resize(setup.length);
      c.transferred = bytes.size();
      c.data = std::move(bytes);
    } else {
      c.transferred = out.size();
    }
    return c;
  };
  bool interrupted = false;
  // Waits until `until`, or until the interrupt asks (asked with the lock released, since it
  // may take the interpreter lock); false when the adapter was unplugged meanwhile.
  auto wait_until = [&](Clock::time_point until) {
    const usb::WaitEnd end = usb::wait_interruptible(
        lock, cv, until, [&] { return unplugged; }, interrupt);
    // An interrupted wait also returns true, so callers that must tell it from a wait that ran its
    // full time check this flag.
    interrupted = end == usb::WaitEnd::Interrupted;
    return end != usb::WaitEnd::Ready;
  };

  if (unplugged) return finish(failed(TransferStatus::Disconnected, ENODEV), false);

  ControlAction action = ControlAction::firmware();
  bool overridden = false;
  // The newest matching override wins. One whose uses are spent is skipped and lets an older one
  // apply. The use is counted here, before any delay, so a request that times out or is
  // interrupted has still consumed it.
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (it->uses == 0 || !matches(it->match, setup)) continue;
    if (it->uses != kForever) --it->uses;
    action = it->action;
    overridden = true;
    break;
  }

  if (action.delay > Duration::zero()) {
    // The sleep never goes past the request's own deadline. With a delay of 300 ms and a timeout
    // of 100 ms it lasts about 100 ms and gives ETIMEDOUT, and the firmware never sees the
    // request. With 50 ms and 100 ms the request goes on to the action below.
    auto until = std::min(deadline_after(action.delay), deadline);
    if (!wait_until(until)) return finish(failed(TransferStatus::Disconnected, ENODEV), overridden);
    if (interrupted || action.delay >= timeout)
      return finish(failed(TransferStatus::Cancelled, ETIMEDOUT), overridden);
  }

  switch (action.kind) {
    case ControlAction::Kind::Reply:
      return finish(reply(action.reply), true);
    case ControlAction::Kind::Stall:
      return finish(failed(TransferStatus::Stall, EPIPE), true);
    case ControlAction::Kind::Timeout:
      // Waits out whatever is left of the timeout. An interrupt cuts the wait short but gives the
      // same cancelled result.
      if (!wait_until(deadline)) return finish(failed(TransferStatus::Disconnected, ENODEV), true);
      return finish(failed(TransferStatus::Cancelled, ETIMEDOUT), true);
    // Only this one request reports a disconnect; the adapter's unplugged flag stays as it was.
    case ControlAction::Kind::Disconnect:
      return finish(failed(TransferStatus::Disconnected, ENODEV), true);
    case ControlAction::Kind::Error:
      return finish(failed(usb::status_from_errno(action.error_code), action.error_code), true);
    // An override of this kind can still carry a delay: the request is slowed down, answered by
    // the real firmware code and logged as overridden.
    case ControlAction::Kind::Firmware:
      break;
  }

  ControlSetup fw_setup{setup.request_type, setup.request, setup.value, setup.index, setup.length};
  ControlResponse response = firmware.handle_control(fw_setup, out);
  // Pumped before the stall check, so bulk IN data the firmware produced is passed on even when
  // the request itself stalls.
  pump();
  if (response.stall) return finish(failed(TransferStatus::Stall, EPIPE), overridden);
  return finish(reply(std::move(response.data)), overridden);
}

// ---------------------------------------------------------------------------------------
// Host objects

namespace {

class SimDevice;
class SimInterface;

// Holds its interface, which holds the device and through it the adapter. This chain is what keeps
// the core_ reference valid.
class SimBulkIn final : public usb::BulkInEndpoint {
 public:
  SimBulkIn(std::shared_ptr<SimInterface> iface, AdapterCore& core, std::uint8_t address,
            std::uint16_t max_packet_size)
      : iface_(std::move(iface)), core_(core), address_(address), mps_(max_packet_size) {}

  // The lock ends with the destructor body, before iface_ is destroyed. That order matters:
  // dropping the last reference runs the interface's destructor, which takes the same
  // non-recursive mutex.
  ~SimBulkIn() override {
    std::lock_guard<std::mutex> lock(core_.mu);
    auto& state = core_.in_endpoints[address_];
    // Counts every transfer not yet collected, including completed ones, and reports it in the
    // release event. Queued data is left in place for a later claim.
    std::size_t left = state.transfers.size();
    state.transfers.clear();
    state.cancel_stuck = false;
    core_.endpoint_claims[address_] = false;
    core_.add_event(EventKind::ReleaseEndpoint, address_, {}, left);
  }

  std::uint8_t address() const override { return address_; }
  std::uint16_t max_packet_size() const override { return mps_; }

  // Completed here means the submission was accepted, not that data arrived. If data is already
  // queued, fill completes the transfer before this returns.
  TransferStatus submit(std::uint32_t size) override {
    std::lock_guard<std::mutex> lock(core_.mu);
    if (core_.unplugged) return TransferStatus::Disconnected;
    auto& state = core_.in_endpoints[address_];
    InTransfer t;
    t.size = size;
    state.transfers.push_back(std::move(t));
    ++state.submitted;
    core_.bump();
    core_.fill(address_);
    return TransferStatus::Completed;
  }

  // Only the front transfer counts, so results come back in submission order. On timeout nothing
  // is removed and the call can be repeated; with no transfer submitted it waits the full timeout.
  std::optional<usb::Completion> wait_oldest(Duration timeout) override {
    std::unique_lock<std::mutex> lock(core_.mu);
    auto& state = core_.in_endpoints[address_];
    bool ready = core_.cv.wait_until(lock, deadline_after(timeout), [&] {
      return !state.transfers.empty() && state.transfers.front().done;
    });
    if (!ready) return std::nullopt;
    usb::Completion c = std::move(state.transfers.front().completion);
    state.transfers.pop_front();
    core_.bump();
    return c;
  }

  // Transfers that are already done keep their data. The others complete as cancelled and must
  // still be collected with wait_oldest.
  void cancel_all() override {
    std::lock_guard<std::mutex> lock(core_.mu);
    auto& state = core_.in_endpoints[address_];
    for (auto& t : state.transfers) {
      if (t.done) continue;
      t.cancel_requested = true;
      // A stuck transfer is marked but stays outstanding, and fill passes over it. It completes on
      // an unplug or on another cancel_all once cancel_stuck is off.
      if (state.cancel_stuck) continue;
      t.completion = failed(TransferStatus::Cancelled, ENOENT);
      t.done = true;
    }
    core_.bump();
  }

  std::size_t outstanding() const override {
    std::lock_guard<std::mutex> lock(core_.mu);
    auto it = core_.in_endpoints.find(address_);
    return it == core_.in_endpoints.end() ? 0 : it->second.transfers.size();
  }

 private:
  std::shared_ptr<SimInterface> iface_;
  AdapterCore& core_;
  const std::uint8_t address_;
  const std::uint16_t mps_;
};

class SimOutTransfer final : public usb::OutTransfer {
 public:
  SimOutTransfer(AdapterCore& core, std::shared_ptr<OutState> state, std::shared_ptr<void> keep)
      : core_(core), state_(std::move(state)), keep_(std::move(keep)) {}

  // Returns a copy of the result, so it may be called again after completion. After a timeout the
  // transfer is still pending and can be waited for again.
  std::optional<usb::Completion> wait(Duration timeout) override {
    std::unique_lock<std::mutex> lock(core_.mu);
    const auto deadline = deadline_after(timeout);
    for (;;) {
      // Settling comes before the deadline check, so even a zero timeout picks up a finished or
      // due transfer.
      auto due = core_.settle_outs(Clock::now());
      if (state_->done) return state_->completion;
      auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      // Wakes for the next delayed transfer or the deadline, whichever is first. With a transfer
      // due in 50 ms and a timeout of 200 ms it sleeps 50 ms, and the next pass delivers it and
      // returns.
      auto until = due ? std::min(*due, deadline) : deadline;
      core_.cv.wait_until(lock, until);
    }
  }

  void cancel() override {
    std::lock_guard<std::mutex> lock(core_.mu);
    if (state_->done) return;
    state_->cancelled = true;
    // A hung transfer ignores the cancellation and stays on the pending list until the adapter is
    // unplugged. The other pending kinds complete as cancelled at once, without the firmware
    // seeing any data.
    if (state_->action.kind == OutAction::Kind::Hang) {
      core_.bump();
      return;
    }
    core_.complete_out(*state_, TransferStatus::Cancelled, 0, ENOENT);
  }

 private:
  AdapterCore& core_;
  std::shared_ptr<OutState> state_;
  std::shared_ptr<void> keep_;  // the endpoint's interface: the core lives as long
};

class SimBulkOut final : public usb::BulkOutEndpoint {
 public:
  SimBulkOut(std::shared_ptr<SimInterface> iface, AdapterCore& core, std::uint8_t address,
             std::uint16_t max_packet_size)
      : iface_(std::move(iface)), core_(core), address_(address), mps_(max_packet_size) {}

  // As with the IN endpoint, the lock must be released before iface_ is destroyed. The count in
  // the event covers the adapter's whole list of pending OUT transfers.
  ~SimBulkOut() override {
    std::lock_guard<std::mutex> lock(core_.mu);
    core_.endpoint_claims[address_] = false;
    core_.add_event(EventKind::ReleaseEndpoint, address_, {}, core_.outs_pending.size());
  }

  std::uint8_t address() const override { return address_; }
  std::uint16_t max_packet_size() const override { return mps_; }

  std::unique_ptr<usb::OutTransfer> submit(std::span<const std::uint8_t> data) override {
    std::lock_guard<std::mutex> lock(core_.mu);
    auto out = std::make_shared<OutState>();
    out->endpoint = address_;
    out->data.assign(data.begin(), data.end());
    if (core_.unplugged) {
      // The host refuses to submit to a device that is gone: nothing reaches the wire.
      out->done = true;
      out->completion.status = TransferStatus::Disconnected;
      out->completion.error_code = ENODEV;
      out->completion.submitted = false;
      return std::make_unique<SimOutTransfer>(core_, out, iface_);
    }
    // Logged before the action is chosen, so the log also holds transfers that then fail, hang or
    // are cut short, with their full data. Submissions refused above leave no entry and use up no
    // action.
    BulkOutRecord rec;
    rec.endpoint = address_;
    rec.data = out->data;
    rec.sequence = ++core_.sequence;
    core_.bulk_out_log.push_back(std::move(rec));
    core_.outs_pending.push_back(out);
    auto transfer = std::make_unique<SimOutTransfer>(core_, out, iface_);
    // Each submission takes one scripted action, in the order they were queued. With none left,
    // the action keeps its default.
    if (!core_.out_actions.empty()) {
      out->action = core_.out_actions.front();
      core_.out_actions.pop_front();
    }
    const std::size_t size = out->data.size();
    switch (out->action.kind) {
      case OutAction::Kind::Normal:
        core_.deliver_out(*out, size);
        core_.complete_out(*out, TransferStatus::Completed, size);
        break;
      // With 64 bytes submitted and an action of 10, the firmware gets 10 bytes and the transfer
      // completes with 10 transferred. The status is still Completed, so the caller has to compare
      // the count.
      case OutAction::Kind::Partial: {
        std::size_t taken = std::min(out->action.bytes, size);
        core_.deliver_out(*out, taken);
        core_.complete_out(*out, TransferStatus::Completed, taken);
        break;
      }
      case OutAction::Kind::Fail:
        core_.complete_out(*out, out->action.status, 0, out->action.error_code);
        break;
      // Both kinds stay pending with nothing delivered. They differ in cancel(): a timed-out
      // transfer can be cancelled, a hung one cannot.
      case OutAction::Kind::Timeout:
      case OutAction::Kind::Hang:
        core_.bump();
        break;
      // Delivery is left to settle_outs, which runs while someone waits on an OUT transfer.
      case OutAction::Kind::Delay:
        out->due = deadline_after(out->action.delay);
        core_.bump();
        break;
    }
    return transfer;
  }

 private:
  std::shared_ptr<SimInterface> iface_;
  AdapterCore& core_;
  const std::uint8_t address_;
  const std::uint16_t mps_;
};

// Must be owned by a shared_ptr, because the endpoints it creates keep it alive through
// shared_from_this. The interface is therefore released only after its last endpoint and OUT
// transfer are gone.
class SimInterface final : public usb::UsbInterface,
                           public std::enable_shared_from_this<SimInterface> {
 public:
  SimInterface(std::shared_ptr<SimDevice> device, AdapterCore& core, std::uint8_t number)
      : device_(std::move(device)), core_(core), number_(number) {}

  ~SimInterface() override {
    std::lock_guard<std::mutex> lock(core_.mu);
    core_.interface_claimed = false;
    core_.add_event(EventKind::ReleaseInterface, number_);
  }

  std::uint8_t number() const override { return number_; }

  std::vector<EndpointDescriptor> endpoints() const override {
    std::lock_guard<std::mutex> lock(core_.mu);
    return core_.endpoints;
  }

  usb::HostResult<std::shared_ptr<usb::BulkInEndpoint>> claim_bulk_in(
      std::uint8_t address) override {
    std::lock_guard<std::mutex> lock(core_.mu);
    auto desc = check_claim(address, true);
    if (!desc) return usb::HostError{desc.error()};
    return std::shared_ptr<usb::BulkInEndpoint>(
        std::make_shared<SimBulkIn>(shared_from_this(), core_, address, desc.value()));
  }

  usb::HostResult<std::shared_ptr<usb::BulkOutEndpoint>> claim_bulk_out(
      std::uint8_t address) override {
    std::lock_guard<std::mutex> lock(core_.mu);
    auto desc = check_claim(address, false);
    if (!desc) return usb::HostError{desc.error()};
    return std::shared_ptr<usb::BulkOutEndpoint>(
        std::make_shared<SimBulkOut>(shared_from_this(), core_, address, desc.value()));
  }

 private:
  // With the lock held: the endpoint's max packet size, or why it cannot be claimed.
  Expected<std::uint16_t, std::string> check_claim(std::uint8_t address, bool in) {
    // Refusals are logged as events and returned as text. They come before any change of state, so
    // a failed claim has nothing to undo.
    auto refuse = [&](std::string text) -> Expected<std::uint16_t, std::string> {
      core_.add_event(EventKind::ClaimEndpointFailed, address, text);
      return text;
    };
    if (core_.unplugged) return refuse("No such device (it may have been disconnected)");
    auto it = std::find_if(core_.endpoints.begin(), core_.endpoints.end(),
                           [&](const EndpointDescriptor& d) { return d.address == address; });
    if (it == core_.endpoints.end()) {
      return refuse(fmt::format("endpoint 0x{:02x} not in the current alternate setting", address));
    }
    // The low two bits of the attributes are the transfer type, and 2 is bulk.
    if ((it->attributes & 0x03) != 0x02) {
      return refuse(fmt::format("endpoint 0x{:02x} is not a bulk endpoint", address));
    }
    if (((address & 0x80) != 0) != in) {
      return refuse(fmt::format("endpoint 0x{:02x} has the wrong direction", address));
    }
    if (core_.endpoint_claims[address]) {
      return refuse(fmt::format("endpoint 0x{:02x} is already claimed", address));
    }
    core_.endpoint_claims[address] = true;
    core_.add_event(EventKind::ClaimEndpoint, address);
    // Bits 0 to 10 hold the packet size and the higher bits are dropped: 0x0200 gives 512, and so
    // does 0x0A00.
    return static_cast<std::uint16_t>(it->max_packet_size & 0x7FF);
  }

  std::shared_ptr<SimDevice> device_;
  AdapterCore& core_;
  const std::uint8_t number_;
};

class SimDevice final : public usb::UsbDevice, public std::enable_shared_from_this<SimDevice> {
 public:
  // core_ is initialised from adapter_, so adapter_ must stay declared before it.
  explicit SimDevice(std::shared_ptr<Adapter> adapter)
      : adapter_(std::move(adapter)), core_(adapter_->core()) {}

  ~SimDevice() override {
    {
      std::lock_guard<std::mutex> lock(core_.mu);
      --core_.open_nodes;
      core_.add_event(EventKind::Close);
    }
    // Called after the inner block has released the adapter's lock, as open_adapter does with
    // note_node_opened.
    note_node_closed(core_.node_path);
  }

  usb::HostResult<std::shared_ptr<usb::UsbInterface>> claim_interface(
      std::uint8_t number) override {
    std::lock_guard<std::mutex> lock(core_.mu);
    auto refuse = [&](std::string text) -> usb::HostResult<std::shared_ptr<usb::UsbInterface>> {
      core_.add_event(EventKind::ClaimInterfaceFailed, number, text);
      return usb::HostError{std::move(text)};
    };
    if (core_.unplugged) return refuse("No such device (it may have been disconnected)");
    if (number != 0) return refuse(fmt::format("interface {} does not exist", number));
    // The busy check comes before the scripted failure, so an interface that is already held
    // reports busy even when a failure is set.
    if (core_.held_elsewhere || core_.interface_claimed) {
      return refuse("Device or resource busy (interface 0 is claimed)");
    }
    if (core_.interface_claim_failure) return refuse(*core_.interface_claim_failure);
    core_.interface_claimed = true;
    core_.add_event(EventKind::ClaimInterface, number);
    return std::shared_ptr<usb::UsbInterface>(
        std::make_shared<SimInterface>(shared_from_this(), core_, number));
  }

  usb::Completion control(const SetupPacket& setup, std::span<const std::uint8_t> out,
                          Duration timeout, const usb::WaitInterrupt& interrupt) override {
    return core_.control(setup, out, timeout, interrupt);
  }

  // An unplugged adapter takes precedence over a scripted failure and does not use it up. The
  // event is logged whatever the result, with the status as its text.
  usb::Completion clear_halt(std::uint8_t endpoint) override {
    std::lock_guard<std::mutex> lock(core_.mu);
    usb::Completion c;
    if (core_.unplugged) {
      c = failed(TransferStatus::Disconnected, ENODEV);
    } else if (core_.halt_failure && core_.halt_failure->uses > 0) {
      c = failed(core_.halt_failure->status, core_.halt_failure->error_code);
      if (core_.halt_failure->uses != kForever) --core_.halt_failure->uses;
    }
    core_.add_event(EventKind::ClearHalt, endpoint, usb::debug_status(c));
    return c;
  }

 private:
  std::shared_ptr<Adapter> adapter_;
  AdapterCore& core_;
};

}  // namespace

usb::HostResult<std::shared_ptr<usb::UsbDevice>> open_adapter(std::shared_ptr<Adapter> adapter) {
  AdapterCore& core = adapter->core();
  Duration delay;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    delay = core.open_delay;
  }
  // Sleeps without the lock so the adapter stays usable meanwhile. The state is checked only
  // afterwards, so an unplug during the delay makes the open fail.
  if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
  {
    std::lock_guard<std::mutex> lock(core.mu);
    std::optional<std::string> refusal;
    if (core.unplugged) {
      refusal = fmt::format("cannot open {}: No such file or directory", core.node_path);
    } else if (core.open_failure) {
      refusal = *core.open_failure;
    }
    if (refusal) {
      core.add_event(EventKind::OpenFailed, 0, *refusal);
      return usb::HostError{*refusal};
    }
    // Balanced by the SimDevice destructor, which counts the node down again and logs the close.
    ++core.open_nodes;
    core.add_event(EventKind::Open);
  }
  note_node_opened(core.node_path);
  return std::shared_ptr<usb::UsbDevice>(std::make_shared<SimDevice>(std::move(adapter)));
}

}  // namespace norvo::sim
