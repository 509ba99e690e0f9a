// The periodic task methods of NativeNorvoDevice: starting a task on its own worker thread,
// changing its frames, querying and stopping it, and the conversion of the `frames`
// argument they share.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "py/device.hpp"
#include "py/frame_check.hpp"
#include "py/periodic.hpp"
#include "py/periodic_ids.hpp"
#include "py/periodic_worker.hpp"

namespace norvo::py {
namespace {

// A start is refused once the registry holds this many tasks, ended ones included.
constexpr std::size_t kMaxPeriodicTasks = 16384;
constexpr const char* kFramesNote = "while processing 'frames'";

// One element of `frames` after conversion; the data length is checked with the frame.
struct FrameSpec {
  std::uint32_t arb_id = 0;
  bool is_ext = false;
  bool is_rtr = false;
  std::uint8_t dlc = 0;
  std::string data;
};

// Sets an exception of `type` carrying the `frames` note; returns nullopt for convenience.
template <class T>
std::optional<T> refuse_frames(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  add_note_to_current(kFramesNote);
  return std::nullopt;
}

template <class T>
std::optional<T> refuse_str() {
  return refuse_frames<T>(PyExc_TypeError, "'str' object cannot be converted to 'Sequence'");
}

template <class T>
std::optional<T> refuse_kind(PyObject* obj, const char* expected) {
  return refuse_frames<T>(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'",
                                                       Py_TYPE(obj)->tp_name, expected));
}

// The interpreter's error while iterating, with the `frames` note.
template <class T>
std::optional<T> iteration_failed() {
  add_note_to_current(kFramesNote);
  return std::nullopt;
}

std::optional<std::string> extract_data(PyObject* data) {
  if (PyBytes_Check(data)) {
    return std::string(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  }
  if (PyByteArray_Check(data)) {
    return std::string(PyByteArray_AS_STRING(data),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(data)));
  }
  if (PyUnicode_Check(data)) return refuse_str<std::string>();
  if (!PySequence_Check(data)) return refuse_kind<std::string>(data, "Sequence");
  Ref iterator = Ref::steal(PyObject_GetIter(data));
  if (!iterator) return iteration_failed<std::string>();
  std::string bytes;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    auto byte = to_u8(item.get(), "frames");
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<char>(*byte));
  }
  if (PyErr_Occurred()) return iteration_failed<std::string>();
  return bytes;
}

std::optional<FrameSpec> extract_frame_spec(PyObject* item) {
  if (!PyTuple_Check(item)) return refuse_kind<FrameSpec>(item, "PyTuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(item);
  if (size != 5) {
    return refuse_frames<FrameSpec>(
        PyExc_ValueError,
        fmt::format("expected tuple of length 5, but got tuple of length {}", size));
  }
  FrameSpec spec;
  auto arb_id = to_u32(PyTuple_GET_ITEM(item, 0), "frames");
  if (!arb_id) return std::nullopt;
  spec.arb_id = *arb_id;
  auto is_ext = to_bool(PyTuple_GET_ITEM(item, 1), "frames");
  if (!is_ext) return std::nullopt;
  spec.is_ext = *is_ext;
  auto is_rtr = to_bool(PyTuple_GET_ITEM(item, 2), "frames");
  if (!is_rtr) return std::nullopt;
  spec.is_rtr = *is_rtr;
  auto dlc = to_u8(PyTuple_GET_ITEM(item, 3), "frames");
  if (!dlc) return std::nullopt;
  spec.dlc = *dlc;
  auto data = extract_data(PyTuple_GET_ITEM(item, 4));
  if (!data) return std::nullopt;
  spec.data = std::move(*data);
  return spec;
}

// The `frames` argument as specs, or nullopt with an exception set; the first failure
// ends the conversion.
std::optional<std::vector<FrameSpec>> extract_frame_specs(PyObject* frames) {
  if (PyUnicode_Check(frames)) return refuse_str<std::vector<FrameSpec>>();
  if (!PySequence_Check(frames)) return refuse_kind<std::vector<FrameSpec>>(frames, "Sequence");
  Ref iterator = Ref::steal(PyObject_GetIter(frames));
  if (!iterator) return iteration_failed<std::vector<FrameSpec>>();
  std::vector<FrameSpec> specs;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    auto spec = extract_frame_spec(item.get());
    if (!spec) return std::nullopt;
    specs.push_back(std::move(*spec));
  }
  if (PyErr_Occurred()) return iteration_failed<std::vector<FrameSpec>>();
  return specs;
}

