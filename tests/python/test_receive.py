"""Receiving: the receive tuple, host filters, waiting across session stops and restarts,
time limits, and the dropped-frame count."""

import threading
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import running, thread_names, ticks_during, wait_until

RANGE_TEXT = "^Filter ID or mask out of range$"



def drain(device, count):
    """The `count` frames expected (each waited for with a generous limit, as the receive
    worker queues them on its own time), then any frame that still comes shortly after."""
    frames = [device.receive_frame(5000) for _ in range(count)]
    while (frame := device.receive_frame(300)) is not None:
        frames.append(frame)
    return frames


@pytest.mark.parametrize("record, expected", [
    (dict(id_word=0x1ABCDEF0, data=b"\1\2\3", extended=True, timestamp=2**40 + 7),
     (2**40 + 7, 0x1ABCDEF0, True, False, False, 3, b"\1\2\3" + bytes(5))),
    # A standard frame keeps the low 11 bits of its identifier.
    (dict(id_word=0x1234, data=b"\x11\x22", timestamp=5),
     (5, 0x234, False, False, False, 2, b"\x11\x22" + bytes(6))),
    (dict(id_word=0x123, dlc=4, remote=True), (0, 0x123, False, True, False, 4, bytes(8))),
    (dict(id_word=0x4, data=bytes(8), error=True),
     (0, 0x4, False, False, True, 8, bytes(8))),
])
def test_receive_tuple(record, expected):
    adapter, device = running()
    adapter.feed_record(**record)
    frame = device.receive_frame(timeout_ms=1000)
    assert frame == expected
    assert [type(item) for item in frame] == [int, int, bool, bool, bool, int, bytes]


STD = dict(id_word=0x100)
EXT = dict(id_word=0x100, extended=True)
RTR = dict(id_word=0x100, remote=True)
OTHER = dict(id_word=0x200)


@pytest.mark.parametrize("filters, passing", [
    ([(0x100, 0x7FF, False)], [STD, RTR]),
    ([(0x100, 0x7FF, True)], [EXT]),
    ([(0, 0, None)], [STD, EXT, RTR, OTHER]),
    ([(0x40000000, 0x40000000, None)], [RTR]),
    ([(0x200, 0x7FF, False), (0x100, 0x7FF, True)], [EXT, OTHER]),
    ([(0xFFFFFFFF, 0, None)], [STD, EXT, RTR, OTHER]),
    ([], [STD, EXT, RTR, OTHER]),
])
def test_host_filters(filters, passing):
    adapter, device = running()
    device.set_filters(filters)
    for record in (STD, EXT, RTR, OTHER):
        adapter.feed_record(**record)
    expected = [(0, 0x100 if r is not OTHER else 0x200, "extended" in r, "remote" in r)
                for r in passing]
    assert [frame[:4] for frame in drain(device, len(expected))] == expected


def test_filter_refusals_keep_the_old_filters():
    adapter, device = running()
    device.set_filters([(0x100, 0x7FF, False)])
    for bad, error in [
        ([(0x800, 0, False)], ValueError),
        ([(0, 0x20000000, True)], ValueError),
        ("abc", TypeError),
        (5, TypeError),
        ([(1, 2)], TypeError),
        ([[1, 2, None]], TypeError),
        ([(1, 2, 3)], TypeError),
        ([(-1, 0, None)], OverflowError),
        # Every element converts before the range check.
        ([(0x800, 0, False), (1, 2)], TypeError),
    ]:
        with pytest.raises(error, match=RANGE_TEXT if error is ValueError else None):
            device.set_filters(bad)
    adapter.feed_record(id_word=0x200)
    adapter.feed_record(id_word=0x100)
    assert [f[1] for f in drain(device, 1)] == [0x100]
    device.clear_filters()
    adapter.feed_record(id_word=0x200)
    assert [f[1] for f in drain(device, 1)] == [0x200]
    # The filters belong to the handle, not to the session or the open adapter.
    device.close()
    device.set_filters([(1, 2, None)])
    device.clear_filters()


def test_refused_frames_use_up_the_time():
    adapter, device = running()
    device.set_filters([(0x7FF, 0x7FF, False)])
    adapter.set_in_flood(sim.EP_RX, sim.rx_record(0x100))
    start = time.monotonic()
    assert device.receive_frame(400) is None
    assert 0.35 < time.monotonic() - start < 2.0


