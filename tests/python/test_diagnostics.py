"""Bus diagnostics and traffic statistics: the last-error dictionary of both reply
layouts, the diagnostics dictionary with its host-side drop count, and the statistics that
carry the counts of stopped sessions over."""

import struct

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import opened, wire

IN = 0xC1
CLOSED = "Device is closed"
TEXTS = [("scope", "host_since_open"), ("tx_semantics", "usb_submitted"),
         ("rx_semantics", "dequeued_before_adapter_filter"),
         ("bus_event_semantics", "controller_error_frames")]
COUNTS = ["rx_frames", "tx_frames", "rx_data", "tx_data", "overruns", "bus_warnings", "bus_off"]




def legacy(code, location=5, tx=16, rx=32, name="stuff"):
    return [("format", "legacy"), ("code", code), ("error_type", code),
            ("error_location", location), ("tx_error_count", tx), ("rx_error_count", rx),
            ("name", name), ("historical", True), ("per_frame", False)]


def bxcan(lec, errsr, name):
    return [("format", "bxcan"), ("code", lec), ("lec", lec), ("raw_errsr", errsr),
            ("tx_error_count", (errsr >> 16) & 0xFF), ("rx_error_count", errsr >> 24),
            ("name", name), ("historical", True), ("per_frame", False)]


def bx_reply(lec, errsr):
    return struct.pack("<II", lec, errsr)


ERRSR = 128 << 24 | 64 << 16 | 0x1234

LAST_ERRORS = [
    (bytes([2, 5, 0x10, 0x20]), legacy(2)),
    (bytes([0, 0, 0, 0]), legacy(0, 0, 0, 0, "none")),
    (bytes([1, 5, 0x10, 0x20]), legacy(1, name="bit")),
    (bytes([5, 5, 0x10, 0x20]), legacy(5, name="crc")),
    (bytes([6, 5, 0x10, 0x20]), legacy(6, name="unknown")),
    (bytes([0xFF, 5, 0x10, 0x20]), legacy(0xFF, name="unknown")),
    (bx_reply(3, ERRSR), bxcan(3, ERRSR, "ack")),
    (bx_reply(1, 0), bxcan(1, 0, "stuff")),
    (bx_reply(4, 0), bxcan(4, 0, "bit_recessive")),
    (bx_reply(6, 0), bxcan(6, 0, "crc")),
    (bx_reply(7, 0), bxcan(7, 0, "software_set")),
    (bx_reply(8, 0), bxcan(8, 0, "unknown")),
    (bx_reply(0x10003, 0xFFFFFFFF), bxcan(0x10003, 0xFFFFFFFF, "unknown")),  # A is unmasked
]


@pytest.mark.parametrize("reply, expected", LAST_ERRORS)
def test_last_error(reply, expected):
    # The firmware's reply length decides its kind: a 4-byte one stalls the 8-byte request.
    adapter, device = opened(last_error=reply)
    assert list(device.get_last_error().items()) == expected
    assert wire(adapter) == [(IN, sim.REQ_GET_LAST_ERROR, 0, 8)] + (
        [(IN, sim.REQ_GET_LAST_ERROR, 0, 4)] if len(reply) == 4 else [])


def test_diagnostics():
    adapter, device = opened(last_error=bytes([3, 1, 2, 4]))
    adapter.set_firmware(bus_state=sim.BUS_ERROR_WARNING, rx_error_count=100,
                         tx_error_count=0xFFFFFFFF, bus_off_count=2, last_error_code=4)
    diagnostics = device.get_diagnostics()
    assert wire(adapter) == [(IN, sim.REQ_BUS, 0, 20), (IN, sim.REQ_GET_LAST_ERROR, 0, 8),
                             (IN, sim.REQ_GET_LAST_ERROR, 0, 4)]
    assert list(diagnostics.items()) == [
        ("bus_state", 1), ("rx_error_count", 100), ("tx_error_count", 0xFFFFFFFF),
        ("bus_off_count", 2), ("last_error_code", 4),
        ("last_error", dict(legacy(3, 1, 2, 4, "form"))), ("host_rx_drops", 0)]
    assert list(diagnostics["last_error"].items()) == legacy(3, 1, 2, 4, "form")


