// The read-only information methods of NativeNorvoDevice: controller and LED mode, bus
// state, names, channel, termination, bit timing and its limits, settings persistence,
// temperatures, identity, capabilities and the short device information. None writes to
// the adapter, and none needs a running bus.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "py/device.hpp"
#include "py/device_query.hpp"
#include "py/dict_builder.hpp"
#include "usb/control.hpp"
#include "usb/queries.hpp"

namespace norvo::py {
namespace {

using usb::NorvoDevice;
using usb::VendorRequest;

// Serves as the requested length and, for the channel and settings replies, as the exact length
// demanded. read_short_word accepts less.
constexpr std::uint16_t kWordSize = 4;
// Five words of 4 bytes each, one for each field of Temperatures.
constexpr std::uint16_t kTemperaturesSize = 20;

// The little-endian word of at most four bytes received; bytes not sent count as 0.
std::uint32_t short_word(const std::vector<std::uint8_t>& bytes) {
  // The bytes 0x01 0x02 give 0x0201, or 513; an empty reply gives 0.
  std::uint32_t word = 0;
  // The cap of four keeps the largest shift at 24 bits, within the 32-bit word, and ignores
  // further bytes.
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4); ++i) {
    word |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return word;
}

// For requests whose reply may be shorter than a word. Only a failed transfer is an error here: an
// empty reply counts as the value 0, so LED mode reads as 0 and termination as off.
Result<std::uint32_t> read_short_word(const NorvoDevice& device, VendorRequest request) {
  auto reply = usb::control_in(device, request, 0, kWordSize, usb::kControlTimeout);
  if (!reply) return std::move(reply).error();
  return short_word(reply.value());
}

// The four bytes of a version field as "a.b.c.d".
std::string format_version_quad(const std::array<std::uint8_t, 4>& v) {
  return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
}

// Takes the letter that usb::model_from_serial found. A letter not listed gives "Unknown", whereas
// device_get_identity reports None when there is no letter.
const char* model_name(char letter) {
  switch (letter) {
    case 'H':
      return "NORVO Mica";
    case 'I':
      return "NORVO Flint";
    case 'J':
      return "NORVO Slate";
    default:
      return "Unknown";
  }
}

// The words of the reply in the order received, passed on without scaling or conversion. The field
// order matters, because read_temperatures fills the struct by position.
struct Temperatures {
  std::uint32_t temp_mask = 0;
  std::uint32_t soc_temp = 0;
  std::uint32_t device_temp = 0;
  std::uint32_t aux1_temp = 0;
  std::uint32_t aux2_temp = 0;
};

Result<Temperatures> read_temperatures(const NorvoDevice& device) {
  auto reply = usb::control_in(device, VendorRequest::GetTemperatures, 0, kTemperaturesSize,
                               usb::kControlTimeout);
  if (!reply) return std::move(reply).error();
  // The last word occupies bytes 16 to 19, so anything shorter than 20 bytes would be read past
  // its end.
  if (reply->size() < kTemperaturesSize) {
    return DeviceError::Communication("Invalid temperatures response");
  }
  const auto& r = reply.value();
  // Offsets step by 4 in the order of the struct's fields. Swapping two fields there without
  // changing this line would still compile and exchange their values.
  return Temperatures{usb::le32(r, 0), usb::le32(r, 4), usb::le32(r, 8), usb::le32(r, 12),
                      usb::le32(r, 16)};
}

// Gathers the device information, serial and name within one query, so they come from the same
// open handle.
struct Identity {
  usb::DeviceInfo info;
  std::string serial;
  std::string name;
};

// The converter that finish applies for the getters returning a bare number. It gives a new
// reference, or nullptr with an exception set.
PyObject* new_u32(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }

// The text of a fixed-size name field: up to its first NUL, invalid UTF-8 replaced.
std::string name_field_text(const std::array<std::uint8_t, 16>& field) {
  // Without a NUL the search ends at field.end() and all 16 bytes are text, so a full-length name
  // needs no terminator. A NUL in first place gives an empty string.
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return usb::decode_utf8_lossy(std::span<const std::uint8_t>(field.begin(), end));
}

}  // namespace

