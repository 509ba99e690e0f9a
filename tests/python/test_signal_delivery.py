"""A signal sent from outside the process (as a terminal's Ctrl-C is) always reaches the
program: through a log record delivered on the calling thread, through a wait for a device
that another thread's call holds, through a receive that a frame ends, where no frame is
lost, and through a receive fed only frames that the host filters reject. Each case runs in a
fresh interpreter."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import run_python

PRELUDE = textwrap.dedent("""
    import json, logging, os, signal, sys, threading, time
    import norvo_pythoncan_ext as ext
    import norvo_sim as sim
    FRAME = (0x123, False, False, 2, b"\\x11\\x22")

    def ready():
        print("ready", flush=True)

    def report(**values):
        print(json.dumps(values), flush=True)

    # Another thread's send holds the device until its limit: the adapter takes nothing.
    # Returns that thread and the list its outcome goes to, once the record is out.
    def hold_with_a_send(adapter, device, limit_ms):
        adapter.queue_out_action("timeout")
        sent = []
        def send():
            try:
                device.send_frame(*FRAME, limit_ms)
                sent.append("sent")
            except Exception as error:
                sent.append(type(error).__name__)
        sender = threading.Thread(target=send)
        sender.start()
        end = time.monotonic() + 10
        while not adapter.bulk_out_records() and time.monotonic() < end:
            time.sleep(0.01)
        return sender, sent
""")


def run_signalled(body, sig=signal.SIGINT, after=0.3, timeout=60):
    """Runs `body` in a fresh interpreter and sends `sig` `after` seconds after it printed
    "ready". Returns (exit status, the JSON values it reported, its stderr, the seconds from
    the signal to its exit, the time.monotonic() of the signal, which the body's own
    time.monotonic() readings share)."""
    proc = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        line = proc.stdout.readline()
        assert line.strip() == "ready", (line, proc.stderr.read() if proc.poll() is not None
                                         else "")
        time.sleep(after)
        proc.send_signal(sig)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=timeout)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    reported = {}
    for line in out.splitlines():
        reported.update(json.loads(line))
    return proc.returncode, reported, err, took, sent


# -- a log record delivered on the calling thread ---------------------------------------

SILENT_GET_MODE = """
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    adapter.override(sim.REQ_MODE, direction="in", timeout=True)
    ready()
    try:
        device.get_mode()
        report(ended="returned")
    except KeyboardInterrupt:
        report(ended="KeyboardInterrupt")
    except RuntimeError as error:
        report(ended=str(error))
    # The device still answers once the adapter does.
    adapter.clear_overrides()
    report(mode_after=device.get_mode())
    device.close()
"""

DEBUG_LOOP = """
    logging.basicConfig(stream=open(os.devnull, "w"))
    logging.getLogger("norvo_usb").setLevel(logging.DEBUG)
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    {handler}
    ready()
    end = time.monotonic() + 15
    try:
        while time.monotonic() < end:
            device.get_bus_state()
        report(ended="loop ran out")
    except KeyboardInterrupt:
        report(ended="KeyboardInterrupt")
    device.close()
"""


def test_ctrl_c_during_a_call_that_logs_its_failure_ends_the_call():
    status, reported, err, took, _ = run_signalled(SILENT_GET_MODE)
    assert status == 0, err
    assert reported["ended"] == "KeyboardInterrupt"
    assert took < 5.0
    assert reported["mode_after"] == 0


def test_ctrl_c_reaches_a_loop_of_calls_that_log_at_debug():
    status, reported, err, took, _ = run_signalled(DEBUG_LOOP.format(handler=""))
    assert status == 0, err
    assert reported == {"ended": "KeyboardInterrupt"}
    assert took < 5.0


def test_sys_exit_from_a_sigterm_handler_ends_a_loop_of_calls_that_log_at_debug():
    handler = 'signal.signal(signal.SIGTERM, lambda *_: sys.exit(7))'
    status, reported, err, took, _ = run_signalled(DEBUG_LOOP.format(handler=handler),
                                                   sig=signal.SIGTERM)
    assert status == 7, err
    assert reported == {}
    assert took < 5.0


def test_ctrl_c_during_a_release_that_logs_reaches_the_program():
    # No call is there to raise it: the interpreter raises it right after the release.
    status, reported, err, took, _ = run_signalled("""
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        adapter.override(sim.REQ_BUS, direction="out", timeout=True)
        ready()
        try:
            del device
            report(ended="went on")
        except KeyboardInterrupt:
            report(ended="KeyboardInterrupt")
        report(idle=adapter.wait_idle(5000))
    """)
    assert status == 0, err
    assert reported == {"ended": "KeyboardInterrupt", "idle": True}
    assert took < 5.0


def test_exceptions_of_logging_handlers_are_still_dropped():
    # A handler whose failure is an ordinary Exception does not fail the call.
    done = run_python(PRELUDE + textwrap.dedent("""
        class Broken(logging.Handler):
            def emit(self, record):
                raise ValueError("broken handler")

        logging.getLogger("norvo_usb").addHandler(Broken())
        logging.getLogger("norvo_usb").setLevel(logging.DEBUG)
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        report(state=device.get_bus_state()[0])
        device.close()
    """))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"state": 4}


# -- a wait for the device behind another thread's call ---------------------------------

BEHIND_A_SEND = """
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    sender, sent = hold_with_a_send(adapter, device, 30000)
    ready()
    start = time.monotonic()
    try:
        {call}
        report(ended="returned")
    except KeyboardInterrupt:
        report(ended="KeyboardInterrupt")
    report(seconds=time.monotonic() - start)
    start = time.monotonic()
    device.close()
    sender.join(10)
    report(close_seconds=time.monotonic() - start, sender_alive=sender.is_alive(), sent=sent)
