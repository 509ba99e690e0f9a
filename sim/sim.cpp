// The test API of the simulated bus (sim/sim.hpp): the bus with its enumeration, the
// adapters' injection and observation methods, and `usb::default_host()` of simulator
// builds.
#include "sim/sim.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "sim/sim_host.hpp"
#include "usb/device.hpp"

namespace norvo::sim {

// ---------------------------------------------------------------------------------------
// Small value types

ControlAction ControlAction::reply_with(std::vector<std::uint8_t> bytes) {
  ControlAction a;
  a.kind = Kind::Reply;
  a.reply = std::move(bytes);
  return a;
}
ControlAction ControlAction::stall() {
  ControlAction a;
  a.kind = Kind::Stall;
  return a;
}
ControlAction ControlAction::timeout() {
  ControlAction a;
  a.kind = Kind::Timeout;
  return a;
}
ControlAction ControlAction::disconnect() {
  ControlAction a;
  a.kind = Kind::Disconnect;
  return a;
}
ControlAction ControlAction::error(int errno_code) {
  ControlAction a;
  a.kind = Kind::Error;
  a.error_code = errno_code;
  return a;
}
ControlAction ControlAction::firmware() { return ControlAction{}; }
// Works on a copy, so one prepared action can be reused with different waits. The wait replaces an
// earlier one rather than adding to it: after(10ms).after(30ms) waits 30 ms.
ControlAction ControlAction::after(Duration wait) const {
  ControlAction a = *this;
  a.delay = wait;
  return a;
}

std::vector<EndpointDescriptor> default_endpoints() {
  // Each entry is address, USB transfer type and packet size: type 2 is bulk, and 512 bytes is the
  // maximum packet size of high-speed bulk endpoints.
  return {{kRxEndpoint, 0x02, 512}, {kTxOutEndpoint, 0x02, 512}, {kTxResultEndpoint, 0x02, 512}};
}

const char* event_kind_name(EventKind kind) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point out a new EventKind that lacks a name here.
  switch (kind) {
    case EventKind::Open:
      return "Open";
    case EventKind::OpenFailed:
      return "OpenFailed";
    case EventKind::Close:
      return "Close";
    case EventKind::ClaimInterface:
      return "ClaimInterface";
    case EventKind::ClaimInterfaceFailed:
      return "ClaimInterfaceFailed";
    case EventKind::ReleaseInterface:
      return "ReleaseInterface";
    case EventKind::ClaimEndpoint:
      return "ClaimEndpoint";
    case EventKind::ClaimEndpointFailed:
      return "ClaimEndpointFailed";
    case EventKind::ReleaseEndpoint:
      return "ReleaseEndpoint";
    case EventKind::ClearHalt:
      return "ClearHalt";
    case EventKind::Unplug:
      return "Unplug";
  }
  // Reached when the value matches no enumerator, for example one cast from an arbitrary integer.
  return "Unknown";
}

// ---------------------------------------------------------------------------------------
// Adapter

Adapter::Adapter(std::unique_ptr<AdapterCore> core) : core_(std::move(core)) {}
// Defined here rather than in the header, because destroying the unique_ptr needs the complete
// AdapterCore type, which the header only forward-declares.
Adapter::~Adapter() = default;

// Returns a reference without taking the lock, so the record must not change once the adapter is
// in use. Bus::add_adapter therefore fills in serial, address and paths before it builds the core.
const DeviceRecord& Adapter::record() const { return core_->record; }
std::string Adapter::serial() const { return core_->record.serial.value_or(""); }
std::string Adapter::node_path() const { return core_->node_path; }

// The mutex is not recursive, so a callback that calls another locking method of the same adapter
// would deadlock. If the callback throws, the lock is released but pump and bump are skipped.
void Adapter::with_firmware(const std::function<void(Firmware&)>& fn) {
  std::lock_guard<std::mutex> lock(core_->mu);
  fn(core_->firmware);
  // Pumping comes after the callback and before the bump, all under one lock, so a waiter that
  // wakes sees the callback's effects together with whatever the pump moved.
  core_->pump();
  core_->bump();
}

FirmwareState Adapter::firmware_state() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->firmware.state();
}

