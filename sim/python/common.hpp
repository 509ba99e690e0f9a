// Shared helpers of the norvo_sim Python module: owned references, argument
// conversions and the module state. Every converter returns false with a Python
// exception set, or true with the value stored.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "py/interpreter_exit.hpp"
#include "sim/sim.hpp"

namespace norvo::sim::py {

// An owned reference; released when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for a scope; no Python object may be touched inside. At
// exit the destructor may park the thread for good or be left by a forced unwind, so it is
// not noexcept.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() noexcept(false) { norvo::py::restore_thread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

struct ModuleState {
  PyObject* adapter_type = nullptr;  // the Adapter heap type
};

ModuleState* module_state(PyObject* module);

// The Python object around one simulated adapter.
struct AdapterObject {
  PyObject_HEAD std::shared_ptr<Adapter>* adapter;  // owned; never null once made
};

// Makes the Python object around an adapter (a new reference, or null with an error).
PyObject* wrap_adapter(PyObject* module, std::shared_ptr<Adapter> adapter);
// Adds the Adapter type to the module; -1 with an error on failure.
int add_adapter_type(PyObject* module);

// Conversions from Python values.
bool to_u64(PyObject* obj, std::uint64_t max, const char* what, std::uint64_t* out);
bool to_u8(PyObject* obj, const char* what, std::uint8_t* out);
bool to_u16(PyObject* obj, const char* what, std::uint16_t* out);
bool to_u32(PyObject* obj, const char* what, std::uint32_t* out);
bool to_bool(PyObject* obj, bool* out);
// bytes-like objects, or a sequence of ints 0..255.
bool to_bytes(PyObject* obj, const char* what, std::vector<std::uint8_t>* out);
// A text (str) or None.
bool to_optional_text(PyObject* obj, const char* what, std::optional<std::string>* out);
// Milliseconds (int or float, not negative) as a duration.
bool to_duration_ms(PyObject* obj, const char* what, Duration* out);
// A status name ("stall", "disconnected", "fault", "cancelled", "invalid_argument",
// "completed") or an errno number (its status, keeping the number).
bool to_status(PyObject* obj, TransferStatus* status, int* error_code);
// `uses`: None means for ever.
bool to_uses(PyObject* obj, std::size_t* out);

// Conversions to Python values (new references, or null with an error).
PyObject* status_to_py(TransferStatus status);
PyObject* bytes_to_py(const std::vector<std::uint8_t>& bytes);
template <std::size_t N>
PyObject* bytes_to_py(const std::array<std::uint8_t, N>& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), N);
}
PyObject* record_to_py(const DeviceRecord& record);

// Sets one dictionary entry from a new reference (consumed); false with an error set.
bool dict_put(PyObject* dict, const char* key, PyObject* value);

// The firmware fields by name (fields.cpp).
// Converts and applies `fields` (a dict of name to value) to a firmware state, in two
// steps so that no Python code runs under the adapter's lock: `prepare` converts, the
// returned function applies. Null with an error set on unknown names or bad values.
struct PreparedFields;
std::shared_ptr<PreparedFields> prepare_fields(PyObject* fields);
void apply_fields(const PreparedFields& prepared, FirmwareState& state);
// Every field of a state as a dict.
PyObject* fields_to_dict(const FirmwareState& state, std::uint64_t timestamp_us);
// Whether a name is a firmware field.
bool is_field_name(const std::string& name);

// start_log_probe(interval_ms): a native thread logging for the rest of the process.
PyObject* start_log_probe(PyObject* module, PyObject* interval_ms);

}  // namespace norvo::sim::py
