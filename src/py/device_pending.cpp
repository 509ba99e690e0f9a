// Methods whose implementation has not landed yet. Each is a weak definition that the
// real one overrides.
#include "py/device.hpp"

// A strong definition of the same function in another linked object replaces a weak one without a
// duplicate-symbol error. The match is by mangled name, so namespace and parameter types must
// agree exactly: a two-parameter version of a three-parameter stub would be a separate overload
// and leave the stub in use. Weak symbols need external linkage, so the stubs must stay outside
// the unnamed namespace.
#define NORVO_PENDING __attribute__((weak))

namespace norvo::py {
namespace {

// Sets the exception and returns null, the pair CPython expects from a failed method, so the
// interpreter lock must be held. For "close" the text is "close is not available yet".
// NotImplementedError derives from RuntimeError, so Python handlers for the latter catch it too.
PyObject* not_built(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available yet", name);
  return nullptr;
}

}  // namespace

// The stubs look at neither self nor the arguments. A call therefore leaves the handle as it was,
// and here nothing is closed.
NORVO_PENDING PyObject* device_close(PyObject*, PyObject*) { return not_built("close"); }
// The three parameters are self, args and kwargs. Since the stub does not parse them, even
// malformed arguments give NotImplementedError rather than TypeError.
NORVO_PENDING PyObject* device_configure_confirmation(PyObject*, PyObject*, PyObject*) {
  return not_built("configure_confirmation");
}
NORVO_PENDING PyObject* device_confirmation_info(PyObject*, PyObject*) {
  return not_built("confirmation_info");
}
NORVO_PENDING PyObject* device_set_bus_state(PyObject*, PyObject*, PyObject*) {
  return not_built("set_bus_state");
}
NORVO_PENDING PyObject* device_set_bitrate(PyObject*, PyObject*, PyObject*) {
  return not_built("set_bitrate");
}
NORVO_PENDING PyObject* device_set_mode(PyObject*, PyObject*, PyObject*) {
  return not_built("set_mode");
}
NORVO_PENDING PyObject* device_get_mode(PyObject*, PyObject*) { return not_built("get_mode"); }
NORVO_PENDING PyObject* device_configure_modes(PyObject*, PyObject*, PyObject*) {
  return not_built("configure_modes");
}
NORVO_PENDING PyObject* device_reset_can(PyObject*, PyObject*) { return not_built("reset_can"); }
NORVO_PENDING PyObject* device_flush_tx_queue(PyObject*, PyObject*) {
  return not_built("flush_tx_queue");
}
NORVO_PENDING PyObject* device_reset_timestamps(PyObject*, PyObject*) {
  return not_built("reset_timestamps");
}
NORVO_PENDING PyObject* device_get_bus_state(PyObject*, PyObject*) {
  return not_built("get_bus_state");
}
NORVO_PENDING PyObject* device_set_led_mode(PyObject*, PyObject*, PyObject*) {
  return not_built("set_led_mode");
}
NORVO_PENDING PyObject* device_get_led_mode(PyObject*, PyObject*) {
  return not_built("get_led_mode");
}
NORVO_PENDING PyObject* device_get_device_name(PyObject*, PyObject*) {
  return not_built("get_device_name");
}
NORVO_PENDING PyObject* device_set_device_name(PyObject*, PyObject*, PyObject*) {
  return not_built("set_device_name");
}
// The name in the message is a plain string that the compiler does not tie to the function, so
// renaming a method means changing both.
NORVO_PENDING PyObject* device_set_device_name_and_wait(PyObject*, PyObject*, PyObject*) {
  return not_built("set_device_name_and_wait");
}
NORVO_PENDING PyObject* device_get_serial_number(PyObject*, PyObject*) {
  return not_built("get_serial_number");
}
NORVO_PENDING PyObject* device_get_channel_id(PyObject*, PyObject*) {
  return not_built("get_channel_id");
}
NORVO_PENDING PyObject* device_set_channel_id(PyObject*, PyObject*, PyObject*) {
  return not_built("set_channel_id");
}
NORVO_PENDING PyObject* device_set_interface_name(PyObject*, PyObject*, PyObject*) {
  return not_built("set_interface_name");
}
NORVO_PENDING PyObject* device_get_termination(PyObject*, PyObject*) {
  return not_built("get_termination");
}
NORVO_PENDING PyObject* device_set_termination(PyObject*, PyObject*, PyObject*) {
  return not_built("set_termination");
}
NORVO_PENDING PyObject* device_get_bittiming(PyObject*, PyObject*) {
  return not_built("get_bittiming");
}
NORVO_PENDING PyObject* device_get_bittiming_snapshot(PyObject*, PyObject*) {
  return not_built("get_bittiming_snapshot");
}
NORVO_PENDING PyObject* device_get_settings_status(PyObject*, PyObject*) {
  return not_built("get_settings_status");
}
NORVO_PENDING PyObject* device_wait_settings_saved(PyObject*, PyObject*, PyObject*) {
  return not_built("wait_settings_saved");
}
NORVO_PENDING PyObject* device_get_last_error(PyObject*, PyObject*) {
  return not_built("get_last_error");
}
NORVO_PENDING PyObject* device_get_diagnostics(PyObject*, PyObject*) {
  return not_built("get_diagnostics");
}
NORVO_PENDING PyObject* device_identify(PyObject*, PyObject*, PyObject*) {
  return not_built("identify");
}
NORVO_PENDING PyObject* device_get_temperatures(PyObject*, PyObject*) {
  return not_built("get_temperatures");
}
NORVO_PENDING PyObject* device_get_identity(PyObject*, PyObject*) {
  return not_built("get_identity");
}
NORVO_PENDING PyObject* device_get_bittiming_limits(PyObject*, PyObject*) {
  return not_built("get_bittiming_limits");
}
NORVO_PENDING PyObject* device_get_statistics(PyObject*, PyObject*) {
  return not_built("get_statistics");
}
NORVO_PENDING PyObject* device_get_device_capabilities(PyObject*, PyObject*) {
  return not_built("get_device_capabilities");
}
NORVO_PENDING PyObject* device_get_device_info(PyObject*, PyObject*) {
  return not_built("get_device_info");
}
// device_receive.cpp has a strong definition with the same parameter types, so a program linking
// that object runs it instead of this body. From a static library, a linker does not normally
// extract a member just to replace a weak definition it already has.
NORVO_PENDING PyObject* device_set_filters(PyObject*, PyObject*, PyObject*) {
  return not_built("set_filters");
}
// The strong version swaps in an empty list, after which filter_accepts lets every frame through.
NORVO_PENDING PyObject* device_clear_filters(PyObject*, PyObject*) {
  return not_built("clear_filters");
}
// The strong version adds the running session's overruns to the stored total under the handle
// state lock.
NORVO_PENDING PyObject* device_dropped_frame_count(PyObject*, PyObject*) {
  return not_built("dropped_frame_count");
}
NORVO_PENDING PyObject* device_send_frame(PyObject*, PyObject*, PyObject*) {
  return not_built("send_frame");
}
NORVO_PENDING PyObject* device_submit_frame(PyObject*, PyObject*, PyObject*) {
  return not_built("submit_frame");
}
NORVO_PENDING PyObject* device_cancel_ticket(PyObject*, PyObject*, PyObject*) {
  return not_built("cancel_ticket");
}
// The strong version returns None when its time runs out, so a caller can tell a quiet bus from
// this stub's exception.
NORVO_PENDING PyObject* device_receive_frame(PyObject*, PyObject*, PyObject*) {
  return not_built("receive_frame");
}
NORVO_PENDING PyObject* device_start_periodic(PyObject*, PyObject*, PyObject*) {
  return not_built("start_periodic");
}
NORVO_PENDING PyObject* device_stop_periodic(PyObject*, PyObject*, PyObject*) {
  return not_built("stop_periodic");
}
NORVO_PENDING PyObject* device_modify_periodic(PyObject*, PyObject*, PyObject*) {
  return not_built("modify_periodic");
}
NORVO_PENDING PyObject* device_is_periodic_alive(PyObject*, PyObject*, PyObject*) {
  return not_built("is_periodic_alive");
}
NORVO_PENDING PyObject* device_periodic_error(PyObject*, PyObject*, PyObject*) {
  return not_built("periodic_error");
}
NORVO_PENDING PyObject* device_stop_all_periodic(PyObject*, PyObject*) {
  return not_built("stop_all_periodic");
}
// A real version replaces this one by being linked in; the stub itself need not be removed first.
NORVO_PENDING PyObject* device_compatibility_report(PyObject*, PyObject*) {
  return not_built("compatibility_report");
}

}  // namespace norvo::py
