// Receiving frames through the host filters, the filter methods and the dropped-frame
// count.
#include "py/device_receive.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "py/device.hpp"
#include "py/interrupt.hpp"
#include "usb/tx_session.hpp"

namespace norvo::py {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxReceiveMs = 300'000;
// Waits on the queue are cut into slices so that a stop, close or failure is noticed.
constexpr Clock::duration kReceiveSlice = 100ms;

std::uint32_t frame_key(std::uint8_t flags, std::uint32_t id_word) {
  std::uint32_t key = id_word;
  if (flags & usb::kFrameFlagExtended) key |= kKeyExtended;
  if (flags & usb::kFrameFlagRemote) key |= kKeyRemote;
  if (flags & usb::kFrameFlagError) key |= kKeyError;
  return key;
}

// Release of the calls-in-flight count on every path out of a queue slice.
class InFlight {
 public:
  explicit InFlight(HandleShared& shared) : shared_(shared) {
    std::lock_guard<std::mutex> lock(shared_.in_flight_lock);
    ++shared_.calls_in_flight;
  }
  ~InFlight() {
    std::lock_guard<std::mutex> lock(shared_.in_flight_lock);
    --shared_.calls_in_flight;
    shared_.in_flight_changed.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  HandleShared& shared_;
};

// A frame taken for the caller. On the main thread it carries its queue, so that it can be
// given back should a signal handler raise before the caller has it.
struct TakenFrame {
  usb::ReceivedFrame frame;
  std::shared_ptr<usb::RxQueue> queue;
};

// Signal handlers run before every pass but the first, with no lock held: a slice may end
// with a frame that the filters reject, so a loop fed such frames would never ask otherwise.
// Once one raises, the loop ends without taking a frame and the caller raises its exception.
PyResult<std::optional<TakenFrame>> receive_loop(NativeDeviceRecord& record, std::uint64_t limit_ms,
                                                 CallInterrupt& interrupt) {
  HandleShared& shared = *record.shared;
  HandleStatus& status = *shared.status;
  const CallDeadline deadline = CallDeadline::from_ms(limit_ms);
  auto remaining = [&] {
    auto elapsed = deadline.elapsed();
    return elapsed >= deadline.limit ? Clock::duration::zero() : deadline.limit - elapsed;
  };
  auto closed_or_failed = [&]() -> std::optional<PyError> {
    if (status.closed.load()) return runtime_error_from_str("Device is closed");
    if (status.failed.load()) {
      return runtime_error_from_str("Managed session failed; close the device");
    }
    return std::nullopt;
  };

  const bool may_give_back = interrupt.on_main_thread();
  // A frame already queued and accepted returns before any check: the check reads the clock
  // and may take the interpreter lock.
  bool again = false;
  for (;;) {
    if (again && interrupt.check_signals()) return std::optional<TakenFrame>();
    again = true;
    if (auto error = closed_or_failed()) return *error;
    auto lock = lock_until(shared, deadline, interrupt.signals());
    if (!lock) return std::optional<TakenFrame>();
    if (auto device = ensure_open(shared.state); !device) return std::move(device).error();

    if (!shared.state.session) {
      const std::uint64_t generation = status.generation.load();
      lock->unlock();
      const auto left = remaining();
      if (left <= Clock::duration::zero()) return std::optional<TakenFrame>();
      // A start raises the generation under the handle state lock and then notifies under
      // the state-changed lock, so comparing under that lock misses no start.
      std::unique_lock<std::mutex> waiting(shared.state_changed_lock);
      if (!status.closed.load() && !status.failed.load() &&
          status.generation.load() == generation) {
        shared.state_changed.wait_for(waiting, std::min(left, kReceiveSlice));
      }
      continue;
    }

    Result<usb::ReceivedFrame> taken = DeviceError::Timeout();
    std::shared_ptr<usb::RxQueue> queue;
    std::uint64_t generation = 0;
    {
      InFlight in_flight(shared);
      std::shared_ptr<usb::TxSession> session = shared.state.session;
      generation = status.generation.load();
      lock->unlock();
      const auto slice = std::min(remaining(), kReceiveSlice);
      taken = usb::next_rx_frame(*session, slice);
      if (taken && may_give_back) queue = session->channel->rx_queue_handle();
      session.reset();  // before the count drops: a stop may then take the session away
    }
    if (auto error = closed_or_failed()) return *error;
    // Whatever was taken under an older session is discarded.
    if (status.generation.load() != generation) continue;
    if (!taken) {
      if (!taken.error().is(DeviceError::Kind::Timeout)) {
        return runtime_error_from_device_error(taken.error());
      }
      if (remaining() <= Clock::duration::zero()) return std::optional<TakenFrame>();
      continue;
    }
    const usb::ReceivedFrame& frame = taken.value();
    {
      std::lock_guard<std::mutex> filters(record.host_filters.lock);
      if (filter_accepts(record.host_filters.set, frame.flags, frame.id)) {
        return std::optional<TakenFrame>(TakenFrame{frame, std::move(queue)});
      }
    }
    if (remaining() <= Clock::duration::zero()) return std::optional<TakenFrame>();
  }
}

PyObject* receive_tuple(const usb::ReceivedFrame& frame) {
  const bool extended = (frame.flags & usb::kFrameFlagExtended) || (frame.id & kKeyExtended);
  const bool remote = (frame.flags & usb::kFrameFlagRemote) || (frame.id & kKeyRemote);
  const bool error = frame.flags & usb::kFrameFlagError;
  const std::uint32_t id = frame.id & (extended ? 0x1FFFFFFFu : 0x7FFu);
  const std::uint8_t dlc = std::min<std::uint8_t>(frame.len, 8);
  char data[8] = {};
  std::copy_n(frame.data.begin(), dlc, data);
  return Py_BuildValue("(KkNNNiy#)", static_cast<unsigned long long>(frame.timestamp),
                       static_cast<unsigned long>(id), PyBool_FromLong(extended),
                       PyBool_FromLong(remote), PyBool_FromLong(error), static_cast<int>(dlc), data,
                       static_cast<Py_ssize_t>(sizeof data));
}

struct FilterSpec {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
  std::optional<bool> is_ext;  // none: the raw words are compared
};

// Converts one (id, mask, is_ext) element; nullopt with an exception set.
std::optional<FilterSpec> convert_spec(PyObject* spec) {
  if (!PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) != 3) {
    PyErr_Format(PyExc_TypeError, "filter spec must be a tuple (id, mask, is_ext), not '%.100s'",
                 Py_TYPE(spec)->tp_name);
    add_note_to_current("while processing 'filters'");
    return std::nullopt;
  }
  FilterSpec out;
  auto id = to_u32(PyTuple_GET_ITEM(spec, 0), "filters");
  if (!id) return std::nullopt;
  out.id = *id;
  auto mask = to_u32(PyTuple_GET_ITEM(spec, 1), "filters");
  if (!mask) return std::nullopt;
  out.mask = *mask;
  PyObject* is_ext = PyTuple_GET_ITEM(spec, 2);
  if (is_ext != Py_None) {
    out.is_ext = to_bool(is_ext, "filters");
    if (!out.is_ext) return std::nullopt;
  }
  return out;
}

// A standard filter matches only standard frames and an extended one only extended frames:
// the extended flag bit is always part of their mask.
std::optional<HostFilter> filter_from_spec(const FilterSpec& spec) {
  if (!spec.is_ext) return HostFilter{spec.id, spec.mask, false};
  const std::uint32_t bound = *spec.is_ext ? 0x20000000u : 0x800u;
  if ((spec.id | spec.mask) >= bound) return std::nullopt;
  const std::uint32_t id = *spec.is_ext ? spec.id | kKeyExtended : spec.id;
  return HostFilter{id, spec.mask | kKeyExtended, false};
}

void replace_filters(HostFilters& filters, std::vector<HostFilter> entries) {
  std::lock_guard<std::mutex> lock(filters.lock);
  filters.set.entries.swap(entries);
  filters.set.match_mode = 0;
}  // the old list, swapped into `entries`, is freed after the lock is released

}  // namespace

