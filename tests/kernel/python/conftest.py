"""Fixtures of the production module's tests in the real-kernel rig.

Each test gets a fresh gadget adapter (norvo_gadget, path in NORVO_GADGET), enumerated by
the guest kernel, and scripts its firmware through the gadget's control socket.
"""

import itertools
import os
import socket
import subprocess
import time

import pytest

import norvo_pythoncan_ext

# Bytes 0..9 of every NORVO serial number; byte 10 is the model letter.
VENDOR_PREFIX = "NORVO-CAN-"
_serials = itertools.count(1)


def next_serial(model="H", prefix=VENDOR_PREFIX):
    return f"{prefix}{model}{os.getpid() % 10000:04d}{next(_serials):04d}"


# The limits below are for hangs only: the guest runs about 15 times slower than the host,
# and the host may be busy.
def eventually(condition, limit_s=30.0):
    """Polls `condition` every 10 ms until it holds or `limit_s` passes."""
    deadline = time.monotonic() + limit_s
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.01)


def sysfs_device(serial):
    """The sysfs directory of the USB device with this serial number, or None."""
    root = "/sys/bus/usb/devices"
    for name in os.listdir(root):
        try:
            with open(os.path.join(root, name, "serial")) as f:
                if f.read().rstrip("\n") == serial:
                    return os.path.join(root, name)
        except OSError:
            continue
    return None


class Gadget:
    """One gadget adapter: its process, its control socket and its place in sysfs."""

    def __init__(self, serial):
        self.serial = serial
        control = f"/run/norvo-gadget-py-{os.getpid()}.sock"
        log = open(os.path.join(os.environ.get("NORVO_RIG_LOGS", "/tmp"), "gadget.log"), "ab")
        self.process = subprocess.Popen(
            [os.environ["NORVO_GADGET"], "--serial", serial, "--control", control],
            stdin=subprocess.DEVNULL, stderr=log)
        log.close()
        self.sock = None
        self._pending = b""

        def connected():
            if self.process.poll() is not None:
                return True
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(control)
            except OSError:
                s.close()
                return False
            self.sock = s
            return True

        assert eventually(connected, 60) and self.sock is not None, "the gadget did not start"
        self.sock.settimeout(90)
        self.ok("wait-configured 60000")

        def listed():
            d = sysfs_device(serial)
            return d if d and os.path.isdir(f"{d}/{os.path.basename(d)}:1.0") else None

        self.sysfs = eventually(listed, 60)
        assert self.sysfs, f"sysfs does not list {serial}"
        bus_id = os.path.basename(self.sysfs)
        self.interface = f"{self.sysfs}/{bus_id}:1.0"
        with open(f"{self.sysfs}/busnum") as b, open(f"{self.sysfs}/devnum") as d:
            self.node = f"/dev/bus/usb/{int(b.read()):03d}/{int(d.read()):03d}"

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self._pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                return "error the gadget hung up"
            self._pending += chunk
        reply, self._pending = self._pending.split(b"\n", 1)
        return reply.decode()

    def ok(self, line):
        """The words after "ok"; any other reply fails the test."""
        reply = self.command(line)
        words = reply.split()
        assert words and words[0] == "ok", f"gadget command {line!r} answered {reply!r}"
        return words[1:]

    def wait_out(self, count):
        """The bulk OUT payloads the adapter has received, once there are `count` (the
        host's transfer can complete before the adapter has noted it)."""
        eventually(lambda: len(self.ok("out")) >= count, 30)
        return self.ok("out")

    def unplug(self):
        """Ends the gadget program; returns once the host no longer lists the device."""
        if self.process.poll() is None:
            try:
                self.command("unplug")
            except OSError:
                self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        assert eventually(lambda: sysfs_device(self.serial) is None, 30), "still listed after the unplug"


@pytest.fixture
def make_gadget():
    """Starts gadgets (one at a time: the UDC serves one) and unplugs them afterwards."""
    started = []

    def make(serial=None):
        gadget = Gadget(serial or next_serial())
        started.append(gadget)
        return gadget

    yield make
    for gadget in started:
        gadget.unplug()


@pytest.fixture
def gadget(make_gadget):
    return make_gadget()


@pytest.fixture(scope="session", autouse=True)
def production_module():
    """The tests are about the production module (real host layer), not the simulator build."""
    path = norvo_pythoncan_ext.__file__
    assert os.path.dirname(path) == os.environ.get("NORVO_RIG_BUILD", os.path.dirname(path)), path
    assert "/sim/" not in path, path
    return norvo_pythoncan_ext