"""

BEHIND_A_SEND_CALLS = {
    "get_statistics": "device.get_statistics()",
    "get_bus_state": "device.get_bus_state()",
    "set_bus_state": "device.set_bus_state(False)",
    "start_periodic": "device.start_periodic([(0x200, False, False, 0, b'')], 100_000, None)",
}


@pytest.mark.parametrize("call", sorted(BEHIND_A_SEND_CALLS))
def test_ctrl_c_ends_a_wait_for_the_device_behind_another_threads_send(call):
    status, reported, err, *_ = run_signalled(BEHIND_A_SEND.format(
        call=BEHIND_A_SEND_CALLS[call]))
    assert status == 0, err
    assert reported["ended"] == "KeyboardInterrupt"
    assert reported["seconds"] < 5.0, "the wait ended only with the other call"
    assert reported["close_seconds"] < 5.0
    assert not reported["sender_alive"]
    assert reported["sent"] == ["TimeoutError"]


# The main thread waits for its turn behind another thread's send; its handler's own call on
# that device must not queue up behind the very wait it interrupted.
HANDLER_CALLS_THE_DEVICE = """
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    sender, sent = hold_with_a_send(adapter, device, 1500)
    handled = []
    signal.signal(signal.SIGUSR1, lambda *_: handled.append(device.get_bus_state()))
    ready()
    state = device.get_bus_state()
    sender.join(10)
    report(handled=[h == state for h in handled], sent=sent)
    device.close()
"""


def test_a_handler_may_call_the_device_whose_turn_its_call_awaits():
    status, reported, err, *_ = run_signalled(HANDLER_CALLS_THE_DEVICE, sig=signal.SIGUSR1)
    assert status == 0, err
    assert reported == {"handled": [True], "sent": ["TimeoutError"]}


# -- a receive that a frame ends -----------------------------------------------------------

RECEIVE_ACCOUNTING = """
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    fed = []
    stop = threading.Event()
    def feed():
        n = 0
        while not stop.is_set():
            adapter.feed_record(0x100, n.to_bytes(4, "little"))
            fed.append(n)
            n += 1
            time.sleep(0.002)
    feeder = threading.Thread(target=feed)
    feeder.start()
    # One statement takes and keeps a frame: the interrupt, raised where the interpreter runs
    # the handler, cannot come between the two.
    frames = []
    ready()
    try:
        while True:
            frames.append(device.receive_frame(60000))
    except KeyboardInterrupt:
        pass
    stop.set()
    feeder.join()
    while (frame := device.receive_frame(300)) is not None:
        frames.append(frame)
    got = [int.from_bytes(f[6][:4], "little") for f in frames if f is not None]
    report(fed=len(fed), missing=sorted(set(fed) - set(got)),
           twice=len(got) - len(set(got)), unknown=sorted(set(got) - set(fed)))
    device.close()