bool filter_accepts(const HostFilterSet& set, std::uint8_t flags, std::uint32_t id_word) {
  if (set.entries.empty()) return true;
  const std::uint32_t key = frame_key(flags, id_word);
  auto matches = [key](const HostFilter& f) {
    return (((key ^ f.can_id) & f.can_mask) == 0) != f.inverted;
  };
  if (set.match_mode == 0) return std::any_of(set.entries.begin(), set.entries.end(), matches);
  return std::all_of(set.entries.begin(), set.entries.end(), matches);
}

PyResult<std::uint64_t> host_rx_drop_total(NativeDeviceRecord& record) {
  HandleShared& shared = *record.shared;
  return without_gil([&]() -> PyResult<std::uint64_t> {
    auto lock = lock_state(shared);
    if (!lock) return call_cut();
    std::uint64_t total = shared.state.totals.overruns;
    if (shared.state.session) {
      total = saturating_add(total, shared.state.session->channel->overruns());
    }
    return total;
  });
}

PyObject* device_receive_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"timeout_ms", nullptr};
  PyObject* timeout_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:receive_frame", const_cast<char**>(kKeywords),
                                   &timeout_arg)) {
    return nullptr;
  }
  auto timeout_ms = to_u64(timeout_arg, "timeout_ms");
  if (!timeout_ms) return nullptr;
  const std::uint64_t limit_ms = std::min(*timeout_ms, kMaxReceiveMs);
  NativeDeviceRecord& record = record_of(self);
  CallInterrupt interrupt(record.shared->status.get(), CallInterrupt::Locks::None);
  auto result = without_gil([&] { return receive_loop(record, limit_ms, interrupt); });
  if (interrupt.by_signal()) return interrupt.raise_signal();
  if (!result) return result.error().raise();
  if (!result.value()) Py_RETURN_NONE;
  TakenFrame& taken = *result.value();
  // A handler pending since the wait ended, or since the frame was taken, runs now, while the
  // frame can still be given back: were it to raise only as the call returns, the interpreter
  // would drop the frame with the call's result. In a child that a handler forked the frame
  // and its queue are the parent's, and the queue's lock may be held by a parent thread that
  // the child does not have.
  if (taken.queue && interrupt.run_signal_handlers()) {
    if (!interrupt.forked()) without_gil([&] { taken.queue->put_back(taken.frame); });
    return interrupt.raise_signal();
  }
  return receive_tuple(taken.frame);
}

