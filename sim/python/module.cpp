// norvo_sim: the Python control module of the simulated USB bus.
//
// It controls the same bus (one per process, in libnorvo_sim.so) that the simulator build
// of norvo_pythoncan_ext talks to. Module functions manage the bus; the Adapter objects
// they return carry the per-adapter injection and observation methods.
#include "sim/python/common.hpp"

#include "usb/device.hpp"

namespace norvo::sim::py {

// The state is per-module storage that the interpreter allocates, zero-fills and frees, sized by
// sizeof(ModuleState) in module_def. No C++ constructor or destructor runs for it, so a reference
// held there has to be visited and cleared by module_traverse and module_clear.
ModuleState* module_state(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Builds a receive record from rx_record's arguments; false with an error set.
bool build_rx_record(PyObject* args, PyObject* kwargs, RxRecord* record) {
  static const char* kw[] = {"id_word", "data",     "dlc",    "flags", "channel", "timestamp",
                             "spare",   "extended", "remote", "error", nullptr};
  // These are borrowed references. A pointer that stays null means the argument was omitted, and
  // the matching field then keeps the value RxRecord starts with.
  PyObject *id_obj = nullptr, *data_obj = nullptr, *dlc_obj = nullptr, *flags_obj = nullptr,
           *channel_obj = nullptr, *ts_obj = nullptr, *spare_obj = nullptr;
  int extended = 0, remote = 0, error = 0;
  // Only id_word and data may be positional; everything after the $ is keyword-only. The three p
  // arguments take the truth value of whatever object is passed.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO$OOOOOppp", const_cast<char**>(kw), &id_obj,
                                   &data_obj, &dlc_obj, &flags_obj, &channel_obj, &ts_obj,
                                   &spare_obj, &extended, &remote, &error)) {
    return false;
  }
  std::vector<std::uint8_t> data;
  if (data_obj && !to_bytes(data_obj, "data", &data)) return false;
  // The size has to be checked before the copy, because the record has room for only 8 data bytes.
  if (data.size() > 8) {
    PyErr_SetString(PyExc_ValueError, "data: at most 8 bytes");
    return false;
  }
  std::copy(data.begin(), data.end(), record->data.begin());
  // The default dlc must be stored before the explicit one is read below. With two data bytes, an
  // omitted dlc or None gives 2, while dlc=8 overwrites it and gives a record whose dlc differs
  // from its data length.
  record->dlc = static_cast<std::uint8_t>(data.size());
  // The chain stops at the first failed conversion, so the error set by that converter is the one
  // the caller sees. Fields before it are already written, which is why a record must not be used
  // after false.
  if ((id_obj && !to_u32(id_obj, "id_word", &record->id_word)) ||
      (dlc_obj && dlc_obj != Py_None && !to_u8(dlc_obj, "dlc", &record->dlc)) ||
      (flags_obj && !to_u8(flags_obj, "flags", &record->flags)) ||
      (channel_obj && !to_u8(channel_obj, "channel", &record->channel)) ||
      (spare_obj && !to_u8(spare_obj, "spare", &record->spare))) {
    return false;
  }
  if (ts_obj) {
    std::uint64_t ts;
    if (!to_u64(ts_obj, UINT64_MAX, "timestamp", &ts)) return false;
    record->timestamp = ts;
  }
  // The flags are ORed in after id_word is stored, so they add to its bits and never clear one:
  // id_word=0x123 with extended and remote gives 0xC0000123, and extended=False leaves bit 31 as
  // id_word had it.
  if (extended) record->id_word |= 0x80000000u;
  if (remote) record->id_word |= 0x40000000u;
  if (error) record->id_word |= 0x20000000u;
  return true;
}