def test_time_limits():
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)

    def at_once(call):
        start = time.monotonic()
        result = call()
        assert time.monotonic() - start < 1.0, "a zero limit does not wait"
        return result

    assert at_once(lambda: device.receive_frame(0)) is None, "stopped bus, no time"
    device.set_bus_state(True)
    assert at_once(lambda: device.receive_frame(0)) is None, "running bus, nothing queued"
    adapter.feed_record(id_word=0x42)
    # A zero limit cannot wait, so whatever it returns was queued already; the receive
    # worker queues the frame on its own time.
    frame = wait_until(lambda: at_once(lambda: device.receive_frame(0)))
    assert frame and frame[1] == 0x42, "a queued frame is taken without waiting"

    result, ticks = ticks_during(lambda: device.receive_frame(300))
    assert result is None and ticks >= 5, "the wait releases the interpreter lock"

    # A limit beyond five minutes counts as five minutes: still a wait, not an overflow.
    timer = threading.Timer(0.2, lambda: adapter.feed_record(id_word=0x43))
    timer.start()
    assert device.receive_frame(2**64 - 1)[1] == 0x43
    timer.join()
    with pytest.raises(OverflowError):
        device.receive_frame(2**64)


def test_receive_waits_for_a_session_and_drops_the_old_one():
    adapter, device = running()
    adapter.feed_record(id_word=0x10)
    assert adapter.wait_until(lambda: adapter.queued_in_chunks(sim.EP_RX) == 0, 1000)
    time.sleep(0.05)
    device.set_bus_state(False)
    device.set_bus_state(True)
    assert device.receive_frame(200) is None, "the old session's frame went with it"

    results = []
    receiver = threading.Thread(target=lambda: results.append(device.receive_frame(5000)))
    receiver.start()
    time.sleep(0.15)  # inside a queue slice
    start = time.monotonic()
    device.set_bus_state(False)
    assert time.monotonic() - start < 2.5, "a stop waits for a slice, not for the receive's limit"
    time.sleep(0.1)
    device.set_bus_state(True)
    adapter.feed_record(id_word=0x11)
    receiver.join(5)
    assert results[0][1] == 0x11


def test_closed_and_failed_handles():
    adapter, device = running()
    results = []

    def receive():
        try:
            results.append(device.receive_frame(5000))
        except RuntimeError as error:
            results.append(str(error))

    receiver = threading.Thread(target=receive)
    receiver.start()
    time.sleep(0.1)
    device.close()
    receiver.join(10)
    assert results == ["Device is closed"]
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.receive_frame(0)

    # A failed session stop leaves the handle failed; closing it too reports the close.
    adapter, device = running()
    adapter.set_in_cancel_stuck(sim.EP_RESULTS, True)
    with pytest.raises(RuntimeError, match="^Session shutdown failed"):
        device.set_bus_state(False)
    with pytest.raises(RuntimeError, match="^Managed session failed; close the device$"):
        device.receive_frame(100)
    with pytest.raises(RuntimeError):
        device.close()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.receive_frame(100)
    adapter.release_stuck_in(sim.EP_RESULTS)


def test_dropped_frame_count():
    adapter, device = running()
    assert device.dropped_frame_count() == 0
    # Nobody reads: 1,000 frames beyond the 20,000 the queue holds are dropped.
    adapter.feed(sim.EP_RX, sim.rx_record(0x100) * 21000)
    assert adapter.wait_until(lambda: adapter.queued_in_chunks(sim.EP_RX) == 0, 10000)
    deadline = time.monotonic() + 5
    while device.dropped_frame_count() < 1000 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert device.dropped_frame_count() == 1000
    device.set_bus_state(False)
    assert device.dropped_frame_count() == 1000, "carried over from the stopped session"
    device.set_bus_state(True)
    adapter.feed(sim.EP_RX, sim.rx_record(0x100) * 20001)
    deadline = time.monotonic() + 5
    while device.dropped_frame_count() < 1001 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert device.dropped_frame_count() == 1001, "total plus the running session"
    device.close()
    assert device.dropped_frame_count() == 1001


def worker_threads():
    return thread_names(("norvo-rx", "norvo-tx-result"))


def test_frames_received_before_an_unplug_are_handed_out():
    adapter, device = running()
    # A worker names itself once it runs, which may be just after the start returned.
    assert wait_until(lambda: worker_threads() == ["norvo-rx", "norvo-tx-result"])
    for n in (1, 2, 3):
        adapter.feed_record(id_word=0x100 + n, data=bytes(range(n)))
    # Taken up by the receive transfers in flight, which complete before the unplug.
    assert adapter.wait_until(lambda: adapter.queued_in_chunks(sim.EP_RX) == 0, 1000)
    adapter.unplug()
    # Both workers have seen the adapter go: the order they noticed in no longer matters.
    assert wait_until(lambda: worker_threads() == [])

    invalid = "^Communication error: TX session invalid: TransportFailure; close and reopen$"
    received = [device.receive_frame(1000)]
    with pytest.raises(RuntimeError, match=invalid):
        device.send_frame(0x7, False, False, 0, b"", 1000)
    received += [device.receive_frame(1000) for _ in range(2)]
    assert [(f[1], f[5], f[6]) for f in received] == [
        (0x101, 1, bytes(8)), (0x102, 2, b"\0\1" + bytes(6)), (0x103, 3, b"\0\1\2" + bytes(5))]
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^Communication error: RX channel disconnected$"):
            device.receive_frame(1000)
    assert device.get_statistics()["rx_frames"] == 3
