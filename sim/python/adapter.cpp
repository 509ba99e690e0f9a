// norvo_sim.Adapter: one simulated adapter, its fault injection and observation.
//
// Every method returns at once, except the wait_* methods, which release the interpreter
// lock while they wait.
#include <cerrno>

#include "sim/python/common.hpp"

namespace norvo::sim::py {

// Must stay outside the unnamed namespace below: declared in there it would have internal linkage
// and not link to its definition.
bool build_rx_record(PyObject* args, PyObject* kwargs, RxRecord* record);  // module.cpp

namespace {

// The Python object holds a pointer to a heap-allocated shared_ptr, hence the two dereferences.
// The result is borrowed and lasts only while something owns the Adapter, which `self` does for
// the length of a call.
Adapter& adapter_of(PyObject* self) { return **reinterpret_cast<AdapterObject*>(self)->adapter; }
// Copies the shared_ptr, so the caller owns a share of its own. The waits use this because other
// Python threads run while they block.
std::shared_ptr<Adapter> shared_of(PyObject* self) {
  return *reinterpret_cast<AdapterObject*>(self)->adapter;
}

// Converts to a byte and no more: whether the adapter has such an endpoint is not checked here, so
// the number reaches the Adapter method as given.
bool parse_endpoint(PyObject* obj, std::uint8_t* out) { return to_u8(obj, "endpoint", out); }

// ---- type slots

void adapter_dealloc(PyObject* self) {
  // Read before the memory goes, because tp_free needs it and the last line still uses it once
  // `self` is gone.
  PyTypeObject* type = Py_TYPE(self);
  // Frees the shared_ptr that wrap_adapter allocated. The Adapter itself ends only if this was the
  // last share; the simulated bus or another wrapper may still hold one.
  delete reinterpret_cast<AdapterObject*>(self)->adapter;
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type, taken by PyObject_New. Without this
  // release the type would leak one reference per wrapper.
  Py_DECREF(type);
}

PyObject* adapter_repr(PyObject* self) {
  // The serial is optional, so its text is fetched only when the record has one. Strings returned
  // by value live to the end of the full expression, which keeps the c_str() pointers valid during
  // formatting.
  Adapter& a = adapter_of(self);
  return PyUnicode_FromFormat("<norvo_sim.Adapter serial=%s node=%s%s>",
                              a.record().serial ? a.serial().c_str() : "None",
                              a.node_path().c_str(), a.unplugged() ? " unplugged" : "");
}

PyObject* adapter_richcompare(PyObject* a, PyObject* b, int op) {
  // The type check has to come before adapter_of, whose cast would misread a foreign object.
  // NotImplemented makes Python raise TypeError for `<` and fall back to identity for `==` with
  // another type.
  if (Py_TYPE(a) != Py_TYPE(b) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  // Compares the Adapter addresses, not the wrappers: two Python objects made for one adapter are
  // equal.
  bool same = &adapter_of(a) == &adapter_of(b);
  return PyBool_FromLong(op == Py_EQ ? same : !same);
}

Py_hash_t adapter_hash(PyObject* self) {
  // Hashes the same address that equality compares, so equal wrappers hash alike. The shift drops
  // low bits that alignment tends to keep at zero, and as it clears the top bits too, the result
  // cannot be -1, which Python reserves for errors.
  return static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(&adapter_of(self)) >> 4);
}

// ---- properties

PyObject* get_serial(PyObject* self, void*) {
  const auto& serial = adapter_of(self).record().serial;
  if (!serial) Py_RETURN_NONE;
  // With "replace", bytes that are not valid UTF-8 turn into replacement characters, so a test can
  // use an odd serial without this property raising.
  return PyUnicode_DecodeUTF8(serial->data(), static_cast<Py_ssize_t>(serial->size()), "replace");
}
PyObject* get_node_path(PyObject* self, void*) {
  return PyUnicode_FromString(adapter_of(self).node_path().c_str());
}
PyObject* get_record(PyObject* self, void*) { return record_to_py(adapter_of(self).record()); }
PyObject* get_unplugged(PyObject* self, void*) {
  return PyBool_FromLong(adapter_of(self).unplugged());
}

// The setter column is null throughout, so assigning to one of these attributes raises
// AttributeError. State changes go through methods instead.
PyGetSetDef adapter_getset[] = {
    {"serial", get_serial, nullptr, "The serial number (None for a record without one).", nullptr},
    {"node_path", get_node_path, nullptr, "The device node path, \"/dev/bus/usb/BBB/DDD\".",
     nullptr},
    {"record", get_record, nullptr, "The enumeration record as a dict.", nullptr},
    {"unplugged", get_unplugged, nullptr, "True once unplug() was called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- firmware

PyObject* set_firmware(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The keywords are field names that prepare_fields resolves, so no argument parser runs here and
  // positional arguments must be refused by hand.
  if (PyTuple_GET_SIZE(args) != 0) {
    PyErr_SetString(PyExc_TypeError, "set_firmware takes keyword arguments only");
    return nullptr;
  }
  // All values are converted before the firmware is touched. One bad field therefore leaves the
  // whole state unchanged, and no Python error can arise inside the callback.
  auto prepared = prepare_fields(kwargs);
  if (!prepared) return nullptr;
  adapter_of(self).with_firmware([&](Firmware& f) { apply_fields(*prepared, f.state()); });
  Py_RETURN_NONE;
}

PyObject* firmware(PyObject* self, PyObject*) {
  // State and timestamp are copied in a single with_firmware call so that they belong to the same
  // moment. The dict is built afterwards, which keeps Python allocation out of the callback.
  FirmwareState state;
  std::uint64_t ts = 0;
  adapter_of(self).with_firmware([&](Firmware& f) {
    state = f.state();
    ts = f.timestamp_us();
  });
  return fields_to_dict(state, ts);
}

// ---- control overrides

bool parse_match(PyObject* request, PyObject* value, PyObject* direction, ControlMatch* match) {
  if (!to_u8(request, "request", &match->request)) return false;
  // Null (not passed) and None both leave the optional empty, so the match is not narrowed by
  // wValue; 0 is a real value and does narrow it. The direction below works the same way.
  if (value && value != Py_None) {
    std::uint16_t v;
    if (!to_u16(value, "value", &v)) return false;
    match->value = v;
  }
  if (direction && direction != Py_None) {
    // `text` is null in two cases: the object is not a str, or it is one that has no UTF-8 form,
    // such as a lone surrogate. Only the second has already set an exception.
    const char* text = PyUnicode_Check(direction) ? PyUnicode_AsUTF8(direction) : nullptr;
    if (text && std::string(text) == "in") {
      match->in = true;
    } else if (text && std::string(text) == "out") {
      match->in = false;
    } else {
      // Keeps an encoding error raised above instead of covering it with the general message.
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "direction must be 'in', 'out' or None");
      return false;
    }
  }
  return true;
}

PyObject* override_control(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"request", "value",      "direction", "uses",     "reply", "stall",
                             "timeout", "disconnect", "errno",     "delay_ms", nullptr};
  PyObject *request, *value = nullptr, *direction = nullptr, *uses = nullptr, *reply = nullptr,
                     *err = nullptr, *delay = nullptr;
  int stall = 0, timeout = 0, disconnect = 0;
  // After `request` all arguments are keyword-only ($). The format letters, the names in kw and
  // the pointers run in parallel, so a new option must be added at the same position in all three;
  // `p` stores 0 or 1 into an int.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOpppOO", const_cast<char**>(kw), &request,
                                   &value, &direction, &uses, &reply, &stall, &timeout, &disconnect,
                                   &err, &delay)) {
    return nullptr;
  }
  ControlMatch match;
  if (!parse_match(request, value, direction, &match)) return nullptr;
  std::size_t count;
  if (!to_uses(uses, &count)) return nullptr;
  // Tests for presence, not truth, so reply=b'' counts as a reply of no bytes and errno=0 as a
  // given errno.
  bool has_reply = reply && reply != Py_None;
  bool has_err = err && err != Py_None;
  // Adds five terms that are each 0 or 1. reply=b'' with stall=True gives 2 and is refused;
  // delay_ms is left out of the sum because it combines with whichever action is chosen.
  if (has_reply + stall + timeout + disconnect + has_err > 1) {
    PyErr_SetString(PyExc_ValueError,
                    "give at most one of reply, stall, timeout, disconnect and errno");
    return nullptr;
  }
  // Stays in place when no action was named. With delay_ms alone, the firmware still answers, only
  // later.
  ControlAction action = ControlAction::firmware();
  if (has_reply) {
    std::vector<std::uint8_t> bytes;
    if (!to_bytes(reply, "reply", &bytes)) return nullptr;
    action = ControlAction::reply_with(std::move(bytes));
  } else if (stall) {
    action = ControlAction::stall();
  } else if (timeout) {
    action = ControlAction::timeout();
  } else if (disconnect) {
    action = ControlAction::disconnect();
  } else if (has_err) {
    std::uint64_t code;
    // The bound makes the narrowing cast to int below lossless.
    if (!to_u64(err, 4095, "errno", &code)) return nullptr;
    action = ControlAction::error(static_cast<int>(code));
  }
  if (delay && delay != Py_None) {
    Duration d;
    if (!to_duration_ms(delay, "delay_ms", &d)) return nullptr;
    // Wraps the action picked above, so the delay must be applied after the choice; set earlier,
    // it would be overwritten by the assignments in the branches.
    action = action.after(d);
  }
  // The id returned here is what remove_override and override_uses_left expect back.
  return PyLong_FromSize_t(adapter_of(self).override_control(match, std::move(action), count));
}

