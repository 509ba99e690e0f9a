// Bus health and traffic counts of NativeNorvoDevice: the adapter's last bus error, the
// diagnostics dictionary (bus state, error counters, last error, host-side drops) and the
// host-side statistics since the handle was opened.
#include <array>
#include <variant>

#include "py/device.hpp"
#include "py/device_query.hpp"
#include "py/device_receive.hpp"
#include "py/dict_builder.hpp"
#include "py/session.hpp"
#include "usb/channel.hpp"
#include "usb/queries.hpp"
#include "usb/tx_session.hpp"

namespace norvo::py {
namespace {

using usb::NorvoDevice;

// Legacy firmware and bxCAN firmware number their error codes differently.
constexpr std::array<const char*, 6> kLegacyErrorNames = {"none", "bit", "stuff",
                                                          "form", "ack", "crc"};
// A name's position is its code, so the entries of both tables must keep their order. The same
// number means different things in the two: code 3 is "ack" here but "form" in the legacy table.
constexpr std::array<const char*, 8> kBxCanErrorNames = {
    "none", "stuff", "form", "ack", "bit_recessive", "bit_dominant", "crc", "software_set"};

// N is deduced from the table passed in, so the bound follows the table's own length. Code 6 gives
// "crc" from the bxCAN table and "unknown" from the legacy one, which ends at 5. The result points
// at a string literal and is not to be freed.
template <std::size_t N>
const char* error_name(const std::array<const char*, N>& names, std::uint32_t code) {
  return code < N ? names[code] : "unknown";
}

// One of two overloads, picked by the type of error the adapter's reply held. Both write "format",
// "code", "name" and the two error counters, so a reader can use those keys whichever firmware
// answered. The && chain stops at the first insertion that fails, which leaves that exception as
// the one reported.
bool fill_last_error(PyObject* d, const usb::LegacyLastError& e) {
  return dict_set_str(d, "format", "legacy") && dict_set_u8(d, "code", e.error_code()) &&
         dict_set_u8(d, "error_type", e.error_code()) &&
         dict_set_u8(d, "error_location", e.error_location()) &&
         dict_set_u8(d, "tx_error_count", e.tx_error_count()) &&
         dict_set_u8(d, "rx_error_count", e.rx_error_count()) &&
         dict_set_str(d, "name", error_name(kLegacyErrorNames, e.error_code()));
}

// "code" and "lec" carry the same number: the first is the key shared with the legacy form, the
// second belongs to this format, as does "raw_errsr".
bool fill_last_error(PyObject* d, const usb::BxCanLastError& e) {
  return dict_set_str(d, "format", "bxcan") && dict_set_u32(d, "code", e.lec()) &&
         dict_set_u32(d, "lec", e.lec()) && dict_set_u32(d, "raw_errsr", e.errsr()) &&
         dict_set_u32(d, "tx_error_count", e.tx_error_count()) &&
         dict_set_u32(d, "rx_error_count", e.rx_error_count()) &&
         dict_set_str(d, "name", error_name(kBxCanErrorNames, e.lec()));
}

// The dictionary of a last error; a null Ref with an exception set on failure.
Ref last_error_dict(const usb::LastError& error) {
  Ref dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict.get();
  // std::visit calls the overload for the alternative held, so a new alternative in usb::LastError
  // does not compile until it has a fill_last_error of its own. The two flags are constants: they
  // tell the reader that this is a remembered error, not one tied to a particular frame.
  const bool ok = std::visit([d](const auto& e) { return fill_last_error(d, e); }, error) &&
                  dict_set_bool(d, "historical", true) && dict_set_bool(d, "per_frame", false);
  if (!ok) return Ref();
  return dict;
}

// Both readings as plain values, so the dictionary can be built after the query has ended.
struct Diagnostics {
  usb::BusStatus bus;
  usb::LastError last_error;
};

// The carried-over totals plus the running session's counts; called under the handle
// state lock, so the session cannot be stopped and folded meanwhile.
TrafficCounts statistics_of(const HandleState& state) {
  // Works on a copy, since adding to state.totals itself would count the running session again on
  // the next call. With 100 frames carried over and 20 in the session, repeated calls give 120
  // each time, not 120 and then 140.
  TrafficCounts counts = state.totals;
  if (state.session) counts.add(session_counts(*state.session));
  return counts;
}

}  // namespace

PyObject* device_get_last_error(PyObject* self, PyObject*) {
  auto error = query_open_device(
      self, [](HandleState&, const NorvoDevice& device) { return usb::read_last_error(device); });
  // release() hands the dictionary's reference to the caller; a null Ref becomes the nullptr that
  // signals the exception already set.
  return finish(std::move(error),
                [](const usb::LastError& e) { return last_error_dict(e).release(); });
}

PyObject* device_get_diagnostics(PyObject* self, PyObject*) {
  auto read =
      query_open_device(self, [](HandleState&, const NorvoDevice& device) -> Result<Diagnostics> {
        auto bus = usb::read_bus_state(device);
        if (!bus) return std::move(bus).error();
        auto last_error = usb::read_last_error(device);
        if (!last_error) return std::move(last_error).error();
        return Diagnostics{bus.value(), last_error.value()};
      });
  if (!read) return read.error().raise();
  const Diagnostics& diag = read.value();
  Ref dict = new_dict();
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool ok = dict_set_u32(d, "bus_state", diag.bus.state) &&
                  dict_set_u32(d, "rx_error_count", diag.bus.rx_error_count) &&
                  dict_set_u32(d, "tx_error_count", diag.bus.tx_error_count) &&
                  dict_set_u32(d, "bus_off_count", diag.bus.bus_off_count) &&
                  dict_set_u32(d, "last_error_code", diag.bus.last_error_code) &&
                  dict_set_object(d, "last_error", last_error_dict(diag.last_error));
  if (!ok) return nullptr;
  // Takes the handle state lock again on its own, after the readings above released it.
  auto drops = host_rx_drop_total(record_of(self));
  if (!drops) return drops.error().raise();
  if (!dict_set_host_rx_drops(d, drops.value())) return nullptr;
  return dict.release();
}

PyObject* device_get_statistics(PyObject* self, PyObject*) {
  // Sends no request to the adapter: the query serves for its open check and for the lock that
  // statistics_of relies on.
  auto read = query_open_device(self, [](HandleState& state, const NorvoDevice&) {
    return Result<TrafficCounts>(statistics_of(state));
  });
  return finish(std::move(read), [](const TrafficCounts& s) -> PyObject* {
    Ref dict = new_dict();
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // The four fixed strings at the end are part of the answer and describe how the numbers were
    // counted. They must change together with the counting.
    const bool ok =
        dict_set_u64(d, "rx_frames", s.rx_frames) && dict_set_u64(d, "tx_frames", s.tx_frames) &&
        dict_set_u64(d, "rx_data", s.rx_data) && dict_set_u64(d, "tx_data", s.tx_data) &&
        dict_set_u64(d, "overruns", s.overruns) &&
        dict_set_u64(d, "bus_warnings", s.bus_warnings) && dict_set_u64(d, "bus_off", s.bus_off) &&
        dict_set_str(d, "scope", "host_since_open") &&
        dict_set_str(d, "tx_semantics", "usb_submitted") &&
        dict_set_str(d, "rx_semantics", "dequeued_before_adapter_filter") &&
        dict_set_str(d, "bus_event_semantics", "controller_error_frames");
    if (!ok) return nullptr;
    return dict.release();
  });
}

}  // namespace norvo::py