PyObject* device_get_mode(PyObject* self, PyObject*) {
  // The getters here work in two halves: the callback reads from the adapter and returns plain
  // values, and finish then raises the error or turns the value into a Python object. Python
  // objects therefore stay out of the callbacks.
  auto mode = query_open_device(
      self, [](HandleState&, const NorvoDevice& device) { return usb::read_mode(device); });
  return finish(std::move(mode), new_u32);
}

PyObject* device_get_led_mode(PyObject* self, PyObject*) {
  auto mode = query_open_device(self, [](HandleState&, const NorvoDevice& device) {
    return read_short_word(device, VendorRequest::LedMode);
  });
  return finish(std::move(mode), new_u32);
}

PyObject* device_get_bus_state(PyObject* self, PyObject*) {
  auto status = query_open_device(
      self, [](HandleState&, const NorvoDevice& device) { return usb::read_bus_state(device); });
  // Builds the tuple (state, rx_error_count, tx_error_count), with receive before transmit. The
  // "k" units expect unsigned long, and variadic arguments are not converted to fit, so the casts
  // are required. The remaining fields of the status are given by device_get_diagnostics.
  return finish(std::move(status), [](const usb::BusStatus& s) {
    return Py_BuildValue("(kkk)", static_cast<unsigned long>(s.state),
                         static_cast<unsigned long>(s.rx_error_count),
                         static_cast<unsigned long>(s.tx_error_count));
  });
}

PyObject* device_get_device_name(PyObject* self, PyObject*) {
  auto name = query_open_device(
      self, [](HandleState&, const NorvoDevice& device) { return usb::read_device_name(device); });
  return finish(std::move(name), [](const std::string& text) { return new_str(text); });
}

PyObject* device_get_serial_number(PyObject* self, PyObject*) {
  // The serial is already held in the open device, so no request is sent. It is copied into the
  // result because the device reference belongs to the callback.
  auto serial = query_open_device(self, [](HandleState&, const NorvoDevice& device) {
    return Result<std::string>(device.serial);
  });
  return finish(std::move(serial), [](const std::string& text) { return new_str(text); });
}

PyObject* device_get_channel_id(PyObject* self, PyObject*) {
  auto channel =
      query_open_device(self, [](HandleState&, const NorvoDevice& device) -> Result<std::uint32_t> {
        auto reply =
            usb::control_in(device, VendorRequest::Channel, 0, kWordSize, usb::kControlTimeout);
        if (!reply) return std::move(reply).error();
        // Stricter than read_short_word: padding a short reply with zeros would yield a plausible
        // but wrong channel number.
        if (reply->size() != kWordSize) {
          return DeviceError::Communication("invalid channel reply length");
        }
        return usb::le32(reply.value(), 0);
      });
  return finish(std::move(channel), new_u32);
}

PyObject* device_get_termination(PyObject* self, PyObject*) {
  // The capability decides before the handle is looked at, so a closed handle without
  // termination control still gets this text.
  if (!record_of(self).capabilities.has_feature(usb::feature::kTermination)) {
    PyErr_SetString(PyExc_RuntimeError, "Firmware does not advertise termination control");
    return nullptr;
  }
  auto word = query_open_device(self, [](HandleState&, const NorvoDevice& device) {
    return read_short_word(device, VendorRequest::TerminationState);
  });
  // Any nonzero word counts as on, so 1 and 2 both give True.
  return finish(std::move(word), [](std::uint32_t w) { return PyBool_FromLong(w != 0); });
}

PyObject* device_get_bittiming(PyObject* self, PyObject*) {
  auto timing = query_open_device(
      self, [](HandleState&, const NorvoDevice& device) { return usb::read_bit_timing(device); });
  return finish(std::move(timing),
                [](const usb::BitTiming& t) { return bittiming_dict(t).release(); });
}

