"""Session control: starting and stopping the bus, the stop/apply/restart setters on the
wire, the pending-ticket guard, periodic tasks across a configuration change, and closing
(explicitly and by releasing the object)."""

import textwrap
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import opened, run_python, thread_names, wait_until

IN, OUT = 0xC1, 0x41
ON, OFF = b"\1\0\0\0", b"\0\0\0\0"
PENDING = "Confirmed TX tickets are pending; await/cancel them before changing CAN configuration"
MUST_STOP = "CAN must be stopped before changing this setting"
ATTACH_FAILED = ("Session attachment failed; endpoint cleanup cannot be verified, release this "
                 "handle and reopen: Invalid parameter: attachment requires an already-running "
                 "bus; use norvo set bus on")
STOP_FAILED = ("Session shutdown failed; reopen the device: Communication error: endpoint "
               "cleanup unconfirmed: Timeout waiting for operation")
ATTACH_UNCERTAIN = ("Session attachment cleanup is uncertain; release this native handle "
                    "before reopening")
FRAME = (0x100, False, False, 1, b"\x55")


def le(value):
    return value.to_bytes(4, "little")



def outs(adapter):
    """The OUT control requests since the last clear, as (request, data)."""
    return [(c["request"], bytes(c["data"])) for c in adapter.control_log()
            if c["request_type"] == OUT]


def session_threads():
    return thread_names(("norvo-rx", "norvo-tx", "norvo-periodic"))


def session_running():
    # A worker names itself once it runs, which may be just after the start returned; a
    # joined one may still be listed for a moment.
    return wait_until(lambda: session_threads() == ["norvo-rx", "norvo-tx-result"])


def session_ended():
    return wait_until(lambda: session_threads() == [])


BUS_ON_EXPLICIT = [(sim.REQ_TX_RESULT_MODE, le(1)), (sim.REQ_BUS, ON)]


def test_bus_on_and_off_on_the_wire():
    adapter, device = opened()
    device.set_bus_state(True)
    # TX_RESULTS advertised: the explicit result format is chosen even for an unconfirmed
    # session, before the bus goes on.
    assert outs(adapter) == BUS_ON_EXPLICIT
    assert adapter.requests()[0] == sim.REQ_MODE
    assert session_running()
    adapter.clear_logs()
    device.set_bus_state(True)  # already running: nothing is sent
    assert adapter.control_log() == []

    device.set_bus_state(on=False)
    assert outs(adapter) == [(sim.REQ_BUS, OFF)]
    assert adapter.requests()[-1] == sim.REQ_BUS  # read back
    assert session_ended()
    assert adapter.firmware()["bus_state"] == sim.BUS_STOPPED
    adapter.clear_logs()
    device.set_bus_state(False)  # stopped already: switched off (with readback) all the same
    assert [(c["request_type"], c["request"]) for c in adapter.control_log()] == [
        (OUT, sim.REQ_BUS), (IN, sim.REQ_BUS)]
    with pytest.raises(TypeError):
        device.set_bus_state(1)


def test_start_paths():
    # Confirmation on, no TX_RESULTS, PRESUME_ACK with listen-only: PRESUME_ACK is cleared
    # (and stays cleared), then a receive-only session attaches.
    adapter, device = opened(features_supported=0xDD, mode=0x42)
    device.configure_confirmation(True)
    adapter.clear_logs()
    device.set_bus_state(True)
    assert outs(adapter) == [(sim.REQ_MODE, le(0x02)), (sim.REQ_BUS, ON)]
    assert adapter.firmware()["mode"] == 0x02
    with pytest.raises(RuntimeError, match="^Transmission is disabled in listen-only mode$"):
        device.submit_frame(*FRAME, 100)

    # Without confirmation PRESUME_ACK stays.
    adapter, device = opened(features_supported=0xDD, mode=0x40)
    device.set_bus_state(True)
    assert outs(adapter) == [(sim.REQ_BUS, ON)]


@pytest.mark.parametrize("mode", [sim.MODE_FD, sim.MODE_FD_NON_ISO])
def test_start_refuses_can_fd_modes(mode):
    adapter, device = opened(mode=mode)
    with pytest.raises(RuntimeError, match="^CAN FD transport is not supported$"):
        device.set_bus_state(True)
    assert adapter.requests() == [sim.REQ_MODE]
    adapter.set_firmware(mode=0)
    device.set_bus_state(True)  # not sticky