namespace {

// ---- bus

PyObject* reset(PyObject*, PyObject*) {
  bus().reset();
  Py_RETURN_NONE;
}

// Sorts the keywords into identity options, converted at once, and firmware fields, collected in a
// dict and checked together at the end. The bus is touched only in the last statement, so a bad
// keyword or value attaches nothing.
PyObject* add_adapter(PyObject* module, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0) {
    PyErr_SetString(PyExc_TypeError, "add_adapter takes keyword arguments only");
    return nullptr;
  }
  AdapterOptions options;
  Ref firmware_fields(PyDict_New());
  if (!firmware_fields) return nullptr;
  // kwargs is null when the call has no keywords; the defaults of AdapterOptions then describe the
  // adapter.
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends key and value without a new reference, and name points into key's own
    // buffer. All three are used only while kwargs keeps them alive.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* name = PyUnicode_AsUTF8(key);
      if (!name) return nullptr;
      std::string k = name;
      bool ok = true;
      if (k == "serial") {
        ok = to_optional_text(value, "serial", &options.serial);
      } else if (k == "no_serial") {
        ok = to_bool(value, &options.no_serial);
      } else if (k == "vendor_id") {
        ok = to_u16(value, "vendor_id", &options.vendor_id);
      } else if (k == "product_id") {
        ok = to_u16(value, "product_id", &options.product_id);
      } else if (k == "bus_number") {
        ok = to_u8(value, "bus_number", &options.bus_number);
      } else if (k == "address") {
        ok = to_u8(value, "address", &options.address);
      } else if (k == "bus_id" || k == "sysfs_path") {
        // None becomes an empty string, which AdapterOptions defines as a request for the derived
        // default, the same as leaving the option out.
        std::optional<std::string> text;
        ok = to_optional_text(value, name, &text);
        (k == "bus_id" ? options.bus_id : options.sysfs_path) = text.value_or("");
      } else if (k == "endpoints") {
        // PySequence_Fast yields a list or tuple, or null with the given message as the error. An
        // empty sequence leaves options.endpoints empty, and that selects the default endpoints,
        // not an adapter without any.
        Ref seq(PySequence_Fast(value, "endpoints must be a sequence of tuples"));
        ok = static_cast<bool>(seq);
        for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
          PyObject *a, *b, *c;
          EndpointDescriptor d;
          ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "OOO", &a, &b, &c) &&
               to_u8(a, "address", &d.address) && to_u8(b, "attributes", &d.attributes) &&
               to_u16(c, "max_packet_size", &d.max_packet_size);
          // A descriptor is added only when all three of its numbers converted. The first bad one
          // ends the loop through ok, and the shared check below returns the error.
          if (ok) options.endpoints.push_back(d);
        }
      } else if (is_field_name(k)) {
        // Identity options are tested first, so a firmware field of the same name could not be
        // reached. The dict takes its own references to key and value.
        ok = PyDict_SetItem(firmware_fields.get(), key, value) == 0;
      } else {
        PyErr_Format(PyExc_TypeError, "add_adapter: unknown option or firmware field '%s'", name);
        ok = false;
      }
      // Each branch that clears ok has a Python exception set, so this one exit serves them all.
      if (!ok) return nullptr;
    }
  }
  // Validation is split from application: prepare_fields can fail with an error set, while
  // apply_fields has no result to check and runs only on fields that passed.
  auto prepared = prepare_fields(firmware_fields.get());
  if (!prepared) return nullptr;
  apply_fields(*prepared, options.firmware);
  return wrap_adapter(module, bus().add_adapter(std::move(options)));
}

// Everything is converted into a local record before the bus sees it. The returned record is the
// one the bus hands back, with a bus number or address of 0 already replaced by the assigned
// value.
PyObject* add_device(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"vendor_id", "product_id", "serial",     "bus_number",
                             "address",   "bus_id",     "sysfs_path", nullptr};
  PyObject *vid, *pid, *serial = nullptr, *bus_obj = nullptr, *addr_obj = nullptr,
                       *bus_id = nullptr, *sysfs = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$OOOO", const_cast<char**>(kw), &vid, &pid,
                                   &serial, &bus_obj, &addr_obj, &bus_id, &sysfs)) {
    return nullptr;
  }
  DeviceRecord record;
  std::optional<std::string> bus_id_text, sysfs_text;
  // The numeric converters run only for arguments that were given, so an omitted bus_number or
  // address keeps the record's default. The text arguments are passed on unguarded, as null when
  // omitted, so to_optional_text has to go on accepting null.
  if (!to_u16(vid, "vendor_id", &record.vendor_id) ||
      !to_u16(pid, "product_id", &record.product_id) ||
      !to_optional_text(serial, "serial", &record.serial) ||
      (bus_obj && !to_u8(bus_obj, "bus_number", &record.bus_number)) ||
      (addr_obj && !to_u8(addr_obj, "address", &record.address)) ||
      !to_optional_text(bus_id, "bus_id", &bus_id_text) ||
      !to_optional_text(sysfs, "sysfs_path", &sysfs_text)) {
    return nullptr;
  }
  record.bus_id = bus_id_text.value_or("");
  record.sysfs_path = sysfs_text.value_or("");
  return record_to_py(bus().add_device(std::move(record)));
}