// Ids come from a counter that neither remove_override nor clear_overrides winds back, so a stale
// id does not come to name a newer override.
std::size_t Adapter::override_control(ControlMatch match, ControlAction action, std::size_t uses) {
  std::lock_guard<std::mutex> lock(core_->mu);
  ControlOverrideEntry e;
  e.id = core_->next_override_id++;
  e.match = match;
  e.action = std::move(action);
  e.uses = uses;
  core_->overrides.push_back(std::move(e));
  return core_->overrides.back().id;
}

void Adapter::remove_override(std::size_t id) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // An unknown or already removed id matches nothing, so removing twice is harmless.
  std::erase_if(core_->overrides, [id](const ControlOverrideEntry& e) { return e.id == id; });
}

std::size_t Adapter::override_uses_left(std::size_t id) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  for (const auto& e : core_->overrides) {
    if (e.id == id) return e.uses;
  }
  // Zero therefore has two meanings: the override is used up, or no override with this id exists.
  return 0;
}

void Adapter::clear_overrides() {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->overrides.clear();
}

void Adapter::script_control(ControlMatch match,
                             std::vector<std::optional<std::vector<std::uint8_t>>> replies) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // The newest override decides first, so the first reply is pushed last.
  for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
    // Each reply becomes its own single-use override. For replies {A, nullopt, B} the entries are
    // pushed as B, stall, A, so requests are answered A, then a stall, then B. The ids are not
    // returned; clear_overrides drops whatever is left, along with all other overrides.
    ControlOverrideEntry e;
    e.id = core_->next_override_id++;
    e.match = match;
    // The first dereference reaches the optional and the second its bytes. An empty vector is
    // still a reply, with zero bytes; only nullopt becomes a stall.
    e.action = *it ? ControlAction::reply_with(**it) : ControlAction::stall();
    e.uses = 1;
    core_->overrides.push_back(std::move(e));
  }
}

void Adapter::feed_in(std::uint8_t endpoint, std::vector<std::uint8_t> chunk) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // After an unplug nothing more is queued; the call is silently ignored, so a test's feeding
  // thread need not coordinate with the unplug.
  if (core_->unplugged) return;
  core_->in_endpoints[endpoint].queue.push_back(InItem{false, std::move(chunk)});
  // fill runs after the push and under the same lock, so a transfer that is already waiting can
  // take the chunk without a new submit.
  core_->fill(endpoint);
  core_->bump();
}

void Adapter::feed_in_chunks(std::uint8_t endpoint, const std::vector<std::uint8_t>& bytes,
                             const std::vector<std::size_t>& chunk_sizes) {
  // The lock is held for the whole sequence and fill runs once at the end, so no transfer is
  // served from a half-queued series.
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->unplugged) return;
  auto& queue = core_->in_endpoints[endpoint].queue;
  std::size_t p = 0;
  for (std::size_t size : chunk_sizes) {
    // Capping at the bytes left keeps the range valid when the sizes add up to more than the data.
    // Ten bytes with sizes {8, 8} give chunks of 8 and 2; a further size would queue an empty
    // chunk, as n is then 0.
    std::size_t n = std::min(size, bytes.size() - p);
    queue.push_back(
        InItem{false, std::vector<std::uint8_t>(bytes.begin() + p, bytes.begin() + p + n)});
    p += n;
  }
  // With ten bytes and sizes {4, 4}, p ends at 8 and the last two bytes form a third chunk. Empty
  // chunk_sizes queue all the bytes as one chunk.
  if (p < bytes.size()) {
    queue.push_back(InItem{false, std::vector<std::uint8_t>(bytes.begin() + p, bytes.end())});
  }
  core_->fill(endpoint);
  core_->bump();
}

void Adapter::feed_rx_record(const RxRecord& record) {
  feed_in(kRxEndpoint, encode_rx_record(record));
}

namespace {

// A failed completion, ahead of the queued data or behind it.
void inject_in_failure(AdapterCore& core, std::uint8_t endpoint, TransferStatus status,
                       int error_code, bool ahead) {
  std::lock_guard<std::mutex> lock(core.mu);
  if (core.unplugged) return;
  // The failure shares the queue with ordinary data, so while it waits there queued_in_chunks
  // counts it and clear_in drops it.
  InItem item;
  item.failure = true;
  item.status = status;
  item.error_code = error_code;
  auto& queue = core.in_endpoints[endpoint].queue;
  if (ahead) {
    // Of several failures still queued this way, the one injected last comes first, the reverse of
    // the call order.
    queue.push_front(std::move(item));
  } else {
    queue.push_back(std::move(item));
  }
  core.fill(endpoint);
  core.bump();
}

}  // namespace