def test_start_on_a_bus_off_adapter_leaves_the_handle_usable():
    adapter, device = opened()
    adapter.set_firmware(bus_state=sim.BUS_OFF)
    with pytest.raises(RuntimeError) as raised:
        device.set_bus_state(True)
    assert str(raised.value) == ("Invalid parameter: TX result mode requires STOPPED (bus OFF), "
                                 "not bus-off error state")
    assert outs(adapter) == []
    adapter.set_firmware(bus_state=sim.BUS_STOPPED)
    device.set_bus_state(True)
    assert session_running()


def test_attach_failure_is_sticky_and_close_refuses_until_release():
    # The bus does not come up: switching it on passes its readback, attaching refuses.
    adapter, device = opened(bus_on_state=sim.BUS_OFF)
    with pytest.raises(RuntimeError) as raised:
        device.set_bus_state(True)
    assert str(raised.value) == ATTACH_FAILED
    for call in (lambda: device.reset_can(), lambda: device.set_bus_state(False)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == ATTACH_FAILED
    adapter.clear_logs()
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            device.close()
        assert str(raised.value) == ATTACH_UNCERTAIN
    assert adapter.control_log() == [] and adapter.interface_claimed()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.reset_can()
    del device
    assert adapter.wait_idle(10_000), adapter.events()


def test_failed_session_stop_is_sticky_until_release():
    adapter, device = opened()
    device.set_bus_state(True)
    # The result endpoint's transfers never come back: the fence cannot confirm its cleanup.
    adapter.set_in_cancel_stuck(sim.EP_RESULTS, True)
    for call in (lambda: device.reset_can(), lambda: device.set_bus_state(True),
                 lambda: device.close(), lambda: device.close()):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == STOP_FAILED
    adapter.release_stuck_in(sim.EP_RESULTS)
    del device
    assert adapter.wait_idle(10_000), adapter.events()


def test_close_on_a_stopped_bus_and_twice():
    adapter, device = opened()
    device.close()
    assert outs(adapter) == [(sim.REQ_BUS, OFF), (sim.REQ_RESET_CAN, b"")]
    assert adapter.wait_idle(10_000), adapter.events()
    adapter.clear_logs()
    device.close()  # returns at once, touches nothing
    assert adapter.control_log() == [] and adapter.events() == []
    for call in (lambda: device.reset_can(), lambda: device.reset_timestamps(),
                 lambda: device.set_bus_state(True)):
        with pytest.raises(RuntimeError, match="^Device is closed$"):
            call()


# An adapter that is still attached but fails the close: the device is kept for a retry.
@pytest.mark.parametrize("request_code, action, text, first", [
    (sim.REQ_RESET_CAN, dict(stall=True), "USB error: endpoint stall",
     [(sim.REQ_BUS, OFF), (sim.REQ_RESET_CAN, b"")]),
    (sim.REQ_BUS, dict(direction="out", timeout=True), "USB error: timed out",
     [(sim.REQ_BUS, OFF)]),
], ids=["reset_stalls", "bus_off_times_out"])
def test_close_a_running_bus_and_retry_after_a_failure(request_code, action, text, first):
    adapter, device = opened()
    device.set_bus_state(True)
    adapter.clear_logs()
    adapter.override(request_code, uses=1, **action)
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        device.close()
    assert session_ended() and adapter.interface_claimed()
    device.close()  # the device is still held: the close runs again and succeeds
    assert outs(adapter) == first + [(sim.REQ_BUS, OFF), (sim.REQ_RESET_CAN, b"")]
    assert adapter.wait_idle(10_000), adapter.events()


@pytest.mark.parametrize("bus_on", [False, True], ids=["bus_off", "bus_on"])
def test_close_after_an_unplug_releases_the_adapter(bus_on):
    adapter, device = opened()
    if bus_on:
        device.set_bus_state(True)
        device.start_periodic([FRAME], 60_000_000, None)
        assert adapter.wait_bulk_out_count(1, 10_000)
    # With the bus on the session's fence still succeeds: every transfer comes back failed.
    adapter.unplug()
    assert device.close() is None
    assert device.close() is None
    assert adapter.wait_idle(10_000), adapter.events()
    assert session_ended()
    with pytest.raises(RuntimeError, match="^Device is closed$"):
        device.reset_can()


def test_release_with_a_running_session_frees_everything():
    adapter, device = opened()
    device.set_bus_state(True)
    task = device.start_periodic([FRAME], 1000, None)
    assert task == 1 and wait_until(lambda: "norvo-periodic-" in session_threads())
    start = time.monotonic()
    del device
    assert time.monotonic() - start < 10
    assert adapter.wait_idle(10_000), adapter.events()
    assert session_ended()
    assert outs(adapter)[-2:] == [(sim.REQ_BUS, OFF), (sim.REQ_RESET_CAN, b"")]


def test_release_at_interpreter_exit():
    result = run_python(
        "import norvo_sim as sim, norvo_pythoncan_ext as ext\n"
        "a = sim.add_adapter()\n"
        "d = ext.NativeNorvoDevice()\n"
        "d.set_bus_state(True)\n"
        "d.start_periodic([(0x100, False, False, 0, b'')], 1000, None)\n"
        "print('ok')\n")
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


SETTERS = [
    ("reset_can", (), sim.REQ_RESET_CAN, b""),
    ("flush_tx_queue", (), sim.REQ_FLUSH_TX_QUEUE, b""),
    ("set_mode", (sim.MODE_PRESUME_ACK,), sim.REQ_MODE, le(0x40)),
    ("set_channel_id", (0,), sim.REQ_CHANNEL, OFF),
]


@pytest.mark.parametrize("running", [False, True])
@pytest.mark.parametrize("name, args, request_code, data", SETTERS)
def test_setters_stop_apply_restart(name, args, request_code, data, running):
    adapter, device = opened()
    if running:
        device.set_bus_state(True)
        adapter.clear_logs()
    assert getattr(device, name)(*args) is None
    expected = [(request_code, data)]
    if running:
        expected = [(sim.REQ_BUS, OFF)] + expected + BUS_ON_EXPLICIT
    assert outs(adapter) == expected
    # A stopped handle stays stopped, a running one runs a new session.
    assert session_running() if running else session_ended()


@pytest.mark.parametrize("call, error, text", [
    (lambda d: d.set_mode(0x20), ValueError, "CAN FD transport is not supported"),
    (lambda d: d.set_mode(0x80), ValueError, "CAN FD transport is not supported"),
    (lambda d: d.set_mode(2**32), OverflowError, "number too large to fit in target type"),
    (lambda d: d.set_channel_id(1), ValueError, "Only channel 0 is supported"),
    (lambda d: d.configure_modes(0x20, 0x20), ValueError,
     "Only named Classic CAN modes can be changed"),
    (lambda d: d.configure_modes(0x01, 0x03), ValueError,
     "Only named Classic CAN modes can be changed"),
    (lambda d: d.configure_modes(0x02, 0x02), RuntimeError,
     "Firmware does not support the requested CAN mode"),
])
def test_setter_refusals_before_any_transfer(call, error, text):
    adapter, device = opened(ctrlmode_supported=0x1D)
    device.set_bus_state(True)
    adapter.clear_logs()
    with pytest.raises(error, match=f"^{text}$"):
        call(device)
    assert adapter.control_log() == []
    assert session_running()


def test_configure_modes():
    adapter, device = opened(mode=0x10)
    # The result equals the current word: returned, nothing stopped or written.
    device.set_bus_state(True)
    adapter.clear_logs()
    assert device.configure_modes(0x10, 0x10) == 0x10
    assert adapter.requests() == [sim.REQ_MODE]

    assert device.configure_modes(mask=0x11, flags=0x01) == 0x01
    assert outs(adapter) == [(sim.REQ_BUS, OFF), (sim.REQ_MODE, le(0x01))] + BUS_ON_EXPLICIT
    assert adapter.firmware()["mode"] == 0x01

    # A readback that differs: no restart follows, the handle is left stopped.
    adapter.clear_logs()
    adapter.override(sim.REQ_MODE, direction="in", reply=le(0x01), uses=2)
    with pytest.raises(RuntimeError,
                       match="^CAN mode readback does not match the requested setting$"):
        device.configure_modes(0x04, 0x04)
    assert outs(adapter) == [(sim.REQ_BUS, OFF), (sim.REQ_MODE, le(0x05))]
    assert session_ended()


@pytest.mark.parametrize("bus_state", [sim.BUS_SLEEPING, sim.BUS_ERROR_ACTIVE])
def test_reset_timestamps(bus_state):
    adapter, device = opened()
    device.reset_timestamps()
    assert outs(adapter) == [(sim.REQ_RESET_TIMESTAMP, b"")]
    device.set_bus_state(True)
    adapter.clear_logs()
    with pytest.raises(RuntimeError, match=f"^{MUST_STOP}$"):
        device.reset_timestamps()
    assert adapter.control_log() == []
    device.set_bus_state(False)
    adapter.set_firmware(bus_state=bus_state)
    adapter.clear_logs()
    with pytest.raises(RuntimeError, match=f"^{MUST_STOP}$"):
        device.reset_timestamps()
    assert adapter.requests() == [sim.REQ_BUS]


def test_pending_tickets_block_configuration_changes():
    adapter, device = opened()
    device.configure_confirmation(True)
    device.set_bus_state(True)
    adapter.hold_tx_results(True)
    ticket = device.submit_frame(*FRAME, 1000)
    adapter.clear_logs()
    for call in (device.reset_can, device.flush_tx_queue, lambda: device.set_mode(0),
                 lambda: device.set_channel_id(0), lambda: device.configure_modes(1, 1),
                 lambda: device.set_bus_state(False)):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == PENDING
    assert outs(adapter) == [] and session_running()
    adapter.clear_logs()
    device.set_bus_state(True)  # a start is no change: allowed, and nothing is sent
    assert adapter.control_log() == []

    adapter.release_tx_results()
    ticket.wait(10_000)
    device.reset_can()
    # The session the ticket belongs to is gone.
    with pytest.raises(RuntimeError, match="^Ticket belongs to a different or closed session$"):
        device.cancel_ticket(ticket, 100)


def test_configuration_change_ends_periodic_tasks():
    adapter, device = opened()
    device.set_bus_state(True)
    # A period no cycle of the test reaches: a task that came due during the change would
    # fail on the new session instead of ending quietly.
    ids = [device.start_periodic([FRAME], 60_000_000, None) for _ in range(3)]
    assert wait_until(lambda: len(adapter.bulk_out_records()) >= 3)
    device.reset_can()
    # Waiting between cycles when signalled: they end quietly and stay registered.
    assert wait_until(lambda: not any(device.is_periodic_alive(i) for i in ids))
    assert [device.periodic_error(i) for i in ids] == [None] * 3
    assert session_running()
    with pytest.raises(RuntimeError, match="^No periodic task with id 4$"):
        device.stop_periodic(4)
    device.stop_periodic(ids[0])


def test_close_stops_and_joins_periodic_tasks():
    adapter, device = opened()
    device.set_bus_state(True)
    # A minute's period: the close comes long before any second cycle.
    first = device.start_periodic([FRAME], 60_000_000, None)
    assert adapter.wait_bulk_out_count(1, 10_000)
    # The next task's first send stalls: it ends with an error and stays registered.
    adapter.queue_out_action("stall")
    failed = device.start_periodic([FRAME], 60_000_000, None)
    assert wait_until(lambda: device.periodic_error(failed) is not None)
    waiting = device.start_periodic([FRAME], 60_000_000, None)
    assert wait_until(
        lambda: adapter.wait_bulk_out_count(3, 0) and device.is_periodic_alive(waiting))
    # The failed task's thread leaves just after its error is set.
    assert wait_until(lambda: session_threads().count("norvo-periodic-") == 2)
    start = time.monotonic()
    device.close()
    assert time.monotonic() - start < 10, "signalled workers wake at once"
    assert session_ended()
    ids = (first, failed, waiting)
    assert [device.is_periodic_alive(i) for i in ids] == [False] * 3
    assert [device.periodic_error(i) for i in ids] == [None] * 3  # dropped with the tasks
    device.stop_all_periodic()  # works after close too
    assert adapter.wait_idle(10_000)


def test_last_reference_dropped_on_a_receive_worker_thread():
    # A logging handler runs on the receive worker and drops the last reference to the
    # device there: closing must not try to join that very thread.
    code = textwrap.dedent(
        """
        import logging, threading
        import norvo_sim as sim
        import norvo_pythoncan_ext as ext
        holder = []
        class DropOnWorker(logging.Handler):
            def emit(self, record):
                if threading.current_thread() is not threading.main_thread():
                    holder.clear()
        logger = logging.getLogger("norvo_usb.channel")
        logger.addHandler(DropOnWorker())
        logger.setLevel(logging.DEBUG)
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice()
        device.set_bus_state(True)
        holder.append(device)
        del device
        adapter.fail_next_in(sim.EP_RX, "stall")
        print(adapter.wait_idle(30_000), len(holder))
        """
    )
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "0"]


def test_an_exception_survives_a_release_that_logs():
    # The device dies while close()'s exception propagates; releasing it logs a warning
    # through Python's logging, which must not swallow that exception.
    code = textwrap.dedent(
        """
        import norvo_sim as sim
        import norvo_pythoncan_ext as ext
        adapter = sim.add_adapter()
        holder = [ext.NativeNorvoDevice(adapter.serial)]
        holder[0].set_bus_state(True)
        adapter.set_in_cancel_stuck(sim.EP_RESULTS, True)
        try:
            holder.pop().close()
        except RuntimeError as e:
            print(type(e).__name__, str(e).startswith("Session shutdown failed"))
        adapter.release_stuck_in(sim.EP_RESULTS)
        """
    )
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["RuntimeError", "True"]
    assert "TX session cleanup failed" in result.stderr