PyObject* remove_override(PyObject* self, PyObject* arg) {
  std::uint64_t id;
  // Ids leave override_control as size_t, so a number above SIZE_MAX cannot be one and fails at
  // conversion instead of being cut down to some other id.
  if (!to_u64(arg, SIZE_MAX, "id", &id)) return nullptr;
  adapter_of(self).remove_override(id);
  Py_RETURN_NONE;
}

PyObject* override_uses_left(PyObject* self, PyObject* arg) {
  std::uint64_t id;
  if (!to_u64(arg, SIZE_MAX, "id", &id)) return nullptr;
  std::size_t left = adapter_of(self).override_uses_left(id);
  // kForever is a marker, not a count. It becomes None, the same value that stands for unlimited
  // uses when the override is made.
  if (left == kForever) Py_RETURN_NONE;
  return PyLong_FromSize_t(left);
}

PyObject* clear_overrides(PyObject* self, PyObject*) {
  adapter_of(self).clear_overrides();
  Py_RETURN_NONE;
}

PyObject* script_control(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"request", "replies", "value", "direction", nullptr};
  PyObject *request, *replies, *value = nullptr, *direction = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO", const_cast<char**>(kw), &request,
                                   &replies, &value, &direction)) {
    return nullptr;
  }
  ControlMatch match;
  if (!parse_match(request, value, direction, &match)) return nullptr;
  // Accepts any iterable: a list or tuple is used as it is, anything else is first copied into a
  // list. The items read below are borrowed from `seq`, which must outlive the loop.
  Ref seq(PySequence_Fast(replies, "replies must be a sequence of bytes or None"));
  if (!seq) return nullptr;
  // An empty optional means a stall, an empty vector a reply without data. [b'\x01', None, b'']
  // scripts a one-byte reply, then a stall, then an empty reply.
  std::vector<std::optional<std::vector<std::uint8_t>>> list;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (item == Py_None) {
      list.emplace_back(std::nullopt);
      continue;
    }
    std::vector<std::uint8_t> bytes;
    if (!to_bytes(item, "reply", &bytes)) return nullptr;
    list.emplace_back(std::move(bytes));
  }
  // Reached only when the whole list converted, so a bad third item does not leave the first two
  // scripted.
  adapter_of(self).script_control(match, std::move(list));
  Py_RETURN_NONE;
}

// ---- bulk IN

PyObject* feed(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"endpoint", "data", "chunks", nullptr};
  PyObject *ep_obj, *data, *chunks = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", const_cast<char**>(kw), &ep_obj, &data,
                                   &chunks)) {
    return nullptr;
  }
  std::uint8_t ep;
  std::vector<std::uint8_t> bytes;
  if (!parse_endpoint(ep_obj, &ep) || !to_bytes(data, "data", &bytes)) return nullptr;
  // Without sizes the data goes in as one chunk. An empty sequence is not the same as None: it
  // takes the path below with no sizes.
  if (chunks == nullptr || chunks == Py_None) {
    adapter_of(self).feed_in(ep, std::move(bytes));
    Py_RETURN_NONE;
  }
  Ref seq(PySequence_Fast(chunks, "chunks must be a sequence of sizes"));
  if (!seq) return nullptr;
  std::vector<std::size_t> sizes;
  // The sizes are converted in full before anything is queued. With 10 bytes and chunks=[4, 4] the
  // endpoint gets chunks of 4, 4 and the remaining 2.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    std::uint64_t n;
    if (!to_u64(PySequence_Fast_GET_ITEM(seq.get(), i), UINT32_MAX, "chunk size", &n)) {
      return nullptr;
    }
    sizes.push_back(n);
  }
  adapter_of(self).feed_in_chunks(ep, bytes, sizes);
  Py_RETURN_NONE;
}