PyObject* device_get_settings_status(PyObject* self, PyObject*) {
  // Two layers of outcome: the Result holds a failure, which raises, and the optional inside it
  // holds "not supported", which becomes None.
  auto status = query_open_device(
      self, [](HandleState&, const NorvoDevice& device) -> Result<std::optional<std::uint32_t>> {
        auto reply = usb::control_in(device, VendorRequest::SettingsStatus, 0, kWordSize,
                                     usb::kControlTimeout);
        // Firmware without settings persistence stalls the request.
        if (!reply && reply.error().is_usb(UsbErrorKind::Stall)) {
          // Has to come before the general error check below, which would turn the stall into an
          // exception.
          return std::optional<std::uint32_t>();
        }
        if (!reply) return std::move(reply).error();
        if (reply->size() != kWordSize) {
          return DeviceError::Communication(
              fmt::format("expected {} bytes, received {}", kWordSize, reply->size()));
        }
        const std::uint32_t value = usb::le32(reply.value(), 0);
        // Guards the table lookup in the converter below, which indexes without a check of its
        // own. The comparison is >= because a value equal to the number of names is already one
        // past the last.
        if (value >= kSettingsStatusNames.size()) {
          return DeviceError::Communication(fmt::format("unknown settings status {}", value));
        }
        return std::optional<std::uint32_t>(value);
      });
  return finish(std::move(status), [](std::optional<std::uint32_t> value) -> PyObject* {
    if (!value) Py_RETURN_NONE;
    return PyUnicode_FromString(kSettingsStatusNames[*value]);
  });
}