// Every spec through the classic frame check, in order; the first ValueError decides.
PyResult<std::vector<usb::CanFrame>> validate_frame_list(const std::vector<FrameSpec>& specs) {
  std::vector<usb::CanFrame> frames;
  frames.reserve(specs.size());
  for (const FrameSpec& spec : specs) {
    auto frame = validate_classic_frame(spec.arb_id, spec.is_ext, spec.is_rtr, spec.dlc, spec.data);
    if (!frame) return std::move(frame).error();
    frames.push_back(frame.value());
  }
  return frames;
}

// The `frames` argument converted and checked, or nullopt with an exception set.
std::optional<std::vector<usb::CanFrame>> frames_argument(PyObject* arg) {
  auto specs = extract_frame_specs(arg);
  if (!specs) return std::nullopt;
  auto frames = validate_frame_list(*specs);
  if (!frames) {
    frames.error().raise();
    return std::nullopt;
  }
  return std::move(frames).value();
}

std::string unknown_task(std::uint32_t task_id) {
  return fmt::format("No periodic task with id {}", task_id);
}

struct StartRequest {
  std::vector<usb::CanFrame> frames;
  std::uint64_t period_us = 0;
  std::optional<std::uint64_t> duration_ms;
};

// Registers the task and starts its worker; `wake` receives the worker's wake cell.
PyResult<std::uint32_t> register_task(NativeDeviceRecord& record, StartRequest request,
                                      std::shared_ptr<WakePair>& wake) {
  const std::shared_ptr<HandleShared>& shared = record.shared;
  PeriodicRegistry& registry = record.periodic;
  // Held together, in the lock order, until the task is registered; released in reverse.
  auto state_lock = lock_state(*shared);
  if (!state_lock) return call_cut();
  const HandleState& state = shared->state;
  if (auto session = ensure_started(state); !session) return std::move(session).error();
  if (state.listen_only) {
    return runtime_error_from_str("Transmission is disabled in listen-only mode");
  }
  const std::uint64_t generation = shared->status->generation.load();

  std::lock_guard<std::mutex> tasks_lock(registry.tasks_lock);
  if (registry.tasks.size() >= kMaxPeriodicTasks) {
    return runtime_error_from_str("Too many periodic tasks");
  }
  std::lock_guard<std::mutex> id_lock(registry.next_task_id_lock);
  // The map is not full, so a free id exists.
  const std::uint32_t id = allocate_task_id(
      registry.next_task_id, [&](std::uint32_t taken) { return registry.tasks.count(taken) != 0; });

  PeriodicTask task;
  task.frames->frames = std::move(request.frames);  // not shared with any thread yet
  PeriodicStartValues values{.duration_ms = request.duration_ms,
                             .stop = task.stop,
                             .frames = task.frames,
                             .shared = shared,
                             .error = task.error,
                             .wake = task.wake,
                             .period_us = request.period_us,
                             .generation = generation};
  auto thread = PeriodicThread::start(
      [values = std::move(values)]() mutable { periodic_send_loop(std::move(values)); });
  if (!thread) return runtime_error_from_string(thread.error());  // the id stays consumed
  task.thread.emplace(std::move(thread).value());
  wake = task.wake;
  registry.tasks.emplace(id, std::move(task));
  return id;
}

PyResult<std::uint32_t> start_task(NativeDeviceRecord& record, StartRequest request) {
  std::shared_ptr<WakePair> wake;
  auto id = register_task(record, std::move(request), wake);
  // Only now, with the handle state lock free: the first cycle's lock budget is not spent
  // waiting for this call, however long a busy machine keeps it from releasing the lock.
  if (id) admit_periodic_worker(*wake);
  return id;
}

// Parses one required `task_id`; nullopt with an exception set.
std::optional<std::uint32_t> task_id_argument(PyObject* args, PyObject* kwargs,
                                              const char* format) {
  static const char* kKeywords[] = {"task_id", nullptr};
  PyObject* task_id_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords),
                                   &task_id_arg)) {
    return std::nullopt;
  }
  return to_u32(task_id_arg, "task_id");
}

}  // namespace

