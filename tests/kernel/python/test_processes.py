"""The production module in processes of particular kinds, each a Python subprocess
against the gadget adapter: one that may not open netlink sockets, one whose descriptor
table is full, and a forked child of a process that holds the adapter. Also close() from a
second thread while a send waits on an adapter that does not take it, and a signal handler
that forks while such a send waits."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import norvo_pythoncan_ext as ext
from conftest import eventually
from test_adapter import CLOSE_LIMIT_S, PATIENCE_MS, out_record, stream_frame, stream_record

# For hangs only: the guest is slow, and the machine may be busy.
CHILD_LIMIT_S = 120

NO_NETLINK = os.path.join(os.path.dirname(os.environ["NORVO_GADGET"]), "libnorvo_no_netlink.so")
FALLBACK = ("libusb could not start device discovery (LIBUSB_ERROR_OTHER: Other error); "
            "retrying with device discovery off")

# Keeps the module's records; prints them as one JSON line on "records".
RECORDS = r"""
import json, logging
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger("norvo_usb").setLevel(logging.DEBUG)
logging.getLogger("norvo_usb").addHandler(Keep())
"""

NO_NETLINK_CHILD = RECORDS + r"""
import errno, socket, sys
import norvo_pythoncan_ext as m
try:
    socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 15).close()
    print("netlink allowed", flush=True)
except OSError as e:
    print("netlink refused", errno.errorcode[e.errno], flush=True)
d = m.NativeNorvoDevice(sys.argv[1])
d.set_bus_state(True)
d.send_frame(0x123, False, False, 3, b"\x01\x02\x03", 30000)
print("sent", flush=True)
sys.stdin.readline()
print("received", repr(d.receive_frame(30000)), flush=True)
d.close()
print("records", json.dumps(records), flush=True)
"""

# Opens the adapter with the descriptor table full but for 1, 2, ... spare descriptors
# until an open succeeds, then once more with the table free; prints each attempt's
# outcome and records, then whether this process holds a netlink uevent socket.
FULL_TABLE_CHILD = RECORDS + r"""
import errno, os, resource, sys
import norvo_pythoncan_ext as m
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
fillers = []
attempts = []
for spare in range(1, 33):
    while True:
        try:
            fillers.append(os.dup(0))
        except OSError as e:
            if e.errno != errno.EMFILE:
                raise
            break
    for _ in range(spare):
        os.close(fillers.pop())
    records.clear()
    try:
        m.NativeNorvoDevice(sys.argv[1]).close()
        attempts.append([spare, "opened", records[:]])
        break
    except RuntimeError as e:
        attempts.append([spare, str(e), records[:]])
for fd in fillers:
    os.close(fd)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print("attempts", json.dumps(attempts), flush=True)
records.clear()
d = m.NativeNorvoDevice(sys.argv[1])
with open("/proc/net/netlink") as f:
    uevent = {row[-1] for row in (line.split() for line in f.readlines()[1:]) if row[1] == "15"}
mine = set()
for fd in os.listdir("/proc/self/fd"):
    try:
        mine.add(os.readlink(f"/proc/self/fd/{fd}"))
    except OSError:
        pass  # the listing's own descriptor
print("uevent", any(f"socket:[{inode}]" in mine for inode in uevent), flush=True)
d.close()
print("records", json.dumps(records), flush=True)
"""

# The parent opens the adapter and starts the bus, then forks on "fork"; the child runs
# CHILD_BODY (which reports through report(...)), and the parent prints what it reported.
# On "send" the parent sends and receives a frame and closes.
FORK_PARENT = r"""
import gc, json, os, sys, time
import norvo_pythoncan_ext as m
d = m.NativeNorvoDevice(sys.argv[1])
d.set_bus_state(True)
print("opened", flush=True)
sys.stdin.readline()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    def report(**fields):
        os.write(w, json.dumps(fields).encode())
    try:
        CHILD_BODY
    except Exception as e:
        report(error=repr(e))
    os._exit(3)
os.close(w)
deadline = time.monotonic() + float(sys.argv[2])
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = None
        break
    time.sleep(0.05)
reported = b""
while chunk := os.read(r, 65536):
    reported += chunk
print("child", json.dumps({"exit": None if status is None else os.waitstatus_to_exitcode(status),
                           "reported": json.loads(reported) if reported else None}), flush=True)
sys.stdin.readline()
d.send_frame(0x456, False, False, 2, b"\x0A\x0B", 30000)
print("sent", flush=True)
sys.stdin.readline()
print("received", repr(d.receive_frame(30000)), flush=True)
d.close()
print("closed", flush=True)
"""

# The child touches nothing inherited: it lists the adapters and tries a fresh open.
FRESH_OPEN_CHILD = r"""
listed = m.list_devices()
try:
    m.NativeNorvoDevice()
    opened = "opened"
except RuntimeError as e:
    opened = str(e)
