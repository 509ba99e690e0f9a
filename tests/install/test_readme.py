"""The README's programs for a real adapter, run against the simulated one, so that the
text a new user copies keeps working."""

import os
import pathlib
import subprocess
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("NORVO_BUILD_DIR", ROOT / "build"))
README = (ROOT / "README.md").read_text()


def first_code_block(heading):
    """The first indented block after the heading, dedented."""
    section = README.split(f"\n{heading}\n", 1)[1].split("\n#", 1)[0]
    block = []
    for line in section.split("\n"):
        if line.startswith("    ") or (block and line == ""):
            block.append(line)
        elif block:
            break
    assert block, f"no code under {heading}"
    return textwrap.dedent("\n".join(block)).strip("\n")


def run_with_simulator(setup, program):
    code = setup + "\nexec(compile(PROGRAM, 'README', 'exec'), {})\n"
    done = subprocess.run(
        ["/usr/bin/python3", "-c", f"PROGRAM = {program!r}\n{code}"],
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(BUILD / "sim")},
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


FIRST_PROGRAM_SETUP = """
import threading
import norvo_sim as sim
adapter = sim.add_adapter()
def answer():
    # One frame comes back once the program's frame is on the wire.
    if adapter.wait_bulk_out_count(1, 60_000):
        adapter.feed_record(0x321, b"\\xaa\\xbb", timestamp=4242)
if FEED:
    threading.Thread(target=answer, daemon=True).start()
"""


def test_the_first_program_receives_a_frame():
    done = run_with_simulator("FEED = True" + FIRST_PROGRAM_SETUP,
                              first_code_block("### A first program"))
    assert done.stdout == "0x321 [2] aa bb at 4242 us\n"
    assert "INFO:norvo_usb.channel:Connected to NORVO device" in done.stderr


def test_the_first_program_reports_when_nothing_arrives():
    done = run_with_simulator("FEED = False" + FIRST_PROGRAM_SETUP,
                              first_code_block("### A first program"))
    assert done.stdout == "no frame within 1 s\n"


def test_one_of_several_adapters_is_opened_by_serial_number_then_by_name():
    setup = """
import norvo_sim as sim
sim.add_adapter(device_name="other")
chosen = sim.add_adapter()
print(chosen.serial)
PROGRAM = "import norvo_pythoncan_ext as norvo\\n" + PROGRAM
PROGRAM = PROGRAM.replace('"<serial number>"', repr(chosen.serial))
PROGRAM += "\\nprint(device.get_serial_number(), device.get_device_name())"
"""
    done = run_with_simulator(setup, first_code_block("### Several adapters"))
    chosen, listed, opened = done.stdout.splitlines()
    assert chosen in eval(listed) and len(eval(listed)) == 2
    assert opened == f"{chosen} bench_left"