PyObject* device_start_periodic(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"frames", "period_us", "duration_ms", nullptr};
  PyObject *frames_arg, *period_arg, *duration_arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:start_periodic",
                                   const_cast<char**>(kKeywords), &frames_arg, &period_arg,
                                   &duration_arg)) {
    return nullptr;
  }
  auto specs = extract_frame_specs(frames_arg);
  if (!specs) return nullptr;
  auto period_us = to_u64(period_arg, "period_us");
  if (!period_us) return nullptr;
  StartRequest request;
  request.period_us = *period_us;
  if (duration_arg != Py_None) {
    auto duration_ms = to_u64(duration_arg, "duration_ms");
    if (!duration_ms) return nullptr;
    request.duration_ms = *duration_ms;
  }
  if (specs->empty()) return runtime_error_from_str("No frames to send").raise();
  if (request.period_us == 0) {
    return value_error("Period must be at least one microsecond").raise();
  }
  // No period is too long: the worker's schedule saturates at the end of the clock's range.
  auto frames = validate_frame_list(*specs);
  if (!frames) return frames.error().raise();
  request.frames = std::move(frames).value();

  NativeDeviceRecord& record = record_of(self);
  auto started = without_gil([&] { return start_task(record, std::move(request)); });
  if (!started) return started.error().raise();
  return PyLong_FromUnsignedLong(started.value());
}

PyObject* device_stop_periodic(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto task_id = task_id_argument(args, kwargs, "O:stop_periodic");
  if (!task_id) return nullptr;
  PeriodicRegistry& registry = record_of(self).periodic;
  auto result = without_gil([&]() -> PyResult<void> {
    std::optional<PeriodicTask> task;
    {
      std::lock_guard<std::mutex> lock(registry.tasks_lock);
      auto found = registry.tasks.find(*task_id);
      if (found == registry.tasks.end()) return runtime_error_from_string(unknown_task(*task_id));
      task.emplace(std::move(found->second));
      registry.tasks.erase(found);
    }
    // Joined without the registry lock: the worker's current cycle may take a while.
    signal_periodic_stop(*task);
    if (task->thread) task->thread->join();
    return {};
  });
  return finish_none(result);
}

PyObject* device_modify_periodic(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"task_id", "frames", nullptr};
  PyObject *task_id_arg, *frames_arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:modify_periodic",
                                   const_cast<char**>(kKeywords), &task_id_arg, &frames_arg)) {
    return nullptr;
  }
  auto task_id = to_u32(task_id_arg, "task_id");
  if (!task_id) return nullptr;
  // Checked before the lookup, so bad frames are reported even for an unknown id.
  auto frames = frames_argument(frames_arg);
  if (!frames) return nullptr;
  PeriodicRegistry& registry = record_of(self).periodic;
  auto result = without_gil([&]() -> PyResult<void> {
    std::lock_guard<std::mutex> lock(registry.tasks_lock);
    auto found = registry.tasks.find(*task_id);
    if (found == registry.tasks.end()) return runtime_error_from_string(unknown_task(*task_id));
    // The worker is not woken: it takes the new list at its next cycle.
    PeriodicFrames& cell = *found->second.frames;
    std::lock_guard<std::mutex> frames_lock(cell.lock);
    cell.frames.swap(*frames);
    return {};
  });
  return finish_none(result);
}

PyObject* device_is_periodic_alive(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto task_id = task_id_argument(args, kwargs, "O:is_periodic_alive");
  if (!task_id) return nullptr;
  PeriodicRegistry& registry = record_of(self).periodic;
  const bool alive = without_gil([&] {
    std::lock_guard<std::mutex> lock(registry.tasks_lock);
    auto found = registry.tasks.find(*task_id);
    if (found == registry.tasks.end()) return false;
    const PeriodicTask& task = found->second;
    if (task.stop->load()) return false;
    {
      std::lock_guard<std::mutex> error_lock(task.error->lock);
      if (task.error->text) return false;
    }
    return task.thread.has_value() && !task.thread->finished();
  });
  return PyBool_FromLong(alive);
}

PyObject* device_periodic_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto task_id = task_id_argument(args, kwargs, "O:periodic_error");
  if (!task_id) return nullptr;
  PeriodicRegistry& registry = record_of(self).periodic;
  auto text = without_gil([&]() -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(registry.tasks_lock);
    auto found = registry.tasks.find(*task_id);
    if (found == registry.tasks.end()) return std::nullopt;
    std::lock_guard<std::mutex> error_lock(found->second.error->lock);
    return found->second.error->text;
  });
  if (!text) Py_RETURN_NONE;
  return new_str(*text);
}

PyObject* device_stop_all_periodic(PyObject* self, PyObject*) {
  // No open check: it also empties the registry of a closed handle.
  PeriodicRegistry& registry = record_of(self).periodic;
  without_gil([&] { stop_all_periodic_tasks(registry); });
  Py_RETURN_NONE;
}

}  // namespace norvo::py