report(listed=listed, open=opened)
os._exit(0)
"""

# The child lets go of the inherited device and ends as a program ends.
RELEASE_CHILD = r"""
del d
gc.collect()
report(released=True)
sys.exit(0)
"""


# The main thread sends on an adapter that takes nothing, and SIGUSR1's handler forks. The
# forked child reports how its send ended, counted from the fork, and ends; the parent
# reports how its own send ended and how the child exited, and closes on a line.
FORK_IN_HANDLER = r"""
import json, os, signal, sys, time
import norvo_pythoncan_ext as m
d = m.NativeNorvoDevice(sys.argv[1])
d.set_bus_state(True)
children = []
forked_at = None
def fork_here(*_):
    global forked_at
    pid = os.fork()
    if pid:
        children.append(pid)
    else:
        forked_at = time.monotonic()
signal.signal(signal.SIGUSR1, fork_here)
print("sending", flush=True)
try:
    d.send_frame(0x123, False, False, 1, b"\x01", int(sys.argv[2]))
    ended = "returned"
except Exception as e:
    ended = f"{type(e).__name__}: {e}"
if forked_at is not None:
    print("forked", json.dumps({"ended": ended, "seconds": time.monotonic() - forked_at}),
          flush=True)
    os._exit(0)
status = None
deadline = time.monotonic() + float(sys.argv[3])
while children:
    done, waited = os.waitpid(children[0], os.WNOHANG)
    if done:
        status = os.waitstatus_to_exitcode(waited)
        break
    if time.monotonic() > deadline:
        os.kill(children[0], 9)
        os.waitpid(children[0], 0)
        break
    time.sleep(0.05)
