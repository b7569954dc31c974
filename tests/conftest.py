import contextlib
import fcntl
import importlib
import os
import subprocess
import sys
import sysconfig
import zlib
from pathlib import Path

import hypothesis
import numpy as np
import pytest
import scipy
import threadpoolctl

import tamso._tamso_native

# Shared machines are too noisy for per-example deadlines; CI replays the same examples on
# every run, so that a failure there is a failure of the change, not of the draw. Elsewhere
# every run draws new examples, and a failure prints the blob that replays it.
hypothesis.settings.register_profile("dev", deadline=None, max_examples=200, print_blob=True)
hypothesis.settings.register_profile(
    "ci", deadline=None, max_examples=300, derandomize=True, print_blob=True
)
hypothesis.settings.load_profile("ci" if os.environ.get("CI") == "true" else "dev")


# Tests that share what a session builds once run on one worker, so that one worker waits for
# the build and the others go on; the tests marked `alone` share a worker too, one at a time.
SHARED_FIXTURE_GROUPS = {"test_modules_dir": "test-modules", "mypy_cache": "mypy", "dist": "dist"}


def pytest_collection_modifyitems(config, items):
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        if item.get_closest_marker("alone"):
            group = "alone"
        else:
            groups = [
                SHARED_FIXTURE_GROUPS[f] for f in item.fixturenames if f in SHARED_FIXTURE_GROUPS
            ]
            if not groups:
                continue
            (group,) = set(groups)
        item.add_marker(pytest.mark.xdist_group(group))


@contextlib.contextmanager
def exclusive(path):
    """Holds an exclusive lock on the file `path` (created if missing): one process at a time."""
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def pytest_report_header(config):
    openmp = [
        f"{os.path.basename(info['filepath'])} with {info['num_threads']} threads"
        for info in threadpoolctl.threadpool_info()
        if info["user_api"] == "openmp"
    ]
    return [
        f"numpy {np.__version__}, scipy {scipy.__version__}",
        f"OpenMP: {', '.join(openmp) or 'not loaded'}",
    ]


@pytest.fixture
def solve():
    return tamso._tamso_native.batched_solve_nonneg_qp


@pytest.fixture
def rng(request):
    # Seeded per test, so that a failure reproduces on its own; by the file's name and not its
    # folder, so that a test keeps its draws when its file moves between the rooms' folders.
    test = request.node.nodeid.split("::", 1)[1]
    return np.random.default_rng(zlib.crc32(f"tests/{request.node.path.name}::{test}".encode()))


PROJECT_ROOT = Path(__file__).resolve().parent.parent


def _run(command, env):
    result = subprocess.run(command, capture_output=True, text=True, check=False, env=env)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="session")
def test_modules_dir():
    """The folder of the test-only modules: _tamso_fault_injection, whose row loop fails a
    chosen row, _tamso_gram_probe, which counts the Gram-space method's safeguards, and
    _tamso_baseline_products, the products without their AVX2 kernels; and of the program
    passive_cholesky_test."""
    cmake = pytest.importorskip("cmake")
    ninja = pytest.importorskip("ninja")
    pybind11 = pytest.importorskip("pybind11")
    cmake_bin = os.path.join(cmake.CMAKE_BIN_DIR, "cmake")
    # A build per set of compiler flags: the sanitizer run builds these modules its own way.
    flags = os.environ.get("CXXFLAGS", "")
    key = f"{sysconfig.get_platform()}-{zlib.crc32(flags.encode()):08x}"
    build_dir = PROJECT_ROOT / "build" / f"test-modules-{key}"
    # The compilers run without any sanitizer runtime that the tests preload.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    configure = [
        cmake_bin,
        "-S",
        str(PROJECT_ROOT),
        "-B",
        str(build_dir),
        "-G",
        "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={os.path.join(ninja.BIN_DIR, 'ninja')}",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTAMSO_TEST_MODULES=ON",
        # As the package's own build, so that the rooms they share are copies from the cache.
        f"-DTAMSO_WERROR={'ON' if os.environ.get('CI') == 'true' else 'OFF'}",
        f"-DCMAKE_CXX_FLAGS={flags}",
        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    if os.environ.get("CXX"):
        configure.append(f"-DCMAKE_CXX_COMPILER={os.environ['CXX']}")
    targets = [
        "_tamso_fault_injection",
        "_tamso_gram_probe",
        "_tamso_baseline_products",
        "passive_cholesky_test",
    ]
    # Worker processes of one run share the folder: one builds, the others then find it built.
    build_dir.parent.mkdir(parents=True, exist_ok=True)
    with exclusive(build_dir.with_suffix(".lock")):
        _run(configure, env)
        _run([cmake_bin, "--build", str(build_dir), "--target", *targets], env)
    return build_dir


def _test_module(test_modules_dir, name):
    sys.path.insert(0, str(test_modules_dir))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(test_modules_dir))


@pytest.fixture(scope="session")
def gram_probe(test_modules_dir):
    """_tamso_gram_probe: the Gram-space module built to count its safeguards and start paths."""
    return _test_module(test_modules_dir, "_tamso_gram_probe")


@pytest.fixture(scope="session")
def baseline_products(test_modules_dir):
    """_tamso_baseline_products: the products of many rows on the build's baseline vectors."""
    return _test_module(test_modules_dir, "_tamso_baseline_products")


@pytest.fixture(scope="module")
def client():
    """A Dask client of a local cluster of two worker processes, for one test module's tests."""
    import dask
    from distributed import Client, LocalCluster

    # Spawned worker processes: a forked child of a process that has run OpenMP can hang. Any
    # free port for the HTTP server: a fixed one may be taken by another cluster on the machine.
    with (
        dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}),
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client
