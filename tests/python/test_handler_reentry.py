"""A logging handler of the module's own records that calls back into the module.

Records are delivered on the thread that writes them, possibly while it holds a device's
state lock or while close() waits for that thread; every scenario runs in a fresh
interpreter with a time limit, so a call that deadlocks fails the test instead of hanging
the suite."""

import ast
import textwrap

from conftest import run_python

DEVICE_REFUSAL = "NativeNorvoDevice methods cannot be called from a logging handler of its own records"
TICKET_REFUSAL = "NativeTxTicket methods cannot be called from a logging handler of its own records"


def run_script(code):
    result = run_python(textwrap.dedent(code), timeout=30)
    assert result.returncode == 0, result.stderr
    return ast.literal_eval(result.stdout.strip().splitlines()[-1])


# A getter's failed control transfer logs "Control IN FAILED" while its thread holds the
# device's state lock; the handler makes each of CALLS there and reports what it raised.
CALLER_THREAD = """
    import logging
    import norvo_sim as sim
    import norvo_pythoncan_ext as ext
    logging.getLogger("norvo_usb").setLevel(logging.DEBUG)
    adapter = sim.add_adapter()
    d = ext.NativeNorvoDevice(adapter.serial)
    other = ext.NativeNorvoDevice(sim.add_adapter().serial)
    d.configure_confirmation(True)
    d.set_bus_state(True)
    ticket = d.submit_frame(0x123, False, False, 1, b"\\1", 1000)
    ticket.wait(1000)
    # Dropped by the handler: its release logs on the handler's own thread.
    spare = [ext.NativeNorvoDevice(sim.add_adapter().serial)]
    spare[0].set_bus_state(True)
    CALLS = [
        ("same device", lambda: d.get_mode()),
        ("same device, bad arguments", lambda: d.send_frame("junk")),
        ("another device", lambda: other.get_statistics()),
        ("static method", lambda: ext.NativeNorvoDevice.open_by_name("alpha")),
        ("after a nested delivery", lambda: (spare.clear(), d.close())),
        ("cancel_ticket", lambda: d.cancel_ticket(ticket, 1000)),
        ("ticket id", lambda: ticket.id()),
        ("ticket wait", lambda: ticket.wait(1000)),
        ("ticket usb_error", lambda: ticket.usb_error()),
    ]
    outcomes = []
    order = []
    class CallBack(logging.Handler):
        def emit(self, record):
            # "[<file>:<line>] <text>"
            text = record.getMessage().split("] ", 1)[-1]
            order.append(text.split(":")[0])
            if not text.startswith("Control IN FAILED"):
                return
            for name, call in CALLS:
                try:
                    call()
                    outcomes.append((name, "returned"))
                except Exception as e:
                    outcomes.append((name, type(e).__name__, str(e)))
    logging.getLogger("norvo_usb.device").addHandler(CallBack())
    adapter.override(sim.REQ_MODE, direction="in", stall=True, uses=1)
    del order[:]
    try:
        d.get_mode()
        caller = "returned"
    except RuntimeError as e:
        caller = str(e)
    print((caller, order, outcomes, d.get_mode()))
"""


def test_methods_called_from_a_handler_on_the_callers_thread_are_refused():
    caller, order, outcomes, mode_after = run_script(CALLER_THREAD)
    assert caller == "USB error: endpoint stall"
    # Delivered synchronously and in order: the request, its failure, then (nested, from
    # inside the handler) the records of the spare adapter's release.
    assert order[:2] == ["Control IN", "Control IN FAILED"]
    assert "Control OUT" in order[2:]
    refusals = {"ticket id": TICKET_REFUSAL, "ticket wait": TICKET_REFUSAL,
                "ticket usb_error": TICKET_REFUSAL}
    assert outcomes == [
        (name, "RuntimeError", refusals.get(name, DEVICE_REFUSAL))
        for name in ["same device", "same device, bad arguments", "another device",
                     "static method", "after a nested delivery", "cancel_ticket", "ticket id",
                     "ticket wait", "ticket usb_error"]
    ]
    # The refused close() left the device open and working.
    assert isinstance(mode_after, int)


# close() holds the state lock and joins norvo-rx, whose first record reaches a handler
# that asks the same device for its statistics once close() is under way.
LIBRARY_THREAD = """
    import logging, threading, time
    import norvo_sim as sim
    import norvo_pythoncan_ext as ext
    logging.getLogger("norvo_usb").setLevel(logging.DEBUG)
    d = ext.NativeNorvoDevice(sim.add_adapter().serial)
    closing = threading.Event()
    seen = []
    class CallBack(logging.Handler):
        def emit(self, record):
            if not record.getMessage().startswith("CAN RX thread started"):
                return
            with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
                thread = f.read().strip()
            closing.wait(10)
            time.sleep(0.3)  # time for close() to take the state lock
            try:
                d.get_statistics()
                seen.append((thread, "returned"))
            except RuntimeError as e:
                seen.append((thread, str(e)))
    logging.getLogger("norvo_usb.channel").addHandler(CallBack())
    d.set_bus_state(True)
    closing.set()
    d.close()
    try:
        d.get_mode()
    except RuntimeError as e:
        print((seen, str(e)))
"""


def test_a_handler_on_the_receive_thread_cannot_stall_close():
    seen, after_close = run_script(LIBRARY_THREAD)
    assert seen == [("norvo-rx", DEVICE_REFUSAL)]
    assert after_close == "Device is closed"