void Adapter::fail_next_in(std::uint8_t endpoint, TransferStatus status, int error_code) {
  inject_in_failure(*core_, endpoint, status, error_code, true);
}

void Adapter::queue_in_failure(std::uint8_t endpoint, TransferStatus status, int error_code) {
  inject_in_failure(*core_, endpoint, status, error_code, false);
}

void Adapter::set_in_flood(std::uint8_t endpoint, std::optional<std::vector<std::uint8_t>> chunk) {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->unplugged) return;
  // nullopt ends the flood. Chunks already in the queue are left alone; clear_in drops both.
  core_->in_endpoints[endpoint].flood = std::move(chunk);
  core_->fill(endpoint);
  core_->bump();
}

void Adapter::set_in_cancel_stuck(std::uint8_t endpoint, bool stuck) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Clearing the flag here does not complete transfers whose cancel was already held back;
  // release_stuck_in does that.
  core_->in_endpoints[endpoint].cancel_stuck = stuck;
  core_->bump();
}

void Adapter::release_stuck_in(std::uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto& state = core_->in_endpoints[endpoint];
  state.cancel_stuck = false;
  for (auto& t : state.transfers) {
    // Only transfers that were asked to cancel come back. Those still waiting for data stay
    // pending, and finished ones keep the completion they already have.
    if (t.done || !t.cancel_requested) continue;
    // Starting from a fresh completion discards leftover values. ENOENT is the code Linux gives a
    // URB that was unlinked.
    t.completion = usb::Completion{};
    t.completion.status = TransferStatus::Cancelled;
    t.completion.error_code = ENOENT;
    t.done = true;
  }
  core_->bump();
}

void Adapter::clear_in(std::uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Transfers already submitted stay outstanding, and the cancel_stuck setting is kept; only the
  // sources of future completions go.
  core_->in_endpoints[endpoint].queue.clear();
  core_->in_endpoints[endpoint].flood.reset();
  core_->bump();
}

std::size_t Adapter::queued_in_chunks(std::uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Looks the endpoint up with find instead of operator[], so that asking about an unused endpoint
  // does not create an entry for it.
  auto it = core_->in_endpoints.find(endpoint);
  return it == core_->in_endpoints.end() ? 0 : it->second.queue.size();
}

void Adapter::hold_tx_results(bool hold) {
  // Going through with_firmware gives the change the lock, the pump and the wake-up of waiters
  // that every firmware change needs.
  with_firmware([hold](Firmware& f) { f.state().hold_tx_results = hold; });
}

void Adapter::release_tx_results(const std::vector<std::size_t>& order) {
  with_firmware([&order](Firmware& f) { f.release_tx_results(order); });
}

std::vector<HeldTxResult> Adapter::held_tx_results() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->firmware.held_tx_results();
}

void Adapter::queue_out_action(OutAction action) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Actions wait in order for later transfers. clear_out_actions empties only this list; a
  // transfer that is already pending carries its own action.
  core_->out_actions.push_back(action);
}

void Adapter::clear_out_actions() {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->out_actions.clear();
}

void Adapter::release_hung_out() {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Iterates over a copy of the list, so completing a transfer may change outs_pending without
  // invalidating the loop.
  auto outs = core_->outs_pending;
  for (const auto& out : outs) {
    if (out->done || out->action.kind != OutAction::Kind::Hang) continue;
    // A cancelled transfer reports no bytes taken and its data does not reach the firmware from
    // here; otherwise the whole payload is delivered before the completion is reported.
    if (out->cancelled) {
      core_->complete_out(*out, TransferStatus::Cancelled, 0, ENOENT);
    } else {
      core_->deliver_out(*out, out->data.size());
      core_->complete_out(*out, TransferStatus::Completed, out->data.size());
    }
  }
}

std::size_t Adapter::hung_out_count() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return static_cast<std::size_t>(
      std::count_if(core_->outs_pending.begin(), core_->outs_pending.end(),
                    [](const auto& o) { return o->action.kind == OutAction::Kind::Hang; }));
}

void Adapter::fail_clear_halt(TransferStatus status, int error_code, std::size_t uses) {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Replaces an earlier failure outright; the remaining uses of the two are not added up.
  core_->halt_failure = HaltFailure{status, error_code, uses};
}

