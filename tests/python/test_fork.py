"""A device belongs to the process that opened it: in a forked child every inherited
NativeNorvoDevice and NativeTxTicket refuses its methods and is released without acting,
the child opens adapters of its own, and the parent carries on. Each case forks in a fresh
interpreter, so a crash or a hang in the child fails the case instead of the run."""

import json
import os
import textwrap

import pytest

from conftest import run_python

INHERITED = "Device was opened in another process; open it again in this one"

# The parent side: a bounded wait for the child, and the proof that the parent's adapter
# still sends and receives afterwards.
PRELUDE = textwrap.dedent("""
    import gc, json, os, signal, sys, time
    import norvo_pythoncan_ext as ext
    import norvo_sim as sim

    FRAMES = [(0x100 + i, False, False, 1, bytes([i])) for i in range(3)]

    def refusal(call):
        try:
            call()
        except RuntimeError as e:
            return str(e)
        return "no error"

    def fork(child):
        # Runs child() in a forked child, which reports its JSON answer through a pipe and
        # then leaves with sys.exit(0), so its interpreter finalizes with whatever it still
        # holds. Returns (exit code, or "hung", and the answer).
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                answer = child()
            except BaseException as e:
                answer = f"child raised {e!r}"
            os.write(w, json.dumps(answer).encode())
            os.close(w)
            sys.exit(0)
        os.close(w)
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                code = "hung"
                break
            time.sleep(0.01)
        with os.fdopen(r, "rb") as f:
            data = f.read()
        return code, json.loads(data) if data else None

    def busy(period_us):
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.set_bus_state(True)
        task = device.start_periodic(FRAMES, period_us, None)
        assert adapter.wait_until(lambda: len(adapter.bulk_out_records()) >= 1, 10_000)
        return adapter, device, task

    def parent_works(adapter, device, task):
        sent = len(adapter.bulk_out_records())
        device.send_frame(0x321, False, False, 2, b"\\x07\\x08", 5000)
        adapter.feed_record(0x456, b"\\x01\\x02")
        frame = device.receive_frame(10_000)
        return {"alive": task is not None and device.is_periodic_alive(task),
                "sent": adapter.wait_until(
                    lambda: any(r[4:8] == (0x321).to_bytes(4, "little")
                                for r in adapter.bulk_out_records()[sent:]), 10_000),
                "received": frame is not None and frame[1] == 0x456}

    def report(**values):
        print(json.dumps(values))
""")

PARENT_WORKS = {"alive": True, "sent": True, "received": True}

RUNTIME = os.environ.get("LD_PRELOAD", "")
# AddressSanitizer's allocator locks, held by another thread at the fork, stay held in the
# child, which then hangs.
threaded_parent = pytest.mark.skipif(
    "libasan" in RUNTIME, reason="AddressSanitizer hangs in the child of a threaded process")
# ThreadSanitizer also ends such a child when it starts a thread.
child_starts_threads = pytest.mark.skipif(
    "libasan" in RUNTIME or "libtsan" in RUNTIME,
    reason="the sanitizer runtimes do not let the child of a threaded process start threads")


