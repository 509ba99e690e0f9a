// The firmware state's fields by flat name, for set_firmware(**fields), add_adapter's
// firmware keywords and Adapter.firmware().
#include <cstdio>
#include <cstring>
#include <functional>
#include <variant>

#include "sim/python/common.hpp"

namespace norvo::sim::py {
namespace {

// Moves values between Python objects and the members of a FirmwareState through one table, whose
// rows pair a name with a kind and a function that finds the member. Writing takes two steps:
// prepare_fields looks up and converts a dict's entries, giving up at the first bad one, and
// apply_fields then stores the results without Python. The kind decides which Python values are
// accepted, the member's type decides how a value is written and read back, and the two must agree
// in each row. Reading runs the same rows through load in fields_to_dict.
enum class Kind {
  U8,
  U32,
  U64,
  Bool,
  Version,    // 4 bytes; given as a 4-tuple of ints, bytes, or "a.b.c.d"
  Bytes16,    // up to 16 bytes, zero padded (str or bytes)
  Bytes,      // any bytes
  Text,       // str
  OptU32,     // int or None
  OptU64,     // int or None
  DequeU32,   // list of ints
  VectorU32,  // list of ints
  DequeU8,    // list of ints
};

using Target = std::variant<std::uint8_t*, std::uint32_t*, std::uint64_t*, bool*,
                            std::array<std::uint8_t, 4>*, std::array<std::uint8_t, 16>*,
                            std::vector<std::uint8_t>*, std::string*, std::optional<std::uint32_t>*,
                            std::optional<std::uint64_t>*, std::deque<std::uint32_t>*,
                            std::vector<std::uint32_t>*, std::deque<std::uint8_t>*>;

// The name is the dict key in both directions and the label in conversion errors. It must be
// unique, because find_field stops at the first match.
struct Field {
  const char* name;
  Kind kind;
  // Takes the state as an argument, so the one shared table serves any number of FirmwareState
  // objects. The returned pointer is good only while that state lives.
  std::function<Target(FirmwareState&)> target;
};

// The type of the member's address selects the Target alternative, so a member whose type is not
// in Target fails to compile. A wrong kind does compile: a one-byte member listed as U32 would let
// 300 through, and store would cut it to 44.
#define NORVO_FIELD(name, kind, expr)                                    \
  Field {                                                                \
    name, Kind::kind, [](FirmwareState& s) -> Target { return &s.expr; } \
  }

const std::vector<Field>& fields() {
  // Built once, on the first call, and const afterwards, so pointers to its rows stay valid for
  // the prepared values that hold them.
  static const std::vector<Field> table = {
      NORVO_FIELD("hardware_version", Version, device_info.hardware_version),
      NORVO_FIELD("firmware_version", Version, device_info.firmware_version),
      NORVO_FIELD("bootloader_version", Version, device_info.bootloader_version),
      NORVO_FIELD("min_host_api_version", Version, device_info.min_host_api_version),
      NORVO_FIELD("channel_count", U8, device_info.channel_count),
      NORVO_FIELD("hardware_id", U32, device_info.hardware_id),
      NORVO_FIELD("clock_freq", U32, capabilities.clock_freq),
      NORVO_FIELD("tx_data_buffer_size", U32, capabilities.tx_data_buffer_size),
      NORVO_FIELD("rx_data_buffer_size", U32, capabilities.rx_data_buffer_size),
      NORVO_FIELD("ctrlmode_supported", U32, capabilities.ctrlmode_supported),
      NORVO_FIELD("features_supported", U32, capabilities.features_supported),
      NORVO_FIELD("temperature_sensors", U32, capabilities.temperature_sensors),
      NORVO_FIELD("bt_const_name", Bytes16, bt_const.name),
      NORVO_FIELD("tseg1_min", U32, bt_const.tseg1_min),
      NORVO_FIELD("tseg1_max", U32, bt_const.tseg1_max),
      NORVO_FIELD("tseg2_min", U32, bt_const.tseg2_min),
      NORVO_FIELD("tseg2_max", U32, bt_const.tseg2_max),
      NORVO_FIELD("sjw_max", U32, bt_const.sjw_max),
      NORVO_FIELD("brp_min", U32, bt_const.brp_min),
      NORVO_FIELD("brp_max", U32, bt_const.brp_max),
      NORVO_FIELD("brp_inc", U32, bt_const.brp_inc),
      NORVO_FIELD("bus_state", U32, bus.state),
      NORVO_FIELD("rx_error_count", U32, bus.rx_error_count),
      NORVO_FIELD("tx_error_count", U32, bus.tx_error_count),
      NORVO_FIELD("bus_off_count", U32, bus.bus_off_count),
      NORVO_FIELD("last_error_code", U32, bus.last_error_code),
      NORVO_FIELD("bus_on_state", U32, bus_on_state),
      NORVO_FIELD("bus_off_state", U32, bus_off_state),
      NORVO_FIELD("mode", U32, mode),
      NORVO_FIELD("bitrate", U32, bit_timing.bitrate),
      NORVO_FIELD("sample_point", U32, bit_timing.sample_point),
      NORVO_FIELD("tq", U32, bit_timing.tq),
      NORVO_FIELD("prop_seg", U32, bit_timing.prop_seg),
      NORVO_FIELD("phase_seg1", U32, bit_timing.phase_seg1),
      NORVO_FIELD("phase_seg2", U32, bit_timing.phase_seg2),
      NORVO_FIELD("sjw", U32, bit_timing.sjw),
      NORVO_FIELD("brp", U32, bit_timing.brp),
      NORVO_FIELD("btimr", OptU32, btimr),
      NORVO_FIELD("ctlr", U32, ctlr),
      NORVO_FIELD("statr", U32, statr),
      NORVO_FIELD("errsr", U32, errsr),
      NORVO_FIELD("termination", Bool, termination),
      NORVO_FIELD("led_mode", U32, led_mode),
      NORVO_FIELD("device_name", Bytes16, device_name),
      NORVO_FIELD("interface_name", Text, interface_name),
      NORVO_FIELD("channel", U32, channel),
      NORVO_FIELD("tx_result_format", U32, tx_result_format),
      NORVO_FIELD("tx_generation", U32, tx_generation),
      NORVO_FIELD("tx_result_word2", U32, tx_result_word2),
      NORVO_FIELD("settings_status_supported", Bool, settings_status_supported),
      NORVO_FIELD("settings_status", U32, settings_status),
      NORVO_FIELD("settings_status_script", DequeU32, settings_status_script),
      NORVO_FIELD("save_script", VectorU32, save_script),
      NORVO_FIELD("temp_mask", U32, temperatures.temp_mask),
      NORVO_FIELD("soc_temp", U32, temperatures.soc_temp),
      NORVO_FIELD("device_temp", U32, temperatures.device_temp),
      NORVO_FIELD("aux1_temp", U32, temperatures.aux1_temp),
      NORVO_FIELD("aux2_temp", U32, temperatures.aux2_temp),
      NORVO_FIELD("last_error", Bytes, last_error),
      NORVO_FIELD("fixed_timestamp_us", OptU64, fixed_timestamp_us),
      NORVO_FIELD("tx_result_status", U8, tx_result_status),
      NORVO_FIELD("tx_result_flags", U8, tx_result_flags),
      NORVO_FIELD("tx_status_script", DequeU8, tx_status_script),
      NORVO_FIELD("hold_tx_results", Bool, hold_tx_results),
      NORVO_FIELD("loopback_receives", Bool, loopback_receives),
      NORVO_FIELD("frames_transmitted", U64, frames_transmitted),
      NORVO_FIELD("frames_dropped", U64, frames_dropped),
      NORVO_FIELD("out_bytes_discarded", U64, out_bytes_discarded),
      NORVO_FIELD("reset_can_count", U64, reset_can_count),
      NORVO_FIELD("flush_count", U64, flush_count),
      NORVO_FIELD("timestamp_resets", U64, timestamp_resets),
      NORVO_FIELD("identify_count", U64, identify_count),
      NORVO_FIELD("last_identify_ms", U32, last_identify_ms),
      NORVO_FIELD("cancel_requests", U64, cancel_requests),
  };
  return table;
}

#undef NORVO_FIELD

// Null means the name is unknown and leaves no Python error behind: prepare_fields raises its own,
// while is_field_name just turns the result into false.
const Field* find_field(const std::string& name) {
  // "name" is the device name, as tests naturally call it.
  const std::string& wanted = name == "name" ? std::string("device_name") : name;
  for (const Field& f : fields()) {
    if (wanted == f.name) return &f;
  }
  return nullptr;
}

// A converted value, ready to be stored without touching Python.
struct Value {
  // Holds the integer kinds, and Bool as 0 or 1. convert has already checked the range for the
  // kind, so the narrowing casts in store lose nothing.
  std::uint64_t number = 0;
  bool present = true;  // false: None for the optional kinds
  std::vector<std::uint8_t> bytes;
  std::string text;
  std::vector<std::uint64_t> list;
};

// Applies the same upper limit and label to each element. After a failure the numbers already
// appended stay in out, so the caller has to drop them, as prepare_fields does with its Value.
bool to_list(PyObject* obj, std::uint64_t max, const char* what, std::vector<std::uint64_t>* out) {
  // Yields a list or tuple, which the unchecked size and item macros below require. The items are
  // borrowed from seq, so seq has to live through the whole loop.
  Ref seq(PySequence_Fast(obj, "expected a sequence of ints"));
  if (!seq) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::uint64_t v;
    if (!to_u64(PySequence_Fast_GET_ITEM(seq.get(), i), max, what, &v)) return false;
    out->push_back(v);
  }
  return true;
}

bool convert(const Field& f, PyObject* obj, Value* v) {
  switch (f.kind) {
    case Kind::U8:
      return to_u64(obj, 0xFF, f.name, &v->number);
    case Kind::U32:
      return to_u64(obj, 0xFFFFFFFF, f.name, &v->number);
    case Kind::U64:
      return to_u64(obj, UINT64_MAX, f.name, &v->number);
    case Kind::Bool: {
      bool b;
      if (!to_bool(obj, &b)) return false;
      v->number = b;
      return true;
    }
    case Kind::Version: {
      if (PyUnicode_Check(obj)) {
        const char* text = PyUnicode_AsUTF8(obj);
        if (!text) return false;
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
            c > 255 || d > 255) {
          PyErr_Format(PyExc_ValueError, "%s: expected a version 'a.b.c.d'", f.name);
          return false;
        }
        v->bytes = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                    static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
        return true;
      }
      if (!to_bytes(obj, f.name, &v->bytes)) return false;
      if (v->bytes.size() != 4) {
        PyErr_Format(PyExc_ValueError, "%s: expected 4 version numbers", f.name);
        return false;
      }
      return true;
    }
    case Kind::Bytes16:
      if (PyUnicode_Check(obj)) {
        Py_ssize_t n;
        const char* text = PyUnicode_AsUTF8AndSize(obj, &n);
        if (!text) return false;
        // The limit below counts UTF-8 bytes, not characters: nine two-byte letters make 18 bytes
        // and are refused. A name of exactly 16 bytes passes and leaves no zero at its end.
        v->bytes.assign(text, text + n);
      } else if (!to_bytes(obj, f.name, &v->bytes)) {
        return false;
      }
      if (v->bytes.size() > 16) {
        PyErr_Format(PyExc_ValueError, "%s: at most 16 bytes", f.name);
        return false;
      }
      return true;
    case Kind::Bytes:
      return to_bytes(obj, f.name, &v->bytes);
    case Kind::Text: {
      if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s: expected str", f.name);
        return false;
      }
      Py_ssize_t n;
      // Taking the length along keeps embedded zero characters, where a plain C string would end.
      // Null means the text has no UTF-8 form, as with a lone surrogate, and Python has already
      // set the error.
      const char* text = PyUnicode_AsUTF8AndSize(obj, &n);
      if (!text) return false;
      v->text.assign(text, static_cast<std::size_t>(n));
      return true;
    }
    case Kind::OptU32:
    case Kind::OptU64:
      // None differs from 0 for these two kinds: it empties the optional, while 0 stores a zero
      // that is present.
      if (obj == Py_None) {
        v->present = false;
        return true;
      }
      return to_u64(obj, f.kind == Kind::OptU32 ? 0xFFFFFFFF : UINT64_MAX, f.name, &v->number);
    case Kind::DequeU32:
    case Kind::VectorU32:
      return to_list(obj, 0xFFFFFFFF, f.name, &v->list);
    case Kind::DequeU8:
      return to_list(obj, 0xFF, f.name, &v->list);
  }
  return false;
}

