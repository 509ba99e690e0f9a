// The NativeNorvoDevice type object and its method table (NativeTxTicket: ticket.cpp).
#include "py/deferred_release.hpp"
#include "py/device.hpp"
#include "py/logging_bridge.hpp"
#include "py/reports.hpp"
#include "usb/thread_role.hpp"

namespace norvo::py {

// Takes over the record whatever the outcome. On success the new object holds it as a raw pointer
// until device_dealloc turns that back into a unique_ptr; on failure it is released before
// returning. Returns a new reference, or nullptr with the exception that tp_alloc set. Call it
// with the interpreter lock held.
PyObject* wrap_device_record(PyTypeObject* type, std::unique_ptr<NativeDeviceRecord> record) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    // No object exists, so device_dealloc will not run for this record and it has to be released
    // here. The lock is dropped for the same reason as there: closing can wait on the adapter and
    // on worker threads.
    without_gil([&] { release_device_record(std::move(record)); });
    return nullptr;
  }
  // tp_alloc zero-fills the object, so the field is null until this store. release() comes only
  // after the null check above; any earlier and a failed allocation would leave the record without
  // an owner.
  reinterpret_cast<DeviceObject*>(self)->record = record.release();
  return self;
}

namespace {

// Runs when the last reference goes, on whatever thread dropped it, which is why the release has
// two routes: handed over on a library thread, done in place elsewhere. The object's memory is
// freed only after the record has left it.
void device_dealloc(PyObject* self) {
  // Ownership returns to a unique_ptr, so either branch can move it on. An object whose record is
  // null skips the second branch and never gives up the interpreter lock.
  std::unique_ptr<NativeDeviceRecord> record(reinterpret_cast<DeviceObject*>(self)->record);
  reinterpret_cast<DeviceObject*>(self)->record = nullptr;
  // An inherited record is left alone by release_device_record itself.
  if (usb::on_library_worker()) {
    // On one of the library's own threads the release could have to join that very thread.
    release_later(std::move(record));
  } else if (record) {
    // Closing waits on the adapter and joins workers: never with the interpreter lock. The
    // object may die while an exception propagates; that exception is kept.
    KeptError propagating;
    // The exception belongs to the Python thread state, so it is fetched while the lock is still
    // held and restored once without_gil has taken it back.
    propagating.fetch();
    without_gil([&] { release_device_record(std::move(record)); });
    propagating.restore();
  }
  // Read before tp_free, because self must not be touched once its memory is returned.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // The type is a heap type built from a spec, so each instance owns a reference to it, taken by
  // tp_alloc. It is dropped last: this may be the reference that keeps the type alive, and tp_free
  // is read from the type just above.
  Py_DECREF(type);
}

}  // namespace

// Uses neither argument, so the result does not depend on the object. Its table row still goes
// through guarded, so an inherited object or a call from a log handler is refused here too.
PyObject* device_library_versions(PyObject*, PyObject*) { return library_versions_dict(); }