PyObject* feed_record(PyObject* self, PyObject* args, PyObject* kwargs) {
  RxRecord record;
  // The arguments go to the builder unparsed, so names, defaults and error messages are settled
  // there. A false result means its exception is already set.
  if (!build_rx_record(args, kwargs, &record)) return nullptr;
  adapter_of(self).feed_rx_record(record);
  Py_RETURN_NONE;
}

// Common body of fail_next_in and queue_in_failure, which take the same arguments. `next` is fixed
// by the two wrappers below and cannot be set from Python; it decides whether the failure goes
// ahead of the queued data or behind it.
PyObject* in_failure(PyObject* self, PyObject* args, PyObject* kwargs, bool next) {
  static const char* kw[] = {"endpoint", "status", "errno", nullptr};
  PyObject *ep_obj, *status_obj;
  int code = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|i", const_cast<char**>(kw), &ep_obj,
                                   &status_obj, &code)) {
    return nullptr;
  }
  std::uint8_t ep;
  TransferStatus status;
  // `code` goes in by address because `status` may itself be an errno number, so read it only
  // after this call. The || stops at the first failed conversion, leaving a single exception set.
  if (!parse_endpoint(ep_obj, &ep) || !to_status(status_obj, &status, &code)) return nullptr;
  if (next) {
    adapter_of(self).fail_next_in(ep, status, code);
  } else {
    adapter_of(self).queue_in_failure(ep, status, code);
  }
  Py_RETURN_NONE;
}

PyObject* fail_next_in(PyObject* self, PyObject* args, PyObject* kwargs) {
  return in_failure(self, args, kwargs, true);
}
PyObject* queue_in_failure(PyObject* self, PyObject* args, PyObject* kwargs) {
  return in_failure(self, args, kwargs, false);
}

PyObject* set_in_flood(PyObject* self, PyObject* args) {
  PyObject *ep_obj, *data;
  if (!PyArg_ParseTuple(args, "OO", &ep_obj, &data)) return nullptr;
  std::uint8_t ep;
  if (!parse_endpoint(ep_obj, &ep)) return nullptr;
  std::optional<std::vector<std::uint8_t>> chunk;
  // None gives an empty optional, which ends the flood. b'' is different: the optional then holds
  // an empty chunk, and transfers go on completing at once with no data.
  if (data != Py_None) {
    std::vector<std::uint8_t> bytes;
    if (!to_bytes(data, "data", &bytes)) return nullptr;
    chunk = std::move(bytes);
  }
  adapter_of(self).set_in_flood(ep, std::move(chunk));
  Py_RETURN_NONE;
}

PyObject* set_in_cancel_stuck(PyObject* self, PyObject* args) {
  PyObject *ep_obj, *flag;
  if (!PyArg_ParseTuple(args, "OO", &ep_obj, &flag)) return nullptr;
  std::uint8_t ep;
  bool stuck;
  if (!parse_endpoint(ep_obj, &ep) || !to_bool(flag, &stuck)) return nullptr;
  // Setting False only changes what happens to later cancellations; transfers already stuck come
  // back through release_stuck_in.
  adapter_of(self).set_in_cancel_stuck(ep, stuck);
  Py_RETURN_NONE;
}

// Makes a METH_O function out of an Adapter method. The method is a template argument, not a
// run-time value, so each instantiation is a plain function whose address can stand in the method
// table. The member's signature must match exactly, including constness.
template <void (Adapter::*method)(std::uint8_t)>
PyObject* endpoint_action(PyObject* self, PyObject* arg) {
  std::uint8_t ep;
  if (!parse_endpoint(arg, &ep)) return nullptr;
  (adapter_of(self).*method)(ep);
  Py_RETURN_NONE;
}

// Counterpart of endpoint_action for const queries that return a size; the count becomes a Python
// int.
template <std::size_t (Adapter::*method)(std::uint8_t) const>
PyObject* endpoint_count(PyObject* self, PyObject* arg) {
  std::uint8_t ep;
  if (!parse_endpoint(arg, &ep)) return nullptr;
  return PyLong_FromSize_t((adapter_of(self).*method)(ep));
}

PyObject* endpoint_claimed(PyObject* self, PyObject* arg) {
  std::uint8_t ep;
  if (!parse_endpoint(arg, &ep)) return nullptr;
  return PyBool_FromLong(adapter_of(self).endpoint_claimed(ep));
}

// ---- transmit results

PyObject* hold_tx_results(PyObject* self, PyObject* args) {
  // Borrowed default: a call without arguments holds the results, and only an explicit false value
  // turns holding off.
  PyObject* flag = Py_True;
  if (!PyArg_ParseTuple(args, "|O", &flag)) return nullptr;
  bool hold;
  if (!to_bool(flag, &hold)) return nullptr;
  adapter_of(self).hold_tx_results(hold);
  Py_RETURN_NONE;
}

PyObject* release_tx_results(PyObject* self, PyObject* args) {
  PyObject* order = Py_None;
  if (!PyArg_ParseTuple(args, "|O", &order)) return nullptr;
  // Left empty for None, which the adapter takes as "all, in order". Given [2, 0], it reports the
  // third held result and then the first. An explicit empty order would look the same as None, so
  // it has to return before the call.
  std::vector<std::size_t> indices;
  if (order != Py_None) {
    Ref seq(PySequence_Fast(order, "order must be a sequence of indices"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      std::uint64_t index;
      if (!to_u64(PySequence_Fast_GET_ITEM(seq.get(), i), UINT32_MAX, "index", &index)) {
        return nullptr;
      }
      indices.push_back(index);
    }
    if (indices.empty()) Py_RETURN_NONE;  // an empty order releases nothing
  }
  adapter_of(self).release_tx_results(indices);
  Py_RETURN_NONE;
}

PyObject* held_tx_results(PyObject* self, PyObject*) {
  // Works on a local copy, so frames sent while the list is being built do not disturb the loop.
  auto held = adapter_of(self).held_tx_results();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& h : held) {
    Ref d(PyDict_New());
    // The chain stops at the first failure and keeps its exception. Nothing here checks or
    // releases the new value objects, so dict_put is relied on to take them over and to report a
    // null one.
    if (!d || !dict_put(d.get(), "slot", PyLong_FromLong(h.slot)) ||
        !dict_put(d.get(), "status", PyLong_FromLong(h.status)) ||
        !dict_put(d.get(), "flags", PyLong_FromLong(h.flags)) ||
        !dict_put(d.get(), "record", bytes_to_py(h.out_record)) ||
        PyList_Append(list.get(), d.get()) < 0) {
      return nullptr;
    }
  }
  // Hands the reference to the caller. On the error paths Ref drops the list instead, together
  // with the dicts already in it.
  return list.release();
}