// Dispatches on the member's pointer type, not on the kind. It has no way to report a failure, so
// a new kind needs all its checks in convert.
void store(const Field& f, const Value& v, FirmwareState& s) {
  Target t = f.target(s);
  std::visit(
      [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
          *p = static_cast<std::uint8_t>(v.number);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          *p = static_cast<std::uint32_t>(v.number);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          *p = v.number;
        } else if constexpr (std::is_same_v<T, bool>) {
          *p = v.number != 0;
        } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 4>> ||
                             std::is_same_v<T, std::array<std::uint8_t, 16>>) {
          // Without this a shorter value would keep the tail of the old one: 'alpha' written over
          // 'controller' would read 'alphaoller'.
          p->fill(0);
          std::copy(v.bytes.begin(), v.bytes.begin() + std::min(v.bytes.size(), p->size()),
                    p->begin());
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          *p = v.bytes;
        } else if constexpr (std::is_same_v<T, std::string>) {
          *p = v.text;
        } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
          *p = v.present ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v.number))
                         : std::nullopt;
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          *p = v.present ? std::optional<std::uint64_t>(v.number) : std::nullopt;
        } else {
          // What remains are the two deques and the vector of 32-bit numbers. The new list
          // replaces the old one, so an empty Python list empties the member.
          p->clear();
          for (std::uint64_t x : v.list) p->push_back(static_cast<typename T::value_type>(x));
        }
      },
      t);
}

