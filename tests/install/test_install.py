"""Installing from the build tree: the production module and the udev rule land where the
prefix (or a named folder) says, nothing of the simulator comes along, and an interpreter
that can see only the installed copy imports it."""

import filecmp
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("NORVO_BUILD_DIR", ROOT / "build"))
PYTHON = "/usr/bin/python3"
RULE = "70-norvo-can.rules"

# Imports the module and tells where it came from and what list_devices answers; run with
# -S (no site folders) in an empty environment, so PYTHONPATH is the only way to it.
PROBE = """
import norvo_pythoncan_ext as ext
print(ext.__file__)
try:
    print("list_devices:", ext.list_devices())
except Exception as error:
    print("list_devices:", type(error).__name__, error)
try:
    import norvo_sim
    print("norvo_sim:", norvo_sim.__file__)
except ModuleNotFoundError:
    print("norvo_sim: absent")
"""


def run(*args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{args} failed:\n{done.stdout}{done.stderr}"
    return done


def version_folder():
    code = "import sys; print('python%d.%d' % sys.version_info[:2])"
    return run(PYTHON, "-c", code).stdout.strip()


def production_module():
    (module,) = BUILD.glob("norvo_pythoncan_ext.cpython-*.so")
    return module


def install(*args, build=BUILD, destdir=None):
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    return run("cmake", "--install", str(build), *args, env=env)


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir())


def probe(path_entry, cwd):
    lines = run("env", "-i", "PATH=/usr/bin:/bin", f"PYTHONPATH={path_entry}",
                PYTHON, "-S", "-c", PROBE, cwd=cwd).stdout.splitlines()
    assert len(lines) == 3, lines
    return pathlib.Path(lines[0]), lines[1], lines[2]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    folder = tmp_path_factory.mktemp("prefix")
    install("--prefix", str(folder))
    return folder


def test_a_prefix_receives_the_production_module_and_the_rule_only(prefix):
    module = production_module()
    site = f"lib/{version_folder()}/site-packages"
    assert files_under(prefix) == sorted([f"lib/udev/rules.d/{RULE}", f"{site}/{module.name}"])
    # The simulator build's module has the same file name; the installed one is the other.
    assert filecmp.cmp(prefix / site / module.name, module, shallow=False)
    assert not filecmp.cmp(prefix / site / module.name, BUILD / "sim" / module.name, shallow=False)
    needed = run("readelf", "-d", str(prefix / site / module.name)).stdout
    assert "NEEDED" in needed and "norvo_sim" not in needed
    assert filecmp.cmp(prefix / "lib/udev/rules.d" / RULE, ROOT / "udev" / RULE, shallow=False)


def test_a_clean_interpreter_imports_the_installed_module(prefix, tmp_path):
    site = prefix / "lib" / version_folder() / "site-packages"
    installed_file, installed_listing, simulator = probe(site, tmp_path)
    built_file, built_listing, _ = probe(BUILD, tmp_path)
    assert installed_file.parent == site
    assert built_file.parent == BUILD
    # No adapter here (and perhaps no USB at all): both answer the same, value or error.
    assert installed_listing == built_listing
    assert simulator == "norvo_sim: absent"


@pytest.mark.parametrize(
    "install_prefix, folder, on_module_path",
    [
        ("/usr/local", "/usr/local/lib/{version}/dist-packages", True),
        ("/usr/local/", "/usr/local/lib/{version}/dist-packages", True),
        ("/usr", "/usr/lib/python3/dist-packages", True),
        ("/opt/norvo", "/opt/norvo/lib/{version}/site-packages", False),
    ],
)
def test_the_module_folder_follows_the_install_prefix(
        tmp_path, install_prefix, folder, on_module_path):
    folder = folder.format(version=version_folder())
    path = run("env", "-i", PYTHON, "-c", "import sys; print(*sys.path, sep='\\n')").stdout
    assert (folder in path.splitlines()) == on_module_path
    install("--prefix", install_prefix, destdir=tmp_path)
    rules = install_prefix.rstrip("/") + "/lib/udev/rules.d/" + RULE
    assert files_under(tmp_path) == sorted(
        [rules.lstrip("/"), f"{folder}/{production_module().name}".lstrip("/")])


def sections(path):
    return run("readelf", "-S", "-W", str(path)).stdout


def test_a_stripped_install_still_imports(tmp_path):
    install("--prefix", str(tmp_path / "prefix"), "--strip")
    module = production_module()
    site = tmp_path / "prefix" / "lib" / version_folder() / "site-packages"
    assert ".symtab" in sections(module)
    assert ".symtab" not in sections(site / module.name)
    assert probe(site, tmp_path)[0].parent == site


def configure(build, *options):
    run("cmake", "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={PYTHON}",
        "-DNORVO_BUILD_TESTS=OFF", "-DNORVO_BUILD_BENCH=OFF", *options)


def test_cache_variables_name_the_folders(tmp_path):
    # A configured tree of its own, holding a copy of the built module: the shared build
    # tree's settings stay as they are.
    build = tmp_path / "build"
    configure(build)
    shutil.copy2(production_module(), build)
    name = production_module().name
    cases = [
        (str(tmp_path / "modules"), str(tmp_path / "rules"),
         [f"modules/{name}", f"rules/{RULE}"]),
        ("python", "etc/udev/rules.d",
         [f"prefix/etc/udev/rules.d/{RULE}", f"prefix/python/{name}"]),
    ]
    for python_dir, rules_dir, expected in cases:
        configure(build, f"-DNORVO_PYTHON_INSTALL_DIR={python_dir}",
                  f"-DNORVO_UDEV_RULES_DIR={rules_dir}")
        install("--prefix", str(tmp_path / "prefix"), build=build)
        installed = [p for p in files_under(tmp_path) if not p.startswith("build/")]
        assert installed == sorted(expected)
        for leftover in ("modules", "rules", "prefix"):
            shutil.rmtree(tmp_path / leftover, ignore_errors=True)


def test_a_sanitizer_build_configures_but_refuses_to_install(tmp_path):
    build = tmp_path / "build"
    configure(build, "-DNORVO_SANITIZE=address")
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path / "prefix")],
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert "A sanitizer build (NORVO_SANITIZE=address) is not installable" in done.stderr
    assert not (tmp_path / "prefix").exists()
