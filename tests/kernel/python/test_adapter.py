"""The production module against a real kernel's usbfs, with the gadget adapter on the
other side of dummy_hcd: listing, opening and the in-use case, other libusb users of the
process, receiving under load, sending byte for byte, confirmed sends, unplugging and
closing."""

import ctypes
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


# Limits that only a hang exceeds: the guest runs about 15 times slower than the host,
# and the host may be busy.
PATIENCE_MS = 30000
CLOSE_LIMIT_S = 20

INVALID = "Communication error: TX session invalid: TransportFailure; close and reopen"
DISCONNECTED = "Communication error: RX channel disconnected"


class _DeviceDescriptor(ctypes.Structure):
    _fields_ = [
        ("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8),
        ("bcdUSB", ctypes.c_uint16), ("bDeviceClass", ctypes.c_uint8),
        ("bDeviceSubClass", ctypes.c_uint8), ("bDeviceProtocol", ctypes.c_uint8),
        ("bMaxPacketSize0", ctypes.c_uint8), ("idVendor", ctypes.c_uint16),
        ("idProduct", ctypes.c_uint16), ("bcdDevice", ctypes.c_uint16),
        ("iManufacturer", ctypes.c_uint8), ("iProduct", ctypes.c_uint8),
        ("iSerialNumber", ctypes.c_uint8), ("bNumConfigurations", ctypes.c_uint8),
    ]


class OtherLibusbUser:
    """A libusb context of its own in this process, as pyusb or any other library makes
    one: the same libusb-1.0.so.0 that the module uses."""

    def __init__(self):
        self.lib = ctypes.CDLL("libusb-1.0.so.0")
        self.lib.libusb_init.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        self.lib.libusb_exit.argtypes = [ctypes.c_void_p]
        self.lib.libusb_exit.restype = None
        self.lib.libusb_get_device_list.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p))]
        self.lib.libusb_get_device_list.restype = ctypes.c_ssize_t
        self.lib.libusb_free_device_list.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
        self.lib.libusb_free_device_list.restype = None
        self.lib.libusb_get_device_descriptor.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(_DeviceDescriptor)]
        self.ctx = ctypes.c_void_p()
        assert self.lib.libusb_init(ctypes.byref(self.ctx)) == 0

    def ids(self):
        """(idVendor, idProduct) of every device the context lists."""
        devices = ctypes.POINTER(ctypes.c_void_p)()
        count = self.lib.libusb_get_device_list(self.ctx, ctypes.byref(devices))
        assert count >= 0, f"libusb_get_device_list: {count}"
        try:
            found = []
            for i in range(count):
                descriptor = _DeviceDescriptor()
                assert self.lib.libusb_get_device_descriptor(devices[i], ctypes.byref(descriptor)) == 0
                found.append((descriptor.idVendor, descriptor.idProduct))
            return found
        finally:
            self.lib.libusb_free_device_list(devices, 1)

    def exit(self):
        self.lib.libusb_exit(self.ctx)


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
    """This process's descriptors of the node at `path` (" (deleted)" once it is gone)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        count += link == path or link.startswith(path + " ")
    return count


def stream_record(i):
    """Receive record i of the gadget's generated stream, as hex."""
    word = 0x80000000 | (i & 0x1FFFFFFF)
    return (bytes([0, 8, 0, 0]) + struct.pack("<IQQ", word, i, i)).hex().upper()


def stream_stats(gadget):
    """sent=, elapsed_us=, max_lag_us= of the gadget's last generated stream, once it has
    ended."""
    assert eventually(lambda: gadget.command("stream-stats").startswith("ok"), 30)
    return {key: int(value) for key, value in (w.split("=") for w in gadget.ok("stream-stats"))}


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
        assert holder.wait(30) == 0
    ext.NativeNorvoDevice(gadget.serial).close()


def test_other_libusb_contexts_of_the_process_still_list_devices(gadget):
    # Opening must not switch off libusb's device discovery for the rest of the process.
    norvo_ids = (0x16C0, 0x27D8)
    dev = ext.NativeNorvoDevice(gadget.serial)
    try:
        other = OtherLibusbUser()
        try:
            assert norvo_ids in other.ids(), "a context made while the adapter is open"
            assert dev.get_serial_number() == gadget.serial
        finally:
            other.exit()
        # The other context's end leaves the module's own alone.
        assert dev.get_serial_number() == gadget.serial
    finally:
        dev.close()
    later = OtherLibusbUser()
    try:
        assert norvo_ids in later.ids(), "a context made after the adapter was closed"
    finally:
        later.exit()


def test_received_frames_arrive_complete_and_in_order_at_21000_frames_per_second(
        gadget, device, capsys):
    # A burst that fits the receive queue: the worker has to keep up with the endpoint,
    # while the interpreter may take the frames at its own pace. The gadget offers the
    # stream as fast as the host takes it, up to 21000 frames/s; the rate reached is the
    # emulated machine's, so it is shown, not checked.
    count = 15000
    device.set_bus_state(True)
    gadget.ok(f"rx-stream {count} 21000")
    for i in range(count):
        frame = device.receive_frame(PATIENCE_MS)
        assert frame == stream_frame(i), f"frame {i}"
    assert device.receive_frame(50) is None
    assert device.dropped_frame_count() == 0
    stats = stream_stats(gadget)
    assert stats["sent"] == count
    with capsys.disabled():
        print(f"\nstream: {count} frames in {stats['elapsed_us'] / 1e6:.2f} s "
              f"({count / (stats['elapsed_us'] / 1e6):.0f} frames/s), "
              f"worst lag {stats['max_lag_us'] / 1000:.1f} ms")


