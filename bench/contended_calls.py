"""Calls on one device while another thread sends back to back, against a simulated adapter
whose bulk OUT takes 0.2 ms per record: the heartbeats a 10 ms periodic task sends of those
due (plain and confirmed), how long main-thread getters wait, the shares and time-outs of
two senders with 100 ms limits, and how often a reader's receive_frame(200) answers None
although frames come every 5 ms; then the uncontended cost of receive_frame
(bench/receive_frame_cost.py). Every scene runs in a fresh process per simulator build, the
builds taking turns, and the figures are printed side by side.

    /usr/bin/python3 bench/contended_calls.py build/sim [other/build/sim ...] [--rounds N]
"""

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCENE_S = 3.0
PERIOD_S = 0.010
THROTTLED_WRITES = 40_000
GETTERS = ("get_statistics", "get_bus_state", "dropped_frame_count")
SCENES = ("heartbeat-plain", "heartbeat-confirmed", "getters", "senders", "reader")


# --- inside a scene's process (norvo modules of one build) ---

class Flood:
    """Threads that send back to back until stopped, counting time-outs. On the confirmed
    path each keeps at most 8 of the adapter's 16 frames unconfirmed, so that a results
    reader that falls behind leaves free slots for the other calls."""

    def __init__(self, device, confirm):
        self.device = device
        self.confirm = confirm
        self.stop = threading.Event()
        self.threads = []
        self.timeouts = {}

    def start(self, arb_id=0x7FF, timeout_ms=1000):
        self.timeouts[arb_id] = 0
        tickets = collections.deque()

        def send():
            if not self.confirm:
                self.device.send_frame(arb_id, False, False, 1, b"\x00", timeout_ms)
                return
            if len(tickets) == 8:
                tickets.popleft().wait(timeout_ms)
            tickets.append(self.device.submit_frame(arb_id, False, False, 1, b"\x00", timeout_ms))

        def run():
            while not self.stop.is_set():
                try:
                    send()
                except TimeoutError:
                    self.timeouts[arb_id] += 1
                except RuntimeError:
                    return

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)

    def end(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(10)


def open_throttled(confirm=False):
    import norvo_pythoncan_ext as ext
    import norvo_sim as sim

    adapter = sim.add_adapter()
    device = ext.NativeNorvoDevice(adapter.serial)
    if confirm:
        device.configure_confirmation(True)
    device.set_bus_state(True)
    for _ in range(THROTTLED_WRITES):
        adapter.queue_out_action("delay", delay_ms=0.2)
    return adapter, device


def ids_on_wire(adapter):
    return [int.from_bytes(r[4:8], "little") for r in adapter.bulk_out_records()]


def heartbeat(device, adapter, confirm):
    flood = Flood(device, confirm)
    flood.start()
    time.sleep(0.1)
    start = time.monotonic()
    task = device.start_periodic([(0x100, False, False, 0, b"")], int(PERIOD_S * 1e6), None)
    while time.monotonic() - start < SCENE_S and device.is_periodic_alive(task):
        time.sleep(0.01)
    error = device.periodic_error(task)
    # Due over the whole scene, also when the task ended early.
    time.sleep(max(0.0, SCENE_S - (time.monotonic() - start)))
    due = int((time.monotonic() - start) / PERIOD_S) + 1
    device.stop_periodic(task)
    flood.end()
    return {"sent": ids_on_wire(adapter).count(0x100), "due": due, "error": error}


def getters(device, adapter, confirm):
    flood = Flood(device, confirm)
    flood.start()
    time.sleep(0.1)
    waits = []
    scene_end = time.monotonic() + 15
    for name in GETTERS:
        call = getattr(device, name)
        for _ in range(20):
            if time.monotonic() > scene_end:
                break
            time.sleep(0.005)  # the sender takes up its loop again
            start = time.monotonic()
            call()
            waits.append(time.monotonic() - start)
    flood.end()
    return {"waits": waits}


def senders(device, adapter, confirm):
    flood = Flood(device, confirm)
    for arb_id in (0x7FE, 0x7FF):
        flood.start(arb_id, timeout_ms=100)
    time.sleep(SCENE_S)
    flood.end()
    ids = ids_on_wire(adapter)
    return {"shares": [ids.count(0x7FE), ids.count(0x7FF)],
            "timeouts": [flood.timeouts[0x7FE], flood.timeouts[0x7FF]]}


def reader(device, adapter, confirm):
    flood = Flood(device, confirm)
    flood.start()
    time.sleep(0.1)
    count = int(SCENE_S / 0.005)
    got = [0, 0]  # frames, Nones

    def feed():
        for i in range(count):
            adapter.feed_record(id_word=i)
            time.sleep(0.005)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    deadline = time.monotonic() + SCENE_S + 20
    while got[0] < count and time.monotonic() < deadline:
        got[device.receive_frame(200) is None] += 1
    feeder.join(10)
    flood.end()
    return {"frames": got[0], "nones": got[1], "fed": count}


def run_scene(name):
    kind, _, variant = name.partition("-")
    confirm = variant == "confirmed"
    adapter, device = open_throttled(confirm)
    try:
        figures = globals()[kind](device, adapter, confirm)
    finally:
        device.close()
    print(json.dumps(figures))


# --- the driving process ---

def in_build(build, args):
    env = dict(os.environ, PYTHONPATH=build)
    done = subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"{args} under {build} failed:\n{done.stderr}")
    return done.stdout