BAD_LENGTH = "Communication error: invalid GET_LAST_ERROR length (expected legacy 4 or bxCAN 8)"


@pytest.mark.parametrize("method, request_code, action, message", [
    ("get_last_error", sim.REQ_GET_LAST_ERROR, dict(reply=bytes(6)), BAD_LENGTH),
    ("get_diagnostics", sim.REQ_GET_LAST_ERROR, dict(reply=bytes(6)), BAD_LENGTH),
    ("get_last_error", sim.REQ_GET_LAST_ERROR, dict(disconnect=True),
     "USB error: device disconnected"),
    ("get_diagnostics", sim.REQ_BUS, dict(reply=bytes(19)),
     "Communication error: Invalid bus state response"),
])
def test_failures(method, request_code, action, message):
    adapter, device = opened()
    adapter.override(request_code, **action)
    with pytest.raises(RuntimeError) as raised:
        getattr(device, method)()
    assert str(raised.value) == message
    if request_code == sim.REQ_BUS:
        assert sim.REQ_GET_LAST_ERROR not in adapter.requests(), "no request after a failure"


def test_last_error_timeout_is_a_runtime_error():
    adapter, device = opened()
    adapter.override(sim.REQ_GET_LAST_ERROR, timeout=True)
    with pytest.raises(RuntimeError) as raised:
        device.get_last_error()
    assert type(raised.value) is RuntimeError and str(raised.value) == "USB error: timed out"


def statistics(device):
    stats = list(device.get_statistics().items())
    assert stats[7:] == TEXTS and [key for key, _ in stats[:7]] == COUNTS
    return dict(stats[:7])


def receive(device, count):
    """The next `count` frames, each waited for as long as a loaded machine may need, then
    a check that no other frame follows."""
    frames = [device.receive_frame(10_000) for _ in range(count)]
    assert None not in frames
    assert device.receive_frame(200) is None
    return frames


def traffic(adapter, device, sent, received):
    """Sends frames of the given lengths, receives frames of the given lengths plus one
    bus-warning and one bus-off error frame."""
    for length in sent:
        device.send_frame(0x100, False, False, length, bytes(length), 1000)
    for length in received:
        adapter.feed_record(0x200, bytes(length))
    adapter.feed_record(0x04, b"\0\x04", error=True)  # warning level reached
    adapter.feed_record(0x40, bytes(8), error=True)  # bus off
    receive(device, len(received) + 2)


def test_statistics_fold_stopped_sessions_into_the_totals():
    adapter, device = opened()
    assert statistics(device) == dict.fromkeys(COUNTS, 0)
    assert adapter.requests() == [], "counted on the host"

    device.set_bus_state(True)
    traffic(adapter, device, sent=[3, 5], received=[4])
    first = {"rx_frames": 3, "tx_frames": 2, "rx_data": 4 + 2 + 8, "tx_data": 8,
             "overruns": 0, "bus_warnings": 1, "bus_off": 1}
    assert statistics(device) == first
    device.set_bus_state(False)
    assert statistics(device) == first

    device.set_bus_state(True)
    traffic(adapter, device, sent=[8], received=[1, 2])
    assert statistics(device) == {"rx_frames": 7, "tx_frames": 3, "rx_data": 14 + 3 + 10,
                                  "tx_data": 16, "overruns": 0, "bus_warnings": 2, "bus_off": 2}


def test_drops_after_the_receive_queue_overflowed():
    adapter, device = opened()
    device.set_bus_state(True)
    adapter.feed(sim.EP_RX, sim.rx_record(0x1) * 20_005)
    assert adapter.wait_until(lambda: adapter.queued_in_chunks(sim.EP_RX) == 0, 30_000)
    assert adapter.wait_until(lambda: device.dropped_frame_count() == 5, 10_000)
    assert device.get_diagnostics()["host_rx_drops"] == 5
    assert statistics(device)["overruns"] == 5
    device.set_bus_state(False)
    assert device.get_diagnostics()["host_rx_drops"] == 5, "carried over from the session"


def test_closed_handle():
    adapter, device = opened()
    device.close()
    adapter.clear_logs()
    for method in ("get_last_error", "get_diagnostics", "get_statistics"):
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            getattr(device, method)()
    assert adapter.requests() == []
    assert device.dropped_frame_count() == 0
