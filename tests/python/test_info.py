"""The information getters and the bit-timing snapshot: their requests on the wire, the
values and key orders they report, their refusals of malformed replies, and how they
behave on a closed handle."""

import struct
import textwrap
import threading
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import opened, run_python, ticks_during, wire

IN = 0xC1
CLOSED = "Device is closed"
NO_TERMINATION = "Firmware does not advertise termination control"

GETTERS = [
    "get_mode", "get_led_mode", "get_bus_state", "get_device_name", "get_serial_number",
    "get_channel_id", "get_termination", "get_bittiming", "get_settings_status",
    "get_temperatures", "get_identity", "get_bittiming_limits", "get_device_info",
]




def closed(**firmware):
    adapter, device = opened(**firmware)
    device.close()
    adapter.clear_logs()
    return adapter, device


# --- the getters on the wire ---------------------------------------------------------------

# The open resets the controller: the bus fields are set afterwards.
BUS = dict(bus_state=sim.BUS_ERROR_PASSIVE, rx_error_count=7, tx_error_count=9, bus_off_count=5,
           last_error_code=3)
FIRMWARE = dict(
    mode=0x12, led_mode=2, device_name="alpha", channel=0, termination=True,
    temp_mask=0x1, soc_temp=0xFFFFFFF6, device_temp=35, aux1_temp=1, aux2_temp=2,
    hardware_version=(1, 4, 0, 12), firmware_version=(2, 10, 3, 0),
    bootloader_version=(0, 0, 0, 1), min_host_api_version=(255, 0, 7, 0),
    hardware_id=0xDEADBEEF, bitrate=250_000, sample_point=800, tq=250, prop_seg=5,
    phase_seg1=6, phase_seg2=3, sjw=1, brp=12, bt_const_name="ctrl",
    tseg1_min=2, tseg1_max=15, tseg2_min=1, tseg2_max=7, sjw_max=3, brp_min=2, brp_max=512,
    brp_inc=2, clock_freq=80_000_000, tx_data_buffer_size=32, rx_data_buffer_size=128,
    ctrlmode_supported=0x1F, features_supported=0xFD, temperature_sensors=3,
)


def expected_results(serial):
    return {
        "get_mode": ([(IN, sim.REQ_MODE, 0, 4)], 0x12),
        "get_led_mode": ([(IN, sim.REQ_LED_MODE, 0, 4)], 2),
        "get_bus_state": ([(IN, sim.REQ_BUS, 0, 20)], (2, 7, 9)),
        "get_device_name": ([(IN, sim.REQ_DEVICE_NAME, 0, 16)], "alpha"),
        "get_serial_number": ([], serial),
        "get_channel_id": ([(IN, sim.REQ_CHANNEL, 0, 4)], 0),
        "get_termination": ([(IN, sim.REQ_TERMINATION_STATE, 0, 4)], True),
        "get_bittiming": ([(IN, sim.REQ_CAN_BITTIMING, 0, 32)], [
            ("bitrate", 250_000), ("sample_point", 800), ("tq", 250), ("prop_seg", 5),
            ("phase_seg1", 6), ("phase_seg2", 3), ("sjw", 1), ("brp", 12)]),
        "get_settings_status": ([(IN, sim.REQ_SETTINGS_STATUS, 0, 4)], "unchanged"),
        "get_temperatures": ([(IN, sim.REQ_GET_TEMPERATURES, 0, 20)], [
            ("temp_mask", 1), ("soc_temp", 4294967286), ("device_temp", 35), ("aux1_temp", 1),
            ("aux2_temp", 2)]),
        "get_identity": ([(IN, sim.REQ_GET_DEVICE_INFO, 0, 24), (IN, sim.REQ_DEVICE_NAME, 0, 16)], [
            ("model", "NORVO Mica"), ("serial_number", serial), ("name", "alpha"),
            ("hardware_version", "1.4.0.12"), ("firmware_version", "2.10.3.0"),
            ("bootloader_version", "0.0.0.1"), ("minimum_host_api_version", "255.0.7.0"),
            ("hardware_id", 0xDEADBEEF), ("channel_count", 1)]),
        "get_bittiming_limits": ([], [
            ("name", "ctrl"), ("clock_freq", 80_000_000), ("tseg1_min", 2), ("tseg1_max", 15),
            ("tseg2_min", 1), ("tseg2_max", 7), ("sjw_max", 3), ("brp_min", 2),
            ("brp_max", 512), ("brp_inc", 2)]),
        "get_device_info": ([(IN, sim.REQ_GET_DEVICE_INFO, 0, 24)], ("1.4.0.12", "2.10.3.0", 1)),
    }


