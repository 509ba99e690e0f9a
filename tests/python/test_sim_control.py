"""Smoke tests of norvo_sim, the control module of the simulated USB bus."""

import threading
import time

import pytest

import norvo_sim as sim

IN, OUT = 0xC1, 0x41


@pytest.fixture(autouse=True)
def fresh_bus():
    sim.reset()
    yield
    sim.reset()


def word(value):
    return value.to_bytes(4, "little")


def test_adapters_enumerate_in_order_with_foreign_devices():
    a = sim.add_adapter()
    sim.add_device(0x1234, 0x0001, "OTHER")
    b = sim.add_adapter(no_serial=True)
    records = sim.enumerate()
    assert [r["serial"] for r in records] == [a.serial, "OTHER", None]
    assert a.serial.startswith(sim.SERIAL_PREFIX + "H")
    assert a.node_path == "/dev/bus/usb/001/002"
    assert records[2]["node_path"] == b.node_path
    assert sim.find(a.serial) == a
    assert sim.adapters() == [a, b]


def test_enumeration_faults():
    sim.add_adapter()
    sim.fail_enumeration(1, "unreadable")
    with pytest.raises(OSError, match="unreadable"):
        sim.enumerate()
    assert len(sim.enumerate()) == 1
    sim.set_enumeration_delay(20)
    start = time.monotonic()
    sim.enumerate()
    assert time.monotonic() - start >= 0.02


def test_firmware_fields_round_trip():
    a = sim.add_adapter(channel_count=2, device_name="alpha", features_supported=0x3D)
    fw = a.firmware()
    assert fw["channel_count"] == 2
    assert fw["device_name"].rstrip(b"\0") == b"alpha"
    assert fw["features_supported"] == 0x3D
    a.set_firmware(bus_state=sim.BUS_OFF, settings_status_script=[1, 1, 2],
                   firmware_version="3.1.0.7", btimr=0x833A0002)
    fw = a.firmware()
    assert fw["bus_state"] == 3
    assert fw["settings_status_script"] == [1, 1, 2]
    assert fw["firmware_version"] == (3, 1, 0, 7)
    assert fw["btimr"] == 0x833A0002
    with pytest.raises(TypeError, match="unknown firmware field"):
        a.set_firmware(no_such_field=1)
    with pytest.raises(OverflowError):
        a.set_firmware(channel_count=256)


def test_firmware_answers_and_overrides_decide():
    a = sim.add_adapter()
    status, info = a.host_control(IN, sim.REQ_GET_DEVICE_INFO, length=24)
    assert status == "completed" and len(info) == 24 and info[16] == 1

    oid = a.override(sim.REQ_BUS, direction="in", reply=word(4) * 6, uses=1)
    assert a.host_control(IN, sim.REQ_BUS, length=20) == ("completed", word(4) * 5)
    assert a.override_uses_left(oid) == 0
    assert a.host_control(OUT, sim.REQ_BUS, data=word(1))[0] == "completed"
    assert a.host_control(IN, sim.REQ_BUS, length=20)[1][:4] == word(0)

    a.script_control(sim.REQ_SETTINGS_STATUS, [word(1), None, word(2)])
    replies = [a.host_control(IN, sim.REQ_SETTINGS_STATUS, length=4) for _ in range(3)]
    assert replies == [("completed", word(1)), ("stall", b""), ("completed", word(2))]

    a.override(sim.REQ_MODE, errno=71, uses=1)
    assert a.host_control(IN, sim.REQ_MODE, length=4)[0] == "fault"
    a.override(sim.REQ_MODE, timeout=True, uses=1)
    start = time.monotonic()
    assert a.host_control(IN, sim.REQ_MODE, length=4, timeout_ms=30)[0] == "cancelled"
    assert time.monotonic() - start >= 0.03
    assert a.host_control(IN, 99, length=4)[0] == "stall"

    log = a.control_log()
    assert log[0]["setup"] == bytes([0xC1, 0, 0, 0, 0, 0, 24, 0])
    assert log[2]["data"] == word(1)
    assert a.requests()[:3] == [sim.REQ_GET_DEVICE_INFO, sim.REQ_BUS, sim.REQ_BUS]
    kinds = [e["kind"] for e in a.events()]
    assert kinds[:2] == ["Open", "Close"]
    assert a.idle() and sim.open_node_paths() == []


def test_record_builders():
    rec = sim.rx_record(0x123, b"\x01\x02", extended=True, timestamp=7)
    assert len(rec) == 24
    assert rec[1] == 2
    assert int.from_bytes(rec[4:8], "little") == 0x80000123
    assert int.from_bytes(rec[16:24], "little") == 7
    assert len(sim.tx_result(3, sim.TX_CANCELLED)) == 12
    assert sim.tx_echo(5)[:2] == b"\x00\x05"


def test_waits_release_the_interpreter_lock():
    a = sim.add_adapter()
    done = []

    def later():
        time.sleep(0.03)
        done.append(a.host_control(IN, sim.REQ_MODE, length=4))

    t = threading.Thread(target=later)
    t.start()
    assert a.wait_control_count(1, 10_000)
    t.join()
    assert done and a.wait_until(lambda: len(a.requests()) == 1, 100)
    assert not a.wait_control_count(2, 20)


def test_injections_are_accepted():
    a = sim.add_adapter(endpoints=[(0x81, 2, 512), (0x02, 2, 512), (0x83, 3, 64)])
    assert a.endpoints()[2] == (0x83, 3, 64)
    a.feed(sim.EP_RX, b"\0" * 36, chunks=[24])
    a.feed_record(0x345, b"\x01")
    assert a.queued_in_chunks(sim.EP_RX) == 3
    a.fail_next_in(sim.EP_RESULTS, "stall")
    a.queue_in_failure(sim.EP_RX, 71)
    a.queue_out_action("partial", bytes=8)
    a.queue_out_action("fail", status="disconnected")
    a.queue_out_action("delay", delay_ms=5)
    a.hold_tx_results()
    assert a.held_tx_results() == []
    a.release_tx_results([])
    a.set_held_elsewhere()
    a.set_open_failure("Permission denied")
    with pytest.raises(OSError, match="Permission denied"):
        a.host_control(IN, sim.REQ_MODE, length=4)
    assert a.events()[-1]["kind"] == "OpenFailed"
    a.unplug()
    assert a.unplugged and sim.enumerate() == []
    with pytest.raises(ValueError):
        a.queue_out_action("bogus")
