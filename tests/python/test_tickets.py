"""Confirmed transmission: submit_frame's ticket, its outcome dictionary, id and USB error
text, and cancel_ticket."""

import threading

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import running, ticks_during

FRAME = (0x123, False, False, 2, b"\x11\x22")
UNCERTAIN_TX = "TX result or submission timed out; delivery may be uncertain"
FOREIGN = "^Ticket belongs to a different or closed session$"



def uncertain(reason):
    return {"status": "uncertain", "status_raw": None, "timestamp_us": None, "flags": 0,
            "echo_id": None, "reason": reason}


@pytest.mark.parametrize("status, name", [
    (sim.TX_SUCCESS, "success"), (sim.TX_FAILED, "failed"),
    (sim.TX_ARBITRATION_LOST, "arbitration_lost"), (sim.TX_CANCELLED, "cancelled"),
])
def test_terminal_outcome(status, name):
    adapter, device = running(confirm=True, fixed_timestamp_us=0x1_0000_0001, tx_result_status=status,
                                tx_result_flags=0x5A)
    ticket = device.submit_frame(*FRAME, timeout_ms=1000)
    assert type(ticket) is ext.NativeTxTicket
    record = adapter.bulk_out_records()[0]
    assert record[:4] == b"\0\x02\x00\x01", "byte 3 carries the slot id"
    result = ticket.wait(10_000)
    assert list(result.items()) == [
        ("status", name), ("status_raw", status), ("timestamp_us", 0x1_0000_0001),
        ("flags", 0x5A), ("echo_id", 1), ("reason", None)]
    assert ticket.wait(timeout_ms=0) == result, "a completed ticket answers at once"


def test_pending_ticket_at_stop_ends_uncertain():
    adapter, device = running(confirm=True)
    adapter.hold_tx_results()
    ticket = device.submit_frame(*FRAME, 1000)
    with pytest.raises(TimeoutError, match=f"^{UNCERTAIN_TX}$"):
        ticket.wait(0)

    def times_out():
        with pytest.raises(TimeoutError):
            ticket.wait(200)

    assert ticks_during(times_out)[1] >= 1, "wait releases the interpreter lock"
    # A waiter in another thread, without a practical limit, is woken when closing stops
    # the session.
    results = []
    waiter = threading.Thread(target=lambda: results.append(ticket.wait(2**64 - 1)))
    waiter.start()
    device.close()
    waiter.join(30)
    assert not waiter.is_alive()
    assert list(results[0].items()) == list(uncertain("session_closed").items())
    # The ticket outlives its session and its device.
    del device
    assert ticket.wait(0) == uncertain("session_closed")
    assert ticket.id() == 1 and ticket.usb_error() is None


def test_ticket_ids_and_usb_error():
    adapter, device = running(confirm=True)
    first, second = (device.submit_frame(*FRAME, 1000) for _ in range(2))
    assert (first.id(), second.id()) == (1, 2)
    assert first.wait(10_000)["echo_id"] == 1 and second.wait(10_000)["echo_id"] == 2
    device.set_bus_state(False)
    device.set_bus_state(True)
    again = device.submit_frame(*FRAME, 1000)
    assert again.id() == 1, "numbers start again per session"
    again.wait(10_000)
    adapter.queue_out_action("stall")
    # The write failed after submission: a ticket with the text, not an exception.
    uncertain_write = device.submit_frame(*FRAME, 1000)
    assert uncertain_write.id() == 2
    assert uncertain_write.usb_error() == "USB error: endpoint stall"
    assert first.usb_error() is None
    assert device.confirmation_info()["pending"] == 1
    with pytest.raises(TimeoutError, match=f"^{UNCERTAIN_TX}$"):
        uncertain_write.wait(50)
    device.close()
    assert uncertain_write.wait(0)["reason"] == "session_closed"
    with pytest.raises(TypeError):
        ext.NativeTxTicket()


def test_rejected_submission_raises():
    adapter, device = running(confirm=True)
    adapter.hold_tx_results()
    for _ in range(16):
        device.submit_frame(*FRAME, 1000)
    with pytest.raises(RuntimeError, match="^TX busy - all echo slots in use$"):
        device.submit_frame(*FRAME, 1000)
    assert device.confirmation_info()["pending"] == 16


