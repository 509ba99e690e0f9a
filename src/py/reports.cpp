/*
 * Builds two Python dicts, one about the library alone and one about an open adapter. Both draw on
 * the same feature table: the versions dict lists the names of its implemented rows, while the
 * compatibility report judges each row against the adapter's capability words. Either one is
 * assembled as ordered JSON, turned into text by dump and handed to json_text_to_dict, so a
 * failure to serialise or parse ends as a Python exception.
 */
#include "py/reports.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "py/binding.hpp"
#include "py/device.hpp"
#include "py/device_query.hpp"
#include "usb/queries.hpp"

namespace norvo::build {
extern const char kRevision[];
}

namespace norvo::py {
namespace {

using Json = nlohmann::ordered_json;

struct Feature {
  int id;
  const char* name;
  bool implemented;
  std::uint32_t feature_bit;  // the features_supported bit that advertises it; 0: none
};

// Row order is the order of both feature lists. Ids 7 and 8 are matched by number in
// assess_feature, so renumbering those rows means changing kStatistics64 and kCanFd too.
constexpr Feature kFeatures[] = {
    {1, "classic_can", true, 0},
    {2, "nominal_bit_timing", true, 0},
    {3, "identify", true, usb::feature::kIdentify},
    {4, "led_control", true, usb::feature::kLedControl},
    {5, "termination", true, usb::feature::kTermination},
    {6, "temperature", true, usb::feature::kTemperature},
    {7, "statistics64", true, 0},
    {8, "can_fd", false, 0},
    {9, "data_bit_timing", false, 0},
    {10, "tx_results", true, usb::feature::kTxResults},
    {11, "cancel_tx", true, usb::feature::kCancelTx},
    {12, "settings_status", true, 0},
    {13, "bittiming_snapshot", true, usb::feature::kBittimingSnapshot},
};

Json feature_name(const Feature& feature) { return feature.name; }

// What the adapter says about one feature.
enum class DeviceSupport { Advertised, NotAdvertised, Unknown, NotRequired };
// The verdict for one feature.
enum class FeatureReadiness {
  // Given to statistics64 alone; an advertised feature bit leads no further than
  // UnverifiedProtocol.
  Available,
  FirmwareUnsupported,
  LibraryUnsupported,
  UnverifiedProtocol,
  InvalidDeviceInfo,
};

const char* support_name(DeviceSupport s) {
  switch (s) {
    case DeviceSupport::Advertised:
      return "advertised";
    case DeviceSupport::NotAdvertised:
      return "not_advertised";
    case DeviceSupport::Unknown:
      return "unknown";
    case DeviceSupport::NotRequired:
      break;
  }
  return "not_required";
}

const char* readiness_name(FeatureReadiness r) {
  switch (r) {
    case FeatureReadiness::Available:
      return "available";
    case FeatureReadiness::FirmwareUnsupported:
      return "firmware_unsupported";
    case FeatureReadiness::LibraryUnsupported:
      return "library_unsupported";
    case FeatureReadiness::UnverifiedProtocol:
      return "unverified_protocol";
    case FeatureReadiness::InvalidDeviceInfo:
      break;
  }
  return "invalid_device_info";
}

constexpr int kStatistics64 = 7;
constexpr int kCanFd = 8;

// The branch order decides the verdict. classic_can has no bit and fits no branch, so it keeps the
// starting pair, unknown and unverified_protocol; data_bit_timing stops at the implemented test
// with unknown and library_unsupported; identify gives advertised with unverified_protocol, or
// not_advertised with firmware_unsupported.
Json assess_feature(const Feature& f, const usb::DeviceCapabilities& caps, bool valid) {
  DeviceSupport device = DeviceSupport::Unknown;
  FeatureReadiness readiness = FeatureReadiness::UnverifiedProtocol;
  if (f.id == kStatistics64) {
    // Counted on the host: nothing is asked of the adapter.
    device = DeviceSupport::NotRequired;
    readiness = FeatureReadiness::Available;
  } else if (f.id == kCanFd) {
    // can_fd has no feature bit, so the control mode word answers for it. This branch has to come
    // before the implemented test, which would leave the device answer at unknown.
    device = (caps.ctrlmode_supported & usb::ctrlmode::kFd) != 0 ? DeviceSupport::Advertised
                                                                 : DeviceSupport::NotAdvertised;
    readiness = FeatureReadiness::LibraryUnsupported;
  } else if (!f.implemented) {
    readiness = FeatureReadiness::LibraryUnsupported;
  } else if (f.feature_bit != 0) {
    const bool advertised = caps.has_feature(f.feature_bit);
    device = advertised ? DeviceSupport::Advertised : DeviceSupport::NotAdvertised;
    readiness =
        advertised ? FeatureReadiness::UnverifiedProtocol : FeatureReadiness::FirmwareUnsupported;
  }
  // Applied last so that it overrides the verdicts above, while the device answer stays as the
  // bits gave it. statistics64 is spared because it does not depend on the adapter's data.
  if (!valid && f.id != kStatistics64) readiness = FeatureReadiness::InvalidDeviceInfo;
  return {{"id", f.id},
          {"feature", feature_name(f)},
          {"device", support_name(device)},
          {"library_implemented", f.implemented},
          {"readiness", readiness_name(readiness)}};
}

Json version_bytes(const std::array<std::uint8_t, 4>& v) {
  return Json::array({v[0], v[1], v[2], v[3]});
}

// A zero channel count or a zero clock makes the whole report incompatible. Otherwise the
// assessment is unknown rather than compatible, and qualified stays false in both cases.
Json compatibility_json(const usb::DeviceInfo& info, const usb::DeviceCapabilities& caps) {
  const bool valid = info.channel_count != 0 && caps.clock_freq != 0;
  const auto& min_host = info.min_host_api_version;
  // The minimum host version is classified, not compared: 0,0,0,0 gives unspecified, while 0,0,1,0
  // gives unmapped_legacy_version.
  const bool min_host_unset =
      std::all_of(min_host.begin(), min_host.end(), [](std::uint8_t b) { return b == 0; });
  Json features = Json::array();
  for (const Feature& f : kFeatures) features.push_back(assess_feature(f, caps, valid));
  return {
      {"schema_version", 1},
      {"policy_revision", 2},
      {"enforcement", "report_only"},
      {"assessment", valid ? "unknown" : "incompatible"},
      {"reason", valid ? "legacy_protocol_not_qualified" : "invalid_device_info"},
      {"qualified", false},
      {"protocol", caps.has_feature(usb::feature::kTxResults)
                       ? "classic_can_optional_tx_results_v1_unverified"
                       : "legacy_classic_can_unverified"},
      {"default_tx_path", "legacy_success_echo"},
      {"hardware_id", info.hardware_id},
      {"hardware_version", version_bytes(info.hardware_version)},
      {"firmware_version", version_bytes(info.firmware_version)},
      {"bootloader_version", version_bytes(info.bootloader_version)},
      {"min_host_api_version", version_bytes(min_host)},
      {"minimum_host_status", min_host_unset ? "unspecified" : "unmapped_legacy_version"},
      {"channel_count", info.channel_count},
      {"clock_freq", caps.clock_freq},
      {"features_supported", caps.features_supported},
      {"ctrlmode_supported", caps.ctrlmode_supported},
      {"features", features},
  };
}

// The library's dump throws on a string that is not valid UTF-8; the exception becomes an error
// result here instead of unwinding into the interpreter's C frames.
Result<std::string> dump(const Json& json) {
  try {
    return json.dump();
  } catch (const std::exception& e) {
    return DeviceError::Communication(e.what());
  }
}

}  // namespace

PyObject* json_text_to_dict(const Result<std::string>& text) {
  if (!text) return runtime_error_from_device_error(text.error()).raise();
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  // The s# format reads a pointer and a Py_ssize_t length from variadic arguments, which are not
  // converted to the expected type, so the cast is required.
  Ref parsed = Ref::steal(PyObject_CallMethod(json.get(), "loads", "s#", text.value().data(),
                                              static_cast<Py_ssize_t>(text.value().size())));
  if (!parsed) return nullptr;
  if (!PyDict_Check(parsed.get())) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object cannot be converted to 'PyDict'",
                 Py_TYPE(parsed.get())->tp_name);
    return nullptr;
  }
  return parsed.release();
}

