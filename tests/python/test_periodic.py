"""Periodic transmission: starting, changing, querying and stopping tasks, the frames on the
wire and their schedule, and the ways a task ends."""

import collections
import os
import re
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import running, thread_names, wait_until

NOTE = "while processing 'frames'"
TOO_LARGE = "number too large to fit in target type"
CHANGED = "RuntimeError: Periodic task stopped after CAN session changed"
A = (0x100, False, False, 2, b"\x01\x02")
B = (0x101, False, False, 0, b"")
# Longer than any bound a test waits for, so a task with it sends once and then waits.
LONG_PERIOD_US = 60_000_000
Frame = collections.namedtuple("Frame", "arb_id is_ext is_rtr dlc data")


def exactly(error, text):
    return pytest.raises(error, match=f"^{re.escape(text)}$")



def ids_on_wire(adapter):
    return [int.from_bytes(r[4:8], "little") for r in adapter.bulk_out_records()]


def frames_sent(adapter, count):
    """Waits until `count` frames are on the wire; true if they are."""
    return wait_until(lambda: len(adapter.bulk_out_records()) >= count)


def periodic_threads():
    """The number of running threads of this process named after the periodic worker."""
    return len(thread_names(("norvo-periodic-",)))


def ended(device, task_id, running_after=0):
    """Waits until the task reports not alive and its worker has really gone: a signalled
    task is not alive at once, while its worker may still be finishing its cycle."""
    return wait_until(lambda: not device.is_periodic_alive(task_id)
                      and periodic_threads() == running_after)


def no_worker_left():
    """A joined worker can still be listed under /proc for a moment."""
    return wait_until(lambda: periodic_threads() == 0)


def test_frames_go_out_in_turn_at_the_period():
    adapter, device = running()
    # bytes, a bytearray, a list of ints and a tuple subclass carry the same data.
    frames = [(0x100, False, False, 2, b"\x01\x02"), (0x101, False, False, 2, bytearray([1, 2])),
              Frame(0x102, False, False, 2, [1, 2])]
    start = time.monotonic()
    task = device.start_periodic(frames, period_us=20_000, duration_ms=None)
    assert task == 1
    assert frames_sent(adapter, 6)
    count = len(adapter.bulk_out_records())
    elapsed = time.monotonic() - start
    assert device.is_periodic_alive(task)
    device.stop_periodic(task)
    records = adapter.bulk_out_records()
    # No catch-up: never more than one frame per period, the first one at once. A busy
    # machine may send fewer, so no lower rate is asserted.
    assert count <= elapsed / 0.020 + 1
    assert ids_on_wire(adapter) == ([0x100, 0x101, 0x102] * len(records))[:len(records)]
    assert {r[:4] + r[8:] for r in records} == {b"\0\x02\0\0\x01\x02" + bytes(6)}
    assert not device.is_periodic_alive(task) and no_worker_left()


def test_duration_ends_the_task_quietly():
    adapter, device = running()
    start = time.monotonic()
    timed = device.start_periodic([(0x200, False, False, 0, b"")], 50_000, 500)
    # With no run time at all not a single frame goes out.
    instant = device.start_periodic([(0x300, False, False, 0, b"")], 1000, duration_ms=0)
    assert ended(device, timed)
    assert time.monotonic() - start >= 0.5, "the task ran for its whole run time"
    sent = ids_on_wire(adapter)
    # Cycles at 0, 50, ..., 450 ms at most (a busy machine may miss some); the one due at
    # 500 ms ends the task.
    assert 1 <= len(sent) <= 10 and set(sent) == {0x200}
    for task in (timed, instant):
        assert device.periodic_error(task) is None
        device.stop_periodic(task)  # still registered


def test_a_long_wait_ends_at_once_on_stop():
    adapter, device = running()
    # Seen within the wait's bound, far shorter than the period: it did not wait for one.
    task = device.start_periodic([A], period_us=LONG_PERIOD_US, duration_ms=None)
    assert frames_sent(adapter, 1)
    start = time.monotonic()
    device.stop_periodic(task_id=task)
    assert time.monotonic() - start < 10
    assert no_worker_left() and len(adapter.bulk_out_records()) == 1
    with exactly(RuntimeError, f"No periodic task with id {task}"):
        device.stop_periodic(task)


