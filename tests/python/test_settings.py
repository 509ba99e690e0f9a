"""Adapter settings: the bit rate, LED mode, names, termination and identify blinking on
the wire, their refusals, and the waits for the adapter to store its settings."""

import struct
import textwrap
import threading
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import opened, run_python, ticks_during, wire

IN, OUT = 0xC1, 0x41
STOPPED_FIRST = "CAN must be stopped before changing this setting"




def timing_bytes(*words):
    return struct.pack("<8I", *words)


# --- set_bitrate -------------------------------------------------------------------------


def test_set_bitrate_writes_the_computed_timing():
    adapter, device = opened()
    assert device.set_bitrate(sample_point=875, bitrate=250_000) is None
    written = timing_bytes(250_000, 875, 250, 0, 13, 2, 2, 12)
    assert wire(adapter, data=True) == [
        (IN, sim.REQ_BUS, 0, 20, b""),
        (OUT, sim.REQ_CAN_BITTIMING, 0, 32, written),
        (IN, sim.REQ_CAN_BITTIMING, 0, 32, b""),
    ]
    assert adapter.firmware()["brp"] == 12
    device.set_bitrate(1_000_000, 800)  # the classic maximum itself is accepted
    assert adapter.firmware()["bitrate"] == 1_000_000


@pytest.mark.parametrize(
    "firmware, bitrate, sample_point, message",
    [
        ({}, 1_000_001, 875, "Classic CAN bitrate exceeds 1,000,000 bps"),
        ({"clock_freq": 0}, 1_000_001, 875, "Classic CAN bitrate exceeds 1,000,000 bps"),
        ({}, 0, 875, "Invalid bit timing parameters"),
        ({"clock_freq": 0}, 500_000, 875, "Invalid bit timing parameters"),
        ({"tseg1_max": 4097}, 500_000, 875, "Invalid bit timing parameters"),
        ({"brp_max": 64}, 33_333, 0, "Invalid bit timing parameters"),
    ],
    ids=["above-1M", "above-1M-first", "zero", "no-clock", "tseg1-beyond-bound",
         "nothing-fits"],
)
def test_set_bitrate_refuses_before_touching_the_adapter(firmware, bitrate, sample_point,
                                                         message):
    adapter, device = opened(**firmware)
    with pytest.raises(RuntimeError) as raised:
        device.set_bitrate(bitrate, sample_point)
    assert str(raised.value) == message
    assert wire(adapter, data=True) == []


@pytest.mark.parametrize("state", [sim.BUS_SLEEPING, sim.BUS_ERROR_ACTIVE, sim.BUS_OFF])
def test_set_bitrate_needs_the_bus_exactly_stopped(state):
    adapter, device = opened()
    adapter.set_firmware(bus_state=state)
    with pytest.raises(RuntimeError, match=f"^{STOPPED_FIRST}$"):
        device.set_bitrate(500_000, 875)
    assert wire(adapter, data=True) == [(IN, sim.REQ_BUS, 0, 20, b"")]


def test_set_bitrate_refuses_while_a_session_runs():
    adapter, device = opened()
    device.set_bus_state(True)
    adapter.clear_logs()
    with pytest.raises(RuntimeError, match=f"^{STOPPED_FIRST}$"):
        device.set_bitrate(500_000, 875)
    assert wire(adapter, data=True) == []


def test_set_bitrate_readback_and_transfer_failures():
    adapter, device = opened()
    adapter.override(sim.REQ_CAN_BITTIMING, direction="in", uses=1,
                     reply=timing_bytes(250_000, 875, 250, 0, 13, 2, 2, 12))
    with pytest.raises(RuntimeError) as raised:
        device.set_bitrate(500_000, 875)
    assert str(raised.value) == (
        "Hardware error: Bittiming verification failed: Requested bitrate 500000, Actual 250000")
    adapter.override(sim.REQ_BUS, direction="in", uses=1, stall=True)
    with pytest.raises(RuntimeError, match="^USB error: endpoint stall$"):
        device.set_bitrate(500_000, 875)


def test_set_bitrate_argument_conversion():
    _, device = opened()
    with pytest.raises(OverflowError, match="^number too large to fit in target type$") as raised:
        device.set_bitrate(500_000, 2**32)
    assert raised.value.__notes__ == ["while processing 'sample_point'"]
    with pytest.raises(TypeError):
        device.set_bitrate(500_000)


# --- direct settings ---------------------------------------------------------------------