void Adapter::unplug() {
  std::lock_guard<std::mutex> lock(core_->mu);
  // The core's function expects the caller to hold the lock already, which is why it is taken here
  // first.
  core_->unplug_locked();
}

bool Adapter::unplugged() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->unplugged;
}

void Adapter::set_held_elsewhere(bool held) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->held_elsewhere = held;
}

void Adapter::set_open_failure(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->open_failure = std::move(text);
}

void Adapter::set_interface_claim_failure(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->interface_claim_failure = std::move(text);
}

void Adapter::set_endpoints(std::vector<EndpointDescriptor> endpoints) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->endpoints = std::move(endpoints);
}

std::vector<EndpointDescriptor> Adapter::endpoints() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->endpoints;
}

void Adapter::set_open_delay(Duration delay) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->open_delay = delay;
}

std::vector<ControlRecord> Adapter::control_log() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->control_log;
}

std::vector<std::array<std::uint8_t, 8>> Adapter::setup_packets() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  std::vector<std::array<std::uint8_t, 8>> out;
  for (const auto& r : core_->control_log) out.push_back(r.setup_bytes);
  return out;
}

std::vector<BulkOutRecord> Adapter::bulk_out_log() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->bulk_out_log;
}

std::vector<std::vector<std::uint8_t>> Adapter::bulk_out_records() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& r : core_->bulk_out_log) out.push_back(r.data);
  return out;
}

std::vector<Event> Adapter::events() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->events;
}

void Adapter::clear_logs() {
  std::lock_guard<std::mutex> lock(core_->mu);
  // The three logs are emptied under one lock, so no reader sees some cleared and others not.
  // Counts awaited by wait_control_count and wait_bulk_out_count start again from zero.
  core_->control_log.clear();
  core_->bulk_out_log.clear();
  core_->events.clear();
  core_->bump();
}

std::size_t Adapter::open_nodes() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->open_nodes;
}

bool Adapter::interface_claimed() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->interface_claimed;
}

bool Adapter::endpoint_claimed(std::uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto it = core_->endpoint_claims.find(endpoint);
  return it != core_->endpoint_claims.end() && it->second;
}

// All parts are checked under a single lock and so describe one moment. Calling the separate
// getters in turn could mix states from before and after a close.
bool Adapter::idle() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->open_nodes != 0 || core_->interface_claimed || !core_->outs_pending.empty()) {
    return false;
  }
  for (const auto& [ep, claimed] : core_->endpoint_claims) {
    // A released endpoint can stay in the map with the value false, so the value decides, not the
    // presence of the key.
    if (claimed) return false;
  }
  for (const auto& [ep, state] : core_->in_endpoints) {
    // Finished transfers count too until they are collected, because they are still in the list.
    if (!state.transfers.empty()) return false;
  }
  return true;
}

std::size_t Adapter::submitted(std::uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto it = core_->in_endpoints.find(endpoint);
  return it == core_->in_endpoints.end() ? 0 : it->second.submitted;
}

std::size_t Adapter::outstanding(std::uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  auto it = core_->in_endpoints.find(endpoint);
  return it == core_->in_endpoints.end() ? 0 : it->second.transfers.size();
}

std::size_t Adapter::pending_out() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Brings the pending list up to the present moment before counting. The method can be const
  // because core_ is a pointer, and its constness does not extend to the core.
  core_->settle_outs(Clock::now());
  return core_->outs_pending.size();
}

// Remembers the activity counter, tests the condition, then sleeps until the counter moves. A
// state change that does not bump the counter, such as override_control, wakes nobody; the
// condition is tested again when the wait times out.
bool Adapter::wait_for(const std::function<bool()>& condition, Duration timeout) const {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      // The counter must be read before the condition is tested. If it reads 5, the condition
      // fails and another thread then bumps it to 6, the wait below sees 6 != 5 and returns at
      // once, so the change is not lost.
      seen = core_->activity;
    }
    // The condition takes the adapter's lock itself, so it runs without it.
    if (condition()) return true;
    std::unique_lock<std::mutex> lock(core_->mu);
    if (!core_->cv.wait_until(lock, deadline, [&] { return core_->activity != seen; })) {
      // The condition gets one last test after the time-out, and the lock must be released first
      // because the condition may take it again.
      lock.unlock();
      return condition();
    }
  }
}

bool Adapter::wait_control_count(std::size_t count, Duration timeout) const {
  return wait_for([&] { return control_log().size() >= count; }, timeout);
}