@pytest.mark.parametrize("period_us", [2**63, 2**64 - 1, (2**63 - 1) // 1000 + 1],
                         ids=["2**63", "2**64-1", "beyond-nanoseconds"])
def test_any_64_bit_period_sends_once_then_waits_until_stopped(period_us):
    adapter, device = running()
    task = device.start_periodic([A], period_us, None)
    assert frames_sent(adapter, 1)
    # A new frame list is taken at the next cycle, which never comes.
    for change in (lambda: None, lambda: device.modify_periodic(task, [B])):
        change()
        time.sleep(0.2)
        assert device.is_periodic_alive(task) and device.periodic_error(task) is None
        assert ids_on_wire(adapter) == [A[0]]
    start = time.monotonic()
    device.stop_periodic(task)
    assert time.monotonic() - start < 10
    assert no_worker_left() and ids_on_wire(adapter) == [A[0]]


def test_modify_continues_after_the_last_frame_sent():
    adapter, device = running()
    frames = [(0x100 + i, False, False, 0, b"") for i in range(3)]
    # The period leaves the test half a second to change the list before the third frame.
    task = device.start_periodic(frames, 500_000, None)
    assert frames_sent(adapter, 2)
    # Position 2 of a list of two is its first frame.
    device.modify_periodic(task, [(0x1D, False, False, 0, b""), (0x1E, False, False, 0, b"")])
    assert frames_sent(adapter, 4)
    assert ids_on_wire(adapter) == [0x100, 0x101, 0x1D, 0x1E]
    # An empty list ends the task quietly at its next cycle.
    device.modify_periodic(task_id=task, frames=[])
    assert ended(device, task) and device.periodic_error(task) is None
    assert len(adapter.bulk_out_records()) == 4
    device.stop_periodic(task)


def test_ids_and_unknown_ids():
    _, device = running()
    assert [device.start_periodic([A], LONG_PERIOD_US, None) for _ in range(2)] == [1, 2]
    device.stop_periodic(1)
    assert device.start_periodic([A], LONG_PERIOD_US, None) == 3
    assert not device.is_periodic_alive(99) and device.periodic_error(99) is None
    for call in (lambda: device.stop_periodic(99), lambda: device.modify_periodic(99, [A])):
        with exactly(RuntimeError, "No periodic task with id 99"):
            call()
    # The frames are checked before the id is looked up.
    with exactly(ValueError, "arbitration_id exceeds CAN identifier range"):
        device.modify_periodic(99, [(0x800, False, False, 0, b"")])
    device.stop_all_periodic()


@pytest.mark.parametrize("frames, error, text", [
    ("abc", TypeError, None),
    (5, TypeError, None),
    ([[0x100, False, False, 0, b""]], TypeError, None),
    ([A[:4]], ValueError, "expected tuple of length 5, but got tuple of length 4"),
    ([A, (0x100, False, False, 1, "a")], TypeError, None),
    ([(0x100, False, False, 1, 7)], TypeError, None),
    ([(0x100, 1, False, 0, b"")], TypeError, None),
    ([(2**32, False, False, 0, b"")], OverflowError, TOO_LARGE),
    ([(0x100, False, False, 256, b"")], OverflowError, TOO_LARGE),
    ([(0x100, False, False, -1, b"")], OverflowError, "number too small to fit in target type"),
    ([(0x100, False, False, 1, [256])], OverflowError, TOO_LARGE),
])
def test_frames_argument_refusals(frames, error, text):
    device = ext.NativeNorvoDevice(sim.add_adapter().serial)
    device.close()  # conversion comes before any state check
    for call in (lambda: device.start_periodic(frames, 1000, None),
                 lambda: device.modify_periodic(1, frames)):
        with pytest.raises(error) as raised:
            call()
        assert text is None or str(raised.value) == text
        assert raised.value.__notes__ == [NOTE]


def test_start_refusals():
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    for args, error, text in [
        (([], 0, None), RuntimeError, "No frames to send"),
        (([A], 0, None), ValueError, "Period must be at least one microsecond"),
        (([(0x123, False, False, 9, bytes(9))], 1000, None), ValueError,
         "DLC exceeds Classic CAN max of 8"),
        (([A], 1000, None), RuntimeError, "CAN bus is stopped"),
    ]:
        with exactly(error, text):
            device.start_periodic(*args)
    with pytest.raises(OverflowError) as raised:
        device.start_periodic([A], 1000, -1)
    assert raised.value.__notes__ == ["while processing 'duration_ms'"]
    device.set_mode(sim.MODE_LISTEN_ONLY)
    device.set_bus_state(True)
    with exactly(RuntimeError, "Transmission is disabled in listen-only mode"):
        device.start_periodic([A], 1000, None)
    device.close()
    with exactly(RuntimeError, "Device is closed"):
        device.start_periodic([A], 1000, None)
    assert adapter.bulk_out_records() == [] and no_worker_left()


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer runs out of memory tracking 16,384 threads")
def test_registry_holds_at_most_16384_tasks():
    _, device = running()
    # Tasks without run time end at once but stay registered, and count.
    for expected in range(1, 16385):
        assert device.start_periodic([A], 1000, 0) == expected
    with exactly(RuntimeError, "Too many periodic tasks"):
        device.start_periodic([A], 1000, None)
    device.stop_periodic(5)
    assert device.start_periodic([A], 1000, 0) == 16385
    device.stop_all_periodic()
    assert device.start_periodic([A], 1000, 0) == 16386
    device.close()


def test_a_setting_change_ends_a_waiting_task_quietly():
    adapter, device = running()
    task = device.start_periodic([A], LONG_PERIOD_US, None)
    assert frames_sent(adapter, 1)
    device.reset_can()
    assert ended(device, task) and device.periodic_error(task) is None
    assert len(adapter.bulk_out_records()) == 1, "the restarted session does not revive it"
    device.stop_periodic(task)


def test_a_task_inside_a_cycle_meets_the_changed_session():
    adapter, device = running()
    outcomes = []
    for attempt in range(20):
        task = device.start_periodic([A], 1000, None)
        assert frames_sent(adapter, 1)
        # The mode read holds the handle lock long enough for the next cycle to wait on it
        # while the change signals, stops and restarts the session.
        adapter.override(sim.REQ_MODE, direction="in", delay_ms=5, uses=1)
        device.configure_modes(sim.MODE_LOOPBACK, sim.MODE_LOOPBACK * (attempt % 2 == 0))
        assert ended(device, task)
        outcomes.append(device.periodic_error(task))
        device.stop_periodic(task)
        adapter.clear_logs()
        if outcomes[-1] == CHANGED:
            break
    # On a busy machine the worker may still be between cycles when the change signals it
    # (it ends quietly), or a slow restart can outlast the cycle's 50 ms budget.
    assert outcomes[-1] == CHANGED, outcomes
    assert all(text is None or text.startswith("TimeoutError: ") for text in outcomes[:-1]), \
        outcomes


@pytest.mark.parametrize("setup, error", [
    (lambda a: a.hold_tx_results(),
     re.escape("TimeoutError: TX result or submission timed out; delivery may be uncertain") + "$"),
    (lambda a: a.set_firmware(tx_result_status=sim.TX_FAILED),
     r"RuntimeError: Periodic TX did not succeed: Terminal\(TxResult \{ echo_id: \d+, "
     r"status: Failed, flags: 0, timestamp_us: \d+ \}\)$"),
])
def test_confirmed_transmission_ends_on_the_first_unconfirmed_frame(setup, error):
    adapter, device = running(confirm=True)

    def confirmed_task():
        """Runs a confirmed task until it has sent two frames or ended: (frames, error)."""
        adapter.clear_logs()
        task = device.start_periodic([A], 5000, None)
        assert wait_until(lambda: len(adapter.bulk_out_records()) >= 2
                          or not device.is_periodic_alive(task))
        text = device.periodic_error(task)
        device.stop_periodic(task)
        return len(adapter.bulk_out_records()), text

    # Every cycle, confirmation included, must fit in 50 ms; on a busy machine a result can
    # come later than that, which ends the task with a TimeoutError. Such runs are repeated.
    outcomes = []
    for _ in range(10):
        outcomes.append(confirmed_task())
        # A second frame goes out only once the first one was confirmed.
        if outcomes[-1][0] >= 2:
            break
    assert outcomes[-1][0] >= 2, outcomes
    assert all(text.startswith("TimeoutError: ") for _, text in outcomes[:-1]), outcomes

    setup(adapter)
    outcomes = []
    for _ in range(10):
        outcomes.append(confirmed_task())
        if re.match(error, outcomes[-1][1] or ""):
            break
    # The failing task sends its one frame, and never a second.
    assert re.match(error, outcomes[-1][1] or "") and outcomes[-1][0] == 1, outcomes
    assert all(text.startswith("TimeoutError: ") and sent <= 1
               for sent, text in outcomes[:-1]), outcomes


def test_stop_all_and_close_leave_no_worker_behind():
    adapter, device = running()
    waiting = device.start_periodic([A], LONG_PERIOD_US, None)
    assert frames_sent(adapter, 1)
    quiet = device.start_periodic([A], 1000, 0)
    # Its first cycle begins once start_periodic has let go of the handle state lock, and
    # nothing else takes that lock (the quiet task ends before its first cycle): the stalled
    # write is the one failure that cycle can meet.
    adapter.queue_out_action("stall")
    failed = device.start_periodic([A], LONG_PERIOD_US, None)
    assert ended(device, failed, running_after=1)
    assert device.periodic_error(failed) == "RuntimeError: USB error: endpoint stall"
    assert periodic_threads() == 1
    device.stop_all_periodic()
    assert no_worker_left()
    for task in (waiting, quiet, failed):
        with exactly(RuntimeError, f"No periodic task with id {task}"):
            device.stop_periodic(task)

    tasks = [device.start_periodic([A], LONG_PERIOD_US, None) for _ in range(2)]
    device.close()
    assert no_worker_left() and not any(map(device.is_periodic_alive, tasks))
    device.stop_all_periodic()  # also on a closed handle

    _, other = running()
    other.start_periodic([A], LONG_PERIOD_US, None)
    del other
    assert no_worker_left()
