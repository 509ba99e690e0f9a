"""A short tour of norvo_pythoncan_ext against the simulated adapter."""

import logging
import time

import norvo_pythoncan_ext as ext
import norvo_sim as sim

logging.basicConfig(level=logging.INFO, format="  log %(name)s %(levelname)s: %(message)s")

print("norvo_pythoncan_ext", ext.library_versions()["release_identity"])
print("exports:", ", ".join(ext.__all__))

print("\nAttaching two simulated adapters and a foreign device")
first = sim.add_adapter(device_name="bench_left")
second = sim.add_adapter(device_name="bench_right")
sim.add_device(0x1234, 0x5678, "NOT-A-NORVO")
print("list_devices():", ext.list_devices())

print("\nOpening without a serial number is ambiguous now:")
try:
    ext.NativeNorvoDevice()
except RuntimeError as error:
    print("  RuntimeError:", str(error).replace("\n", "\n    "))

print(f"\nOpening {second.serial} by serial number")
device = ext.NativeNorvoDevice(second.serial)
print("  requests on the wire:", [hex(r) for r in second.requests()])
print("  interface claimed:", second.interface_claimed())
del device
print("  released, adapter idle:", second.wait_idle(1000))

print("\nOpening by stored name 'bench_left'")
device = ext.NativeNorvoDevice.open_by_name("bench_left")
print("  opened", first.serial, "- interface claimed:", first.interface_claimed())
del device

print("\nAn adapter that another process holds:")
first.set_held_elsewhere(True)
try:
    ext.NativeNorvoDevice(first.serial)
except RuntimeError as error:
    print("  RuntimeError:", error)

first.set_held_elsewhere(False)

print("\nA CAN session on", first.serial)
device = ext.NativeNorvoDevice(first.serial)
device.set_bitrate(500_000, 875)
print("  bit timing:", device.get_bittiming())
device.set_bus_state(True)
print("  bus state:", device.get_bus_state())

device.send_frame(0x123, False, False, 3, b"\x01\x02\x03", 1000)
print("  sent one frame; bulk OUT record:", first.bulk_out_records()[-1].hex(" "))

first.feed_record(0x1ABCDEF, b"\xde\xad\xbe\xef", extended=True, timestamp=4242)
print("  received:", device.receive_frame(1000))

task = device.start_periodic([(0x200, False, False, 1, b"\x55")], 10_000, 100)
time.sleep(0.15)
print(f"  periodic task {task}: alive={device.is_periodic_alive(task)}, "
      f"records on the wire={len(first.bulk_out_records())}")

device.set_bus_state(False)
device.configure_confirmation(True)
device.set_bus_state(True)
ticket = device.submit_frame(0x321, False, False, 0, b"", 1000)
print(f"  confirmed send: ticket {ticket.id()} ->", ticket.wait(1000))
print("  statistics:", device.get_statistics())
device.close()
print("  closed; adapter idle:", first.wait_idle(1000))
