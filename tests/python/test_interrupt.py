"""A call that waits on a silent adapter ends promptly when its device is closed from another
thread, and when a signal handler raises on the main thread; what it waited for is not lost."""

import json
import textwrap
import threading
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import opened, run_python, running, wait_until

FRAME = (0x123, False, False, 2, b"\x11\x22")
LONG_MS = 20_000
SHORT_MS = 300


def outcome_of(call):
    """What the call gave: ("value", value) or ("raised", type name, text)."""
    try:
        return ("value", call())
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(error).__name__, str(error))


def close_while_waiting(adapter, device, call, waiting):
    """Runs `call` on a thread, closes the device from this one once `waiting()` holds, and
    returns (the call's outcome, how long close() took)."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(outcome_of(call)), daemon=True)
    thread.start()
    try:
        assert wait_until(waiting, 10), "the call never began to wait"
        time.sleep(0.2)
        start = time.monotonic()
        device.close()
        took = time.monotonic() - start
        thread.join(10)
        assert not thread.is_alive(), "the call went on waiting after close()"
    finally:
        # Lets a call that ignored the close end, so that a failure does not hang the run.
        adapter.clear_overrides()
        adapter.release_hung_out()
        thread.join(30)
    return outcome[0], took


def assert_released_and_reopens(adapter):
    assert wait_until(adapter.idle, 10)
    assert not adapter.interface_claimed() and adapter.open_nodes() == 0
    ext.NativeNorvoDevice(adapter.serial).close()


def silent_out(adapter):
    adapter.queue_out_action("timeout")


def out_written(adapter, count):
    return lambda: len(adapter.bulk_out_records()) >= count


def sent_cancel(adapter):
    return lambda: sim.REQ_CANCEL_TX in adapter.requests()


@pytest.mark.parametrize("confirm", [False, True], ids=["send_frame", "submit_frame"])
def test_close_cuts_a_write_as_its_limit_would(confirm):
    adapter, device = running(confirm=confirm)

    def send(limit):
        if not confirm:
            return device.send_frame(*FRAME, limit)
        ticket = device.submit_frame(*FRAME, limit)
        return ("ticket", ticket.usb_error())

    # The same call with a short limit on the same silent adapter is the reference.
    silent_out(adapter)
    expected = outcome_of(lambda: send(SHORT_MS))
    if confirm:
        assert expected == ("value", ("ticket", "Timeout waiting for operation"))
    else:
        assert expected[:2] == ("raised", "TimeoutError")
    silent_out(adapter)
    got, took = close_while_waiting(adapter, device, lambda: send(LONG_MS),
                                    out_written(adapter, 2))
    assert took < 5.0
    assert got == expected
    # The cut record was never written again.
    assert len(adapter.bulk_out_records()) == 2
    assert_released_and_reopens(adapter)


def test_close_cuts_a_cancellation_as_its_limit_would():
    adapter, device = running(confirm=True)
    adapter.hold_tx_results()
    ticket = device.submit_frame(*FRAME, 1000)
    adapter.override(sim.REQ_CANCEL_TX, timeout=True)
    expected = outcome_of(lambda: device.cancel_ticket(ticket, SHORT_MS))
    assert expected[0] == "raised"
    adapter.clear_logs()
    got, took = close_while_waiting(adapter, device, lambda: device.cancel_ticket(ticket, LONG_MS),
                                    sent_cancel(adapter))
    assert took < 5.0
    assert got == expected
    # The close's fence ends the ticket as usual.
    assert ticket.wait(5000)["status"] == "uncertain"
    assert_released_and_reopens(adapter)


def first_bus_read_silent(adapter, reads_before=0):
    """The Bus status read that opens a persistence wait gets no answer; `reads_before`
    earlier Bus reads are answered."""
    adapter.override(sim.REQ_BUS, direction="in", timeout=True, uses=1)
    if reads_before:
        adapter.override(sim.REQ_BUS, direction="in", uses=reads_before)


@pytest.mark.parametrize("call, reads_before", [
    (lambda device: device.wait_settings_saved(LONG_MS), 0),
    (lambda device: device.set_device_name_and_wait("alpha", LONG_MS), 1),
], ids=["wait_settings_saved", "set_device_name_and_wait"])
def test_close_ends_a_settings_wait_whose_first_request_gets_no_answer(call, reads_before):
    adapter, device = opened()
    first_bus_read_silent(adapter, reads_before)
    bus_reads = lambda: sum(1 for c in adapter.control_log()  # noqa: E731
                            if c["request"] == sim.REQ_BUS and c["request_type"] == 0xC1)
    got, took = close_while_waiting(adapter, device, lambda: call(device),
                                    lambda: bus_reads() > reads_before)
    assert took < 5.0
    assert got == ("raised", "RuntimeError", "Device is closed")
    assert_released_and_reopens(adapter)


# -- signals ------------------------------------------------------------------------------

PRELUDE = textwrap.dedent("""
    import json, os, signal, threading, time
    import norvo_pythoncan_ext as ext
    import norvo_sim as sim
    FRAME = (0x123, False, False, 2, b"\\x11\\x22")

    def interrupt_after(seconds):
        def kick():
            time.sleep(seconds)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=kick, daemon=True).start()

    def interrupted(call):
        interrupt_after(0.5)
        start = time.monotonic()
        try:
            call()
            return {"raised": None, "seconds": time.monotonic() - start}
        except KeyboardInterrupt:
            return {"raised": "KeyboardInterrupt", "seconds": time.monotonic() - start}
