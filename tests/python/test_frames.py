"""Sending frames: the classic frame check, the 16-byte record on the wire, the order of
the send checks, deadlines and the handle lock, and the confirmation setting."""

import re
import threading
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import running

DLC_TEXT = "DLC exceeds Classic CAN max of 8"
LEN_TEXT = "Data length must match DLC (RTR data must be empty)"
ID_TEXT = "arbitration_id exceeds CAN identifier range"


def exactly(error, text):
    # `match` rather than `as raised`: a kept traceback would keep the device open past
    # the test.
    return pytest.raises(error, match=None if text is None else f"^{re.escape(text)}$")



@pytest.mark.parametrize("args, error, text", [
    ((0x123, False, False, 9, b"123456789"), ValueError, DLC_TEXT),  # DLC before length
    ((0x123, False, True, 8, b"\1"), ValueError, LEN_TEXT),
    ((0x123, False, False, 3, b"1234"), ValueError, LEN_TEXT),
    ((0x800, False, False, 0, b""), ValueError, ID_TEXT),
    ((0x20000000, True, False, 0, b""), ValueError, ID_TEXT),
    ((0x123, False, False, 256, b""), OverflowError, "number too large to fit in target type"),
    ((0x123, False, False, -1, b""), OverflowError, "number too small to fit in target type"),
    ((0x123, False, False, 1, bytearray(b"1")), TypeError, None),
    ((0x123, 1, False, 0, b""), TypeError, None),
    ((2**32, False, False, 0, b""), OverflowError, "number too large to fit in target type"),
])
def test_frame_check_refusals(args, error, text):
    device = ext.NativeNorvoDevice(sim.add_adapter().serial)
    device.close()
    # Argument and frame errors come before any state check, even on a closed handle.
    for method in (device.send_frame, device.submit_frame):
        with exactly(error, text):
            method(*args, 100)


@pytest.mark.parametrize("args, record", [
    ((0x7FF, False, False, 2, b"\x11\x22"),
     b"\0\x02\x00\0" + bytes.fromhex("ff070000") + b"\x11\x22" + bytes(6)),
    ((0x800, True, False, 0, b""), b"\0\0\x04\0" + bytes.fromhex("00080080") + bytes(8)),
    ((0x1FFFFFFF, True, False, 8, bytes(range(1, 9))),
     b"\0\x08\x04\0" + bytes.fromhex("ffffff9f") + bytes(range(1, 9))),
    # A remote frame carries its DLC and no data bytes.
    ((0x123, False, True, 8, b""), b"\0\x08\x02\0" + bytes.fromhex("23010040") + bytes(8)),
    ((0x123, True, True, 0, b""), b"\0\0\x06\0" + bytes.fromhex("230100c0") + bytes(8)),
])
def test_send_frame_writes_one_record(args, record):
    adapter, device = running()
    assert device.send_frame(*args, timeout_ms=1000) is None
    assert adapter.bulk_out_records() == [record]


def test_send_frame_check_order():
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    frame = (0x100, False, False, 0, b"")
    with pytest.raises(RuntimeError, match="^CAN bus is stopped$"):
        device.send_frame(*frame, 100)
    device.configure_confirmation(True)
    with pytest.raises(RuntimeError, match="^Use submit_frame for confirmed transmission$"):
        device.send_frame(*frame, 0)
    device.close()
    # The confirmed-path check comes before the open check.
    with pytest.raises(RuntimeError, match="^Use submit_frame for confirmed transmission$"):
        device.send_frame(*frame, 100)
    device = ext.NativeNorvoDevice(adapter.serial)
    device.close()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.send_frame(*frame, 100)
    assert adapter.bulk_out_records() == []


def test_submit_frame_check_order():
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    frame = (0x100, False, False, 0, b"")
    with pytest.raises(RuntimeError, match="^TX confirmation is not configured$"):
        device.submit_frame(*frame, 100)
    device.configure_confirmation(True)
    with pytest.raises(RuntimeError, match="^CAN bus is stopped$"):
        device.submit_frame(*frame, 100)
    device.set_bus_state(True)
    with pytest.raises(TimeoutError, match="^Operation deadline expired$"):
        device.submit_frame(*frame, 0)
    device.close()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.submit_frame(*frame, 100)
    assert adapter.bulk_out_records() == []