namespace {

// A named array with static storage, because a string literal cannot itself be a template
// argument. Both guards below share the text.
constexpr char kRefusal[] =
    "NativeNorvoDevice methods cannot be called from a logging handler of its own records";

// Handed to RefusedWhenInherited as a template argument. It reads the generation from the record
// alone, without the handle state lock.
std::uint64_t generation_of(PyObject* self) { return record_of(self).process_generation; }

// The inherited-object check comes first: it needs nothing but the object itself.
template <auto Method>
PyCFunction guarded() {
  using Delivery = RefusedInLogDelivery<kRefusal, Method>;
  using Inherited = RefusedWhenInherited<generation_of, &Delivery::call>;
  // A call passes Inherited::call, then Delivery::call, then Method. Methods with keywords take
  // three parameters while PyCFunction has two; the step through void (*)() makes the conversion
  // explicit and avoids the compiler's function-cast warning. The interpreter calls by the METH_
  // flags of the row, not by this pointer type.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Inherited::call));
}

// A static method has no object that could have been inherited.
template <auto Method>
PyCFunction guarded_static() {
  // For a METH_STATIC method the interpreter passes a null self, so generation_of would have no
  // record to read.
  return RefusedInLogDelivery<kRefusal, Method>::entry();
}

// The casts hide each function's real signature, so the compiler cannot catch a wrong flag:
// METH_NOARGS needs (self, unused), METH_VARARGS | METH_KEYWORDS needs (self, args, kwargs). In a
// doc string the text before "\n--\n\n" becomes the signature that inspect shows, so
// "set_mode($self, ctrlmode)" must match the names the function parses. The table has to outlive
// the type, whose descriptors point into it, and the null row ends it.
PyMethodDef kDeviceMethods[] = {
    {"open_by_name", guarded_static<device_open_by_name>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "open_by_name(name)\n--\n\n"},
    {"close", guarded<device_close>(), METH_NOARGS, "close($self)\n--\n\n"},
    {"configure_confirmation", guarded<device_configure_confirmation>(),
     METH_VARARGS | METH_KEYWORDS, "configure_confirmation($self, enabled)\n--\n\n"},
    {"confirmation_info", guarded<device_confirmation_info>(), METH_NOARGS,
     "confirmation_info($self)\n--\n\n"},
    {"set_bus_state", guarded<device_set_bus_state>(), METH_VARARGS | METH_KEYWORDS,
     "set_bus_state($self, on)\n--\n\n"},
    {"set_bitrate", guarded<device_set_bitrate>(), METH_VARARGS | METH_KEYWORDS,
     "set_bitrate($self, bitrate, sample_point)\n--\n\n"},
    {"set_mode", guarded<device_set_mode>(), METH_VARARGS | METH_KEYWORDS,
     "set_mode($self, ctrlmode)\n--\n\n"},
    {"get_mode", guarded<device_get_mode>(), METH_NOARGS, "get_mode($self)\n--\n\n"},
    {"configure_modes", guarded<device_configure_modes>(), METH_VARARGS | METH_KEYWORDS,
     "configure_modes($self, mask, flags)\n--\n\n"},
    {"reset_can", guarded<device_reset_can>(), METH_NOARGS, "reset_can($self)\n--\n\n"},
    {"flush_tx_queue", guarded<device_flush_tx_queue>(), METH_NOARGS,
     "flush_tx_queue($self)\n--\n\n"},
    {"reset_timestamps", guarded<device_reset_timestamps>(), METH_NOARGS,
     "reset_timestamps($self)\n--\n\n"},
    {"get_bus_state", guarded<device_get_bus_state>(), METH_NOARGS, "get_bus_state($self)\n--\n\n"},
    {"set_led_mode", guarded<device_set_led_mode>(), METH_VARARGS | METH_KEYWORDS,
     "set_led_mode($self, mode)\n--\n\n"},
    {"get_led_mode", guarded<device_get_led_mode>(), METH_NOARGS, "get_led_mode($self)\n--\n\n"},
    {"get_device_name", guarded<device_get_device_name>(), METH_NOARGS,
     "get_device_name($self)\n--\n\n"},
    {"set_device_name", guarded<device_set_device_name>(), METH_VARARGS | METH_KEYWORDS,
     "set_device_name($self, name)\n--\n\n"},
    {"set_device_name_and_wait", guarded<device_set_device_name_and_wait>(),
     METH_VARARGS | METH_KEYWORDS, "set_device_name_and_wait($self, name, timeout_ms)\n--\n\n"},
    {"get_serial_number", guarded<device_get_serial_number>(), METH_NOARGS,
     "get_serial_number($self)\n--\n\n"},
    {"get_channel_id", guarded<device_get_channel_id>(), METH_NOARGS,
     "get_channel_id($self)\n--\n\n"},
    {"set_channel_id", guarded<device_set_channel_id>(), METH_VARARGS | METH_KEYWORDS,
     "set_channel_id($self, channel_id)\n--\n\n"},
    {"set_interface_name", guarded<device_set_interface_name>(), METH_VARARGS | METH_KEYWORDS,
     "set_interface_name($self, name)\n--\n\n"},
    {"get_termination", guarded<device_get_termination>(), METH_NOARGS,
     "get_termination($self)\n--\n\n"},
    {"set_termination", guarded<device_set_termination>(), METH_VARARGS | METH_KEYWORDS,
     "set_termination($self, enabled)\n--\n\n"},
    {"get_bittiming", guarded<device_get_bittiming>(), METH_NOARGS, "get_bittiming($self)\n--\n\n"},
    {"get_bittiming_snapshot", guarded<device_get_bittiming_snapshot>(), METH_NOARGS,
     "get_bittiming_snapshot($self)\n--\n\n"},
    {"get_settings_status", guarded<device_get_settings_status>(), METH_NOARGS,
     "get_settings_status($self)\n--\n\n"},
    {"wait_settings_saved", guarded<device_wait_settings_saved>(), METH_VARARGS | METH_KEYWORDS,
     "wait_settings_saved($self, timeout_ms)\n--\n\n"},
    {"get_last_error", guarded<device_get_last_error>(), METH_NOARGS,
     "get_last_error($self)\n--\n\n"},
    {"get_diagnostics", guarded<device_get_diagnostics>(), METH_NOARGS,
     "get_diagnostics($self)\n--\n\n"},
    {"identify", guarded<device_identify>(), METH_VARARGS | METH_KEYWORDS,
     "identify($self, duration_ms)\n--\n\n"},
    {"get_temperatures", guarded<device_get_temperatures>(), METH_NOARGS,
     "get_temperatures($self)\n--\n\n"},
    {"get_identity", guarded<device_get_identity>(), METH_NOARGS, "get_identity($self)\n--\n\n"},
    {"get_bittiming_limits", guarded<device_get_bittiming_limits>(), METH_NOARGS,
     "get_bittiming_limits($self)\n--\n\n"},
    {"get_statistics", guarded<device_get_statistics>(), METH_NOARGS,
     "get_statistics($self)\n--\n\n"},
    {"get_device_capabilities", guarded<device_get_device_capabilities>(), METH_NOARGS,
     "get_device_capabilities($self)\n--\n\n"},
    {"get_device_info", guarded<device_get_device_info>(), METH_NOARGS,
     "get_device_info($self)\n--\n\n"},
    {"set_filters", guarded<device_set_filters>(), METH_VARARGS | METH_KEYWORDS,
     "set_filters($self, filters)\n--\n\n"},
    {"clear_filters", guarded<device_clear_filters>(), METH_NOARGS, "clear_filters($self)\n--\n\n"},
    {"dropped_frame_count", guarded<device_dropped_frame_count>(), METH_NOARGS,
     "dropped_frame_count($self)\n--\n\n"},
    {"send_frame", guarded<device_send_frame>(), METH_VARARGS | METH_KEYWORDS,
     "send_frame($self, arb_id, is_ext, is_rtr, dlc, data, timeout_ms)\n--\n\n"},
    {"submit_frame", guarded<device_submit_frame>(), METH_VARARGS | METH_KEYWORDS,
     "submit_frame($self, arb_id, is_ext, is_rtr, dlc, data, timeout_ms)\n--\n\n"},
    {"cancel_ticket", guarded<device_cancel_ticket>(), METH_VARARGS | METH_KEYWORDS,
     "cancel_ticket($self, ticket, timeout_ms)\n--\n\n"},
    {"receive_frame", guarded<device_receive_frame>(), METH_VARARGS | METH_KEYWORDS,
     "receive_frame($self, timeout_ms)\n--\n\n"},
    {"start_periodic", guarded<device_start_periodic>(), METH_VARARGS | METH_KEYWORDS,
     "start_periodic($self, frames, period_us, duration_ms)\n--\n\n"},
    {"stop_periodic", guarded<device_stop_periodic>(), METH_VARARGS | METH_KEYWORDS,
     "stop_periodic($self, task_id)\n--\n\n"},
    {"modify_periodic", guarded<device_modify_periodic>(), METH_VARARGS | METH_KEYWORDS,
     "modify_periodic($self, task_id, frames)\n--\n\n"},
    {"is_periodic_alive", guarded<device_is_periodic_alive>(), METH_VARARGS | METH_KEYWORDS,
     "is_periodic_alive($self, task_id)\n--\n\n"},
    {"periodic_error", guarded<device_periodic_error>(), METH_VARARGS | METH_KEYWORDS,
     "periodic_error($self, task_id)\n--\n\n"},
    {"stop_all_periodic", guarded<device_stop_all_periodic>(), METH_NOARGS,
     "stop_all_periodic($self)\n--\n\n"},
    {"library_versions", guarded<device_library_versions>(), METH_NOARGS,
     "library_versions($self)\n--\n\n"},
    {"compatibility_report", guarded<device_compatibility_report>(), METH_NOARGS,
     "compatibility_report($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init, so device_new alone handles the constructor arguments, and a repeated
// __init__ call does not reach it. The zero slot ends the list.
PyType_Slot kDeviceSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(device_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_methods, kDeviceMethods},
    {Py_tp_doc, const_cast<char*>("NativeNorvoDevice(serial=None)\n--\n\n")},
    {0, nullptr},
};

// The text before the last dot becomes __module__, the rest __name__. Without Py_TPFLAGS_BASETYPE
// Python code cannot subclass the type, and without Py_TPFLAGS_HAVE_GC the cycle collector does
// not track its objects, so device_dealloc has nothing to untrack.
PyType_Spec kDeviceSpec = {"norvo_pythoncan_ext.NativeNorvoDevice", sizeof(DeviceObject), 0,
                           Py_TPFLAGS_DEFAULT, kDeviceSlots};

// Built under the interpreter lock, so the check-then-create needs no lock of its own.
PyObject* cached_type(PyObject*& cache, PyType_Spec& spec) {
  // A failed creation leaves the cache null, so the next call tries again.
  if (cache == nullptr) cache = new_type_in_module(spec);
  return cache;
}

PyObject* g_device_type = nullptr;

}  // namespace

// A borrowed reference, as the cache keeps its own; null when the type could not be built.
PyObject* device_type_object() { return cached_type(g_device_type, kDeviceSpec); }

}  // namespace norvo::py