""")

SIGNAL_CASES = {
    "receive_frame": """
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.set_bus_state(True)
        result = interrupted(lambda: device.receive_frame(20000))
        adapter.feed_record(0x55, b"\\x01")
        frame = device.receive_frame(5000)
        result["after"] = None if frame is None else frame[1]
    """,
    "send_frame": """
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.set_bus_state(True)
        adapter.queue_out_action("timeout")
        result = interrupted(lambda: device.send_frame(*FRAME, 20000))
        device.send_frame(0x456, False, False, 0, b"", 5000)
        ids = [int.from_bytes(r[4:8], "little") for r in adapter.bulk_out_records()]
        result["after"] = ids
    """,
    "ticket_wait": """
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.configure_confirmation(True)
        device.set_bus_state(True)
        adapter.hold_tx_results()
        ticket = device.submit_frame(*FRAME, 5000)
        result = interrupted(lambda: ticket.wait(20000))
        adapter.release_tx_results()
        result["after"] = ticket.wait(5000)["status"]
    """,
    "wait_settings_saved": """
        adapter = sim.add_adapter(settings_status=sim.SETTINGS_PENDING)
        device = ext.NativeNorvoDevice(adapter.serial)
        result = interrupted(lambda: device.wait_settings_saved(20000))
        polls = adapter.requests().count(sim.REQ_SETTINGS_STATUS)
        adapter.set_firmware(settings_status=sim.SETTINGS_SAVED)
        result["after"] = [polls > 0, device.wait_settings_saved(5000)]
    """,
}

EXPECTED_AFTER = {
    "receive_frame": 0x55,
    "send_frame": [0x123, 0x456],
    "ticket_wait": "success",
    "wait_settings_saved": [True, "saved"],
}


def run_case(body):
    code = PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(result))\ndevice.close()\n"
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", sorted(SIGNAL_CASES))
def test_ctrl_c_ends_a_waiting_call_and_loses_nothing(case):
    result = run_case(SIGNAL_CASES[case])
    assert result["raised"] == "KeyboardInterrupt"
    assert result["seconds"] < 2.5, "the handler ran only when the limit had passed"
    assert result["after"] == EXPECTED_AFTER[case]


def test_a_handler_that_does_not_raise_lets_the_call_wait_on():
    result = run_case("""
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.set_bus_state(True)
        seen = []
        signal.signal(signal.SIGUSR1, lambda *_: seen.append(time.monotonic()))

        def later():
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.5)
            adapter.feed_record(0x77, b"")

        threading.Thread(target=later, daemon=True).start()
        start = time.monotonic()
        frame = device.receive_frame(20000)
        result = {"frame": frame[1], "handled_before": bool(seen) and seen[0] - start < 0.8}
    """)
    assert result == {"frame": 0x77, "handled_before": True}


def test_a_handler_that_calls_a_device_during_a_send_is_refused():
    result = run_case("""
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.set_bus_state(True)
        adapter.queue_out_action("timeout")

        def handler(*_):
            device.get_statistics()

        signal.signal(signal.SIGINT, handler)
        interrupt_after(0.5)
        start = time.monotonic()
        try:
            device.send_frame(*FRAME, 20000)
            result = {"raised": None}
        except RuntimeError as error:
            result = {"raised": str(error)}
        result["seconds"] = time.monotonic() - start
    """)
    assert result["raised"].startswith("NativeNorvoDevice and NativeTxTicket methods cannot be "
                                       "called from a signal handler")
    assert result["seconds"] < 2.5
