"""A short tour of norvo_pythoncan_ext against the simulated adapter."""

import logging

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