PyObject* device_get_temperatures(PyObject* self, PyObject*) {
  // Taken from the capabilities read at open, so no request is needed to find out whether the
  // adapter has the feature.
  const bool supported = record_of(self).capabilities.has_feature(usb::feature::kTemperature);
  auto temperatures = query_open_device(
      self,
      [supported](HandleState&, const NorvoDevice& device) -> Result<std::optional<Temperatures>> {
        // Decided inside the query, so a closed handle raises even when the feature is absent.
        // device_get_termination does it the other way round and tests the capability first.
        if (!supported) return std::optional<Temperatures>();
        auto read = read_temperatures(device);
        if (!read) return std::move(read).error();
        return std::optional<Temperatures>(read.value());
      });
  return finish(std::move(temperatures), [](const std::optional<Temperatures>& t) -> PyObject* {
    if (!t) Py_RETURN_NONE;
    Ref dict = new_dict();
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // Stops at the first insertion that fails. The Ref still owns the partly filled dictionary and
    // drops it on return.
    if (!dict_set_u32(d, "temp_mask", t->temp_mask) || !dict_set_u32(d, "soc_temp", t->soc_temp) ||
        !dict_set_u32(d, "device_temp", t->device_temp) ||
        !dict_set_u32(d, "aux1_temp", t->aux1_temp) ||
        !dict_set_u32(d, "aux2_temp", t->aux2_temp)) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* device_get_identity(PyObject* self, PyObject*) {
  auto identity =
      query_open_device(self, [](HandleState&, const NorvoDevice& device) -> Result<Identity> {
        // Two requests, the information first and then the name; the serial comes from the open
        // device without one.
        auto info = usb::read_device_info(device);
        if (!info) return std::move(info).error();
        // The identity is not given without its name.
        auto name = usb::read_device_name(device);
        if (!name) return std::move(name).error();
        return Identity{info.value(), device.serial, std::move(name).value()};
      });
  return finish(std::move(identity), [](const Identity& id) -> PyObject* {
    Ref dict = new_dict();
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // Worked out from the serial's text after the query has ended, with no further request.
    const std::optional<char> letter = usb::model_from_serial(id.serial);
    // The parentheses around the choice of model are needed because && binds tighter than ?:.
    // Without them the rest of the chain would belong to the None branch, and an adapter with a
    // model letter would get a dictionary holding "model" alone.
    const bool ok =
        (letter ? dict_set_str(d, "model", model_name(*letter)) : dict_set_none(d, "model")) &&
        dict_set_str(d, "serial_number", id.serial) && dict_set_str(d, "name", id.name) &&
        dict_set_str(d, "hardware_version", format_version_quad(id.info.hardware_version)) &&
        dict_set_str(d, "firmware_version", format_version_quad(id.info.firmware_version)) &&
        dict_set_str(d, "bootloader_version", format_version_quad(id.info.bootloader_version)) &&
        dict_set_min_host_api_version(d, format_version_quad(id.info.min_host_api_version)) &&
        dict_set_u32(d, "hardware_id", id.info.hardware_id) &&
        dict_set_u8(d, "channel_count", id.info.channel_count);
    if (!ok) return nullptr;
    return dict.release();
  });
}

PyObject* device_get_bittiming_limits(PyObject* self, PyObject*) {
  // Used just for its open check; the true it returns carries no information. The limits
  // themselves were read at open and are taken from the record below.
  auto open =
      query_open_device(self, [](HandleState&, const NorvoDevice&) { return Result<bool>(true); });
  if (!open) return open.error().raise();
  const NativeDeviceRecord& record = record_of(self);
  const usb::BtConst& b = record.bt_const;
  Ref dict = new_dict();
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // "clock_freq" comes from the capabilities, the name and the timing limits from the GetBtConst
  // reply. Both belong to the record, so no request is made here.
  const bool ok =
      dict_set_str(d, "name", name_field_text(b.name)) &&
      dict_set_u32(d, "clock_freq", record.capabilities.clock_freq) &&
      dict_set_u32(d, "tseg1_min", b.tseg1_min) && dict_set_u32(d, "tseg1_max", b.tseg1_max) &&
      dict_set_u32(d, "tseg2_min", b.tseg2_min) && dict_set_u32(d, "tseg2_max", b.tseg2_max) &&
      dict_set_u32(d, "sjw_max", b.sjw_max) && dict_set_u32(d, "brp_min", b.brp_min) &&
      dict_set_u32(d, "brp_max", b.brp_max) && dict_set_u32(d, "brp_inc", b.brp_inc);
  if (!ok) return nullptr;
  return dict.release();
}

PyObject* device_get_device_capabilities(PyObject* self, PyObject*) {
  // Answers from the values read at open, also after close; no lock is taken.
  const usb::DeviceCapabilities& c = record_of(self).capabilities;
  // Keeps each key beside its value, so a further field needs one more row and no change to the
  // loop.
  const std::pair<const char*, std::uint32_t> capability_fields[] = {
      {"clock_freq", c.clock_freq},
      {"tx_data_buffer_size", c.tx_data_buffer_size},
      {"rx_data_buffer_size", c.rx_data_buffer_size},
      {"ctrlmode_supported", c.ctrlmode_supported},
      {"features_supported", c.features_supported},
      {"temperature_sensors", c.temperature_sensors},
  };
  Ref dict = new_dict();
  if (!dict) return nullptr;
  for (const auto& [key, value] : capability_fields) {
    if (!dict_set_u32(dict.get(), key, value)) return nullptr;
  }
  return dict.release();
}

PyObject* device_get_device_info(PyObject* self, PyObject*) {
  auto info = query_open_device(
      self, [](HandleState&, const NorvoDevice& device) { return usb::read_device_info(device); });
  return finish(std::move(info), [](const usb::DeviceInfo& i) -> PyObject* {
    // Named locals, because Py_BuildValue reads through their data pointers and they have to live
    // until it returns. It copies the text, so they may go afterwards.
    const std::string hardware = format_version_quad(i.hardware_version);
    const std::string firmware = format_version_quad(i.firmware_version);
    // Returns (hardware version, firmware version, channel count). "s#" takes its length as
    // Py_ssize_t, which relies on device.hpp defining PY_SSIZE_T_CLEAN before it includes
    // Python.h. The casts make the variadic arguments match the format units exactly.
    return Py_BuildValue("(s#s#I)", hardware.data(), static_cast<Py_ssize_t>(hardware.size()),
                         firmware.data(), static_cast<Py_ssize_t>(firmware.size()),
                         static_cast<unsigned int>(i.channel_count));
  });
}

}  // namespace norvo::py