def test_listen_only_session_refuses_both_paths():
    adapter = sim.add_adapter(mode=sim.MODE_LISTEN_ONLY)
    _, device = running(adapter)
    with exactly(RuntimeError, "Invalid parameter: session does not own this transmission path"):
        device.send_frame(0x100, False, False, 0, b"", 10_000)
    device.set_bus_state(False)
    device.configure_confirmation(True)
    # The flag of the last start stays after the stop.
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Transmission is disabled in listen-only mode$"):
            device.submit_frame(0x100, False, False, 0, b"", 100)
        device.set_bus_state(True)
    assert adapter.bulk_out_records() == []


def test_deadline_and_handle_lock():
    adapter, device = running()
    frame = (0x100, False, False, 0, b"")
    with pytest.raises(TimeoutError, match="^Operation deadline expired$"):
        device.send_frame(*frame, 0)
    assert adapter.bulk_out_records() == []

    # A send holds the handle lock across its USB write; a second one times out waiting.
    # The write hangs until it is let go, so the lock stays held however slow the machine;
    # should a waiter ignore its limit, the timer ends its wait long after the bound below.
    adapter.queue_out_action("hang")
    sent = []
    slow = threading.Thread(target=lambda: sent.append(device.send_frame(*frame, 120_000)))
    slow.start()
    let_go = threading.Timer(60, adapter.release_hung_out)
    let_go.start()
    try:
        assert adapter.wait_until(lambda: adapter.pending_out() == 1, 10_000)
        start = time.monotonic()
        with pytest.raises(TimeoutError,
                           match="^Operation timed out waiting for native configuration$"):
            device.send_frame(*frame, 50)
        assert 0.04 < time.monotonic() - start < 10
        # receive_frame answers None rather than raising.
        assert device.receive_frame(50) is None
    finally:
        let_go.cancel()
        adapter.release_hung_out()
        slow.join()
    assert sent == [None] and len(adapter.bulk_out_records()) == 1


@pytest.mark.parametrize("action, error, text", [
    ("timeout", TimeoutError, "TX result or submission timed out; delivery may be uncertain"),
    ("stall", RuntimeError, "USB error: endpoint stall"),
])
def test_send_frame_write_failures(action, error, text):
    adapter, device = running()
    adapter.queue_out_action(action)
    # The write's own failure is all the call waits for; a limit this long leaves no other
    # deadline a chance to run out first.
    with exactly(error, text):
        device.send_frame(0x100, False, False, 0, b"", 1000)


def test_configure_confirmation_needs_a_stopped_adapter():
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    text = "^Configure confirmation while CAN is stopped$"
    with pytest.raises(RuntimeError, match=text):
        device.configure_confirmation(True)
    device.set_bus_state(False)
    adapter.set_firmware(bus_state=sim.BUS_SLEEPING)
    with pytest.raises(RuntimeError, match=text):
        device.configure_confirmation(True)
    assert device.confirmation_info()["enabled"] is False
    adapter.set_firmware(bus_state=sim.BUS_STOPPED)
    adapter.override(sim.REQ_BUS, direction="in", stall=True, uses=1)
    with pytest.raises(RuntimeError, match="^USB error: endpoint stall$"):
        device.configure_confirmation(True)
    with pytest.raises(TypeError):
        device.configure_confirmation(1)
    device.configure_confirmation(enabled=True)
    assert device.confirmation_info()["enabled"] is True
    device.close()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.configure_confirmation(False)
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.confirmation_info()


@pytest.mark.parametrize("features, confirm, expected", [
    (sim.FEATURES_ALL, True, {"enabled": True, "result_mode": "explicit",
                              "cancellation_available": True, "pending": 1}),
    (sim.FEATURES_ALL & ~sim.FEATURE_CANCEL_TX, True,
     {"enabled": True, "result_mode": "explicit", "cancellation_available": False, "pending": 1}),
    (sim.FEATURES_ALL & ~sim.FEATURE_TX_RESULTS, True,
     {"enabled": True, "result_mode": "legacy", "cancellation_available": False, "pending": 1}),
    (sim.FEATURES_ALL, False, {"enabled": False, "result_mode": "explicit",
                               "cancellation_available": True, "pending": 0}),
])
def test_confirmation_info(features, confirm, expected):
    adapter = sim.add_adapter(features_supported=features)
    device = ext.NativeNorvoDevice(adapter.serial)
    device.configure_confirmation(confirm)
    stopped = {"enabled": confirm, "result_mode": None, "cancellation_available": False,
               "pending": 0}
    assert device.confirmation_info() == stopped
    device.set_bus_state(True)
    if confirm:
        adapter.hold_tx_results()
        device.submit_frame(0x100, False, False, 0, b"", 1000)
    info = device.confirmation_info()
    assert info == expected and list(info) == list(expected)
