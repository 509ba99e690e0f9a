import gc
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


def ticks_during(call):
    """Runs `call` while another Python thread ticks every 10 ms; returns (result, ticks).
    A call that holds the interpreter lock while it waits lets no tick through."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)
    before = len(ticks)
    try:
        result = call()
    finally:
        during = len(ticks) - before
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