def test_cancel_queued_ticket():
    adapter, device = running(confirm=True)
    adapter.hold_tx_results()
    device.submit_frame(*FRAME, 1000)
    ticket = device.submit_frame(*FRAME, 1000)
    generation = adapter.firmware()["tx_generation"]
    reply = device.cancel_ticket(ticket, timeout_ms=1000)
    assert list(reply.items()) == [
        ("outcome", "queued"), ("outcome_raw", 1), ("generation", generation),
        ("status_word", 1), ("flags", 0), ("terminal", False)]
    last = adapter.control_log()[-1]
    assert (last["request_type"], last["request"], last["value"], last["length"]) == (
        0xC1, sim.REQ_CANCEL_TX, 2, 8)
    # The final outcome still comes through the result endpoint.
    assert ticket.wait(10_000)["status"] == "cancelled"
    # A ticket whose outcome has arrived: None, and no request is sent.
    requests = len(adapter.control_log())
    assert device.cancel_ticket(ticket, 1000) is None
    assert len(adapter.control_log()) == requests


def test_cancel_refusals():
    adapter, device = running(confirm=True)
    other_adapter, other = running(confirm=True)
    adapter.hold_tx_results()
    ticket = device.submit_frame(*FRAME, 1000)
    try:
        device.cancel_ticket(object(), 1000)
        notes = None
    except TypeError as error:
        notes = error.__notes__
    assert notes == ["while processing 'ticket'"]
    with pytest.raises(TimeoutError, match="^Operation deadline expired$"):
        device.cancel_ticket(ticket, 0)
    with pytest.raises(RuntimeError, match=FOREIGN):
        other.cancel_ticket(ticket, 1000)
    adapter.release_tx_results()
    ticket.wait(10_000)
    # Stopped, then restarted: the ticket's session is gone either way.
    device.set_bus_state(False)
    with pytest.raises(RuntimeError, match=FOREIGN):
        device.cancel_ticket(ticket, 1000)
    device.set_bus_state(True)
    with pytest.raises(RuntimeError, match=FOREIGN):
        device.cancel_ticket(ticket, 1000)
    fresh = device.submit_frame(*FRAME, 1000)
    device.close()
    # The ownership test comes before the open test; the current session's ticket meets
    # the closed handle.
    with pytest.raises(RuntimeError, match=FOREIGN):
        device.cancel_ticket(ticket, 1000)
    with pytest.raises(RuntimeError, match=FOREIGN):
        device.cancel_ticket(fresh, 1000)
    assert all(c["request"] != sim.REQ_CANCEL_TX
               for a in (adapter, other_adapter) for c in a.control_log())


@pytest.mark.parametrize("features", [
    sim.FEATURES_ALL & ~sim.FEATURE_TX_RESULTS,  # legacy echo, although CANCEL_TX is set
    sim.FEATURES_ALL & ~sim.FEATURE_CANCEL_TX,
])
def test_cancel_unsupported(features):
    adapter, device = running(confirm=True, features_supported=features)
    adapter.hold_tx_results()
    ticket = device.submit_frame(*FRAME, 1000)
    with pytest.raises(RuntimeError, match=(
            "^Not supported: tracked cancellation requires explicit results and CANCEL_TX$")):
        device.cancel_ticket(ticket, 1000)


def test_cancel_transport_timeout():
    adapter, device = running(confirm=True)
    adapter.hold_tx_results()
    ticket = device.submit_frame(*FRAME, 1000)
    adapter.override(sim.REQ_CANCEL_TX, timeout=True, uses=1)
    # The request's own time-out is all the call waits for; a limit this long leaves no
    # other deadline a chance to run out first.
    with pytest.raises(RuntimeError, match="^USB error: timed out$"):
        device.cancel_ticket(ticket, 1000)
    # The ticket is untouched and can still be cancelled.
    assert device.cancel_ticket(ticket, 1000)["outcome"] == "queued"
