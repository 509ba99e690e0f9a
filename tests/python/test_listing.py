"""list_devices: which attached devices are listed, and that it lets other threads run."""

import textwrap
import time

import pytest

import norvo_pythoncan_ext as ext
import norvo_sim as sim
from conftest import run_python, ticks_during

PREFIX = sim.SERIAL_PREFIX


def test_lists_accepted_adapters_in_enumeration_order():
    assert ext.list_devices() == []
    a = sim.add_adapter()
    sim.add_device(0x1234, 0x5678, PREFIX + "H999")           # other IDs: skipped silently
    sim.add_adapter(serial="WRONGPREFIXH01")                   # NORVO IDs, foreign serial
    sim.add_adapter(no_serial=True)
    sim.add_adapter(serial=PREFIX + "Z0001")                   # model letter not accepted
    b = sim.add_adapter(serial=PREFIX + "J0002")
    assert ext.list_devices() == [a.serial, b.serial]


def test_enumeration_failure_is_a_transport_error():
    sim.add_adapter()
    sim.fail_enumeration(1)
    with pytest.raises(RuntimeError, match=r"^USB error: transport error$"):
        ext.list_devices()


def test_listing_does_not_hold_the_interpreter_lock():
    sim.add_adapter()
    sim.set_enumeration_delay(300)
    start = time.monotonic()
    listed, ticks = ticks_during(ext.list_devices)
    assert len(listed) == 1 and time.monotonic() - start >= 0.3
    assert ticks >= 1, "another Python thread must run while the enumeration waits"


@pytest.mark.parametrize(
    "value, listed",
    [
        (None, "HIJ"),
        ("", "HIJ"),
        ("123", "HIJ"),
        ("k, m", "KM"),
        (b"\xffK", "HIJ"),  # not valid UTF-8: the default
    ],
)
def test_valid_models_are_read_from_the_environment(value, listed):
    code = textwrap.dedent(
        f"""
        import norvo_sim as sim, norvo_pythoncan_ext as ext
        for letter in "HIJKMZ":
            sim.add_adapter(serial=sim.SERIAL_PREFIX + letter + "0001")
        print("".join(s[len(sim.SERIAL_PREFIX)] for s in ext.list_devices()))
        """
    )
    env = {} if value is None else {"NORVO_VALID_MODELS": value}
    result = run_python(code, env=env, unset=("NORVO_VALID_MODELS",))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == listed