bool Adapter::wait_bulk_out_count(std::size_t count, Duration timeout) const {
  return wait_for([&] { return bulk_out_log().size() >= count; }, timeout);
}

bool Adapter::wait_outstanding(std::uint8_t endpoint, std::size_t count, Duration timeout) const {
  // Unlike the log waits, which accept any count at or above the target, this one needs an exact
  // match. A number that is reached and left again between two checks can be missed.
  return wait_for([&] { return outstanding(endpoint) == count; }, timeout);
}

bool Adapter::wait_idle(Duration timeout) const {
  return wait_for([&] { return idle(); }, timeout);
}

// ---------------------------------------------------------------------------------------
// Open node paths (a leaf lock)

namespace {
std::mutex g_paths_mu;
std::vector<std::string> g_open_paths;  // guarded by g_paths_mu
}  // namespace

void note_node_opened(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  // A path opened twice is listed twice, once per open node, and each close takes out a single
  // entry.
  g_open_paths.push_back(path);
}

void note_node_closed(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  auto it = std::find(g_open_paths.begin(), g_open_paths.end(), path);
  // Erases only the earliest match: with the same path listed twice, one close leaves the other
  // entry. An unknown path is ignored.
  if (it != g_open_paths.end()) g_open_paths.erase(it);
}

// ---------------------------------------------------------------------------------------
// Bus and its host

namespace {

class SimHost final : public usb::UsbHost {
 public:
  // Storing the reference is all that may happen here, as the Bus is still under construction when
  // its State creates this host.
  explicit SimHost(Bus& bus) : bus_(bus) {}
  usb::HostResult<std::vector<DeviceRecord>> enumerate() override;
  usb::HostResult<std::shared_ptr<usb::UsbDevice>> open(const DeviceRecord& record) override;

 private:
  Bus& bus_;
};

}  // namespace

struct Bus::State {
  explicit State(Bus& bus) : host(bus) {}

  mutable std::mutex mu;
  // Every attached device in enumeration order: an adapter, or a foreign record.
  std::vector<std::variant<std::shared_ptr<Adapter>, DeviceRecord>> devices;  // guarded by mu
  std::map<std::uint8_t, std::uint8_t> next_address;  // guarded by mu, per bus number
  std::map<std::uint8_t, unsigned> ports;             // guarded by mu, per bus number
  Duration enumeration_delay{0};                      // guarded by mu
  std::size_t enumeration_failures = 0;               // guarded by mu
  std::string enumeration_failure_text;               // guarded by mu
  std::size_t enumeration_count = 0;                  // guarded by mu
  // Never reset: serial numbers stay unique for the whole process, so state that the
  // transport keeps per serial number never leaks from one test into the next.
  unsigned next_serial = 1;  // guarded by mu
  SimHost host;

  // With mu held: fills in bus number, address, bus id and sysfs path.
  void place(DeviceRecord& record) {
    // The bus number has to be settled first, since it is the key of both maps and part of the bus
    // id.
    if (record.bus_number == 0) record.bus_number = 1;
    // Automatic addresses start at 2, because Linux gives address 1 to the root hub. try_emplace
    // leaves an existing counter untouched.
    auto& next = next_address.try_emplace(record.bus_number, 2).first->second;
    if (record.address == 0) record.address = next;
    // An explicit address moves the counter past itself: after a device at 7 the next automatic
    // address is 8. A lower explicit address, say 3, leaves the counter at 8.
    next = std::max<unsigned>(next, record.address + 1u) & 0xFF;
    // The port counts every device on the bus, even one that brings its own bus id. If the second
    // device on bus 1 does so, the third still becomes "1-3".
    unsigned port = ++ports[record.bus_number];
    if (record.bus_id.empty()) record.bus_id = fmt::format("{}-{}", record.bus_number, port);
    if (record.sysfs_path.empty()) record.sysfs_path = "/sys/bus/usb/devices/" + record.bus_id;
  }
};

// Bus names this struct as its friend, which gives the file-local host and fork handlers a way to
// the private state.
struct BusAccess {
  static Bus::State& state(Bus& bus) { return *bus.state_; }
};

Bus::Bus() : state_(std::make_unique<State>(*this)) {}
// Defined where State is complete, as the unique_ptr needs the full type to destroy it.
Bus::~Bus() = default;

