"""Turns at the handle state lock: while one thread sends back to back, every other call on
the device (a periodic task, getters, a second sender, a reader, close) still gets the lock
within its limit."""

import collections
import threading
import time

import pytest

from conftest import running, thread_names, wait_until

FLOOD_ID = 0x7FF
HEARTBEAT = (0x100, False, False, 0, b"")
PERIOD_S = 0.010
SCENE_S = 3.0
GETTERS = ["get_statistics", "get_bus_state", "dropped_frame_count"]
# dropped_frame_count answers on a closed handle too, so it would never end its loop.
FAILING_WHEN_CLOSED = ["get_statistics", "get_bus_state", "get_diagnostics"]
# More writes than two senders get through in a scene at 0.2 ms each (queueing them takes
# milliseconds); past them the adapter would take records at once and the contention
# would fade.
THROTTLED_WRITES = 40_000


class Sender:
    """A thread that sends one record after the other; TimeoutErrors are counted and it
    goes on, any other error ends it."""

    def __init__(self, scene, arb_id, timeout_ms):
        self.arb_id = arb_id
        self.sent = 0
        self.timeouts = []
        self.error = None
        device = scene.device
        # On the confirmed path it keeps at most half of the adapter's 16 frames unconfirmed:
        # should the results reader fall behind on a busy machine, the other calls still find
        # free slots. Normally the oldest one is confirmed already and nothing waits.
        tickets = collections.deque()

        def send():
            if not scene.confirm:
                device.send_frame(arb_id, False, False, 1, b"\x00", timeout_ms)
                return
            if len(tickets) == 8:
                tickets.popleft().wait(timeout_ms)
            tickets.append(device.submit_frame(arb_id, False, False, 1, b"\x00", timeout_ms))

        def run():
            while not scene.stop.is_set():
                try:
                    send()
                except TimeoutError as error:
                    self.timeouts.append(error)
                except Exception as error:
                    self.error = error
                    return
                else:
                    self.sent += 1

        self.thread = scene.spawn(run, f"sender-{arb_id:#x}")


class Caller:
    """A thread that calls `call` until it raises (or the scene stops)."""

    def __init__(self, scene, call, name):
        self.calls = 0
        self.error = None

        def run():
            while not scene.stop.is_set():
                try:
                    call()
                except Exception as error:
                    self.error = error
                    return
                self.calls += 1

        self.thread = scene.spawn(run, name)