def percent(part, whole):
    return f"{100 * part / whole:.0f}%" if whole else "-"


def summary(results):
    """The rows of one build's column, from its runs of every scene."""
    rows = {}
    for variant in ("plain", "confirmed"):
        runs = results[f"heartbeat-{variant}"]
        sent, due = sum(r["sent"] for r in runs), sum(r["due"] for r in runs)
        rows[f"heartbeats sent/due, {variant}"] = f"{sent}/{due} ({percent(sent, due)})"
        rows[f"tasks ended early, {variant}"] = (
            f"{sum(r['error'] is not None for r in runs)}/{len(runs)}")
    waits = sorted(w for r in results["getters"] for w in r["waits"])
    rows["getter wait median"] = f"{statistics.median(waits) * 1e3:.3f} ms"
    rows["getter wait worst"] = f"{waits[-1] * 1e3:.3f} ms"
    rows["getter calls"] = str(len(waits))
    shares = [sum(r["shares"][i] for r in results["senders"]) for i in (0, 1)]
    rows["two senders' shares"] = " / ".join(percent(s, sum(shares)) for s in shares)
    rows["two senders' frames"] = " / ".join(map(str, shares))
    rows["two senders' time-outs"] = " / ".join(
        str(sum(r["timeouts"][i] for r in results["senders"])) for i in (0, 1))
    nones = sum(r["nones"] for r in results["reader"])
    frames = sum(r["frames"] for r in results["reader"])
    rows["reader Nones (frames taken)"] = f"{nones} ({frames})"
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", help="simulator build dirs (PYTHONPATH of a run)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--scene", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scene:
        run_scene(args.scene)
        return
    if not args.builds:
        parser.error("name at least one simulator build dir")
    builds = [os.path.abspath(b) for b in args.builds]
    results = {b: {s: [] for s in SCENES} for b in builds}
    costs = {b: [] for b in builds}
    me = os.path.abspath(__file__)
    for _ in range(args.rounds):
        # Taking turns, so that every build sees the same machine.
        for scene in SCENES:
            for build in builds:
                figures = in_build(build, [me, "--scene", scene])
                results[build][scene].append(json.loads(figures))
        for build in builds:
            costs[build].append(in_build(build, [os.path.join(HERE, "receive_frame_cost.py"), "5"]))

    columns = {b: summary(results[b]) for b in builds}
    names = list(next(iter(columns.values())))
    label = max(map(len, names))
    width = max(max(len(b) for b in args.builds),
                max(len(v) for c in columns.values() for v in c.values()))
    print(f"{args.rounds} rounds of {SCENE_S:.0f} s scenes, bulk OUT 0.2 ms per record, "
          f"one back-to-back sender")
    print(" " * label + "  " + "  ".join(f"{b:>{width}}" for b in args.builds))
    for name in names:
        print(f"{name:<{label}}  " + "  ".join(f"{columns[b][name]:>{width}}" for b in builds))
    print("\nUncontended receive_frame (bench/receive_frame_cost.py 5), per run:")
    for shown, build in zip(args.builds, builds):
        print(f"{shown}:")
        for output in costs[build]:
            print("".join(f"  {line}\n" for line in output.splitlines()), end="")


if __name__ == "__main__":
    main()
