"""The production module against a real kernel's usbfs, with the gadget adapter on the
other side of dummy_hcd: listing, opening and the in-use case, receiving under load,
sending byte for byte, confirmed sends, unplugging mid-stream and closing."""

import os
import struct
import subprocess
import sys
import time

import pytest

import norvo_pythoncan_ext as ext
from conftest import eventually, next_serial

HOLD = (
    "import sys, norvo_pythoncan_ext as m\n"
    "d = m.NativeNorvoDevice(sys.argv[1])\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
    "d.close()\n"
)


def out_record(arb_id, is_ext, is_rtr, data, slot=0):
    """The 16-byte transmit record of a frame, as hex."""
    flags = (0x04 if is_ext else 0) | (0x02 if is_rtr else 0)
    word = arb_id | (0x80000000 if is_ext else 0) | (0x40000000 if is_rtr else 0)
    record = bytes([0, len(data), flags, slot]) + struct.pack("<I", word) + data.ljust(8, b"\0")
    return record.hex().upper()


def stream_frame(i):
    """The receive tuple of record i of the gadget's generated stream."""
    return (i, i & 0x1FFFFFFF, True, False, False, 8, i.to_bytes(8, "little"))


def open_descriptors(path):
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass
    return count


def stream_rate(gadget):
    """Frames per second of the gadget's last generated stream, once it has ended."""
    assert eventually(lambda: gadget.command("stream-stats").startswith("ok"), 5)
    stats = dict(word.split("=") for word in gadget.ok("stream-stats"))
    return int(stats["sent"]) / (int(stats["elapsed_us"]) / 1e6)


@pytest.fixture
def device(gadget):
    dev = ext.NativeNorvoDevice(gadget.serial)
    yield dev
    try:
        dev.close()
    except RuntimeError:
        pass  # a test that unplugged the adapter has checked close() itself


@pytest.mark.parametrize("serial, listed", [
    (next_serial("H"), True),
    (next_serial("Z"), False),
    (next_serial("H", prefix="NORVA-CAN-"), False),
], ids=["accepted", "other model letter", "other vendor prefix"])
def test_listing_applies_the_serial_test_to_what_the_kernel_read(make_gadget, serial, listed):
    gadget = make_gadget(serial)
    assert (serial in ext.list_devices()) == listed
    endpoints = {e for e in os.listdir(gadget.interface) if e.startswith("ep_")}
    assert endpoints == {"ep_81", "ep_02", "ep_83"}


def test_opens_by_serial_and_as_the_only_adapter(gadget):
    for serial in (gadget.serial, None):
        dev = ext.NativeNorvoDevice(serial)
        try:
            assert dev.get_serial_number() == gadget.serial
        finally:
            dev.close()


def test_adapter_held_by_another_process_is_in_use_until_it_lets_go(gadget):
    holder = subprocess.Popen([sys.executable, "-c", HOLD, gadget.serial],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(RuntimeError, match=r"^Device is in use$"):
            ext.NativeNorvoDevice(gadget.serial)
        assert open_descriptors(gadget.node) == 0, "the failed open left the node open"
    finally:
        holder.stdin.close()
        assert holder.wait(10) == 0
    ext.NativeNorvoDevice(gadget.serial).close()


def test_received_frames_arrive_complete_and_in_order_at_21000_frames_per_second(gadget, device):
    # A burst that fits the receive queue: the worker has to keep up with the endpoint,
    # while the interpreter may take the frames at its own pace.
    count = 15000
    device.set_bus_state(True)
    gadget.ok(f"rx-stream {count} 21000")
    for i in range(count):
        frame = device.receive_frame(5000)
        assert frame == stream_frame(i), f"frame {i}"
    assert device.receive_frame(50) is None
    assert device.dropped_frame_count() == 0
    assert stream_rate(gadget) >= 0.8 * 21000


def test_sent_frames_reach_the_adapter_byte_for_byte(gadget, device):
    device.set_bus_state(True)
    frames = [
        (0x123, False, False, b"\x01\x02\x03"),
        (0x1ABCDEF, True, False, bytes(range(1, 9))),
        (0x7FF, False, True, b""),
    ]
    for arb_id, is_ext, is_rtr, data in frames:
        device.send_frame(arb_id, is_ext, is_rtr, len(data), data, 1000)
    assert gadget.wait_out(len(frames)) == [out_record(*f) for f in frames]


def test_confirmed_send_is_completed_by_the_adapters_result_record(gadget, device):
    device.configure_confirmation(True)
    device.set_bus_state(True)
    gadget.ok("hold-results 1")
    ticket = device.submit_frame(0x321, False, False, 2, b"\xAA\xBB", 1000)
    [record] = gadget.wait_out(1)
    slot = int(record[6:8], 16)
    assert record == out_record(0x321, False, False, b"\xAA\xBB", slot)
    with pytest.raises(TimeoutError):
        ticket.wait(200)
    assert gadget.ok("release-results") == ["1"]
    outcome = ticket.wait(5000)
    assert outcome["status"] == "success"
    assert outcome["status_raw"] == 0
    assert outcome["echo_id"] == slot
    assert outcome["reason"] is None


def test_unplug_mid_stream_ends_the_session_and_calls_fail_with_their_errors(gadget, device):
    device.set_bus_state(True)
    gadget.ok("rx-stream 100000000 21000")
    for i in range(500):
        assert device.receive_frame(5000) == stream_frame(i)
    gadget.unplug()
    # Frames still queued may come first; then the session's end is reported.
    received = 500
    with pytest.raises(RuntimeError, match=r"^Communication error: ") as ended:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            frame = device.receive_frame(100)
            if frame is not None:
                assert frame == stream_frame(received)
                received += 1
    assert str(ended.value) in (
        "Communication error: TX session invalid: TransportFailure; close and reopen",
        "Communication error: RX channel disconnected")
    with pytest.raises(RuntimeError, match=r"TransportFailure|device disconnected"):
        device.send_frame(0x100, False, False, 0, b"", 1000)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^USB error: device disconnected$"):
        device.close()
    assert time.monotonic() - start < 5


def test_close_returns_promptly_and_leaves_nothing_claimed(gadget, device):
    device.set_bus_state(True)
    gadget.ok("rx-stream 100000000 21000")
    assert device.receive_frame(5000) == stream_frame(0)
    assert os.path.islink(f"{gadget.interface}/driver")
    start = time.monotonic()
    device.close()
    assert time.monotonic() - start < 5
    assert not os.path.exists(f"{gadget.interface}/driver"), "interface 0 is still claimed"
    assert open_descriptors(gadget.node) == 0
    device.close()
    with pytest.raises(RuntimeError, match=r"^Device is closed$"):
        device.get_bus_state()
    # Free for the next user, once the adapter has stopped sending.
    gadget.ok("rx-stop")
    ext.NativeNorvoDevice(gadget.serial).close()
