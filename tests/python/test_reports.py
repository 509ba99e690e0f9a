"""The versions report and the compatibility report: their key order, the verdict per
feature from the adapter's device information and the capabilities read at open."""

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim

IN = 0xC1
REPORT_KEYS = [
    "schema_version", "policy_revision", "enforcement", "assessment", "reason", "qualified",
    "protocol", "default_tx_path", "hardware_id", "hardware_version", "firmware_version",
    "bootloader_version", "min_host_api_version", "minimum_host_status", "channel_count",
    "clock_freq", "features_supported", "ctrlmode_supported", "features",
]
FEATURES = ["classic_can", "nominal_bit_timing", "identify", "led_control", "termination",
            "temperature", "statistics64", "can_fd", "data_bit_timing", "tx_results",
            "cancel_tx", "settings_status", "bittiming_snapshot"]

# features_supported 0x25 (identify, termination, TX results), no CAN FD mode.
DEVICE_0X25 = {
    "classic_can": "unknown", "nominal_bit_timing": "unknown", "identify": "advertised",
    "led_control": "not_advertised", "termination": "advertised",
    "temperature": "not_advertised", "statistics64": "not_required", "can_fd": "not_advertised",
    "data_bit_timing": "unknown", "tx_results": "advertised", "cancel_tx": "not_advertised",
    "settings_status": "unknown", "bittiming_snapshot": "not_advertised",
}
READY_0X25 = {
    "classic_can": "unverified_protocol", "nominal_bit_timing": "unverified_protocol",
    "identify": "unverified_protocol", "led_control": "firmware_unsupported",
    "termination": "unverified_protocol", "temperature": "firmware_unsupported",
    "statistics64": "available", "can_fd": "library_unsupported",
    "data_bit_timing": "library_unsupported", "tx_results": "unverified_protocol",
    "cancel_tx": "firmware_unsupported", "settings_status": "unverified_protocol",
    "bittiming_snapshot": "firmware_unsupported",
}


def opened(**firmware):
    adapter = sim.add_adapter(**firmware)
    device = ext.NativeNorvoDevice()
    adapter.clear_logs()
    return adapter, device


def features_of(report):
    assert [f["feature"] for f in report["features"]] == FEATURES
    for number, f in enumerate(report["features"], start=1):
        assert list(f) == ["id", "feature", "device", "library_implemented", "readiness"]
        assert f["id"] == number
        assert f["library_implemented"] is (f["feature"] not in ("can_fd", "data_bit_timing"))
    return ({f["feature"]: f["device"] for f in report["features"]},
            {f["feature"]: f["readiness"] for f in report["features"]})


def test_library_versions_everywhere_alike():
    sim.add_adapter()
    device = ext.NativeNorvoDevice()
    versions = ext.library_versions()
    assert device.library_versions() == versions
    device.close()
    assert device.library_versions() == versions
    assert len(versions["implemented_features"]) == 11
    assert {"can_fd", "data_bit_timing"}.isdisjoint(versions["implemented_features"])
    assert list(versions)[-2:] == ["adapter_version", "dependency_revision"]


def test_report_of_a_valid_adapter():
    adapter, device = opened(features_supported=0x25, ctrlmode_supported=0x5F,
                             hardware_version=(1, 2, 3, 4), firmware_version=(5, 6, 7, 8),
                             bootloader_version=(9, 10, 11, 12),
                             min_host_api_version=(0, 0, 0, 1), hardware_id=0xFFFFFFFE)
    report = device.compatibility_report()
    assert [(c["request_type"], c["request"], c["value"], c["length"])
            for c in adapter.control_log()] == [(IN, sim.REQ_GET_DEVICE_INFO, 0, 24)]
    assert list(report) == REPORT_KEYS
    assert {k: report[k] for k in REPORT_KEYS[:-1]} == {
        "schema_version": 1, "policy_revision": 2, "enforcement": "report_only",
        "assessment": "unknown", "reason": "legacy_protocol_not_qualified", "qualified": False,
        "protocol": "classic_can_optional_tx_results_v1_unverified",
        "default_tx_path": "legacy_success_echo", "hardware_id": 0xFFFFFFFE,
        "hardware_version": [1, 2, 3, 4], "firmware_version": [5, 6, 7, 8],
        "bootloader_version": [9, 10, 11, 12], "min_host_api_version": [0, 0, 0, 1],
        "minimum_host_status": "unmapped_legacy_version", "channel_count": 1,
        "clock_freq": 48_000_000, "features_supported": 0x25, "ctrlmode_supported": 0x5F,
    }
    assert features_of(report) == (DEVICE_0X25, READY_0X25)


@pytest.mark.parametrize("at_open, later", [
    ({}, {"channel_count": 0}),  # the device information is read afresh
    ({"clock_freq": 0}, {}),  # the clock of the capabilities read at open
])
def test_report_of_invalid_device_information(at_open, later):
    adapter, device = opened(features_supported=0x25, **at_open)
    adapter.set_firmware(**later)
    report = device.compatibility_report()
    assert (report["assessment"], report["reason"]) == ("incompatible", "invalid_device_info")
    assert (report["qualified"], report["default_tx_path"]) == (False, "legacy_success_echo")
    devices, readiness = features_of(report)
    assert devices == DEVICE_0X25
    assert readiness == dict.fromkeys(FEATURES, "invalid_device_info") | {
        "statistics64": "available"}


def test_report_uses_the_capabilities_read_at_open():
    adapter, device = opened(features_supported=0x00, ctrlmode_supported=0x3F)
    adapter.set_firmware(features_supported=0xFF)
    report = device.compatibility_report()
    assert report["protocol"] == "legacy_classic_can_unverified"
    assert report["features_supported"] == 0
    devices, readiness = features_of(report)
    assert devices["can_fd"] == "advertised" and readiness["can_fd"] == "library_unsupported"
    assert all(devices[f] == "not_advertised" for f in (
        "identify", "led_control", "termination", "temperature", "tx_results", "cancel_tx",
        "bittiming_snapshot"))


@pytest.mark.parametrize("version, status", [
    ((0, 0, 0, 0), "unspecified"),
    ((0, 0, 0, 1), "unmapped_legacy_version"),
    ((1, 0, 0, 0), "unmapped_legacy_version"),
])
def test_minimum_host_status(version, status):
    _, device = opened(min_host_api_version=version)
    report = device.compatibility_report()
    assert (report["min_host_api_version"], report["minimum_host_status"]) == (list(version),
                                                                               status)


def test_report_failures():
    adapter, device = opened()
    adapter.override(sim.REQ_GET_DEVICE_INFO, reply=bytes(23))
    with pytest.raises(RuntimeError, match="^Communication error: Invalid device info response$"):
        device.compatibility_report()
    device.close()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.compatibility_report()