void Bus::reset() {
  // Adapters are collected under the bus lock but unplugged after it is released, and the shared
  // pointers keep them alive in between. Foreign records have no behaviour to stop and are simply
  // dropped.
  std::vector<std::shared_ptr<Adapter>> gone;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& d : state_->devices) {
      if (auto* a = std::get_if<std::shared_ptr<Adapter>>(&d)) gone.push_back(*a);
    }
    state_->devices.clear();
    state_->next_address.clear();
    state_->ports.clear();
    state_->enumeration_delay = Duration::zero();
    state_->enumeration_failures = 0;
    state_->enumeration_failure_text.clear();
    state_->enumeration_count = 0;
  }
  // Objects a test still holds must not keep talking to a bus that no longer has them.
  for (auto& a : gone) a->unplug();
}

std::shared_ptr<Adapter> Bus::add_adapter(AdapterOptions options) {
  std::lock_guard<std::mutex> lock(state_->mu);
  DeviceRecord record;
  record.vendor_id = options.vendor_id;
  record.product_id = options.product_id;
  // no_serial wins over a given serial. The counter advances only when a serial is generated, and
  // pads to eight digits: the first is the prefix, 'H' and 00000001.
  if (!options.no_serial) {
    record.serial = options.serial
                        ? *options.serial
                        : fmt::format("{}H{:08}", usb::kSerialVendorPrefix, state_->next_serial++);
  }
  record.bus_number = options.bus_number;
  record.address = options.address;
  record.bus_id = options.bus_id;
  record.sysfs_path = options.sysfs_path;
  state_->place(record);
  // An empty list means the default endpoints, so an adapter with none at all has to be made
  // afterwards with set_endpoints.
  auto endpoints = options.endpoints.empty() ? default_endpoints() : options.endpoints;
  auto adapter = std::make_shared<Adapter>(
      std::make_unique<AdapterCore>(record, std::move(endpoints), std::move(options.firmware)));
  state_->devices.emplace_back(adapter);
  return adapter;
}

DeviceRecord Bus::add_device(DeviceRecord record) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->place(record);
  state_->devices.emplace_back(record);
  return record;
}

std::vector<std::shared_ptr<Adapter>> Bus::adapters() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::shared_ptr<Adapter>> out;
  for (const auto& d : state_->devices) {
    if (const auto* a = std::get_if<std::shared_ptr<Adapter>>(&d)) out.push_back(*a);
  }
  return out;
}

std::shared_ptr<Adapter> Bus::find(const std::string& serial) const {
  for (auto& a : adapters()) {
    // A missing serial compares unequal to every string, so an adapter without one is not found
    // even by "".
    if (a->record().serial == serial) return a;
  }
  return nullptr;
}

void Bus::set_enumeration_delay(Duration delay) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->enumeration_delay = delay;
}

void Bus::fail_enumeration(std::size_t times, std::string text) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->enumeration_failures = times;
  state_->enumeration_failure_text = std::move(text);
}

std::size_t Bus::enumeration_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->enumeration_count;
}

std::vector<std::string> Bus::open_node_paths() const {
  std::lock_guard<std::mutex> lock(g_paths_mu);
  return g_open_paths;
}

usb::UsbHost& Bus::host() { return state_->host; }