def test_every_getter_without_a_running_session():
    adapter, device = opened(**FIRMWARE)
    adapter.set_firmware(**BUS)
    for name, (requests, expected) in expected_results(adapter.serial).items():
        adapter.clear_logs()
        result = getattr(device, name)()
        assert wire(adapter) == requests, name
        if isinstance(result, dict):
            result = list(result.items())  # the key order counts
        assert result == expected, name
    # Only this one is read from the values cached at open, in no fixed key order.
    adapter.clear_logs()
    assert device.get_device_capabilities() == {
        "clock_freq": 80_000_000, "tx_data_buffer_size": 32, "rx_data_buffer_size": 128,
        "ctrlmode_supported": 0x1F, "features_supported": 0xFD, "temperature_sensors": 3}
    assert wire(adapter) == []


@pytest.mark.parametrize("method, request_code, reply, expected", [
    ("get_mode", sim.REQ_MODE, b"\x02\x00", 2),
    ("get_mode", sim.REQ_MODE, b"", 0),
    ("get_mode", sim.REQ_MODE, b"\x01\x02\x03\x04", 0x04030201),
    ("get_led_mode", sim.REQ_LED_MODE, b"\x01", 1),
    ("get_termination", sim.REQ_TERMINATION_STATE, b"\x05\0\0\0", True),
    ("get_termination", sim.REQ_TERMINATION_STATE, b"", False),
])
def test_short_words_count_missing_bytes_as_zero(method, request_code, reply, expected):
    adapter, device = opened()
    adapter.override(request_code, reply=reply)
    assert getattr(device, method)() == expected


@pytest.mark.parametrize("method, request_code, action, message", [
    ("get_channel_id", sim.REQ_CHANNEL, dict(reply=b"\0\0"),
     "Communication error: invalid channel reply length"),
    ("get_bus_state", sim.REQ_BUS, dict(reply=bytes(19)),
     "Communication error: Invalid bus state response"),
    ("get_bittiming", sim.REQ_CAN_BITTIMING, dict(reply=bytes(31)),
     "Communication error: Invalid bittiming response"),
    ("get_settings_status", sim.REQ_SETTINGS_STATUS, dict(reply=b"\2\0\0"),
     "Communication error: expected 4 bytes, received 3"),
    ("get_settings_status", sim.REQ_SETTINGS_STATUS, dict(reply=b"\x08\0\0\0"),
     "Communication error: unknown settings status 8"),
    ("get_temperatures", sim.REQ_GET_TEMPERATURES, dict(reply=bytes(19)),
     "Communication error: Invalid temperatures response"),
    ("get_identity", sim.REQ_GET_DEVICE_INFO, dict(reply=bytes(23)),
     "Communication error: Invalid device info response"),
    ("get_identity", sim.REQ_DEVICE_NAME, dict(stall=True), "USB error: endpoint stall"),
    ("get_device_info", sim.REQ_GET_DEVICE_INFO, dict(reply=bytes(23)),
     "Communication error: Invalid device info response"),
    ("get_device_name", sim.REQ_DEVICE_NAME, dict(disconnect=True),
     "USB error: device disconnected"),
    ("get_mode", sim.REQ_MODE, dict(timeout=True), "USB error: timed out"),
])
def test_failed_and_malformed_replies(method, request_code, action, message):
    adapter, device = opened()
    adapter.override(request_code, **action)
    with pytest.raises(RuntimeError) as raised:
        getattr(device, method)()
    assert type(raised.value) is RuntimeError  # a USB time-out is no TimeoutError
    assert str(raised.value) == message
    adapter.clear_overrides()
    assert getattr(device, method)() is not None, "a failed getter leaves the handle usable"


