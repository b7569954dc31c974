"""The wheel that scripts/wheel.sh makes for other machines: built from the sdist, repaired by
auditwheel, installed where nothing can be compiled."""

import json
import os
import platform
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path, PurePosixPath

import pytest
from child_process import CHILDREN_DIR, run_in_own_session
from test_wheel import ROOT, SMOKE, expected_smoke_output, fresh_environment, run

pytestmark = pytest.mark.packaging
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
MANYLINUX_TAG = rf"manylinux_(\d+)_(\d+)_{platform.machine()}"
# The newest glibc that the wheel may need: RHEL 9 and its rebuilds (glibc 2.34, GCC 11's
# runtime) must install it.
NEWEST_GLIBC = (2, 34)
FORK_TIMEOUT = 60


@pytest.fixture(scope="module")
def unpacked_wheel(wheel, tmp_path_factory):
    target = tmp_path_factory.mktemp("unpacked")
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(target)
    return target


def tool(name):
    # The wheel tools are test dependencies, in the suite's own environment.
    return Path(sys.executable).parent / name


def extension_modules(unpacked_wheel):
    modules = sorted((unpacked_wheel / "tamso").glob("_tamso_*.so"))
    assert "_tamso_native" in [m.name.split(".")[0] for m in modules]
    return modules


def without_build_tools(python):
    # Only the environment's own programs are on PATH, and the compiler variables name a program
    # that fails: anything that tried to compile would stop here. Nothing of the suite's own
    # environment reaches in.
    env = dict(os.environ, PATH=str(python.parent), CC="/bin/false", CXX="/bin/false")
    for name in ("PYTHONPATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "VIRTUAL_ENV"):
        env.pop(name, None)
    return env


@pytest.fixture(scope="module")
def wheel_python(wheel, tmp_path_factory):
    work = tmp_path_factory.mktemp("wheel-env")
    python = fresh_environment(work / "env")
    result = subprocess.run(
        [python, "-m", "pip", "install", "--only-binary=:all:", wheel, "threadpoolctl>=3.5"],
        cwd=work,
        env=without_build_tools(python),
        capture_output=True,
        text=True,
        timeout=1800,
        check=False,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return python


def run_in_wheel_environment(python, *arguments, cwd, timeout=300):
    """Runs the environment's Python in a session of its own, killed whole on time-out."""
    env = without_build_tools(python) | {"OMP_NUM_THREADS": "4"}
    return run_in_own_session([python, *arguments], env=env, timeout=timeout, cwd=cwd)


def test_the_script_leaves_the_sdist_and_one_manylinux_wheel(dist):
    names = sorted(p.name for p in dist.iterdir())
    assert len(names) == 2, names
    sdist, wheel = sorted(names, key=lambda n: n.endswith(".whl"))
    assert sdist == f"tamso-{VERSION}.tar.gz"
    tag = re.fullmatch(rf"tamso-{re.escape(VERSION)}-(cp313-cp313-{MANYLINUX_TAG})\.whl", wheel)
    assert tag, wheel
    with zipfile.ZipFile(dist / wheel) as archive:
        metadata = archive.read(f"tamso-{VERSION}.dist-info/WHEEL").decode()
    assert re.findall(r"^Tag: (.*)$", metadata, re.MULTILINE) == [tag[1]]


def test_the_sdist_holds_the_sources_and_nothing_built(dist):
    top = f"tamso-{VERSION}"
    with tarfile.open(dist / f"{top}.tar.gz") as archive:
        names = {PurePosixPath(n).relative_to(top).as_posix() for n in archive.getnames()}
    assert {"pyproject.toml", "CMakeLists.txt", "PKG-INFO", "python/tamso/__init__.py"} <= names
    assert {n.split("/")[0] for n in names}.isdisjoint({"build", "dist", ".venv", ".git"})
    assert not [n for n in names if n.endswith((".so", ".whl", ".tar.gz", ".o"))]


def test_auditwheel_finds_the_wheel_consistent_with_its_manylinux_tag(wheel):
    shown = " ".join(run(tool("auditwheel"), "show", wheel, cwd=wheel.parent).split())
    (consistent,) = re.findall(r'consistent with the following platform tag: "([^"]+)"', shown)
    glibc = re.fullmatch(MANYLINUX_TAG, consistent)
    assert glibc and tuple(map(int, glibc.groups())) <= NEWEST_GLIBC, consistent
    assert wheel.name.endswith(f"-{consistent}.whl")
    # The build machine's runtime appears under its own name only while it is not grafted.
    assert "libgomp.so" not in shown


def test_every_extension_module_needs_the_grafted_openmp_runtime_only(unpacked_wheel):
    for module in extension_modules(unpacked_wheel):
        needed = run(tool("patchelf"), "--print-needed", module, cwd=unpacked_wheel).split()
        (rpath,) = run(tool("patchelf"), "--print-rpath", module, cwd=unpacked_wheel).split()
        assert rpath.startswith("$ORIGIN/"), rpath
        grafted_dir = module.parent / rpath.removeprefix("$ORIGIN/")
        grafted = sorted(p.name for p in grafted_dir.iterdir())
        openmp = [n for n in needed if n.startswith("libgomp")]
        assert len(openmp) == 1 and openmp[0] in grafted, (module.name, needed, grafted)
        assert openmp[0] != "libgomp.so.1"


def test_the_wheel_installs_without_a_compiler_and_solves_like_the_in_tree_build(
    wheel_python, tmp_path
):
    assert run_in_wheel_environment(wheel_python, "-c", SMOKE, cwd=tmp_path) == (
        expected_smoke_output(tmp_path)
    )
    shown = run_in_wheel_environment(
        wheel_python, "-c", "import tamso; print(tamso.__version__)", cwd=tmp_path
    )
    assert shown.strip() == VERSION


THREADPOOL_INFO = """
import json, sys, threadpoolctl
import numpy as np
from tamso.solvers import solve_nonneg_qp_batch
solve_nonneg_qp_batch(np.eye(2), np.ones((8, 2)))
json.dump([i for i in threadpoolctl.threadpool_info() if i["user_api"] == "openmp"], sys.stdout)
"""


def test_threadpoolctl_controls_the_grafted_openmp_runtime(wheel, wheel_python, tmp_path):
    with zipfile.ZipFile(wheel) as archive:
        grafted = [n for n in archive.namelist() if n.split("/")[-1].startswith("libgomp")]
    shown = run_in_wheel_environment(wheel_python, "-c", THREADPOOL_INFO, cwd=tmp_path)
    runtimes = json.loads(shown)
    assert runtimes, "threadpoolctl lists no OpenMP runtime"
    # The copy in the environment, no other: the machine's own libgomp is not loaded at all.
    prefix = str(wheel_python.parent.parent) + "/"
    for runtime in runtimes:
        path = runtime["filepath"]
        assert path.startswith(prefix) and path.endswith(tuple(grafted)), (runtime, grafted)
        assert runtime["num_threads"] == 4, runtime


@pytest.mark.parametrize("method", ["os_fork", "pool", "executor"])
def test_a_child_forked_after_a_threaded_call_solves_with_the_grafted_runtime(
    wheel_python, tmp_path, method
):
    # A runtime whose worker threads do not survive the fork hangs the child's first call.
    run_in_wheel_environment(
        wheel_python, CHILDREN_DIR / "fork_child.py", method, cwd=tmp_path, timeout=FORK_TIMEOUT
    )