PyObject* device_set_filters(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"filters", nullptr};
  PyObject* filters_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_filters", const_cast<char**>(kKeywords),
                                   &filters_arg)) {
    return nullptr;
  }
  if (PyUnicode_Check(filters_arg) || !PySequence_Check(filters_arg)) {
    PyErr_Format(PyExc_TypeError, "filters must be a sequence of (id, mask, is_ext), not '%.100s'",
                 Py_TYPE(filters_arg)->tp_name);
    add_note_to_current("while processing 'filters'");
    return nullptr;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(filters_arg));
  if (!iterator) return nullptr;
  // Every element converts before any range check, so a malformed element is reported
  // even after an out-of-range one; either way the installed list stays as it was.
  std::vector<FilterSpec> specs;
  while (Ref element = Ref::steal(PyIter_Next(iterator.get()))) {
    auto spec = convert_spec(element.get());
    if (!spec) return nullptr;
    specs.push_back(*spec);
  }
  if (PyErr_Occurred()) return nullptr;
  iterator = Ref();  // no reference is held while the interpreter lock is released
  std::vector<HostFilter> entries;
  entries.reserve(specs.size());
  for (const FilterSpec& spec : specs) {
    auto filter = filter_from_spec(spec);
    if (!filter) return value_error("Filter ID or mask out of range").raise();
    entries.push_back(*filter);
  }
  HostFilters& filters = record_of(self).host_filters;
  without_gil([&] { replace_filters(filters, std::move(entries)); });
  Py_RETURN_NONE;
}

PyObject* device_clear_filters(PyObject* self, PyObject*) {
  HostFilters& filters = record_of(self).host_filters;
  without_gil([&] { replace_filters(filters, {}); });
  Py_RETURN_NONE;
}

PyObject* device_dropped_frame_count(PyObject* self, PyObject*) {
  return finish(host_rx_drop_total(record_of(self)),
                [](std::uint64_t total) { return PyLong_FromUnsignedLongLong(total); });
}

}  // namespace norvo::py
