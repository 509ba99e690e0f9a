// Small setters that fill the result dictionaries of the device methods, and the
// dictionary of a BitTiming.
//
// Each setter creates the key as a new str, converts the value, inserts the pair and
// drops its own references. It returns true, or false with the interpreter's exception
// set; the caller then drops the dictionary and returns nullptr so that exception is
// raised. Keys appear in the order of insertion. All of them need the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bit_timing.hpp"
#include "py/binding.hpp"

namespace norvo::py {

// A new empty dictionary, or a null Ref with an exception set.
Ref new_dict();

[[nodiscard]] bool dict_set_str(PyObject* dict, const char* key, std::string_view value);
// Takes over `value`; a null `value` (its construction failed, exception set) fails.
[[nodiscard]] bool dict_set_object(PyObject* dict, const char* key, Ref value);
[[nodiscard]] bool dict_set_none(PyObject* dict, const char* key);
[[nodiscard]] bool dict_set_bool(PyObject* dict, const char* key, bool value);
[[nodiscard]] bool dict_set_u8(PyObject* dict, const char* key, std::uint8_t value);
[[nodiscard]] bool dict_set_u32(PyObject* dict, const char* key, std::uint32_t value);
[[nodiscard]] bool dict_set_u64(PyObject* dict, const char* key, std::uint64_t value);
[[nodiscard]] bool dict_set_optional_bool(PyObject* dict, const char* key,
                                          std::optional<bool> value);
[[nodiscard]] bool dict_set_optional_float(PyObject* dict, const char* key,
                                           std::optional<double> value);

// Fixed keys.
[[nodiscard]] bool dict_set_reason_none(PyObject* dict);  // "reason": None
// "configured_parameters": the object, or None for nullopt.
[[nodiscard]] bool dict_set_configured_parameters(PyObject* dict, std::optional<Ref> value);
// "validation_error": the text, or None.
[[nodiscard]] bool dict_set_validation_error(PyObject* dict, std::optional<std::string> text);
[[nodiscard]] bool dict_set_min_host_api_version(PyObject* dict, std::string text);
[[nodiscard]] bool dict_set_host_rx_drops(PyObject* dict, std::uint64_t value);

// "bitrate", "sample_point", "tq", "prop_seg", "phase_seg1", "phase_seg2", "sjw", "brp":
// the eight words as ints. A null Ref with an exception set on failure.
Ref bittiming_dict(const core::BitTiming& timing);

}  // namespace norvo::py
