"""Opening a NativeNorvoDevice: choosing the adapter, the open-time initialisation on the
wire, the startup receive discard, and what is left open after a failure."""

import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import ticks_during, wire

IN, OUT = 0xC1, 0x41
HEAD = (
    "Multiple devices found. Please specify a device using -s <serial> or -n <name>.\n"
    "Available devices:\n"
)



def assert_released(*adapters):
    for adapter in adapters:
        assert adapter.wait_idle(10_000), adapter.events()


def test_open_sequence_on_the_wire():
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice()
    assert wire(adapter, data=True) == [
        (IN, sim.REQ_GET_DEVICE_INFO, 0, 24, b""),
        (IN, sim.REQ_GET_DEVICE_CAPABILITIES, 0, 24, b""),
        (IN, sim.REQ_GET_BT_CONST, 0, 48, b""),
        (OUT, sim.REQ_BUS, 0, 4, b"\0\0\0\0"),
        (IN, sim.REQ_BUS, 0, 20, b""),
        (OUT, sim.REQ_RESET_CAN, 0, 0, b""),
        (OUT, sim.REQ_FLUSH_TX_QUEUE, 0, 0, b""),
        (OUT, sim.REQ_RESET_TIMESTAMP, 0, 0, b""),
    ]
    assert adapter.submitted(sim.EP_RX) == 4, "the discard keeps four reads in flight"
    assert adapter.outstanding(sim.EP_RX) == 0 and not adapter.endpoint_claimed(sim.EP_RX)
    assert adapter.interface_claimed() and adapter.endpoint_claimed(sim.EP_TX)
    del device
    assert_released(adapter)


def test_selection_without_a_serial():
    with pytest.raises(RuntimeError, match="^Device not found$"):
        ext.NativeNorvoDevice()
    a = sim.add_adapter()
    sim.add_adapter(serial="FOREIGN-SERIAL-1")  # NORVO IDs, not an accepted serial
    b = sim.add_adapter()
    for serial in (None, ""):
        with pytest.raises(RuntimeError) as raised:
            ext.NativeNorvoDevice(serial)
        assert str(raised.value) == HEAD + f"  - {a.serial}\n  - {b.serial}"
    assert sim.open_node_paths() == []


def test_selection_by_serial():
    foreign = sim.add_adapter(serial="FOREIGN-SERIAL-1")
    other = sim.add_adapter()
    # The exact serial is taken without the model-letter test.
    device = ext.NativeNorvoDevice(serial="FOREIGN-SERIAL-1")
    assert foreign.interface_claimed() and other.events() == []
    with pytest.raises(RuntimeError, match="^Device not found$"):
        ext.NativeNorvoDevice(serial="FOREIGN-SERIAL")  # a prefix is no match
    with pytest.raises(RuntimeError, match="^Device is in use$"):
        ext.NativeNorvoDevice(serial="FOREIGN-SERIAL-1")
    del device
    assert_released(foreign)


def test_open_by_name():
    plain = sim.add_adapter(device_name="beta")
    a = sim.add_adapter(device_name="alpha")
    busy = sim.add_adapter(device_name="alpha")
    busy.set_held_elsewhere(True)
    device = ext.NativeNorvoDevice.open_by_name("alpha")  # the busy one is skipped
    assert a.interface_claimed()
    assert_released(plain, busy)
    del device
    assert_released(a)

    with pytest.raises(RuntimeError, match="^Device not found$"):
        ext.NativeNorvoDevice.open_by_name("gamma")


def test_open_by_name_refuses_two_adapters_of_that_name():
    a = sim.add_adapter(device_name="alpha")
    b = sim.add_adapter(device_name="alpha")
    c = sim.add_adapter(device_name="alpha")
    with pytest.raises(RuntimeError) as raised:
        ext.NativeNorvoDevice.open_by_name(name="alpha")
    assert str(raised.value) == HEAD + f"  - {a.serial}\n  - {b.serial}"
    assert_released(a, b)
    assert c.events() == [], "the scan stops at the second match"


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda a: a.set_firmware(channel_count=2),
         "Only single-channel NORVO devices are supported"),
        (lambda a: a.override(sim.REQ_GET_BT_CONST, reply=bytes(47)),
         "Communication error: Invalid bt_const response"),
        (lambda a: a.override(sim.REQ_GET_DEVICE_INFO, reply=bytes(23)),
         "Communication error: Invalid device info response"),
        (lambda a: a.override(sim.REQ_RESET_CAN, stall=True), "USB error: endpoint stall"),
        (lambda a: a.feed(sim.EP_RX, bytes(36)),
         "Communication error: Startup RX discard ended with an incomplete record"),
        (lambda a: a.set_in_flood(sim.EP_RX, bytes(24 * 20)),
         "Communication error: Startup RX discard limit reached; initialization stopped"),
    ],
    ids=["two-channels", "short-bt-const", "short-device-info", "reset-stalls",
         "incomplete-record", "flood"],
)
def test_failed_initialisation_releases_the_adapter(setup, message):
    adapter = sim.add_adapter()
    setup(adapter)
    with pytest.raises(RuntimeError) as raised:
        ext.NativeNorvoDevice()
    assert str(raised.value) == message
    assert_released(adapter)


def test_reset_timestamp_stall_is_tolerated():
    adapter = sim.add_adapter()
    adapter.override(sim.REQ_RESET_TIMESTAMP, stall=True)
    device = ext.NativeNorvoDevice()
    assert adapter.interface_claimed()
    del device


def test_stale_whole_records_are_discarded_quickly():
    adapter = sim.add_adapter()
    adapter.feed(sim.EP_RX, bytes(48))
    start = time.monotonic()
    device = ext.NativeNorvoDevice()
    took = time.monotonic() - start
    assert adapter.queued_in_chunks(sim.EP_RX) == 0
    # Four reads in flight and one replacement for the 48-byte completion; the quiet 5 ms
    # read that follows ends the discard.
    assert adapter.submitted(sim.EP_RX) == 5
    assert took < 10  # a bound for a hang only: the read count above shows how it ended
    del device


@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda: ext.NativeNorvoDevice(serial=5), "serial"),
        (lambda: ext.NativeNorvoDevice(b"NORVO"), "serial"),
        (lambda: ext.NativeNorvoDevice.open_by_name(None), "name"),
        (lambda: ext.NativeNorvoDevice.open_by_name(name=b"alpha"), "name"),
    ],
)
def test_argument_conversion_errors_name_the_parameter(call, parameter):
    with pytest.raises(TypeError) as raised:
        call()
    assert raised.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: ext.NativeNorvoDevice("a", "b"),
        lambda: ext.NativeNorvoDevice(name="alpha"),
        lambda: ext.NativeNorvoDevice.open_by_name(),
        lambda: ext.NativeNorvoDevice.open_by_name("a", name="a"),
    ],
)
def test_argument_count_and_name_errors(call):
    with pytest.raises(TypeError):
        call()


def test_a_slow_open_does_not_hold_the_interpreter_lock():
    adapter = sim.add_adapter()
    adapter.set_open_delay(300)
    device, ticks = ticks_during(ext.NativeNorvoDevice)
    assert ticks >= 1
    assert adapter.interface_claimed()
    del device