// ---- bulk OUT

PyObject* queue_out_action(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"kind", "bytes", "status", "errno", "delay_ms", nullptr};
  const char* kind;
  PyObject *bytes_obj = nullptr, *status_obj = nullptr, *delay_obj = nullptr;
  int code = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|$OOiO", const_cast<char**>(kw), &kind,
                                   &bytes_obj, &status_obj, &code, &delay_obj)) {
    return nullptr;
  }
  // Copied into a string so that the == tests below compare text; on the bare pointer they would
  // compare addresses.
  std::string k = kind;
  OutAction action;
  if (k == "normal") {
    action = OutAction::normal();
  } else if (k == "partial") {
    std::uint64_t n = 0;
    // Without `bytes` n stays 0, so the transfer takes nothing at all.
    if (bytes_obj && !to_u64(bytes_obj, UINT32_MAX, "bytes", &n)) return nullptr;
    action = OutAction::partial(n);
  } else if (k == "stall") {
    action = OutAction::stall();
    // A stall reports EPIPE, as Linux does for a halted endpoint, unless the caller gave another
    // errno.
    action.error_code = code ? code : EPIPE;
  } else if (k == "fail") {
    // Three cases. A given status wins, and to_status may fill `code` too. With only errno=5 the
    // status is derived from 5. With neither, the result is Fault with code 0.
    TransferStatus status = TransferStatus::Fault;
    if (status_obj && !to_status(status_obj, &status, &code)) return nullptr;
    if (!status_obj && code != 0) status = usb::status_from_errno(code);
    action = OutAction::fail(status, code);
  } else if (k == "timeout") {
    action = OutAction::timeout();
  } else if (k == "hang") {
    action = OutAction::hang();
  } else if (k == "delay") {
    Duration d{0};
    // Without delay_ms the delay is zero.
    if (delay_obj && !to_duration_ms(delay_obj, "delay_ms", &d)) return nullptr;
    action = OutAction::delayed(d);
  } else {
    PyErr_Format(PyExc_ValueError,
                 "unknown OUT action '%s' (normal, partial, stall, fail, timeout, hang, delay)",
                 kind);
    return nullptr;
  }
  // Each kind reads only its own keywords: bytes=5 with kind 'timeout' is not looked at. An
  // unknown kind has returned above, so nothing is queued for it.
  adapter_of(self).queue_out_action(action);
  Py_RETURN_NONE;
}

// ---- device faults

PyObject* fail_clear_halt(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"status", "errno", "uses", nullptr};
  PyObject *status_obj, *uses_obj = nullptr;
  int code = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iO", const_cast<char**>(kw), &status_obj, &code,
                                   &uses_obj)) {
    return nullptr;
  }
  TransferStatus status;
  std::size_t uses = 1;
  if (!to_status(status_obj, &status, &code)) return nullptr;
  // Null is tested here because a missing `uses` means once. In override_control it means without
  // limit, and the null is passed on to to_uses.
  if (uses_obj && !to_uses(uses_obj, &uses)) return nullptr;
  adapter_of(self).fail_clear_halt(status, code, uses);
  Py_RETURN_NONE;
}

PyObject* set_held_elsewhere(PyObject* self, PyObject* args) {
  // A call without arguments marks the interface as held; False gives it back.
  PyObject* flag = Py_True;
  if (!PyArg_ParseTuple(args, "|O", &flag)) return nullptr;
  bool held;
  if (!to_bool(flag, &held)) return nullptr;
  adapter_of(self).set_held_elsewhere(held);
  Py_RETURN_NONE;
}

// Serves the two failure setters. A text arms the failure and None passes an empty optional, which
// takes it back.
template <void (Adapter::*method)(std::optional<std::string>)>
PyObject* set_optional_text(PyObject* self, PyObject* arg) {
  std::optional<std::string> text;
  if (!to_optional_text(arg, "text", &text)) return nullptr;
  (adapter_of(self).*method)(std::move(text));
  Py_RETURN_NONE;
}

PyObject* set_endpoints(PyObject* self, PyObject* arg) {
  Ref seq(PySequence_Fast(
      arg, "endpoints must be a sequence of (address, attributes, max_packet_size)"));
  if (!seq) return nullptr;
  std::vector<EndpointDescriptor> list;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    PyObject *a, *b, *c;
    // PyArg_ParseTuple needs a real tuple of exactly three items, so a list such as [0x81, 2, 64]
    // is refused. a, b and c are borrowed from the item and stay valid while `seq` holds it.
    if (!PyArg_ParseTuple(item, "OOO", &a, &b, &c)) return nullptr;
    EndpointDescriptor d;
    // As an example, (0x81, 2, 64) describes a bulk IN endpoint with 64-byte packets, attributes 2
    // being the bulk type.
    if (!to_u8(a, "address", &d.address) || !to_u8(b, "attributes", &d.attributes) ||
        !to_u16(c, "max_packet_size", &d.max_packet_size)) {
      return nullptr;
    }
    list.push_back(d);
  }
  // The list is handed over complete, so a malformed entry leaves the adapter's descriptors as
  // they were.
  adapter_of(self).set_endpoints(std::move(list));
  Py_RETURN_NONE;
}