// Builds the list from a snapshot of the bus. PyList_Append takes its own reference, so each Ref
// drops only the local one; on failure the Ref around the list frees what was built so far.
PyObject* adapters(PyObject* module, PyObject*) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (auto& a : bus().adapters()) {
    Ref obj(wrap_adapter(module, a));
    if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
  }
  return list.release();
}

// None as the argument returns None without a lookup, so it does not find an adapter that has no
// serial number. An unknown serial also returns None and raises nothing.
PyObject* find(PyObject* module, PyObject* arg) {
  std::optional<std::string> serial;
  if (!to_optional_text(arg, "serial", &serial)) return nullptr;
  if (!serial) Py_RETURN_NONE;
  auto a = bus().find(*serial);
  if (!a) Py_RETURN_NONE;
  return wrap_adapter(module, std::move(a));
}

// The delay belongs to the bus, not to a module object, and reset() clears it along with the other
// bus-level options.
PyObject* set_enumeration_delay(PyObject*, PyObject* arg) {
  Duration d;
  if (!to_duration_ms(arg, "delay_ms", &d)) return nullptr;
  bus().set_enumeration_delay(d);
  Py_RETURN_NONE;
}

// text is borrowed from the Python string and valid only during this call; the bus takes it as a
// std::string. times=0 ends a failure that was set to last until cleared.
PyObject* fail_enumeration(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"times", "text", nullptr};
  PyObject* times_obj = nullptr;
  const char* text = "cannot read /sys/bus/usb/devices";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Os", const_cast<char**>(kw), &times_obj,
                                   &text)) {
    return nullptr;
  }
  // The omitted case is handled here, since None already has a meaning of its own: fail until
  // cleared.
  std::size_t times = 1;
  if (times_obj && !to_uses(times_obj, &times)) return nullptr;
  bus().fail_enumeration(times, text);
  Py_RETURN_NONE;
}

PyObject* enumeration_count(PyObject*, PyObject*) {
  return PyLong_FromSize_t(bus().enumeration_count());
}

// Goes through the same host interface the transport uses, so an injected delay or failure takes
// effect here too, and the call uses up one of the failures set by fail_enumeration.
PyObject* enumerate_records(PyObject*, PyObject*) {
  // The optional lets the result be built inside the unlocked block and still be read after it,
  // once the GIL is held again.
  std::optional<usb::HostResult<std::vector<DeviceRecord>>> result;
  {
    // An enumeration may wait for the injected delay; without the release, every other Python
    // thread would stall with it. No Python object may be touched until this block ends.
    ReleaseGil unlocked;
    result.emplace(bus().host().enumerate());
  }
  auto& records = *result;
  if (!records) {
    // This needs the GIL, so it comes after the unlocked block. The text given to fail_enumeration
    // arrives here as the OSError message.
    PyErr_SetString(PyExc_OSError, records.error().text.c_str());
    return nullptr;
  }
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : records.value()) {
    Ref d(record_to_py(r));
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

// Copies the paths into new Python strings, so the list is a snapshot that does not follow later
// opens and closes.
PyObject* open_node_paths(PyObject*, PyObject*) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& p : bus().open_node_paths()) {
    Ref s(PyUnicode_FromString(p.c_str()));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---- record builders

PyObject* rx_record(PyObject*, PyObject* args, PyObject* kwargs) {
  // The record lives only for this call: the result is a bytes object encoded from it, and nothing
  // reaches an adapter until a test feeds those bytes in.
  RxRecord record;
  if (!build_rx_record(args, kwargs, &record)) return nullptr;
  return bytes_to_py(encode_rx_record(record));
}

PyObject* tx_result(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"slot", "status", "flags", "timestamp", "channel", nullptr};
  // slot is required, so parsing always sets it on success. The optional ones need their initial
  // values, because the parser leaves omitted arguments untouched.
  unsigned char slot, status = 0, flags = 0, channel = 0;
  unsigned long long ts = 0;
  // The b format raises OverflowError outside 0 to 255. K does no range check and keeps the low 64
  // bits, so a timestamp of -1 becomes 2**64-1.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "b|bbKb", const_cast<char**>(kw), &slot, &status,
                                   &flags, &ts, &channel)) {
    return nullptr;
  }
  return bytes_to_py(encode_tx_result(slot, status, flags, ts, channel));
}