def run(body):
    """Runs PRELUDE + body in a fresh interpreter; the dictionary that body reports."""
    result = run_python(PRELUDE + textwrap.dedent(body), timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@threaded_parent
@pytest.mark.parametrize("period_us", [1, 20_000_000])
@pytest.mark.parametrize("child, answer", [
    # Leaves with the device still referenced: the interpreter's finalization releases it.
    ("lambda: None", None),
    ("drop", None),
    ("lambda: [refusal(device.get_statistics), refusal(device.close)]", [INHERITED] * 2),
])
def test_child_of_a_busy_parent_leaves_its_device_alone(period_us, child, answer):
    out = run(f"""
        adapter, device, task = busy({period_us})

        def drop():
            global device
            del device
            gc.collect()

        code, answer = fork({child})
        report(code=code, answer=answer, parent=parent_works(adapter, device, task))
    """)
    assert out == {"code": 0, "answer": answer, "parent": PARENT_WORKS}


@pytest.mark.parametrize("child", ["drop", "close"])
def test_child_of_an_idle_parent_sends_no_request_and_finds_the_adapter_in_use(child):
    out = run(f"""
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        adapter.clear_logs()

        def drop():
            global device
            del device
            gc.collect()

        def close():
            refused = refusal(device.close)
            drop()
            return refused

        def child():
            refused = {child}()
            seen = {{"refused": refused, "requests": len(adapter.control_log()),
                    "events": [e["kind"] for e in adapter.events()]}}
            # The parent's claim of the interface is inherited with the adapter.
            seen["open"] = refusal(lambda: ext.NativeNorvoDevice(adapter.serial))
            return seen

        code, answer = fork(child)
        device.set_bus_state(True)
        report(code=code, answer=answer, parent=parent_works(adapter, device, None))
    """)
    refused = INHERITED if child == "close" else None
    assert out == {"code": 0, "answer": {"refused": refused, "requests": 0, "events": [],
                                         "open": "Device is in use"},
                   "parent": {"alive": False, "sent": True, "received": True}}


@child_starts_threads
def test_inherited_ticket_refuses():
    out = run("""
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.configure_confirmation(True)
        device.set_bus_state(True)
        adapter.hold_tx_results()
        ticket = device.submit_frame(0x123, False, False, 1, b"\\x01", 5000)

        def child():
            global ticket
            own = sim.add_adapter()
            mine = ext.NativeNorvoDevice(own.serial)
            mine.configure_confirmation(True)
            mine.set_bus_state(True)
            answer = [refusal(lambda: ticket.wait(1000)), refusal(ticket.id),
                      refusal(ticket.usb_error), refusal(lambda: device.cancel_ticket(ticket, 1000)),
                      refusal(lambda: mine.cancel_ticket(ticket, 1000))]
            mine.close()
            del ticket
            gc.collect()
            return answer

        code, answer = fork(child)
        adapter.release_tx_results()
        report(code=code, answer=answer, outcome=ticket.wait(10_000)["status"])
    """)
    assert out == {"code": 0, "answer": [INHERITED] * 5, "outcome": "success"}


@child_starts_threads
def test_child_opens_an_adapter_of_its_own():
    out = run("""
        adapter, device, task = busy(1)

        def child():
            own = sim.add_adapter(name="child_own")
            # Also reads the name of the parent's adapter, which it cannot claim.
            mine = ext.NativeNorvoDevice.open_by_name("child_own")
            mine.set_bus_state(True)
            mine.send_frame(0x111, False, False, 1, b"\\x05", 5000)
            own.feed_record(0x222, b"\\x06")
            frame = mine.receive_frame(10_000)
            sent = own.wait_until(lambda: len(own.bulk_out_records()) == 1, 10_000)
            listed = sorted(ext.list_devices()) == sorted([adapter.serial, own.serial])
            versions = sorted(ext.library_versions()) == sorted(parent_versions)
            mine.close()
            return {"sent": sent, "received": frame is not None and frame[1] == 0x222,
                    "listed": listed, "versions": versions,
                    "parent's": refusal(lambda: ext.NativeNorvoDevice(adapter.serial))}

        parent_versions = ext.library_versions()
        code, answer = fork(child)
        report(code=code, answer=answer, parent=parent_works(adapter, device, task))
    """)
    assert out == {"code": 0,
                   "answer": {"sent": True, "received": True, "listed": True, "versions": True,
                              "parent's": "Device is in use"},
                   "parent": PARENT_WORKS}


@threaded_parent
def test_fork_pool_whose_initializer_drops_the_device():
    out = run("""
        import multiprocessing

        def forget_device():
            global device
            del device
            gc.collect()

        def square(n):
            return n * n

        adapter, device, task = busy(1)
        with multiprocessing.get_context("fork").Pool(2, initializer=forget_device) as pool:
            try:
                results = pool.map_async(square, range(8)).get(timeout=60)
            except multiprocessing.TimeoutError:
                results = "timed out"
        report(results=results, parent=parent_works(adapter, device, task))
    """)
    assert out == {"results": [n * n for n in range(8)], "parent": PARENT_WORKS}


@threaded_parent
def test_child_forked_while_a_worker_delivers_a_record_exits():
    # The receive worker is inside the logging bridge (its handler sleeps) when the parent
    # forks; the child's exit must not wait for a delivery that goes on only in the parent.
    out = run("""
        import logging, threading
        inside = threading.Event()

        class Slow(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("CAN RX thread started"):
                    inside.set()
                    time.sleep(3)

        logging.getLogger("norvo_usb").setLevel(logging.DEBUG)
        logging.getLogger("norvo_usb").addHandler(Slow())
        adapter = sim.add_adapter()
        device = ext.NativeNorvoDevice(adapter.serial)
        device.set_bus_state(True)
        assert inside.wait(30)
        code, answer = fork(lambda: "left")
        report(code=code, answer=answer, parent=parent_works(adapter, device, None))
    """)
    assert out == {"code": 0, "answer": "left",
                   "parent": {"alive": False, "sent": True, "received": True}}