def test_settings_status_names_and_stall():
    adapter, device = opened()
    names = ["idle", "pending", "saved", "unchanged", "invalid", "flash_error", "verify_error",
             "stuck"]
    adapter.script_control(sim.REQ_SETTINGS_STATUS, [struct.pack("<I", i) for i in range(8)])
    assert [device.get_settings_status() for _ in names] == names
    adapter.set_firmware(settings_status_supported=False)  # stalls the request
    assert device.get_settings_status() is None


def test_features_the_adapter_lacks():
    adapter, device = opened(features_supported=0xFD & ~0x04 & ~0x10)
    with pytest.raises(RuntimeError, match=f"^{NO_TERMINATION}$"):
        device.get_termination()
    assert device.get_temperatures() is None
    assert wire(adapter) == []
    device.close()
    # The termination test comes before the handle is looked at.
    with pytest.raises(RuntimeError, match=f"^{NO_TERMINATION}$"):
        device.get_termination()
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        device.get_temperatures()


def test_closed_handle():
    adapter, device = closed(tx_data_buffer_size=99)
    for name in GETTERS + ["get_bittiming_snapshot"]:
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            getattr(device, name)()
    assert wire(adapter) == []
    assert device.get_device_capabilities()["tx_data_buffer_size"] == 99


@pytest.mark.parametrize("serial, model", [
    (sim.SERIAL_PREFIX + "H0000100", "NORVO Mica"),
    (sim.SERIAL_PREFIX + "I0000100", "NORVO Flint"),
    (sim.SERIAL_PREFIX + "J0000100", "NORVO Slate"),
    ("FOREIGN-SERIAL-1", None),  # opened by its exact serial, not an accepted one
])
def test_identity_model(serial, model):
    sim.add_adapter(serial=serial)
    identity = ext.NativeNorvoDevice(serial).get_identity()
    assert (identity["model"], identity["serial_number"]) == (model, serial)


def test_identity_model_of_a_letter_accepted_only_by_the_environment():
    code = textwrap.dedent(f"""
        import norvo_pythoncan_ext as ext, norvo_sim as sim
        sim.add_adapter(serial={sim.SERIAL_PREFIX!r} + "K0000001")
        print(ext.NativeNorvoDevice().get_identity()["model"])
    """)
    done = run_python(code, env={"NORVO_VALID_MODELS": "HIJK"})
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Unknown\n"


@pytest.mark.parametrize("raw, name", [
    (b"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"),
    (b"mcp25\0xyz", "mcp25"),
    (b"a\xffb", "a\ufffdb"),
])
def test_bittiming_limits_controller_name(raw, name):
    _, device = opened(bt_const_name=raw)
    assert device.get_bittiming_limits()["name"] == name


def test_getters_wait_for_each_other_with_the_interpreter_lock_released():
    adapter, device = opened()
    # Just under the request's 1 s time-out: the second getter comes while the first still
    # waits, however slowly the threads are scheduled.
    adapter.override(sim.REQ_MODE, delay_ms=900)
    finished = {}

    def slow():
        finished["mode"] = (device.get_mode(), time.monotonic())

    thread = threading.Thread(target=slow)
    thread.start()
    assert adapter.wait_until(lambda: sim.REQ_MODE in adapter.requests(), 10_000)
    # No request of its own: it only waits for the handle state lock.
    serial, ticks = ticks_during(device.get_serial_number)
    at = time.monotonic()
    thread.join()
    assert serial == adapter.serial and finished["mode"][0] == 0
    assert finished["mode"][1] <= at, "the second getter ran only after the first"
    assert ticks >= 1, "other Python threads ran meanwhile"


