import os
import subprocess
import sys

import pytest

import norvo_sim


@pytest.fixture(autouse=True)
def fresh_bus():
    norvo_sim.reset()
    yield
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