print("parent", json.dumps({"ended": ended, "child_exit": status}), flush=True)
sys.stdin.readline()
d.close()
print("closed", flush=True)
"""


class Child:
    """A Python subprocess, spoken to one line at a time; every wait is bounded."""

    def __init__(self, script, *args, env=None):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [sys.executable, "-c", script, *map(str, args)], env=env, text=True,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def expect(self, word):
        """The rest of the child's next line, which must start with `word`."""
        try:
            line = self.lines.get(timeout=CHILD_LIMIT_S)
        except queue.Empty:
            pytest.fail(f"the child said nothing for {CHILD_LIMIT_S} s (waiting for {word!r})")
        if line is None:
            self.process.wait(CHILD_LIMIT_S)
            pytest.fail(f"the child ended (status {self.process.returncode}) before {word!r}:\n"
                        f"{self.errors()}")
        head, _, rest = line.partition(" ")
        assert head == word, f"expected {word!r}, the child said {line!r}"
        return rest

    def say(self, line="go"):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def finish(self):
        """Its exit status, once it has ended (killed when it hangs)."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(CHILD_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join()
        self.process.stdout.close()
        self.stderr.close()
        return self.process.returncode


def test_opens_sends_and_receives_where_netlink_sockets_are_refused(gadget):
    # libusb cannot start its device monitor there; the module needs none of libusb's
    # device discovery, so it goes on without it and says so.
    child = Child(NO_NETLINK_CHILD, gadget.serial, env=dict(os.environ, LD_PRELOAD=NO_NETLINK))
    try:
        assert child.expect("netlink") == "refused EAFNOSUPPORT"
        child.expect("sent")
        assert gadget.wait_out(1) == [out_record(0x123, False, False, b"\x01\x02\x03")]
        gadget.ok("in 81 " + stream_record(7))
        child.say()
        assert child.expect("received") == repr(stream_frame(7))
        records = json.loads(child.expect("records"))
    finally:
        status = child.finish()
    assert status == 0
    assert [r for r in records if "device discovery" in r[2]] == [
        ["norvo_usb.device", "DEBUG", FALLBACK]]


def test_a_full_descriptor_table_fails_the_open_and_leaves_device_discovery_on(gadget):
    # Short of descriptors, libusb cannot start its device monitor either; that says
    # nothing about netlink sockets being refused, so discovery must stay on.
    child = Child(FULL_TABLE_CHILD, gadget.serial)
    try:
        attempts = json.loads(child.expect("attempts"))
        uevent = child.expect("uevent")
        records = json.loads(child.expect("records"))
    finally:
        status = child.finish()
    assert status == 0
    failed, last = attempts[:-1], attempts[-1]
    # One spare descriptor takes the node, none is left for libusb.
    assert failed and failed[0][0] == 1, attempts
    assert last[1] == "opened", attempts
    init_failure = re.compile(rf"Device {gadget.serial} could not be opened \(in use\): "
                              r"libusb initialisation failed: LIBUSB_ERROR_[A-Z_]+")
    for spare, error, kept in failed:
        assert error == "Device is in use", (spare, kept)
        assert [r for r in kept if init_failure.fullmatch(r[2])], (spare, kept)
    assert [r for _, _, kept in attempts for r in kept if "device discovery" in r[2]] == []
    # libusb's device monitor runs: discovery stayed on for the process.
    assert uevent == "True"
    assert [r for r in records if "device discovery" in r[2]] == []


def fork_while_open(gadget, child_body):
    """Runs FORK_PARENT with `child_body` in the child; checks that the gadget saw nothing
    from the child and that the parent then sends and receives. Gives the child's
    outcome."""
    script = FORK_PARENT.replace("CHILD_BODY", child_body.strip().replace("\n", "\n        "))
    parent = Child(script, gadget.serial, CHILD_LIMIT_S / 2)
    try:
        parent.expect("opened")
        controls, out, state = gadget.ok("controls"), gadget.ok("out"), gadget.ok("state")
        parent.say()
        child = json.loads(parent.expect("child"))
        assert gadget.ok("controls") == controls, "the child sent a control request"
        assert gadget.ok("out") == out == [], "the child sent a frame"
        assert gadget.ok("state") == state, "the child changed the adapter's state"
        assert os.path.islink(f"{gadget.interface}/driver"), "the child released interface 0"
        parent.say()
        parent.expect("sent")
        assert gadget.wait_out(1) == [out_record(0x456, False, False, b"\x0A\x0B")]
        gadget.ok("in 81 " + stream_record(9))
        parent.say()
        assert parent.expect("received") == repr(stream_frame(9))
        parent.expect("closed")
    finally:
        status = parent.finish()
    assert status == 0
    return child


def test_forked_child_opens_afresh_and_leaves_the_parents_adapter_alone(gadget):
    child = fork_while_open(gadget, FRESH_OPEN_CHILD)
    assert child == {"exit": 0, "reported": {"listed": [gadget.serial], "open": "Device is in use"}}


def test_forked_child_releasing_the_inherited_device_sends_nothing(gadget):
    child = fork_while_open(gadget, RELEASE_CHILD)
    assert child == {"exit": 0, "reported": {"released": True}}


def pending_bulk_out():
    """Whether dummy_hcd holds a bulk OUT transfer to endpoint 2 that the adapter has not
    taken."""
    with open("/sys/devices/platform/dummy_hcd.0/urbs") as f:
        return any(" ep2out-bulk " in line for line in f)


def test_close_from_another_thread_ends_a_send_the_adapter_does_not_take(gadget):
    gadget.ok("out-pause 1")
    args = (0x123, False, False, 1, b"\x01")
    # The same call with a short limit on the same silent adapter: its outcome is the one
    # a send cut by close() must have.
    dev = ext.NativeNorvoDevice(gadget.serial)
    try:
        dev.set_bus_state(True)
        with pytest.raises(Exception) as short:
            dev.send_frame(*args, 500)
    finally:
        dev.close()
    assert eventually(lambda: not pending_bulk_out(), 30)

    dev = ext.NativeNorvoDevice(gadget.serial)
    dev.set_bus_state(True)
    outcome = []

    def send():
        try:
            dev.send_frame(*args, 2 * PATIENCE_MS)
            outcome.append(None)
        except Exception as e:
            outcome.append(e)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        assert eventually(pending_bulk_out, 30), "the send did not reach the endpoint"
        start = time.monotonic()
        dev.close()
        closed_after = time.monotonic() - start
        sender.join(CLOSE_LIMIT_S)
        ended_after = time.monotonic() - start
    finally:
        gadget.ok("out-pause 0")
        sender.join()
    # Far below the send's own limit: close() cut it short.
    assert closed_after < CLOSE_LIMIT_S
    assert ended_after < CLOSE_LIMIT_S
    [cut] = outcome
    assert type(cut) is type(short.value) and str(cut) == str(short.value)


def test_a_send_whose_signal_handler_forked_ends_at_once_in_the_child(gadget):
    # Only the parent's libusb event thread can complete the transfer the child inherited:
    # the child must not wait for it, and the parent's send goes on as if nothing happened.
    limit_ms = 10000
    gadget.ok("out-pause 1")
    parent = Child(FORK_IN_HANDLER, gadget.serial, limit_ms, 30)
    try:
        parent.expect("sending")
        assert eventually(pending_bulk_out, 30), "the send did not reach the endpoint"
        parent.process.send_signal(signal.SIGUSR1)
        child = json.loads(parent.expect("forked"))
        ours = json.loads(parent.expect("parent"))
        parent.say()
        parent.expect("closed")
    finally:
        gadget.ok("out-pause 0")
        status = parent.finish()
    assert status == 0
    assert child["ended"] == ("RuntimeError: Device was opened in another process; open it "
                              "again in this one")
    # Well below the send's limit: the child did not wait for the transfer.
    assert child["seconds"] < limit_ms / 2000
    assert ours["child_exit"] == 0
    assert ours["ended"].startswith("TimeoutError: "), ours
    assert not os.path.exists(f"{gadget.interface}/driver"), "interface 0 is still claimed"
