/*
 * Fills Python dictionaries one key at a time. Setters that make a new object pass it to set_new,
 * which owns it across the insertion, while None and the booleans go in directly as shared
 * singletons. The optional and fixed-key setters choose a key or the None case and forward to the
 * basic ones. A failed Python call leaves its exception pending and comes back as false.
 */
#include "py/dict_builder.hpp"

#include <utility>

namespace norvo::py {

namespace {

// Inserts a freshly made value; a null value means its construction failed.
bool set_new(PyObject* dict, const char* key, PyObject* value) {
  // PyDict_SetItemString takes a reference of its own, so the constructor's reference must be
  // dropped here whether or not the insertion succeeds.
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

Ref new_dict() { return Ref::steal(PyDict_New()); }

bool dict_set_str(PyObject* dict, const char* key, std::string_view value) {
  // The explicit size keeps embedded NUL bytes and needs no terminator; bytes that are not valid
  // UTF-8 make the construction fail.
  return set_new(dict, key,
                 PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

bool dict_set_object(PyObject* dict, const char* key, Ref value) {
  if (!value) return false;
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool dict_set_none(PyObject* dict, const char* key) {
  return PyDict_SetItemString(dict, key, Py_None) == 0;
}

bool dict_set_bool(PyObject* dict, const char* key, bool value) {
  return PyDict_SetItemString(dict, key, value ? Py_True : Py_False) == 0;
}

bool dict_set_u8(PyObject* dict, const char* key, std::uint8_t value) {
  return set_new(dict, key, PyLong_FromUnsignedLong(value));
}

bool dict_set_u32(PyObject* dict, const char* key, std::uint32_t value) {
  return set_new(dict, key, PyLong_FromUnsignedLong(value));
}

bool dict_set_u64(PyObject* dict, const char* key, std::uint64_t value) {
  return set_new(dict, key, PyLong_FromUnsignedLongLong(value));
}

bool dict_set_optional_bool(PyObject* dict, const char* key, std::optional<bool> value) {
  if (!value) return dict_set_none(dict, key);
  return dict_set_bool(dict, key, *value);
}

bool dict_set_optional_float(PyObject* dict, const char* key, std::optional<double> value) {
  if (!value) return dict_set_none(dict, key);
  return set_new(dict, key, PyFloat_FromDouble(*value));
}

bool dict_set_reason_none(PyObject* dict) { return dict_set_none(dict, "reason"); }

// Two kinds of empty differ here: nullopt stores None, but an engaged optional holding a null Ref
// counts as a failed construction and returns false.
bool dict_set_configured_parameters(PyObject* dict, std::optional<Ref> value) {
  if (!value) return dict_set_none(dict, "configured_parameters");
  return dict_set_object(dict, "configured_parameters", std::move(*value));
}

bool dict_set_validation_error(PyObject* dict, std::optional<std::string> text) {
  if (!text) return dict_set_none(dict, "validation_error");
  return dict_set_str(dict, "validation_error", *text);
}

bool dict_set_min_host_api_version(PyObject* dict, std::string text) {
  return dict_set_str(dict, "minimum_host_api_version", text);
}

bool dict_set_host_rx_drops(PyObject* dict, std::uint64_t value) {
  return dict_set_u64(dict, "host_rx_drops", value);
}

Ref bittiming_dict(const core::BitTiming& timing) {
  Ref dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict.get();
  // The chain stops at the first failure, so no later setter runs with an exception pending, and
  // the partly filled dictionary is dropped on return.
  if (!dict_set_u32(d, "bitrate", timing.bitrate) ||
      !dict_set_u32(d, "sample_point", timing.sample_point) || !dict_set_u32(d, "tq", timing.tq) ||
      !dict_set_u32(d, "prop_seg", timing.prop_seg) ||
      !dict_set_u32(d, "phase_seg1", timing.phase_seg1) ||
      !dict_set_u32(d, "phase_seg2", timing.phase_seg2) || !dict_set_u32(d, "sjw", timing.sjw) ||
      !dict_set_u32(d, "brp", timing.brp)) {
    return Ref();
  }
  return dict;
}

}  // namespace norvo::py