# --- get_bittiming_snapshot ----------------------------------------------------------------

PARAMS_500K = {"brp": 6, "tseg1": 13, "tseg2": 2, "sjw": 2, "bitrate_hz": 500000.0,
               "sample_point_percent": 87.5, "tq_ns": 125.0}
TIMING_500K = {"bitrate": 500000, "sample_point": 875, "tq": 125, "prop_seg": 0,
               "phase_seg1": 13, "phase_seg2": 2, "sjw": 2, "brp": 6}
PARAMS_NO_CLOCK = dict(PARAMS_500K, bitrate_hz=None, sample_point_percent=None, tq_ns=None)
LIMITS_ERROR = "Invalid parameter: configured CAN timing is outside the supported limits"


def snapshot_reply(timing=(500000, 875, 125, 0, 13, 2, 2, 6), clock=48_000_000,
                   btimr=0x011C0005, ctlr=0, statr=0, errsr=0, bus_state=0):
    return struct.pack("<14I", *timing, clock, btimr, ctlr, statr, errsr, bus_state)


def test_snapshot_of_a_running_controller():
    adapter, device = opened()
    adapter.set_firmware(bus_state=sim.BUS_ERROR_ACTIVE)
    snapshot = device.get_bittiming_snapshot()
    assert wire(adapter) == [(IN, sim.REQ_GET_DEVICE_CAPABILITIES, 0, 24),
                             (IN, sim.REQ_CAN_BITTIMING, 1, 56)]
    assert list(snapshot.items()) == [
        ("configured", TIMING_500K),
        ("configured_state", "valid"),
        ("configured_parameters", PARAMS_500K),
        ("programmed", PARAMS_500K),
        ("clock_freq", 48_000_000),
        ("bus_state", 0),
        ("peripheral_state", "running"),
        ("timing_matches", True),
        ("metadata_consistent", True),
        ("validation_error", None),
        ("listen_only", False),
        ("loopback", False),
        ("raw", {"btimr": 0x011C0005, "ctlr": 0, "statr": 0, "errsr": 0, "bus_state": 0}),
    ]
    assert list(snapshot["configured"]) == list(TIMING_500K)
    assert list(snapshot["programmed"]) == list(PARAMS_500K)
    assert list(snapshot["raw"]) == ["btimr", "ctlr", "statr", "errsr", "bus_state"]


def test_snapshot_decodes_the_programmed_register():
    adapter, device = opened()
    adapter.override(sim.REQ_CAN_BITTIMING, value=1, reply=snapshot_reply(btimr=0x833A0002))
    snapshot = device.get_bittiming_snapshot()
    assert snapshot["programmed"] == {"brp": 3, "tseg1": 11, "tseg2": 4, "sjw": 4,
                                      "bitrate_hz": 1000000.0, "sample_point_percent": 75.0,
                                      "tq_ns": 62.5}
    assert (snapshot["listen_only"], snapshot["loopback"]) == (True, False)
    assert snapshot["timing_matches"] is False
    adapter.override(sim.REQ_CAN_BITTIMING, value=1, reply=snapshot_reply(btimr=0x40000000))
    snapshot = device.get_bittiming_snapshot()
    assert (snapshot["listen_only"], snapshot["loopback"]) == (False, True)
    assert snapshot["programmed"]["brp"] == 1