class Scene:
    """A running device on an adapter whose bulk OUT takes 0.2 ms per record, and the
    threads of one test."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads = []
        self.device = None

    def open(self, confirm=False):
        self.confirm = confirm
        self.adapter, self.device = running(confirm=confirm)
        for _ in range(THROTTLED_WRITES):
            self.adapter.queue_out_action("delay", delay_ms=0.2)
        return self.device

    def spawn(self, target, name):
        thread = threading.Thread(target=target, name=name, daemon=True)
        self.threads.append(thread)
        thread.start()
        return thread

    def flood(self, arb_id=FLOOD_ID, timeout_ms=1000):
        """A back-to-back sender, once its records are going out."""
        sender = Sender(self, arb_id, timeout_ms)
        assert wait_until(lambda: sender.sent >= 50 or not sender.thread.is_alive())
        assert sender.sent >= 50, sender.error
        return sender

    def ids_on_wire(self):
        return [int.from_bytes(r[4:8], "little") for r in self.adapter.bulk_out_records()]

    def end(self):
        self.stop.set()
        if self.device is not None:
            self.device.close()
        for thread in self.threads:
            thread.join(10)
        return [thread.name for thread in self.threads if thread.is_alive()]


@pytest.fixture
def scene():
    scene = Scene()
    try:
        yield scene
    finally:
        left = scene.end()
        assert left == [], "threads still running"


@pytest.mark.parametrize("confirm", [False, True], ids=["plain", "confirmed"])
def test_a_periodic_task_keeps_its_heartbeat(scene, confirm):
    device = scene.open(confirm)
    flood = scene.flood()
    start = time.monotonic()
    task = device.start_periodic([HEARTBEAT], period_us=int(PERIOD_S * 1e6), duration_ms=None)
    # Watched for the whole scene, so that a task that ends early is seen at once.
    wait_until(lambda: not device.is_periodic_alive(task), timeout=SCENE_S)
    alive, error = device.is_periodic_alive(task), device.periodic_error(task)
    due = int((time.monotonic() - start) / PERIOD_S) + 1
    device.stop_periodic(task)
    scene.stop.set()
    heartbeats = scene.ids_on_wire().count(HEARTBEAT[0])
    assert alive and error is None, error
    # A busy machine makes a worker miss a cycle now and then (it does not catch up).
    assert heartbeats >= 0.8 * due, (heartbeats, due)
    assert flood.timeouts == [] and flood.error is None


@pytest.mark.parametrize("getter", GETTERS)
def test_main_thread_getters_get_their_turn(scene, getter):
    device = scene.open()
    flood = scene.flood()
    call = getattr(device, getter)
    sent_before = flood.sent
    waits = []
    for _ in range(20):
        # A call right after the last one would find the sender still waiting for the
        # interpreter lock, not holding the handle state lock.
        time.sleep(0.005)
        start = time.monotonic()
        call()
        waits.append(time.monotonic() - start)
    assert flood.sent > sent_before, "the flood went on during the calls"
    assert max(waits) < 0.05, sorted(waits)


def test_two_senders_share_the_adapter(scene):
    scene.open()
    senders = [Sender(scene, arb_id, timeout_ms=100) for arb_id in (0x7FE, 0x7FF)]
    time.sleep(SCENE_S)
    scene.stop.set()
    for sender in senders:
        sender.thread.join(10)
    ids = scene.ids_on_wire()
    shares = [ids.count(sender.arb_id) for sender in senders]
    assert [len(sender.timeouts) for sender in senders] == [0, 0], shares
    assert [sender.error for sender in senders] == [None, None]
    assert min(shares) >= 0.3 * sum(shares), shares


def test_a_reader_gets_every_frame_in_time(scene):
    device = scene.open()
    scene.flood()
    count = int(SCENE_S / 0.005)
    ids, nones = [], []

    def feeder():
        for i in range(count):
            if scene.stop.is_set():
                return
            scene.adapter.feed_record(id_word=i)
            time.sleep(0.005)

    def reader():
        while len(ids) < count and not scene.stop.is_set():
            frame = device.receive_frame(200)
            if frame is None:
                nones.append(len(ids))
            else:
                ids.append(frame[1])

    reading = scene.spawn(reader, "reader")
    scene.spawn(feeder, "feeder")
    reading.join(SCENE_S + 20)
    # Frames come every 5 ms: an empty answer means the lock was not had for 200 ms.
    assert nones == [], f"None after frames {nones}"
    assert ids == list(range(count))


def test_close_goes_through_a_queue_of_calls(scene):
    device = scene.open()
    flood = scene.flood()
    task = device.start_periodic([HEARTBEAT], period_us=int(PERIOD_S * 1e6), duration_ms=None)
    callers = [Caller(scene, getattr(device, name), name) for name in FAILING_WHEN_CLOSED]
    assert wait_until(lambda: HEARTBEAT[0] in scene.ids_on_wire()
                      and thread_names(("norvo-periodic-",)))
    time.sleep(0.1)  # the getter threads are in their calls, waiting for the lock
    start = time.monotonic()
    device.close()
    took = time.monotonic() - start
    for thread in scene.threads:
        thread.join(10)
    assert took < 0.2
    assert [t.name for t in scene.threads if t.is_alive()] == []
    assert wait_until(lambda: thread_names(("norvo-periodic-",)) == [])
    assert not device.is_periodic_alive(task)
    # A call that was waiting gives up with either, as long as it ends.
    for error in [flood.error] + [caller.error for caller in callers]:
        assert isinstance(error, TimeoutError) or (
            isinstance(error, RuntimeError) and str(error) == "Device is closed"), repr(error)
