"""The bridge from the module's log records into Python's logging."""

import textwrap

from conftest import run_python

# Opening an adapter that another process holds logs one debug record under
# norvo_usb.device; the script prints what the Python logger received.
SCRIPT = textwrap.dedent(
    """
    import logging, sys
    import norvo_sim as sim
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)
    logger = logging.getLogger("norvo_usb.device")
    logger.addHandler(Keep())
    logger.setLevel(LEVEL)
    import norvo_pythoncan_ext as ext
    adapter = sim.add_adapter()
    adapter.set_held_elsewhere(True)
    def attempt():
        try:
            ext.NativeNorvoDevice()
        except RuntimeError as e:
            assert str(e) == "Device is in use", e
    attempt()
    logger.setLevel(LATER_LEVEL)
    attempt()
    for r in records:
        print(r.name, r.levelno, r.pathname.rsplit("/", 1)[-1], r.lineno > 0, r.getMessage())
    print("serial", adapter.serial)
    """
)


def run(level, later_level):
    code = SCRIPT.replace("LATER_LEVEL", later_level).replace("LEVEL", level)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    serial = lines[-1].split()[1]
    return lines[:-1], serial


def test_debug_record_reaches_the_python_logger_when_enabled():
    lines, serial = run("logging.DEBUG", "logging.DEBUG")
    expected = (
        f"norvo_usb.device 10 device.cpp True Device {serial} found but interface claim failed"
        " (in use): "
    )
    assert len(lines) == 2
    assert all(line.startswith(expected) for line in lines), lines


def test_levels_are_looked_up_once_per_logger():
    # Disabled at the first record: nothing, even after the level is lowered.
    lines, _ = run("logging.WARNING", "logging.DEBUG")
    assert lines == []
    # Enabled at the first record: still delivered after the level is raised.
    lines, _ = run("logging.DEBUG", "logging.ERROR")
    assert len(lines) == 2


def test_second_import_keeps_the_first_bridge():
    # The module imported again in a second interpreter must not take the records away
    # from the first interpreter's logging.
    code = textwrap.dedent(
        """
        import logging
        import _xxsubinterpreters as interpreters
        import norvo_sim as sim
        import norvo_pythoncan_ext as ext
        sub = interpreters.create()
        interpreters.run_string(sub, "import norvo_pythoncan_ext")
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        logger = logging.getLogger("norvo_usb.device")
        logger.addHandler(Keep())
        logger.setLevel(logging.DEBUG)
        sim.add_adapter().set_held_elsewhere(True)
        try:
            ext.NativeNorvoDevice()
        except RuntimeError:
            pass
        interpreters.destroy(sub)
        print(len(seen))
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"


def test_native_thread_logs_through_the_bridge_until_and_past_interpreter_exit():
    code = textwrap.dedent(
        """
        import logging, time
        import norvo_sim as sim
        import norvo_pythoncan_ext
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append((record.name, record.levelno, record.getMessage()))
        logger = logging.getLogger("norvo_usb.device")
        logger.addHandler(Keep())
        logger.setLevel(logging.DEBUG)
        sim.start_log_probe(1)
        deadline = time.monotonic() + 5
        while len(seen) < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(seen[0], len(seen) >= 5)
        """
    )
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "('norvo_usb.device', 10, 'log probe') True"
    # The thread is never ended where it stands nor blocked: it goes on (dropping records).
    assert "log probe alive after finalization" in result.stderr