@pytest.mark.parametrize("reply, expected", [
    (snapshot_reply(clock=0), {
        "configured_state": "valid", "timing_matches": True, "metadata_consistent": False,
        "configured_parameters": PARAMS_NO_CLOCK, "programmed": PARAMS_NO_CLOCK}),
    (snapshot_reply(timing=(0,) * 8), {
        "configured": dict.fromkeys(TIMING_500K, 0), "configured_state": "unset",
        "configured_parameters": None, "timing_matches": None, "validation_error": None,
        "metadata_consistent": False}),
    (snapshot_reply(timing=(500000, 875, 125, 0, 13, 2, 2, 2000)), {
        "configured_state": "invalid", "validation_error": LIMITS_ERROR,
        "configured_parameters": None, "timing_matches": None, "metadata_consistent": None}),
    (snapshot_reply(timing=(500000, 870, 125, 0, 13, 2, 2, 6)), {
        "configured_state": "valid", "timing_matches": True, "metadata_consistent": False}),
], ids=["zero-clock", "unset", "outside-limits", "inconsistent-metadata"])
def test_snapshot_verdicts_on_the_configured_timing(reply, expected):
    adapter, device = opened()
    adapter.override(sim.REQ_CAN_BITTIMING, value=1, reply=reply)
    snapshot = device.get_bittiming_snapshot()
    assert {key: snapshot[key] for key in expected} == expected


@pytest.mark.parametrize("bus_state, ctlr, statr, errsr, state", [
    (0, 0, 0, 0, "running"),
    (2, 0, 0, 0, "running"),
    (4, 0, 0, 0, "inactive"),
    (5, 0, 0, 0, "inactive"),
    (3, 0, 0, 0, "bus_off"),
    (0, 0, 0, 4, "bus_off"),
    (4, 0, 0, 4, "transitioning"),
    (6, 0, 0, 0, "transitioning"),
    (7, 0, 0, 0, "transitioning"),
    (0, 1, 0, 0, "transitioning"),
    (0, 0, 2, 0, "transitioning"),
    (0, 4, 4, 0, "running"),
])
def test_snapshot_peripheral_state(bus_state, ctlr, statr, errsr, state):
    adapter, device = opened()
    adapter.override(sim.REQ_CAN_BITTIMING, value=1, reply=snapshot_reply(
        ctlr=ctlr, statr=statr, errsr=errsr, bus_state=bus_state))
    snapshot = device.get_bittiming_snapshot()
    assert snapshot["peripheral_state"] == state
    # The timings agree; they are compared only on a running controller.
    assert snapshot["timing_matches"] is (True if state == "running" else None)


@pytest.mark.parametrize("action, message", [
    (dict(reply=snapshot_reply()[:52]), "Communication error: invalid bit timing snapshot "
     "length: expected 56, received 52"),
    (dict(stall=True), "USB error: endpoint stall"),
])
def test_snapshot_reply_failures(action, message):
    adapter, device = opened()
    adapter.override(sim.REQ_CAN_BITTIMING, value=1, **action)
    with pytest.raises(RuntimeError) as raised:
        device.get_bittiming_snapshot()
    assert str(raised.value) == message


def test_snapshot_feature_lost_since_open():
    adapter, device = opened()
    adapter.set_firmware(features_supported=0x7D)  # the firmware lost the feature since open
    with pytest.raises(RuntimeError) as raised:
        device.get_bittiming_snapshot()
    assert str(raised.value) == ("Not supported: active CAN timing readback unavailable; "
                                 "upgrade firmware")
    assert wire(adapter) == [(IN, sim.REQ_GET_DEVICE_CAPABILITIES, 0, 24)]

    adapter.override(sim.REQ_GET_DEVICE_CAPABILITIES, stall=True)
    with pytest.raises(RuntimeError, match="^USB error: endpoint stall$"):
        device.get_bittiming_snapshot()


def test_snapshot_without_the_feature_cached_at_open():
    adapter, device = opened(features_supported=0x7D)
    adapter.set_firmware(features_supported=0xFD)
    assert device.get_bittiming_snapshot() is None
    assert wire(adapter) == [], "only the capabilities read at open count"
    device.close()
    with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
        device.get_bittiming_snapshot()