// Parses with the same formats as tx_result, so echo_id and channel are range-checked and the
// timestamp is reduced to 64 bits.
PyObject* tx_echo(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"echo_id", "timestamp", "channel", nullptr};
  unsigned char echo_id, channel = 0;
  unsigned long long ts = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "b|Kb", const_cast<char**>(kw), &echo_id, &ts,
                                   &channel)) {
    return nullptr;
  }
  return bytes_to_py(encode_tx_echo(echo_id, ts, channel));
}

// Keyword functions take three arguments, but the table's field is typed for two. Casting through
// void (*)(void) avoids the compiler's function-type warning; the interpreter casts back to the
// three-argument type because of METH_KEYWORDS.
#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// The flags must match each function's signature, since the casts hide a mismatch from the
// compiler: KW goes with METH_VARARGS | METH_KEYWORDS. Python keeps pointers into this table, so
// it needs static lifetime, and the all-null entry ends it. In a docstring, the part before the --
// line becomes the signature shown by inspect.
PyMethodDef module_methods[] = {
    {"reset", reset, METH_NOARGS,
     "reset()\n--\n\nUnplugs and forgets every device and clears the bus-level faults.\n"
     "Serial numbers stay unique across resets."},
    {"add_adapter", KW(add_adapter), METH_VARARGS | METH_KEYWORDS,
     "add_adapter(**options)\n--\n\n"
     "Attaches a simulated adapter (healthy, single channel, bus stopped) and returns it.\n"
     "Identity options: serial (default: a fresh valid NORVO serial), no_serial,\n"
     "vendor_id, product_id, bus_number, address, bus_id, sysfs_path, endpoints (a list\n"
     "of (address, attributes, max_packet_size)). Any other keyword is a firmware field\n"
     "(see Adapter.firmware()), e.g. add_adapter(channel_count=2, device_name='alpha')."},
    {"add_device", KW(add_device), METH_VARARGS | METH_KEYWORDS,
     "add_device(vendor_id, product_id, serial=None, *, bus_number=0, address=0, "
     "bus_id=None, sysfs_path=None)\n--\n\n"
     "Attaches a device that is no simulated adapter (it cannot be opened); returns its "
     "record."},
    {"adapters", adapters, METH_NOARGS, "adapters()\n--\n\nThe adapters in enumeration order."},
    {"find", find, METH_O, "find(serial)\n--\n\nThe adapter with this serial number, or None."},
    {"set_enumeration_delay", set_enumeration_delay, METH_O,
     "set_enumeration_delay(delay_ms)\n--\n\n"},
    {"fail_enumeration", KW(fail_enumeration), METH_VARARGS | METH_KEYWORDS,
     "fail_enumeration(times=1, text='cannot read /sys/bus/usb/devices')\n--\n\n"
     "The next `times` enumerations fail (None: until fail_enumeration(0))."},
    {"enumeration_count", enumeration_count, METH_NOARGS, "enumeration_count()\n--\n\n"},
    {"enumerate", enumerate_records, METH_NOARGS,
     "enumerate()\n--\n\nThe records the host enumerates now (counts as an enumeration)."},
    {"open_node_paths", open_node_paths, METH_NOARGS,
     "open_node_paths()\n--\n\nNode paths of every open simulated device, in opening order."},
    {"rx_record", KW(rx_record), METH_VARARGS | METH_KEYWORDS,
     "rx_record(id_word=0, data=b'', *, dlc=None, flags=0, channel=0, timestamp=0, spare=0, "
     "extended=False, remote=False, error=False)\n--\n\n"
     "A 24-byte receive record: channel, dlc (default len(data)), flags, spare, id_word\n"
     "(extended/remote/error set bits 31/30/29), 8 data bytes, 64-bit timestamp."},
    {"tx_result", KW(tx_result), METH_VARARGS | METH_KEYWORDS,
     "tx_result(slot, status=0, flags=0, timestamp=0, channel=0)\n--\n\n"
     "A 12-byte explicit transmit-result record."},
    {"tx_echo", KW(tx_echo), METH_VARARGS | METH_KEYWORDS,
     "tx_echo(echo_id, timestamp=0, channel=0)\n--\n\nA 10-byte legacy echo record."},
    {"start_log_probe", start_log_probe, METH_O,
     "start_log_probe(interval_ms)\n--\n\n"
     "Starts a native thread that logs a debug record under norvo_usb::device every\n"
     "interval_ms for the rest of the process; at exit it reports on stderr whether it\n"
     "still ran after the interpreter finalized."},
    {nullptr, nullptr, 0, nullptr},
};