"""


def test_ctrl_c_during_receives_loses_no_frame():
    for run in range(6):
        status, reported, err, *_ = run_signalled(RECEIVE_ACCOUNTING, after=0.3 + 0.05 * run)
        assert status == 0, err
        assert reported["fed"] > 0
        assert reported["missing"] == [], f"run {run}"
        assert reported["twice"] == 0 and reported["unknown"] == []


# -- a receive fed only frames that the host filters reject -----------------------------

FILTERED_RECEIVE = """
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    device.set_filters([(0x100, 0x7FF, False)])
    stop = threading.Event()
    def feed():
        while not stop.is_set():
            adapter.feed_record(0x200, b"\\x01")
            time.sleep({period})
    feeder = threading.Thread(target=feed)
    feeder.start()
    ready()
    try:
        device.receive_frame(20000)
        report(ended="returned")
    except KeyboardInterrupt:
        report(ended="KeyboardInterrupt", at=time.monotonic())
    stop.set()
    feeder.join()
    device.close()
"""


# No slice of such a receive comes back empty: a frame ends each one.
@pytest.mark.parametrize("period", [0.001, 0.02])
def test_ctrl_c_ends_a_receive_whose_frames_the_filters_reject(period):
    status, reported, err, _, sent = run_signalled(FILTERED_RECEIVE.format(period=period),
                                                   after=0.8)
    assert status == 0, err
    assert reported["ended"] == "KeyboardInterrupt"
    assert reported["at"] - sent < 0.5


# -- a signal handler that forks -------------------------------------------------------------

FORK_DURING_CALL = """
    adapter = sim.add_adapter(settings_status=sim.SETTINGS_PENDING)
    device = ext.NativeNorvoDevice(adapter.serial)
    {setup}
    children = []

    def fork_here(*_):
        pid = os.fork()
        if pid:
            children.append(pid)

    signal.signal(signal.SIGUSR1, fork_here)
    ready()
    start = time.monotonic()
    try:
        {call}
        ended = "returned"
    except Exception as error:
        ended = f"{{type(error).__name__}}: {{error}}"
    seconds = time.monotonic() - start
    if not children:
        report(child=ended, child_seconds=seconds)
        os._exit(0)
    _, status = os.waitpid(children[0], 0)
    report(parent=ended, child_status=status)
    device.close()
"""

FORK_CALLS = {
    "send_frame": ("device.set_bus_state(True); adapter.queue_out_action('timeout')",
                   "device.send_frame(*FRAME, 6000)", "TimeoutError"),
    "wait_settings_saved": ("", "device.wait_settings_saved(6000)", "TimeoutError"),
    "receive_frame": ("device.set_bus_state(True)", "device.receive_frame(6000)", "returned"),
    # Waiting for its turn behind another thread's send: the child leaves the parent's queue.
    "get_bus_state": ("device.set_bus_state(True); hold_with_a_send(adapter, device, 3000)",
                      "device.get_bus_state()", "returned"),
}


@pytest.mark.parametrize("call", sorted(FORK_CALLS))
def test_a_call_whose_signal_handler_forked_ends_at_once_in_the_child(call):
    setup, body, parent_ends = FORK_CALLS[call]
    status, reported, err, *_ = run_signalled(
        FORK_DURING_CALL.format(setup=setup, call=body), sig=signal.SIGUSR1)
    assert status == 0, err
    assert reported["child"] == ("RuntimeError: Device was opened in another process; open it "
                                 "again in this one")
    assert reported["child_seconds"] < 4.0
    assert reported["child_status"] == 0
    # The parent's call went on as if nothing had happened.
    assert reported["parent"].startswith(parent_ends)


# Frames come slower than they are received: each receive waits for its frame, so the handler
# runs as the receive returns the frame it has just taken. The child's handler raises, the
# parent's returns.
FORK_AS_A_FRAME_IS_TAKEN = """
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    stop = threading.Event()
    def feed():
        while not stop.is_set():
            adapter.feed_record(0x100, b"\\x01")
            time.sleep(0.002)
    feeder = threading.Thread(target=feed)
    feeder.start()
    children = []

    def fork_here(*_):
        pid = os.fork()
        if pid == 0:
            raise SystemExit(7)
        children.append(pid)

    signal.signal(signal.SIGUSR1, fork_here)
    ready()
    while not children:
        device.receive_frame(60000)
    stop.set()
    feeder.join()
    _, status = os.waitpid(children[0], 0)
    report(child_status=os.waitstatus_to_exitcode(status))
    device.close()
"""


def test_the_child_of_a_handler_that_forks_during_a_receive_raises_its_own_exception():
    for run in range(3):
        status, reported, err, *_ = run_signalled(FORK_AS_A_FRAME_IS_TAKEN, sig=signal.SIGUSR1,
                                                  after=0.3 + 0.05 * run)
        assert status == 0, err
        assert reported["child_status"] == 7, f"run {run}: {err}"