PyObject* endpoints(PyObject* self, PyObject*) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& d : adapter_of(self).endpoints()) {
    // The narrow integer fields are promoted to int when passed as variable arguments, which is
    // what `i` expects. The tuples have the shape set_endpoints takes, so a test can read them,
    // alter one and set them again.
    Ref t(Py_BuildValue("(iii)", d.address, d.attributes, d.max_packet_size));
    if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* set_open_delay(PyObject* self, PyObject* arg) {
  Duration d;
  if (!to_duration_ms(arg, "delay_ms", &d)) return nullptr;
  adapter_of(self).set_open_delay(d);
  Py_RETURN_NONE;
}

// Wraps a method without arguments or result. It runs with the interpreter lock held, so use it
// only for methods that return at once; one that waits needs the pattern of the wait_* functions.
template <void (Adapter::*method)()>
PyObject* plain_action(PyObject* self, PyObject*) {
  (adapter_of(self).*method)();
  Py_RETURN_NONE;
}

template <std::size_t (Adapter::*method)() const>
PyObject* plain_count(PyObject* self, PyObject*) {
  return PyLong_FromSize_t((adapter_of(self).*method)());
}

// The bool version of plain_count. The three templates differ only in how they turn the result
// into a Python object.
template <bool (Adapter::*method)() const>
PyObject* plain_flag(PyObject* self, PyObject*) {
  return PyBool_FromLong((adapter_of(self).*method)());
}

// ---- observation

PyObject* control_log(PyObject* self, PyObject*) {
  // A copy of the log, so transfers arriving during the loop neither invalidate the iteration nor
  // show up halfway in the result.
  auto log = adapter_of(self).control_log();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : log) {
    Ref d(PyDict_New());
    // One long condition, so that the first failed allocation ends the whole call with its
    // exception. PyList_Append takes its own reference; `d` still drops ours at the end of each
    // round.
    if (!d || !dict_put(d.get(), "request_type", PyLong_FromLong(r.setup.request_type)) ||
        !dict_put(d.get(), "request", PyLong_FromLong(r.setup.request)) ||
        !dict_put(d.get(), "value", PyLong_FromLong(r.setup.value)) ||
        !dict_put(d.get(), "index", PyLong_FromLong(r.setup.index)) ||
        !dict_put(d.get(), "length", PyLong_FromLong(r.setup.length)) ||
        !dict_put(d.get(), "setup", bytes_to_py(r.setup_bytes)) ||
        !dict_put(d.get(), "data", bytes_to_py(r.out_data)) ||
        !dict_put(d.get(), "status", status_to_py(r.status)) ||
        !dict_put(d.get(), "errno", PyLong_FromLong(r.error_code)) ||
        !dict_put(d.get(), "reply", bytes_to_py(r.reply)) ||
        !dict_put(d.get(), "overridden", PyBool_FromLong(r.overridden)) ||
        !dict_put(d.get(), "sequence", PyLong_FromUnsignedLongLong(r.sequence)) ||
        PyList_Append(list.get(), d.get()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

PyObject* requests(PyObject* self, PyObject*) {
  // Uses the same log as control_log, so the n-th code here belongs to the n-th entry there,
  // provided no transfer came between the two calls.
  auto log = adapter_of(self).control_log();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : log) {
    Ref v(PyLong_FromLong(r.setup.request));
    if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
  }
  return list.release();
}

// A list of bytes objects, one per byte sequence.
template <class Sequences>
PyObject* bytes_list(const Sequences& sequences) {
  // Goes through the sequences by const reference. In the callers below, a log returned by value
  // lives until this function has returned.
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& bytes : sequences) {
    Ref b(bytes_to_py(bytes));
    if (!b || PyList_Append(list.get(), b.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* setup_packets(PyObject* self, PyObject*) {
  return bytes_list(adapter_of(self).setup_packets());
}

PyObject* bulk_out_records(PyObject* self, PyObject*) {
  return bytes_list(adapter_of(self).bulk_out_records());
}

PyObject* events(PyObject* self, PyObject*) {
  // Copied for the same reason as the control log: hosts may open and close nodes while the dicts
  // are built.
  auto list_in = adapter_of(self).events();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& e : list_in) {
    Ref d(PyDict_New());
    if (!d || !dict_put(d.get(), "kind", PyUnicode_FromString(event_kind_name(e.kind))) ||
        !dict_put(d.get(), "path", PyUnicode_FromString(e.path.c_str())) ||
        !dict_put(d.get(), "number", PyLong_FromLong(e.number)) ||
        !dict_put(d.get(), "outstanding", PyLong_FromSize_t(e.outstanding)) ||
        !dict_put(d.get(), "text", PyUnicode_FromString(e.text.c_str())) ||
        !dict_put(d.get(), "sequence", PyLong_FromUnsignedLongLong(e.sequence)) ||
        PyList_Append(list.get(), d.get()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

// ---- waits (the interpreter lock is released while waiting)

PyObject* wait_result(bool ok) { return PyBool_FromLong(ok); }

// Pattern of the simple waits: convert the arguments under the interpreter lock, take a share of
// the adapter, wait without the lock, then build the result with the lock held again. Running out
// of time returns False and raises nothing.
PyObject* wait_control_count(PyObject* self, PyObject* args) {
  PyObject *n_obj, *t_obj;
  if (!PyArg_ParseTuple(args, "OO", &n_obj, &t_obj)) return nullptr;
  std::uint64_t n;
  Duration t;
  if (!to_u64(n_obj, SIZE_MAX, "count", &n) || !to_duration_ms(t_obj, "timeout_ms", &t)) {
    return nullptr;
  }
  // Taken while the lock is still held. The share keeps the Adapter alive through the wait,
  // whatever other Python threads do in the meantime.
  auto a = shared_of(self);
  bool ok;
  {
    // The scope ends right after the wait, giving the lock back before wait_result makes a Python
    // object. No Python API may be called inside this block.
    ReleaseGil unlocked;
    ok = a->wait_control_count(n, t);
  }
  return wait_result(ok);
}

PyObject* wait_bulk_out_count(PyObject* self, PyObject* args) {
  PyObject *n_obj, *t_obj;
  if (!PyArg_ParseTuple(args, "OO", &n_obj, &t_obj)) return nullptr;
  std::uint64_t n;
  Duration t;
  if (!to_u64(n_obj, SIZE_MAX, "count", &n) || !to_duration_ms(t_obj, "timeout_ms", &t)) {
    return nullptr;
  }
  auto a = shared_of(self);
  bool ok;
  {
    // Other Python threads have to run here, or a test that sends its frames from one of them
    // could not make the count grow.
    ReleaseGil unlocked;
    ok = a->wait_bulk_out_count(n, t);
  }
  return wait_result(ok);
}

PyObject* wait_outstanding(PyObject* self, PyObject* args) {
  PyObject *ep_obj, *n_obj, *t_obj;
  if (!PyArg_ParseTuple(args, "OOO", &ep_obj, &n_obj, &t_obj)) return nullptr;
  std::uint8_t ep;
  std::uint64_t n;
  Duration t;
  // All three conversions can raise, so they come before the lock is released further down.
  if (!parse_endpoint(ep_obj, &ep) || !to_u64(n_obj, SIZE_MAX, "count", &n) ||
      !to_duration_ms(t_obj, "timeout_ms", &t)) {
    return nullptr;
  }
  auto a = shared_of(self);
  bool ok;
  {
    ReleaseGil unlocked;
    ok = a->wait_outstanding(ep, n, t);
  }
  return wait_result(ok);
}

PyObject* wait_idle(PyObject* self, PyObject* arg) {
  Duration t;
  if (!to_duration_ms(arg, "timeout_ms", &t)) return nullptr;
  // Own share for the time without the lock, as in the other waits.
  auto a = shared_of(self);
  bool ok;
  {
    ReleaseGil unlocked;
    ok = a->wait_idle(t);
  }
  return wait_result(ok);
}

PyObject* wait_until(PyObject* self, PyObject* args) {
  PyObject *predicate, *t_obj;
  if (!PyArg_ParseTuple(args, "OO", &predicate, &t_obj)) return nullptr;
  // Checked up front so that a wrong argument raises a clear TypeError at once, not from inside
  // the wait.
  if (!PyCallable_Check(predicate)) {
    PyErr_SetString(PyExc_TypeError, "predicate must be callable");
    return nullptr;
  }
  Duration t;
  if (!to_duration_ms(t_obj, "timeout_ms", &t)) return nullptr;
  auto a = shared_of(self);
  // Carry an exception out of the callback: wait_for knows only true and false, so the callback
  // stores the exception here and the code after the wait raises it.
  PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
  bool ok;
  {
    ReleaseGil unlocked;
    ok = a->wait_for(
        [&] {
          // At exit the wait ends here; ReleaseGil then parks the thread.
          if (exc_type || norvo::py::exit_forbids_lock()) return true;
          // The wait runs without the interpreter lock, so each call of the predicate has to take
          // it first and give it back before returning to wait_for.
          PyGILState_STATE gil = PyGILState_Ensure();
          bool result = false;
          PyObject* r = PyObject_CallNoArgs(predicate);
          if (r) {
            int truth = PyObject_IsTrue(r);
            Py_DECREF(r);
            // A negative truth means that the object's __bool__ raised. The result stays false
            // here, and the check below picks up that exception.
            if (truth >= 0) result = truth != 0;
          }
          if (PyErr_Occurred()) {
            // Fetching moves the exception out of the thread state into the three variables, which
            // now own the references. Returning true then ends the wait at once, and the exc_type
            // test at the top keeps the predicate from being called again.
            PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
            result = true;
          }
          // Balances the Ensure above on both the normal and the exception path; without it the
          // wait would go on holding the lock and block every other Python thread.
          PyGILState_Release(gil);
          return result;
        },
        t);
  }
  // Tested before `ok`, because a wait ended by an exception also reports true. PyErr_Restore
  // takes the three references back, so they must not be released here.
  if (exc_type) {
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return nullptr;
  }
  return wait_result(ok);
}

// ---- acting as a host (for checks of the scripting itself)

PyObject* host_control(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"request_type", "request", "value",      "index",
                             "length",       "data",    "timeout_ms", nullptr};
  PyObject *rt_obj, *req_obj, *value_obj = nullptr, *index_obj = nullptr, *len_obj = nullptr,
                              *data_obj = nullptr, *t_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOOO", const_cast<char**>(kw), &rt_obj,
                                   &req_obj, &value_obj, &index_obj, &len_obj, &data_obj, &t_obj)) {
    return nullptr;
  }
  SetupPacket setup;
  std::vector<std::uint8_t> data;
  // Used when timeout_ms is not passed.
  Duration timeout = std::chrono::seconds(1);
  // Optional arguments are converted only when present; otherwise the fields keep what SetupPacket
  // starts with and `data` stays empty.
  if (!to_u8(rt_obj, "request_type", &setup.request_type) ||
      !to_u8(req_obj, "request", &setup.request) ||
      (value_obj && !to_u16(value_obj, "value", &setup.value)) ||
      (index_obj && !to_u16(index_obj, "index", &setup.index)) ||
      (len_obj && !to_u16(len_obj, "length", &setup.length)) ||
      (data_obj && !to_bytes(data_obj, "data", &data)) ||
      (t_obj && !to_duration_ms(t_obj, "timeout_ms", &timeout))) {
    return nullptr;
  }
  // Bit 7 of the request type is the direction. For OUT the length comes from the data: type 0x40
  // with 3 bytes sends length 3, whatever `length` said. For IN, such as 0xC0, `length` stands as
  // the most the host will take.
  if ((setup.request_type & 0x80) == 0) setup.length = static_cast<std::uint16_t>(data.size());
  auto a = shared_of(self);
  // Stays empty when the open fails. That is how the code after the block tells a refused open
  // from a transfer that ran and ended badly.
  std::optional<usb::Completion> completion;
  std::string failure;
  {
    ReleaseGil unlocked;
    // Declared after `unlocked`, so it is destroyed first: the node is closed before the
    // interpreter lock is taken again.
    auto device = bus().host().open(a->record());
    if (device) {
      completion = device.value()->control(setup, data, timeout, {});
    } else {
      // Only the text is kept here, since raising needs the interpreter lock. The OSError follows
      // after the block.
      failure = device.error().text;
    }
  }
  if (!completion) {
    PyErr_SetString(PyExc_OSError, failure.c_str());
    return nullptr;
  }
  // A stalled or failed transfer is no Python error: its status is returned next to the reply
  // bytes. Only a failed open raises.
  Ref status(status_to_py(completion->status));
  Ref reply(bytes_to_py(completion->data));
  if (!status || !reply) return nullptr;
  // PyTuple_Pack adds its own references, so the two Refs can drop theirs on return.
  return PyTuple_Pack(2, status.get(), reply.get());
}

// Functions with keywords take three parameters, while the table's field is typed for two. The
// step through void (*)(void) keeps compilers from warning about the cast. Python calls the
// function correctly only because its entry carries METH_KEYWORDS, so the flag and the macro
// belong together.
#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// The flags must fit each function's parameters, as the casts hide a mismatch from the compiler. A
// docstring beginning with the method's name and signature, followed by "--" and a blank line,
// supplies the signature shown by inspect and help(); the name there has to equal the table's. The
// null entry at the end stops Python's scan.
PyMethodDef adapter_methods[] = {
    {"set_firmware", KW(set_firmware), METH_VARARGS | METH_KEYWORDS,
     "set_firmware($self, /, **fields)\n--\n\n"
     "Sets firmware state fields by name (see firmware() for the names), e.g.\n"
     "set_firmware(channel_count=2, features_supported=0x3D, bus_state=3)."},
    {"firmware", firmware, METH_NOARGS,
     "firmware($self)\n--\n\nEvery firmware state field as a dict (plus 'timestamp_us')."},
    {"override", KW(override_control), METH_VARARGS | METH_KEYWORDS,
     "override($self, request, *, value=None, direction=None, uses=None, reply=None, "
     "stall=False, timeout=False, disconnect=False, errno=None, delay_ms=None)\n--\n\n"
     "Overrides control requests with bRequest `request` (and wValue `value`, direction\n"
     "'in'/'out', when given) for the next `uses` transfers (None: for ever). The action\n"
     "is one of: reply=bytes (any length; IN replies are cut to wLength), stall, timeout\n"
     "(waits the caller's time-out, then Cancelled), disconnect, errno=n (its status,\n"
     "Unknown(n) when unmapped); none of them: the firmware answers, after `delay_ms`.\n"
     "The newest matching override decides. Returns the override's id."},
    {"remove_override", remove_override, METH_O, "remove_override($self, id)\n--\n\n"},
    {"override_uses_left", override_uses_left, METH_O,
     "override_uses_left($self, id)\n--\n\nUses left (None: for ever; 0 when spent or gone)."},
    {"clear_overrides", clear_overrides, METH_NOARGS, "clear_overrides($self)\n--\n\n"},
    {"script_control", KW(script_control), METH_VARARGS | METH_KEYWORDS,
     "script_control($self, request, replies, *, value=None, direction=None)\n--\n\n"
     "Successive one-use replies for a request: each item bytes, or None for a stall."},
    {"feed", KW(feed), METH_VARARGS | METH_KEYWORDS,
     "feed($self, endpoint, data, chunks=None)\n--\n\n"
     "Queues bytes for bulk IN `endpoint` (0x81 or 0x83) as one chunk, or cut into\n"
     "chunks of the given sizes (a remainder is one more chunk). One chunk completes one\n"
     "transfer, cut to its size; the rest completes the next transfer."},
    {"feed_record", KW(feed_record), METH_VARARGS | METH_KEYWORDS,
     "feed_record($self, id_word=0, data=b'', *, dlc=None, flags=0, channel=0, timestamp=0, "
     "spare=0, extended=False, remote=False, error=False)\n--\n\n"
     "Queues one 24-byte receive record (see rx_record) on 0x81."},
    {"fail_next_in", KW(fail_next_in), METH_VARARGS | METH_KEYWORDS,
     "fail_next_in($self, endpoint, status, errno=0)\n--\n\n"
     "Makes the very next completion of the endpoint fail with `status` (a name or an\n"
     "errno number), ahead of queued data."},
    {"queue_in_failure", KW(queue_in_failure), METH_VARARGS | METH_KEYWORDS,
     "queue_in_failure($self, endpoint, status, errno=0)\n--\n\n"
     "Queues a failed completion behind the data already queued."},
    {"set_in_flood", set_in_flood, METH_VARARGS,
     "set_in_flood($self, endpoint, data)\n--\n\n"
     "While data is not None every transfer of the endpoint completes at once with it."},
    {"set_in_cancel_stuck", set_in_cancel_stuck, METH_VARARGS,
     "set_in_cancel_stuck($self, endpoint, stuck)\n--\n\n"
     "While set, cancelled transfers of the endpoint never come back (until "
     "release_stuck_in)."},
    {"release_stuck_in", endpoint_action<&Adapter::release_stuck_in>, METH_O,
     "release_stuck_in($self, endpoint)\n--\n\nBrings back cancelled stuck transfers as "
     "cancelled."},
    {"clear_in", endpoint_action<&Adapter::clear_in>, METH_O,
     "clear_in($self, endpoint)\n--\n\nDrops the endpoint's queued chunks and flood."},
    {"queued_in_chunks", endpoint_count<&Adapter::queued_in_chunks>, METH_O,
     "queued_in_chunks($self, endpoint)\n--\n\n"},
    {"hold_tx_results", hold_tx_results, METH_VARARGS,
     "hold_tx_results($self, hold=True)\n--\n\n"
     "While held, transmitted frames stay queued in the firmware, unreported."},
    {"release_tx_results", release_tx_results, METH_VARARGS,
     "release_tx_results($self, order=None)\n--\n\n"
     "Reports held results: all in order, or those at the given indices in that order."},
    {"held_tx_results", held_tx_results, METH_NOARGS,
     "held_tx_results($self)\n--\n\nHeld results: dicts of slot, status, flags, record."},
    {"queue_out_action", KW(queue_out_action), METH_VARARGS | METH_KEYWORDS,
     "queue_out_action($self, kind, *, bytes=0, status=None, errno=0, delay_ms=None)\n--\n\n"
     "What the next bulk OUT transfer does: 'normal', 'partial' (only `bytes` taken),\n"
     "'stall', 'fail' (with `status`), 'timeout' (completes when cancelled), 'hang' (not\n"
     "even when cancelled, until release_hung_out) or 'delay' (completes after delay_ms)."},
    {"clear_out_actions", plain_action<&Adapter::clear_out_actions>, METH_NOARGS,
     "clear_out_actions($self)\n--\n\n"},
    {"release_hung_out", plain_action<&Adapter::release_hung_out>, METH_NOARGS,
     "release_hung_out($self)\n--\n\nBrings back hung OUT transfers (Cancelled if cancelled)."},
    {"hung_out_count", plain_count<&Adapter::hung_out_count>, METH_NOARGS,
     "hung_out_count($self)\n--\n\n"},
    {"fail_clear_halt", KW(fail_clear_halt), METH_VARARGS | METH_KEYWORDS,
     "fail_clear_halt($self, status, errno=0, uses=1)\n--\n\n"},
    {"unplug", plain_action<&Adapter::unplug>, METH_NOARGS,
     "unplug($self)\n--\n\nEvery pending and later transfer fails disconnected; enumeration\n"
     "no longer lists the adapter. Not undone."},
    {"set_held_elsewhere", set_held_elsewhere, METH_VARARGS,
     "set_held_elsewhere($self, held=True)\n--\n\n"
     "Another process holds the interface: the node opens, the interface claim fails."},
    {"set_open_failure", set_optional_text<&Adapter::set_open_failure>, METH_O,
     "set_open_failure($self, text)\n--\n\nOpening the node fails with text (None: it works)."},
    {"set_interface_claim_failure", set_optional_text<&Adapter::set_interface_claim_failure>,
     METH_O, "set_interface_claim_failure($self, text)\n--\n\n"},
    {"set_endpoints", set_endpoints, METH_O,
     "set_endpoints($self, endpoints)\n--\n\n"
     "Interface 0's endpoint descriptors: (address, attributes, max_packet_size) tuples."},
    {"endpoints", endpoints, METH_NOARGS, "endpoints($self)\n--\n\n"},
    {"set_open_delay", set_open_delay, METH_O, "set_open_delay($self, delay_ms)\n--\n\n"},
    {"control_log", control_log, METH_NOARGS,
     "control_log($self)\n--\n\nEvery control transfer in order: dicts of request_type,\n"
     "request, value, index, length, setup (8 bytes), data (OUT), status, errno, reply,\n"
     "overridden, sequence."},
    {"requests", requests, METH_NOARGS, "requests($self)\n--\n\nThe bRequest codes in order."},
    {"setup_packets", setup_packets, METH_NOARGS, "setup_packets($self)\n--\n\n"},
    {"bulk_out_records", bulk_out_records, METH_NOARGS,
     "bulk_out_records($self)\n--\n\nEvery bulk OUT payload as submitted, in order."},
    {"events", events, METH_NOARGS,
     "events($self)\n--\n\nOpen/close and claim/release events: dicts of kind, path, "
     "number,\noutstanding, text, sequence."},
    {"clear_logs", plain_action<&Adapter::clear_logs>, METH_NOARGS, "clear_logs($self)\n--\n\n"},
    {"open_nodes", plain_count<&Adapter::open_nodes>, METH_NOARGS, "open_nodes($self)\n--\n\n"},
    {"interface_claimed", plain_flag<&Adapter::interface_claimed>, METH_NOARGS,
     "interface_claimed($self)\n--\n\n"},
    {"endpoint_claimed", endpoint_claimed, METH_O, "endpoint_claimed($self, endpoint)\n--\n\n"},
    {"idle", plain_flag<&Adapter::idle>, METH_NOARGS,
     "idle($self)\n--\n\nNothing open, claimed, outstanding or pending."},
    {"submitted", endpoint_count<&Adapter::submitted>, METH_O,
     "submitted($self, endpoint)\n--\n\nIN transfers ever submitted."},
    {"outstanding", endpoint_count<&Adapter::outstanding>, METH_O,
     "outstanding($self, endpoint)\n--\n\nIN transfers submitted and not collected."},
    {"pending_out", plain_count<&Adapter::pending_out>, METH_NOARGS, "pending_out($self)\n--\n\n"},
    {"wait_control_count", wait_control_count, METH_VARARGS,
     "wait_control_count($self, count, timeout_ms)\n--\n\nTrue once `count` control "
     "transfers were seen."},
    {"wait_bulk_out_count", wait_bulk_out_count, METH_VARARGS,
     "wait_bulk_out_count($self, count, timeout_ms)\n--\n\n"},
    {"wait_outstanding", wait_outstanding, METH_VARARGS,
     "wait_outstanding($self, endpoint, count, timeout_ms)\n--\n\n"},
    {"wait_idle", wait_idle, METH_O, "wait_idle($self, timeout_ms)\n--\n\n"},
    {"host_control", KW(host_control), METH_VARARGS | METH_KEYWORDS,
     "host_control($self, request_type, request, value=0, index=0, length=0, data=b'', "
     "timeout_ms=1000)\n--\n\n"
     "Acts as a host: opens the node, runs one control transfer, closes the node again\n"
     "(all of it logged like any host's). Returns (status, reply bytes). For checking\n"
     "scripted behaviour without the product module."},
    {"wait_until", wait_until, METH_VARARGS,
     "wait_until($self, predicate, timeout_ms)\n--\n\n"
     "Calls predicate() whenever the adapter changes, until it is true or the time is up."},
    {nullptr, nullptr, 0, nullptr},
};

#undef KW

// Comparison and hash have to be given together: a type that defines only the comparison is made
// unhashable by Python, and adapters could no longer be dict keys or set members.
PyType_Slot adapter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(adapter_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(adapter_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(adapter_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(adapter_hash)},
    {Py_tp_methods, adapter_methods},
    {Py_tp_getset, adapter_getset},
    {Py_tp_doc, const_cast<char*>("One simulated NORVO adapter (made by norvo_sim.add_adapter).")},
    {0, nullptr},
};

// Calling Adapter() from Python raises TypeError. This matters because the methods dereference the
// adapter pointer without a check, and wrap_adapter is what fills it in. The type is not marked as
// a base type either, so it cannot be subclassed.
PyType_Spec adapter_spec = {
    "norvo_sim.Adapter",
    sizeof(AdapterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    adapter_slots,
};

}  // namespace

// Must have run before the first wrap_adapter call, which reads the type from the module state.
// Returns -1 with an exception set on failure.
int add_adapter_type(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &adapter_spec, nullptr);
  if (!type) return -1;
  // The module state takes over the new reference. PyModule_AddObjectRef adds another for the
  // attribute, so deleting norvo_sim.Adapter from a script does not pull the type from under
  // wrap_adapter.
  module_state(module)->adapter_type = type;
  if (PyModule_AddObjectRef(module, "Adapter", type) < 0) return -1;
  return 0;
}

// Returns a new reference to a fresh wrapper on each call. Several wrappers may share one adapter,
// and the comparison and hash above make them interchangeable.
PyObject* wrap_adapter(PyObject* module, std::shared_ptr<Adapter> adapter) {
  auto* type = reinterpret_cast<PyTypeObject*>(module_state(module)->adapter_type);
  // Allocates and sets the object header but runs no constructor, so the adapter field holds no
  // usable value until it is assigned below. Nothing that could release the object may come in
  // between.
  auto* obj = PyObject_New(AdapterObject, type);
  if (!obj) return nullptr;
  // Held by pointer, so that creation here and the delete in adapter_dealloc make up its whole
  // lifetime; the object's raw memory never has to construct or destroy a C++ member.
  obj->adapter = new std::shared_ptr<Adapter>(std::move(adapter));
  return reinterpret_cast<PyObject*>(obj);
}

}  // namespace norvo::sim::py