#undef KW

// long long takes the differently typed constants without a cast, but PyModule_AddIntConstant
// receives a long, so a value has to fit that type too.
struct IntConstant {
  const char* name;
  long long value;
};

// These names are the module's public interface, so renaming one breaks the tests that use it.
// Most values come from the shared constants and follow them; the vendor and product IDs are
// literals that have to stay equal to the defaults in AdapterOptions.
const IntConstant kConstants[] = {
    {"EP_RX", kRxEndpoint},
    {"EP_TX", kTxOutEndpoint},
    {"EP_RESULTS", kTxResultEndpoint},
    {"REQ_GET_DEVICE_INFO", request::kGetDeviceInfo},
    {"REQ_GET_DEVICE_CAPABILITIES", request::kGetDeviceCapabilities},
    {"REQ_GET_BT_CONST", request::kGetBtConst},
    {"REQ_GET_BERR", request::kGetBerr},
    {"REQ_GET_LAST_ERROR", request::kGetLastError},
    {"REQ_GET_TEMPERATURES", request::kGetTemperatures},
    {"REQ_CAN_BITTIMING", request::kCanBittiming},
    {"REQ_BUS", request::kBus},
    {"REQ_MODE", request::kMode},
    {"REQ_TERMINATION_STATE", request::kTerminationState},
    {"REQ_LED_MODE", request::kLedMode},
    {"REQ_DEVICE_NAME", request::kDeviceName},
    {"REQ_CHANNEL", request::kChannel},
    {"REQ_TX_RESULT_MODE", request::kTxResultMode},
    {"REQ_SETTINGS_STATUS", request::kSettingsStatus},
    {"REQ_SET_INTERFACE_NAME", request::kSetInterfaceName},
    {"REQ_RESET_CAN", request::kResetCan},
    {"REQ_IDENTIFY", request::kIdentify},
    {"REQ_RESET_TIMESTAMP", request::kResetTimestamp},
    {"REQ_FLUSH_TX_QUEUE", request::kFlushTxQueue},
    {"REQ_RESET_DEVICE", request::kResetDevice},
    {"REQ_RESET_TO_BOOTLOADER", request::kResetToBootloader},
    {"REQ_CANCEL_TX", request::kCancelTx},
    {"FEATURE_IDENTIFY", feature::kIdentify},
    {"FEATURE_TERMINATION", feature::kTermination},
    {"FEATURE_LED_CONTROL", feature::kLedControl},
    {"FEATURE_TEMPERATURE", feature::kTemperature},
    {"FEATURE_TX_RESULTS", feature::kTxResults},
    {"FEATURE_CANCEL_TX", feature::kCancelTx},
    {"FEATURE_BITTIMING_SNAPSHOT", feature::kBittimingSnapshot},
    {"FEATURES_ALL", feature::kAll},
    {"MODE_LOOPBACK", mode::kLoopback},
    {"MODE_LISTEN_ONLY", mode::kListenOnly},
    {"MODE_TRIPLE_SAMPLING", mode::kTripleSampling},
    {"MODE_ONE_SHOT", mode::kOneShot},
    {"MODE_BERR_REPORTING", mode::kBerrReporting},
    {"MODE_FD", mode::kFd},
    {"MODE_PRESUME_ACK", mode::kPresumeAck},
    {"MODE_FD_NON_ISO", mode::kFdNonIso},
    {"BUS_ERROR_ACTIVE", bus_state::kErrorActive},
    {"BUS_ERROR_WARNING", bus_state::kErrorWarning},
    {"BUS_ERROR_PASSIVE", bus_state::kErrorPassive},
    {"BUS_OFF", bus_state::kBusOff},
    {"BUS_STOPPED", bus_state::kStopped},
    {"BUS_SLEEPING", bus_state::kSleeping},
    {"SETTINGS_IDLE", settings::kIdle},
    {"SETTINGS_PENDING", settings::kPending},
    {"SETTINGS_SAVED", settings::kSaved},
    {"SETTINGS_UNCHANGED", settings::kUnchanged},
    {"SETTINGS_INVALID", settings::kInvalid},
    {"SETTINGS_FLASH_ERROR", settings::kFlashError},
    {"SETTINGS_VERIFY_ERROR", settings::kVerifyError},
    {"SETTINGS_STUCK", settings::kStuck},
    {"TX_SUCCESS", tx_status::kSuccess},
    {"TX_FAILED", tx_status::kFailed},
    {"TX_ARBITRATION_LOST", tx_status::kArbitrationLost},
    {"TX_CANCELLED", tx_status::kCancelled},
    {"CANCEL_NOT_FOUND", cancel_outcome::kNotFound},
    {"CANCEL_QUEUED", cancel_outcome::kQueued},
    {"CANCEL_ABORT_REQUESTED", cancel_outcome::kAbortRequested},
    {"CANCEL_COMPLETED", cancel_outcome::kCompleted},
    {"CANCEL_AMBIGUOUS", cancel_outcome::kAmbiguous},
    {"CANCEL_UNSUPPORTED", cancel_outcome::kUnsupported},
    {"CANCEL_BUSY", cancel_outcome::kBusy},
    {"NORVO_VENDOR_ID", 0x16C0},
    {"NORVO_PRODUCT_ID", 0x27D8},
};

