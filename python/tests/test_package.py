"""The package as its users get it: installed by pip without a download, finding its library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import venv

from conftest import BOUND, PACKAGE_ROOT, unique_name

# Asks the C example host through the package found by sys.path, and says which library it used.
ASK = """
import sys, vekipc
from vekipc import _library
with vekipc.Endpoint(sys.argv[1]), vekipc.Channel(1) as channel:
    print(channel.request(sys.argv[2], "package", timeout=30).text)
print(_library.library()._name)
"""


def run(args, env=None, cwd=None):
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=BOUND * 4)
    assert done.returncode == 0, f"{args}: {done.stdout}{done.stderr}"
    return done.stdout


def greeter(peers):
    name = unique_name("greeter")
    host = peers(os.environ["VEKIPC_HELLO"], "serve", name)
    assert host.line().startswith(name)
    return name


def clean_environment(**settings):
    """The environment without the suite's pointers to this tree, plus settings."""
    env = {key: value for key, value in os.environ.items() if key not in ("VEKIPC_LIBRARY", "PYTHONPATH")}
    env.update(settings)
    return env


def test_pip_installs_the_package_without_a_download(tmp_path, peers):
    environment = tmp_path / "env"
    venv.create(environment, with_pip=True)
    python = environment / "bin" / "python"
    # --no-index: pip may fetch nothing, the build backend included.
    run([str(python), "-m", "pip", "install", "--no-index", "--no-cache-dir", "-q", str(PACKAGE_ROOT)])
    printed = run(
        [str(python), "-c", ASK, unique_name("installed"), greeter(peers)],
        env=clean_environment(VEKIPC_LIBRARY=os.environ["VEKIPC_LIBRARY"]),
        cwd=tmp_path,
    ).splitlines()
    assert printed == ["hello, package", os.environ["VEKIPC_LIBRARY"]]
    installed = run([str(python), "-c", "import vekipc; print(vekipc.__file__)"], env=clean_environment(), cwd=tmp_path)
    assert installed.startswith(str(environment))


def package_copy_with_library(tmp_path):
    copy = tmp_path / "vekipc"
    shutil.copytree(PACKAGE_ROOT / "vekipc", copy, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.environ["VEKIPC_LIBRARY"], copy / "libvekIPC.so.0")
    return copy / "libvekIPC.so.0"


def test_the_library_beside_the_package_is_found_without_settings(tmp_path, peers):
    beside = package_copy_with_library(tmp_path)
    env = clean_environment(PYTHONPATH=str(tmp_path))
    env.pop("LD_LIBRARY_PATH", None)
    printed = run([sys.executable, "-c", ASK, unique_name("beside"), greeter(peers)], env=env, cwd=tmp_path)
    assert printed.splitlines() == ["hello, package", str(beside)]


def test_a_library_named_that_cannot_be_loaded_is_reported_not_replaced(tmp_path):
    package_copy_with_library(tmp_path)
    missing = tmp_path / "elsewhere" / "libvekIPC.so.0"
    script = (
        "import vekipc\n"
        "try:\n"
        "    vekipc.is_running('x')\n"
        "except vekipc.LibraryNotFound as error:\n"
        "    print(error)\n"
    )
    env = clean_environment(PYTHONPATH=str(tmp_path), VEKIPC_LIBRARY=str(missing))
    printed = run([sys.executable, "-c", script], env=env)
    assert str(missing) in printed and "VEKIPC_LIBRARY" in printed
