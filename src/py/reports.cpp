#include "py/reports.hpp"

#include <nlohmann/json.hpp>

#include "py/binding.hpp"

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
};

constexpr Feature kFeatures[] = {
    {1, "classic_can", true},
    {2, "nominal_bit_timing", true},
    {3, "identify", true},
    {4, "led_control", true},
    {5, "termination", true},
    {6, "temperature", true},
    {7, "statistics64", true},
    {8, "can_fd", false},
    {9, "data_bit_timing", false},
    {10, "tx_results", true},
    {11, "cancel_tx", true},
    {12, "settings_status", true},
    {13, "bittiming_snapshot", true},
};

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
  Ref dict = Ref::steal(json_text_to_dict(dump(versions)));
  if (!dict) return nullptr;
  Ref adapter = Ref::steal(PyUnicode_FromString("0.2.1"));
  Ref dependency = Ref::steal(new_str(revision));
  if (!adapter || !dependency ||
      PyDict_SetItemString(dict.get(), "adapter_version", adapter.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "dependency_revision", dependency.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace norvo::py