// Runs once for each module object the interpreter creates. Returning -1 with the error set makes
// the import fail, and the state is then released through module_free.
int module_exec(PyObject* module) {
  if (add_adapter_type(module) < 0) return -1;
  for (const auto& c : kConstants) {
    if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
  }
  // The std::string supplies the terminating NUL that PyModule_AddStringConstant relies on; Python
  // copies the text, so the local may go away.
  std::string prefix(usb::kSerialVendorPrefix);
  if (PyModule_AddStringConstant(module, "SERIAL_PREFIX", prefix.c_str()) < 0) return -1;
  return 0;
}

// Reports the state's reference to the adapter type, so that the garbage collector can find cycles
// running through it. Any further Python reference added to ModuleState needs a visit here and a
// clear in module_clear. The macro requires the parameter names visit and arg.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  Py_VISIT(module_state(module)->adapter_type);
  return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so a second call does nothing. That
// matters because the collector may have cleared the module before module_free does it again.
int module_clear(PyObject* module) {
  Py_CLEAR(module_state(module)->adapter_type);
  return 0;
}

// Drops the type reference when the module goes away without a collector pass; the interpreter
// frees the state memory itself.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// The exec slot selects multi-phase initialization: the interpreter creates the module and its
// state first, then calls module_exec to fill it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Static because the interpreter keeps using it for the life of the module. Only the adapter type
// is held per module object; the bus is shared by the whole process, so a fresh import does not
// give a fresh bus.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "norvo_sim",
    "Control of the simulated USB bus that the simulator build of norvo_pythoncan_ext\n"
    "talks to (one bus per process). See sim/README.md.\n\n"
    "Typical use: reset(); a = add_adapter(device_name='alpha'); then open the adapter\n"
    "with norvo_pythoncan_ext and inspect a.requests(), a.bulk_out_records(), a.events(),\n"
    "or inject faults with a.override(...), a.feed(...), a.queue_out_action(...).",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

}  // namespace norvo::sim::py

// Returns the definition, not a finished module, and the import machinery does the rest. It stands
// outside the namespace with C linkage because Python looks up the symbol as PyInit_ plus the
// module name.
PyMODINIT_FUNC PyInit_norvo_sim() { return PyModuleDef_Init(&norvo::sim::py::module_def); }
