import gc
import glob
import os
import subprocess
import sys
import threading
import time

import pytest

import norvo_pythoncan_ext
import norvo_sim


@pytest.fixture(autouse=True)
def fresh_bus():
    norvo_sim.reset()
    yield
    # Devices kept alive by reference cycles (a traceback held by pytest.raises, say) are
    # released before the next test, not whenever the collector happens to run.
    gc.collect()
    norvo_sim.reset()


def run_python(code, env=None, unset=(), timeout=60):
    """Runs `code` in a fresh interpreter with the same module path. `env` values may be
    bytes (for values that are not valid UTF-8)."""
    full_env = {os.fsencode(k): os.fsencode(v) for k, v in os.environ.items() if k not in unset}
    for k, v in (env or {}).items():
        full_env[os.fsencode(k)] = v if isinstance(v, bytes) else os.fsencode(v)
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
        timeout=timeout,
    )


def wait_until(predicate, timeout=10.0, interval=0.005):
    """Polls `predicate` until it is true or `timeout` seconds pass; returns its last value.
    Things that end on another thread (a joined worker leaving /proc, a task's error) are
    waited for with a bound, never checked at one instant."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def thread_names(prefixes):
    """The sorted names of this process's threads that begin with one of `prefixes`."""
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended meanwhile (ENOENT, or ESRCH while it is exiting)
    return sorted(n for n in names if n.startswith(prefixes))


def ticks_during(call):
    """Runs `call` while another Python thread ticks every 10 ms; returns (result, ticks),
    counting the ticks whose sleep began after the call had started. A call that holds the
    interpreter lock while it waits lets none of those through: the one tick that gets in as
    such a call returns began its sleep before the call. So one tick shows that the lock was
    released; how many more come depends on the machine's load, not on the call."""
    slept_from = []  # for each tick, when the sleep before it began
    stop = threading.Event()
    ticked = threading.Event()

    def ticker():
        began = time.monotonic()
        while not stop.is_set():
            time.sleep(0.01)
            slept_from.append(began)
            began = time.monotonic()
            ticked.set()

    thread = threading.Thread(target=ticker)
    thread.start()
    # The call starts just after a tick, while the ticker sleeps.
    ticked.wait(60)
    start = time.monotonic()
    try:
        result = call()
    finally:
        during = sum(1 for began in list(slept_from) if began >= start)
        stop.set()
        thread.join()
    return result, during


def opened(**firmware):
    """A new simulated adapter with the given firmware fields, opened, its logs cleared."""
    adapter = norvo_sim.add_adapter(**firmware)
    device = norvo_pythoncan_ext.NativeNorvoDevice(adapter.serial)
    adapter.clear_logs()
    return adapter, device


def wire(adapter, data=False):
    """The control transfers so far: (bmRequestType, bRequest, wValue, wLength[, data])."""
    return [(c["request_type"], c["request"], c["value"], c["length"])
            + ((bytes(c["data"]),) if data else ())
            for c in adapter.control_log()]


def running(adapter=None, confirm=False, **firmware):
    """An adapter (a new one with the given firmware fields unless one is given), opened
    with the bus on, on the confirmed path when `confirm`."""
    adapter = adapter or norvo_sim.add_adapter(**firmware)
    device = norvo_pythoncan_ext.NativeNorvoDevice(adapter.serial)
    if confirm:
        device.configure_confirmation(True)
    device.set_bus_state(True)
    return adapter, device
