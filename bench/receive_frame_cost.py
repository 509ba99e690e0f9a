"""The cost of one receive_frame call that finds its frame queued already, on the main thread
and on a second thread, side by side in one process against the simulated adapter. Signal
handlers run only on the main thread, so that is where a call could cost more.

    PYTHONPATH=build/sim /usr/bin/python3 bench/receive_frame_cost.py [rounds]
"""

import statistics
import sys
import threading
import time

import norvo_pythoncan_ext as ext
import norvo_sim as sim

BATCH = 10_000  # below the receive queue's capacity, so no frame is dropped
RECORD = sim.rx_record(0x100, bytes(8))


def queue_batch(adapter):
    adapter.feed(0x81, RECORD * BATCH)
    deadline = time.monotonic() + 10
    while adapter.queued_in_chunks(0x81) and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.05)  # the receive worker queues the last transfer's frames


def drain(device):
    """Seconds per frame for taking a whole batch."""
    start = time.perf_counter()
    for _ in range(BATCH):
        if device.receive_frame(1000) is None:
            raise RuntimeError("a frame was missing")
    return (time.perf_counter() - start) / BATCH


def on_second_thread(device):
    result = []
    thread = threading.Thread(target=lambda: result.append(drain(device)))
    thread.start()
    thread.join()
    return result[0]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    costs = {"main thread": [], "second thread": []}
    try:
        for _ in range(rounds):
            # Alternating, so that both see the same machine.
            queue_batch(adapter)
            costs["main thread"].append(drain(device))
            queue_batch(adapter)
            costs["second thread"].append(on_second_thread(device))
    finally:
        device.close()
    for name, values in costs.items():
        us = sorted(v * 1e6 for v in values)
        print(f"{name:>13}: median {statistics.median(us):.3f} us/frame, "
              f"range {us[0]:.3f}-{us[-1]:.3f} over {len(us)} batches of {BATCH}")


if __name__ == "__main__":
    main()