namespace {

usb::HostResult<std::vector<DeviceRecord>> SimHost::enumerate() {
  Duration delay;
  {
    std::lock_guard<std::mutex> lock(BusAccess::state(bus_).mu);
    delay = BusAccess::state(bus_).enumeration_delay;
  }
  // Sleeps without the bus lock, so a slow enumeration does not hold up other threads that use the
  // bus.
  if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
  std::vector<std::shared_ptr<Adapter>> adapters;
  std::vector<std::variant<std::shared_ptr<Adapter>, DeviceRecord>> devices;
  {
    auto& st = BusAccess::state(bus_);
    std::lock_guard<std::mutex> lock(st.mu);
    // Failed attempts count as well, and the count rises after the delay, not when the call
    // starts.
    ++st.enumeration_count;
    if (st.enumeration_failures > 0) {
      // With times set to 2, two enumerations fail and the third succeeds. kForever is left as it
      // is, so the failures go on until fail_enumeration or reset changes the value.
      if (st.enumeration_failures != kForever) --st.enumeration_failures;
      return usb::HostError{st.enumeration_failure_text};
    }
    // Works on a copy afterwards, so the adapters' own locks are taken without holding the bus
    // lock, and the shared pointers keep each adapter alive even if the bus is reset meanwhile.
    devices = st.devices;
  }
  std::vector<DeviceRecord> records;
  for (const auto& d : devices) {
    if (const auto* a = std::get_if<std::shared_ptr<Adapter>>(&d)) {
      // An unplugged adapter disappears from the enumeration but stays in the device list, so
      // Bus::adapters still returns it.
      if ((*a)->unplugged()) continue;
      records.push_back((*a)->record());
    } else {
      records.push_back(std::get<DeviceRecord>(d));
    }
  }
  return records;
}

usb::HostResult<std::shared_ptr<usb::UsbDevice>> SimHost::open(const DeviceRecord& record) {
  std::shared_ptr<Adapter> match;
  bool foreign = false;
  {
    auto& st = BusAccess::state(bus_);
    std::lock_guard<std::mutex> lock(st.mu);
    for (const auto& d : st.devices) {
      if (const auto* a = std::get_if<std::shared_ptr<Adapter>>(&d)) {
        const DeviceRecord& r = (*a)->record();
        // Only bus number and address identify the device, as they do in a usbfs node path; the
        // serial and the ids in the passed record are not compared.
        if (r.bus_number == record.bus_number && r.address == record.address) match = *a;
      } else {
        const DeviceRecord& r = std::get<DeviceRecord>(d);
        if (r.bus_number == record.bus_number && r.address == record.address) foreign = true;
      }
    }
  }
  if (!match) {
    std::string path = usb::device_node_path("/dev/bus/usb", record);
    // A foreign device exists but may not be opened, while an unknown address has no node at all;
    // the two texts mirror what the system reports for each case.
    if (foreign) return usb::HostError{fmt::format("cannot open {}: Permission denied", path)};
    return usb::HostError{fmt::format("cannot open {}: No such file or directory", path)};
  }
  // Called after the bus lock is released, so opening an adapter does not block the rest of the
  // bus.
  return open_adapter(std::move(match));
}

}  // namespace

namespace {

// A lock that a transport thread holds at fork() stays held for ever in the child, which
// would then hang at its first enumeration. The forking thread takes the bus's locks
// first, in their order (bus, adapters, node paths), and lets go on both sides; the
// adapter list cannot change meanwhile, so no allocation is needed.
void lock_bus_for_fork() {
  auto& st = BusAccess::state(bus());
  st.mu.lock();
  for (auto& d : st.devices) {
    if (auto* a = std::get_if<std::shared_ptr<Adapter>>(&d)) (*a)->core().mu.lock();
  }
  g_paths_mu.lock();
}

void unlock_bus_after_fork() {
  auto& st = BusAccess::state(bus());
  // Locks are released in reverse order of taking. The bus lock goes last because it guards the
  // device list that the loop walks.
  g_paths_mu.unlock();
  for (auto& d : st.devices) {
    if (auto* a = std::get_if<std::shared_ptr<Adapter>>(&d)) (*a)->core().mu.unlock();
  }
  st.mu.unlock();
}

// The parent's threads that waited on an adapter's condition variable are gone, but the
// variable still counts them, and glibc's notify waits for them for ever. No thread of the
// child waits on one yet, so each is made anew; the old one is not destroyed, as that too
// waits for its waiters.
void unlock_bus_in_child() {
  for (auto& d : BusAccess::state(bus()).devices) {
    if (auto* a = std::get_if<std::shared_ptr<Adapter>>(&d)) {
      // Placement new builds a fresh variable in the same storage. It runs while the child still
      // holds all the locks, before anything can wait or notify there.
      new (&(*a)->core().cv) std::condition_variable();
    }
  }
  unlock_bus_after_fork();
}

}  // namespace

Bus& bus() {
  // Never destroyed: transport threads may still reach the bus while the process exits.
  static Bus* instance = [] {
    auto* created = new Bus();
    // The initialiser of a function-local static runs once even when threads race, so the three
    // handlers, for before the fork, the parent and the child, are registered a single time.
    pthread_atfork(lock_bus_for_fork, unlock_bus_after_fork, unlock_bus_in_child);
    return created;
  }();
  return *instance;
}

}  // namespace norvo::sim

namespace norvo::usb {

// The first call creates the bus and installs the fork handlers. The reference stays valid until
// the process ends, because the bus is not destroyed.
UsbHost& default_host() { return sim::bus().host(); }

}  // namespace norvo::usb