PyObject* library_versions_dict() {
  const std::string revision = build::kRevision;
  Json features = Json::array();
  for (const Feature& f : kFeatures) {
    if (f.implemented) features.push_back(f.name);
  }
  Json versions = {
      {"schema_version", 1},
      {"product_version", "1.4.0"},
      {"api_version", {{"major", 1}, {"minor", 5}, {"patch", 0}}},
      {"policy_revision", 2},
      {"compatibility_enforcement", "report_only"},
      {"implemented_features", features},
      {"frame_models", Json::array({"classic_can", "can_fd"})},
      {"transport_protocols", Json::array({"legacy_classic_can", "explicit_tx_results_v1"})},
      {"source_revision", revision},
      {"release_identity", "1.4.0+dev." + revision},
      {"release_channel", "development"},
      {"target", "i686-unknown-linux-gnu"},
  };
  // The two entries set below land after the parsed ones, since a dict keeps insertion order.
  Ref dict = Ref::steal(json_text_to_dict(dump(versions)));
  if (!dict) return nullptr;
  Ref adapter = Ref::steal(PyUnicode_FromString("0.2.1"));
  Ref dependency = Ref::steal(new_str(revision));
  // PyDict_SetItemString takes its own reference, so both Refs still drop theirs. The null checks
  // must come first, and a failure at any step discards the partly filled dict.
  if (!adapter || !dependency ||
      PyDict_SetItemString(dict.get(), "adapter_version", adapter.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "dependency_revision", dependency.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

// Device info is queried on each call, so the validity check joins a fresh channel count with the
// clock frequency read at open.
PyObject* device_compatibility_report(PyObject* self, PyObject*) {
  auto info = query_open_device(self, [](HandleState&, const usb::NorvoDevice& device) {
    return usb::read_device_info(device);
  });
  if (!info) return info.error().raise();
  // The capabilities read at open are used as they are; they are not read again.
  const usb::DeviceCapabilities& caps = record_of(self).capabilities;
  return json_text_to_dict(dump(compatibility_json(info.value(), caps)));
}

}  // namespace norvo::py