def test_sent_frames_reach_the_adapter_byte_for_byte(gadget, device):
    device.set_bus_state(True)
    frames = [
        (0x123, False, False, b"\x01\x02\x03"),
        (0x1ABCDEF, True, False, bytes(range(1, 9))),
        (0x7FF, False, True, b""),
    ]
    for arb_id, is_ext, is_rtr, data in frames:
        device.send_frame(arb_id, is_ext, is_rtr, len(data), data, 10000)
    assert gadget.wait_out(len(frames)) == [out_record(*f) for f in frames]


def test_confirmed_send_is_completed_by_the_adapters_result_record(gadget, device):
    device.configure_confirmation(True)
    device.set_bus_state(True)
    gadget.ok("hold-results 1")
    ticket = device.submit_frame(0x321, False, False, 2, b"\xAA\xBB", 10000)
    [record] = gadget.wait_out(1)
    slot = int(record[6:8], 16)
    assert record == out_record(0x321, False, False, b"\xAA\xBB", slot)
    with pytest.raises(TimeoutError):
        ticket.wait(200)
    assert gadget.ok("release-results") == ["1"]
    outcome = ticket.wait(PATIENCE_MS)
    assert outcome["status"] == "success"
    assert outcome["status_raw"] == 0
    assert outcome["echo_id"] == slot
    assert outcome["reason"] is None


def refused_send_once_invalid(device):
    """The refusal text of a send once the session has learnt of the unplug; until then a
    send reaches the endpoint and fails there."""
    deadline = time.monotonic() + 30
    while True:
        with pytest.raises(RuntimeError) as refused:
            device.send_frame(0x100, False, False, 0, b"", 1000)
        if str(refused.value) != "USB error: device disconnected" or time.monotonic() > deadline:
            return str(refused.value)
        time.sleep(0.01)


def receive_until_disconnected(device, received):
    """Receives after an unplug until the channel reports its end: frames in order from
    `received` on, or, while the receive worker has not ended, nothing or the invalid
    session. Returns the count of frames received in all."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            frame = device.receive_frame(100)
        except RuntimeError as e:
            if str(e) == DISCONNECTED:
                return received
            assert str(e) == INVALID
            continue
        if frame is not None:
            assert frame == stream_frame(received), f"frame {received}"
            received += 1
    pytest.fail("the channel did not report its end after the unplug")


def test_frames_queued_at_an_unplug_are_received_then_the_channel_reports_its_end(
        gadget, device):
    device.set_bus_state(True)
    gadget.ok("in 81 " + " ".join(stream_record(i) for i in range(3)))
    gadget.ok("wait-idle 81 30000")
    gadget.unplug()
    # Once the session is invalid the queued frames are still handed out, in order.
    assert refused_send_once_invalid(device) == INVALID
    assert device.receive_frame(PATIENCE_MS) == stream_frame(0)
    with pytest.raises(RuntimeError, match=r"^Communication error: TX session invalid: "
                       r"TransportFailure; close and reopen$"):
        device.send_frame(0x100, False, False, 0, b"", 1000)
    assert device.receive_frame(PATIENCE_MS) == stream_frame(1)
    assert device.receive_frame(PATIENCE_MS) == stream_frame(2)
    assert receive_until_disconnected(device, 3) == 3
    with pytest.raises(RuntimeError, match=r"^Communication error: RX channel disconnected$"):
        device.receive_frame(PATIENCE_MS)
    # The adapter is gone: close lets go of it, every time.
    assert device.close() is None
    assert device.close() is None
    assert open_descriptors(gadget.node) == 0


def test_unplug_mid_stream_ends_the_session_and_calls_fail_with_their_errors(gadget, device):
    device.set_bus_state(True)
    gadget.ok("rx-stream 100000000 21000")
    for i in range(500):
        assert device.receive_frame(PATIENCE_MS) == stream_frame(i)
    gadget.unplug()
    # The frames still queued come first, in order; then the channel's end is reported,
    # every time it is asked.
    receive_until_disconnected(device, 500)
    with pytest.raises(RuntimeError, match=r"^Communication error: RX channel disconnected$"):
        device.receive_frame(100)
    assert refused_send_once_invalid(device) == INVALID
    start = time.monotonic()
    assert device.close() is None
    # Bounded, not timed: the guest is slow and the machine may be busy.
    assert time.monotonic() - start < CLOSE_LIMIT_S
    assert open_descriptors(gadget.node) == 0


def test_close_returns_promptly_and_leaves_nothing_claimed(gadget, device):
    device.set_bus_state(True)
    gadget.ok("rx-stream 100000000 21000")
    assert device.receive_frame(PATIENCE_MS) == stream_frame(0)
    assert os.path.islink(f"{gadget.interface}/driver")
    start = time.monotonic()
    device.close()
    assert time.monotonic() - start < CLOSE_LIMIT_S
    assert not os.path.exists(f"{gadget.interface}/driver"), "interface 0 is still claimed"
    assert open_descriptors(gadget.node) == 0
    device.close()
    with pytest.raises(RuntimeError, match=r"^Device is closed$"):
        device.get_bus_state()
    # Free for the next user, once the adapter has stopped sending.
    gadget.ok("rx-stop")
    ext.NativeNorvoDevice(gadget.serial).close()
