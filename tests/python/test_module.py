"""The module's entry: what an import gives, the versions report, the logging bridge's set-up."""

import glob
import inspect
import os
import re
import subprocess

import pytest

import norvo_pythoncan_ext as ext
from conftest import run_python

BUILD_DIR = os.path.dirname(os.path.dirname(os.path.abspath(ext.__file__)))


def test_import_exposes_the_public_names_in_order():
    assert ext.__all__ == ["NativeNorvoDevice", "NativeTxTicket", "list_devices", "library_versions"]
    for name in ext.__all__:
        assert hasattr(ext, name)
    assert ext.__doc__ == ""


@pytest.mark.parametrize("name", ["NativeNorvoDevice", "NativeTxTicket"])
def test_classes_belong_to_the_module_under_their_bare_names(name):
    cls = getattr(ext, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("norvo_pythoncan_ext", name, name)
    assert repr(cls) == f"<class 'norvo_pythoncan_ext.{name}'>"


@pytest.mark.parametrize("module_dir", [os.path.dirname(os.path.abspath(ext.__file__)), BUILD_DIR],
                         ids=["simulator", "production"])
def test_import_raises_no_warning(module_dir):
    result = run_python(
        "import norvo_pythoncan_ext as m; print(m.__file__, m.NativeNorvoDevice.__module__)",
        env={"PYTHONPATH": module_dir, "PYTHONWARNINGS": "error"},
    )
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stderr
    path, module = result.stdout.split()
    assert (os.path.dirname(path), module) == (module_dir, "norvo_pythoncan_ext")


def test_only_the_init_function_is_exported():
    for module in [ext.__file__] + glob.glob(os.path.join(BUILD_DIR, "norvo_pythoncan_ext.*.so")):
        out = subprocess.run(
            ["nm", "-D", "--defined-only", module], capture_output=True, text=True, check=True
        ).stdout
        names = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert names == ["PyInit_norvo_pythoncan_ext"], module


def test_production_module_does_not_contain_the_simulator():
    (module,) = glob.glob(os.path.join(BUILD_DIR, "norvo_pythoncan_ext.*.so"))
    needed = subprocess.run(["readelf", "-d", module], capture_output=True, text=True).stdout
    assert "libnorvo_sim" not in needed
    assert "libusb-1.0" in needed


def test_text_signatures():
    assert str(inspect.signature(ext.NativeNorvoDevice)) == "(serial=None)"
    assert str(inspect.signature(ext.NativeNorvoDevice.open_by_name)) == "(name)"
    assert str(inspect.signature(ext.list_devices)) == "()"
    assert str(inspect.signature(ext.library_versions)) == "()"


def test_interpreter_messages_name_the_bare_classes():
    with pytest.raises(TypeError) as raised:
        ext.NativeTxTicket()
    assert str(raised.value) == "cannot create 'NativeTxTicket' instances"
    with pytest.raises(TypeError) as raised:
        ext.NativeNorvoDevice.get_mode(1)
    assert str(raised.value) == (
        "descriptor 'get_mode' for 'NativeNorvoDevice' objects doesn't apply to a 'int' object"
    )


def test_library_versions():
    versions = ext.library_versions()
    assert list(versions) == [
        "schema_version", "product_version", "api_version", "policy_revision",
        "compatibility_enforcement", "implemented_features", "frame_models",
        "transport_protocols", "source_revision", "release_identity", "release_channel",
        "target", "adapter_version", "dependency_revision",
    ]
    assert versions["api_version"] == {"major": 1, "minor": 5, "patch": 0}
    assert list(versions["api_version"]) == ["major", "minor", "patch"]
    features = versions["implemented_features"]
    assert len(features) == 11 and features[0] == "classic_can" and features[-1] == "bittiming_snapshot"
    assert "can_fd" not in features and "data_bit_timing" not in features
    revision = versions["source_revision"]
    assert re.fullmatch(r"[0-9a-f]{40}", revision)
    assert versions["dependency_revision"] == revision
    assert versions["release_identity"] == "1.4.0+dev." + revision
    assert versions["frame_models"] == ["classic_can", "can_fd"]
    assert versions["transport_protocols"] == ["legacy_classic_can", "explicit_tx_results_v1"]
    assert (versions["schema_version"], versions["policy_revision"]) == (1, 2)
    assert versions["target"] == "i686-unknown-linux-gnu"
    assert ext.library_versions() == versions


def test_import_fails_when_logging_cannot_be_imported():
    result = run_python("import sys; sys.modules['logging'] = None; import norvo_pythoncan_ext")
    assert result.returncode != 0
    assert "Failed to initialize python logging" in result.stderr