def test_set_led_mode_verifies_the_readback():
    adapter, device = opened()
    adapter.override(sim.REQ_LED_MODE, direction="in", uses=1, reply=b"\x02")
    device.set_led_mode(2)  # the missing high bytes count as 0
    assert wire(adapter, data=True) == [
        (OUT, sim.REQ_LED_MODE, 0, 4, b"\x02\0\0\0"),
        (IN, sim.REQ_LED_MODE, 0, 4, b""),
    ]
    adapter.override(sim.REQ_LED_MODE, direction="in", uses=1, reply=b"\0\0\0\0")
    with pytest.raises(RuntimeError) as raised:
        device.set_led_mode(mode=2)
    assert str(raised.value) == (
        "Hardware error: LED mode verification failed: Requested 2, Actual 0")
    adapter.clear_logs()
    adapter.override(sim.REQ_LED_MODE, direction="out", uses=1, stall=True)
    with pytest.raises(RuntimeError, match="^USB error: endpoint stall$"):
        device.set_led_mode(1)
    assert [c[1] for c in wire(adapter, data=True)] == [sim.REQ_LED_MODE], "no readback after a failed write"


def test_led_mode_mismatch_is_logged_at_error_level():
    code = textwrap.dedent(
        """
        import logging
        import norvo_sim as sim
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logger = logging.getLogger("norvo_usb.device")
        logger.addHandler(Keep())
        logger.setLevel(logging.ERROR)
        import norvo_pythoncan_ext as ext
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice()
        adapter.override(sim.REQ_LED_MODE, direction="in", reply=b"\\7\\0\\0\\0")
        try:
            device.set_led_mode(300)
        except RuntimeError:
            pass
        for r in records:
            print(r.levelno, r.pathname.rsplit("/", 1)[-1], r.lineno, r.getMessage())
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "40 device.cpp 1158 LED mode verification failed! Requested: 300, Actual: 7"]


def test_set_device_name_writes_sixteen_bytes_even_while_the_bus_runs():
    adapter, device = opened()
    device.set_bus_state(True)
    adapter.clear_logs()
    device.set_device_name("bench-7")
    assert wire(adapter, data=True) == [(OUT, sim.REQ_DEVICE_NAME, 0, 16, b"bench-7" + bytes(9))]
    for name, message in [
        ("a" * 16, "Invalid parameter: Device name too long (max 15 chars)"),
        ("caf\u00e9", "Invalid parameter: Device name can only contain alphanumeric characters,"
                      " underscore, and hyphen"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            device.set_device_name(name)
        assert str(raised.value) == message
    assert len(wire(adapter, data=True)) == 1


INTERFACE_REFUSED = (
    "Invalid parameter: interface name must be at most 31 bytes with no embedded NUL")


@pytest.mark.parametrize(
    "name, sent",
    [
        ("n" * 31, b"n" * 31 + b"\0"),
        ("", b"\0"),
        ("\u00e9" * 15, "\u00e9".encode() * 15 + b"\0"),
        ("n" * 32, None),
        ("\u00e9" * 16, None),
        ("can\0x", None),
    ],
    ids=["31-bytes", "empty", "30-utf8-bytes", "32-bytes", "32-utf8-bytes", "nul"],
)
def test_set_interface_name(name, sent):
    adapter, device = opened()
    if sent is None:
        with pytest.raises(RuntimeError) as raised:
            device.set_interface_name(name)
        assert str(raised.value) == INTERFACE_REFUSED
        assert wire(adapter, data=True) == []
    else:
        device.set_interface_name(name=name)
        assert wire(adapter, data=True) == [(OUT, sim.REQ_SET_INTERFACE_NAME, 0, len(sent), sent)]
        assert adapter.firmware()["interface_name"] == name


def test_checks_after_the_lock_meet_a_closed_handle_first():
    adapter, device = opened()
    device.close()
    adapter.clear_logs()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.set_interface_name("n" * 40)
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.set_led_mode(1)
    assert wire(adapter, data=True) == []


def test_identify():
    adapter, device = opened()
    device.identify(65535)
    device.identify(duration_ms=1)
    assert wire(adapter, data=True) == [(OUT, sim.REQ_IDENTIFY, 0xFFFF, 0, b""),
                             (OUT, sim.REQ_IDENTIFY, 1, 0, b"")]
    for value, text in [(65536, "number too large to fit in target type"),
                        (-1, "number too small to fit in target type")]:
        with pytest.raises(OverflowError) as raised:
            device.identify(value)
        assert str(raised.value) == text
        assert raised.value.__notes__ == ["while processing 'duration_ms'"]
    with pytest.raises(TypeError):
        device.identify(1.5)


def test_identify_checks_the_value_then_the_feature_before_the_handle():
    adapter, device = opened(features_supported=sim.FEATURES_ALL & ~sim.FEATURE_IDENTIFY)
    with pytest.raises(ValueError, match="^duration_ms must be between 1 and 65535$"):
        device.identify(0)
    device.close()
    with pytest.raises(RuntimeError, match="^Firmware does not advertise identify blinking$"):
        device.identify(100)
    with pytest.raises(ValueError):
        device.identify(0)
    assert adapter.firmware()["identify_count"] == 0


# --- termination -------------------------------------------------------------------------


def test_set_termination_without_the_feature_sends_nothing():
    adapter, device = opened(features_supported=sim.FEATURES_ALL & ~sim.FEATURE_TERMINATION)
    with pytest.raises(RuntimeError, match="^Firmware does not advertise termination control$"):
        device.set_termination(True)
    assert wire(adapter, data=True) == []


def test_set_termination_on_a_stopped_bus():
    adapter, device = opened()
    device.set_termination(enabled=True)
    assert wire(adapter, data=True) == [
        (OUT, sim.REQ_TERMINATION_STATE, 0, 4, b"\1\0\0\0"),
        (IN, sim.REQ_TERMINATION_STATE, 0, 4, b""),
    ]
    assert adapter.firmware()["termination"] is True
    adapter.override(sim.REQ_TERMINATION_STATE, direction="in", uses=1, reply=b"\1\0\0\0")
    with pytest.raises(RuntimeError) as raised:
        device.set_termination(False)
    assert str(raised.value) == (
        "Hardware error: Termination verification failed: Requested false, Actual true")
    with pytest.raises(TypeError):
        device.set_termination(1)


def test_set_termination_restarts_a_running_session():
    adapter, device = opened()
    device.set_bus_state(True)
    adapter.clear_logs()
    device.set_termination(True)
    requests = [(c[0], c[1]) for c in wire(adapter, data=True)]
    off = requests.index((OUT, sim.REQ_BUS))
    write = requests.index((OUT, sim.REQ_TERMINATION_STATE))
    on = len(requests) - 1 - requests[::-1].index((OUT, sim.REQ_BUS))
    assert off < write < on, requests
    assert wire(adapter, data=True)[off][4] == b"\0\0\0\0" and wire(adapter, data=True)[on][4] == b"\1\0\0\0"
    assert adapter.firmware()["termination"] is True
    assert adapter.firmware()["bus_state"] == sim.BUS_ERROR_ACTIVE
    assert adapter.endpoint_claimed(sim.EP_RX), "a new session receives"


# --- persistence waits -------------------------------------------------------------------


@pytest.mark.parametrize("last, name", [(sim.SETTINGS_SAVED, "saved"),
                                        (sim.SETTINGS_UNCHANGED, "unchanged")])
def test_wait_settings_saved_polls_until_stored(last, name):
    adapter, device = opened(settings_status_script=[sim.SETTINGS_PENDING, sim.SETTINGS_IDLE,
                                                     last])
    start = time.monotonic()
    assert device.wait_settings_saved(timeout_ms=10_000) == name
    assert time.monotonic() - start >= 0.09, "two 50 ms pauses between the polls"
    assert wire(adapter, data=True) == [(IN, sim.REQ_BUS, 0, 20, b"")] + [
        (IN, sim.REQ_SETTINGS_STATUS, 0, 4, b"")] * 3


# Only the wait that stays pending runs into its limit; the others end on their own well
# within theirs, however slow the machine.
@pytest.mark.parametrize(
    "firmware, limit_ms, error, message",
    [
        ({"settings_status_script": [sim.SETTINGS_PENDING, sim.SETTINGS_FLASH_ERROR]}, 10_000,
         RuntimeError, "Hardware error: settings persistence failed: FlashError"),
        ({"settings_status_supported": False}, 10_000, RuntimeError,
         "Not supported: settings persistence status unavailable on legacy firmware"),
        ({"settings_status": sim.SETTINGS_PENDING}, 300, TimeoutError, "Operation timed out"),
        ({"bus_state": sim.BUS_SLEEPING}, 10_000, RuntimeError,
         "Invalid parameter: settings save requires STOPPED"),
    ],
    ids=["flash-error", "legacy", "stays-pending", "sleeping"],
)
def test_wait_settings_saved_failures(firmware, limit_ms, error, message):
    adapter, device = opened()
    adapter.set_firmware(**firmware)
    start = time.monotonic()
    with pytest.raises(error) as raised:
        device.wait_settings_saved(limit_ms)
    assert type(raised.value) is error and str(raised.value) == message
    assert time.monotonic() - start < 5.0


def test_set_device_name_and_wait():
    adapter, device = opened()
    assert device.set_device_name_and_wait("alpha", 10_000) == "saved"
    assert wire(adapter, data=True) == [
        (IN, sim.REQ_BUS, 0, 20, b""),
        (OUT, sim.REQ_DEVICE_NAME, 0, 16, b"alpha" + bytes(11)),
        (IN, sim.REQ_DEVICE_NAME, 0, 16, b""),
        (IN, sim.REQ_BUS, 0, 20, b""),
        (IN, sim.REQ_SETTINGS_STATUS, 0, 4, b""),
        (IN, sim.REQ_SETTINGS_STATUS, 0, 4, b""),
    ]


def test_set_device_name_and_wait_refusals():
    adapter, device = opened()
    adapter.override(sim.REQ_DEVICE_NAME, direction="in", uses=1, reply=b"alph" + bytes(12))
    with pytest.raises(RuntimeError, match="^Device name readback mismatch$"):
        device.set_device_name_and_wait("alpha", 2000)
    assert bytes(adapter.firmware()["device_name"]).rstrip(b"\0") == b"alpha", "not undone"

    with pytest.raises(RuntimeError, match="^Invalid parameter: Device name too long"):
        device.set_device_name_and_wait("b" * 16, 2000)

    adapter.set_firmware(bus_state=sim.BUS_SLEEPING)
    adapter.clear_logs()
    with pytest.raises(RuntimeError, match="^Settings save requires stopped CAN$"):
        device.set_device_name_and_wait("beta", 2000)
    assert wire(adapter, data=True) == [(IN, sim.REQ_BUS, 0, 20, b"")], "nothing written"


def test_set_device_name_and_wait_refuses_a_running_bus():
    adapter, device = opened()
    device.set_bus_state(True)
    adapter.clear_logs()
    with pytest.raises(RuntimeError, match="^Settings save requires stopped CAN$"):
        device.set_device_name_and_wait("alpha", 2000)
    assert [c[0] for c in wire(adapter, data=True)] == [IN]


def test_waits_with_no_time_left():
    adapter, device = opened()
    for call in (lambda: device.set_device_name_and_wait("alpha", 0),
                 lambda: device.wait_settings_saved(0)):
        with pytest.raises(TimeoutError, match="^Operation deadline expired$"):
            call()
    assert wire(adapter, data=True) == []


def pending_wait(device, timeout_ms):
    try:
        device.wait_settings_saved(timeout_ms)
    except TimeoutError as e:
        return str(e)


def test_a_wait_holds_the_state_lock_throughout():
    adapter, device = opened(settings_status=sim.SETTINGS_PENDING)
    outcome = []
    # The wait outlasts anything the test does; the adapter's answer then ends it.
    thread = threading.Thread(target=lambda: outcome.append(device.wait_settings_saved(60_000)),
                              daemon=True)
    thread.start()
    assert adapter.wait_until(lambda: sim.REQ_SETTINGS_STATUS in adapter.requests(), 10_000)
    with pytest.raises(TimeoutError,
                       match="^Operation timed out waiting for native configuration$"):
        device.wait_settings_saved(50)
    adapter.set_firmware(settings_status=sim.SETTINGS_SAVED)
    thread.join(30)
    assert outcome == ["saved"]


def test_a_wait_lets_other_threads_run():
    _, device = opened(settings_status=sim.SETTINGS_PENDING)
    text, ticks = ticks_during(lambda: pending_wait(device, 500))
    assert text == "Operation timed out"
    # A wait that held the interpreter lock would let none through.
    assert ticks >= 3


@pytest.mark.parametrize("call", [
    lambda device: device.wait_settings_saved(10**12),
    lambda device: device.set_device_name_and_wait("alpha", timeout_ms=10**12),
], ids=["wait_settings_saved", "set_device_name_and_wait"])
def test_close_ends_a_settings_wait_at_once(call):
    adapter, device = opened()
    adapter.override(sim.REQ_SETTINGS_STATUS, direction="in",
                     reply=bytes([sim.SETTINGS_PENDING, 0, 0, 0]))
    outcome = []

    def waiter():
        try:
            outcome.append(call(device))
        except Exception as error:  # noqa: BLE001 - the outcome is what is checked
            outcome.append(error)

    thread = threading.Thread(target=waiter, daemon=True)
    closer = threading.Thread(target=device.close, daemon=True)
    thread.start()
    try:
        assert adapter.wait_until(lambda: sim.REQ_SETTINGS_STATUS in adapter.requests(), 10_000)
        start = time.monotonic()
        closer.start()
        closer.join(5.0)
        assert not closer.is_alive(), "close() waited for the settings wait"
        assert time.monotonic() - start < 5.0
    finally:
        # Lets a wait that ignored the close end, so that a failure does not hang the run.
        adapter.clear_overrides()
        adapter.set_firmware(settings_status=sim.SETTINGS_SAVED)
        thread.join(10.0)
        if closer.ident is not None:
            closer.join(10.0)
    assert not thread.is_alive()
    assert len(outcome) == 1 and type(outcome[0]) is RuntimeError, outcome
    assert str(outcome[0]) == "Device is closed"
    assert not adapter.interface_claimed() and adapter.open_nodes() == 0
