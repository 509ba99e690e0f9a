"""The interpreter's exit while daemon threads are inside the module's calls.

At exit, Python 3.11 ends a daemon thread that takes the interpreter lock again by a forced
unwind; the module's calls must neither abort the process then nor run Python code. Each
scenario runs in fresh interpreters, many at once, because whether a thread comes back from
a call just as the interpreter finalizes depends on timing. The thread finalizing the
interpreter, whichever it is, takes the lock back as it closes a device during finalization."""

import os
import subprocess
import textwrap
from concurrent.futures import ThreadPoolExecutor

import norvo_sim
import pytest

from conftest import run_python

RUNS = 10
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

SCRIPT = textwrap.dedent("""
    import sys
    import threading
    import time
    sys.path.insert(0, TESTS_DIR)
    from conftest import running, wait_until

    FRAME = (0x123, False, False, 2, b"\\x11\\x22")
    adapter, device = running(confirm=CALL == "ticket_wait")
    if CALL == "ticket_wait":
        ticket = device.submit_frame(*FRAME, timeout_ms=1000)
        assert ticket.wait(10_000)["status"] == "success"
    call = {
        "receive_frame": lambda: device.receive_frame(1),
        "send_frame": lambda: device.send_frame(*FRAME, 1000),
        "get_statistics": lambda: device.get_statistics(),
        "ticket_wait": lambda: ticket.wait(1),
    }[CALL]
    done = [0, 0]

    def loop(slot):
        while True:
            call()
            done[slot] += 1

    for slot in range(2):
        threading.Thread(target=loop, args=(slot,), daemon=True).start()
    assert wait_until(lambda: min(done) > 0, timeout=30), "every thread completes calls"
    time.sleep(0.2)
    print("main thread ends")
""")


def exit_once(call):
    code = f"TESTS_DIR = {TESTS_DIR!r}\nCALL = {call!r}\n" + SCRIPT
    return run_python(code, timeout=120)


@pytest.mark.parametrize("call", ["receive_frame", "send_frame", "get_statistics", "ticket_wait"])
def test_exit_with_daemon_threads_in_calls_never_aborts(call):
    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(pool.map(exit_once, [call] * RUNS))
    for result in results:
        assert "terminate called" not in result.stderr, result.stderr
        assert result.returncode == 0, result.stderr
        assert result.stdout == "main thread ends\n", result.stderr
        assert "Traceback" not in result.stderr, result.stderr


# Built beside the simulator modules it imports (tests/embed/finalize_on_thread.cpp).
FINALIZE_ON_THREAD = os.path.join(os.path.dirname(norvo_sim.__file__), "norvo_finalize_on_thread")


def test_device_freed_during_finalization_on_another_thread_closes(tmp_path):
    # The program finalizes on a thread of its own, after importing the module in an
    # atexit callback and leaving a device in a reference cycle there.
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        # A worker thread that the interpreter ends during finalization unwinds through
        # instrumented frames; AddressSanitizer's no-return hook then misreads the stack
        # it checks in its sigaltstack interceptor.
        suppressions = tmp_path / "asan.supp"
        suppressions.write_text("interceptor_name:sigaltstack\n")
        env["ASAN_OPTIONS"] = f"{env.get('ASAN_OPTIONS', '')}:suppressions={suppressions}"
    program = subprocess.Popen([FINALIZE_ON_THREAD], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = program.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        program.kill()
        out, err = program.communicate()
        pytest.fail(f"the program had not finished after 60 s\n{out}{err}")
    assert program.returncode == 0, err
    assert out == "device left in a cycle\nfinalized\n", err
    assert "Traceback" not in err and "Logging error" not in err, err