PyObject* load(const Field& f, FirmwareState& s) {
  Target t = f.target(s);
  return std::visit(
      [&](auto* p) -> PyObject* {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          return PyBool_FromLong(*p);
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                             std::is_same_v<T, std::uint64_t>) {
          return PyLong_FromUnsignedLongLong(*p);
        } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 4>>) {
          return Py_BuildValue("(iiii)", (*p)[0], (*p)[1], (*p)[2], (*p)[3]);
        } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 16>>) {
          // Passes the whole array, padding included, so a name set as 'alpha' comes back as five
          // letters and eleven zero bytes.
          return bytes_to_py(*p);
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return bytes_to_py(*p);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Bytes that are not valid UTF-8 become replacement characters, so they cannot make the
          // whole dict fail.
          return PyUnicode_DecodeUTF8(p->data(), static_cast<Py_ssize_t>(p->size()), "replace");
        } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>> ||
                             std::is_same_v<T, std::optional<std::uint64_t>>) {
          if (!*p) Py_RETURN_NONE;
          return PyLong_FromUnsignedLongLong(**p);
        } else {
          Ref list(PyList_New(0));
          if (!list) return nullptr;
          for (auto x : *p) {
            // PyList_Append takes its own reference, so Ref gives this one up after each round. On
            // a failure the partly filled list is freed the same way.
            Ref item(PyLong_FromUnsignedLongLong(x));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
          }
          return list.release();
        }
      },
      t);
}

}  // namespace

struct PreparedFields {
  std::vector<std::pair<const Field*, Value>> values;
};

// The step that can fail. A null dict gives an empty result, whereas a null return means an error.
// No firmware state is touched here, so one bad entry means that none of the dict is applied.
std::shared_ptr<PreparedFields> prepare_fields(PyObject* dict) {
  auto prepared = std::make_shared<PreparedFields>();
  if (dict == nullptr) return prepared;
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  // Key and value are borrowed from the dict. If 'name' and 'device_name' are both given, both are
  // kept, and the later one wins in apply_fields.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const char* name = PyUnicode_AsUTF8(key);
    if (!name) return nullptr;
    const Field* f = find_field(name);
    if (!f) {
      PyErr_Format(PyExc_TypeError, "unknown firmware field '%s'", name);
      return nullptr;
    }
    Value v;
    if (!convert(*f, value, &v)) return nullptr;
    prepared->values.emplace_back(f, std::move(v));
  }
  return prepared;
}

void apply_fields(const PreparedFields& prepared, FirmwareState& state) {
  for (const auto& [field, value] : prepared.values) store(*field, value, state);
}

PyObject* fields_to_dict(const FirmwareState& state, std::uint64_t timestamp_us) {
  // The table's functions take a non-const state because store writes through them, so reading a
  // const state needs a copy.
  FirmwareState copy = state;
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const Field& f : fields()) {
    if (!dict_put(dict.get(), f.name, load(f, copy))) return nullptr;
  }
  // This key has no row in the table, so it can be read but not set: handing the returned dict
  // unchanged to prepare_fields ends in the unknown field error.
  if (!dict_put(dict.get(), "timestamp_us", PyLong_FromUnsignedLongLong(timestamp_us))) {
    return nullptr;
  }
  return dict.release();
}

// Shares find_field with prepare_fields, alias 'name' included, so a name accepted here is also
// found there.
bool is_field_name(const std::string& name) { return find_field(name) != nullptr; }

}  // namespace norvo::sim::py
