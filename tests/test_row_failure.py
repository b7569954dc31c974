"""Running out of memory inside the row loop, shown with a test-only build that fails a chosen
row as if an allocation there had failed."""

import os
import subprocess
import sys
import sysconfig
import textwrap
import zlib
from pathlib import Path

import pytest

PROJECT_ROOT = Path(__file__).resolve().parent.parent


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, check=False, **kwargs)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.fixture(scope="session")
def fault_injection_module_dir():
    cmake = pytest.importorskip("cmake")
    ninja = pytest.importorskip("ninja")
    pybind11 = pytest.importorskip("pybind11")
    cmake_bin = os.path.join(cmake.CMAKE_BIN_DIR, "cmake")
    # A build per set of compiler flags: the sanitizer run builds this module its own way.
    flags = os.environ.get("CXXFLAGS", "")
    key = f"{sysconfig.get_platform()}-{zlib.crc32(flags.encode()):08x}"
    build_dir = PROJECT_ROOT / "build" / f"fault-injection-{key}"
    # The compilers run without any sanitizer runtime that the tests preload.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    run(
        [
            cmake_bin,
            "-S",
            str(PROJECT_ROOT),
            "-B",
            str(build_dir),
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={os.path.join(ninja.BIN_DIR, 'ninja')}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTAMSO_FAULT_INJECTION=ON",
            f"-DCMAKE_CXX_FLAGS={flags}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            f"-DPython_EXECUTABLE={sys.executable}",
        ],
        env=env,
    )
    run(
        [
            cmake_bin,
            "--build",
            str(build_dir),
            "--target",
            "_tamso_fault_injection",
        ],
        env=env,
    )
    return build_dir


CHILD = """
    import sys
    import numpy as np
    import _tamso_fault_injection as faulty
    import tamso._tamso_native as native
    sys.path.insert(0, {tests_dir!r})
    from qp_problems import unmixing

    H, C = unmixing(np.random.default_rng(7), 15, {n_rows})
    expected = native.batched_solve_nonneg_qp(H, C).tobytes()
    for failing_row in {failing_rows!r}:
        faulty.set_failing_row(failing_row)
        try:
            faulty.batched_solve_nonneg_qp(H, C)
        except MemoryError:
            print("MemoryError")
        faulty.set_failing_row(-1)
        print(faulty.batched_solve_nonneg_qp(H, C).tobytes() == expected)
"""


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n_rows", [1, 500])
def test_a_failed_row_raises_memory_error_and_the_next_call_works(
    fault_injection_module_dir, threads, n_rows
):
    failing_rows = sorted({0, n_rows // 2, n_rows - 1})
    code = textwrap.dedent(CHILD).format(
        tests_dir=str(Path(__file__).parent), n_rows=n_rows, failing_rows=failing_rows
    )
    path = os.pathsep.join(
        filter(None, [str(fault_injection_module_dir), os.environ.get("PYTHONPATH")])
    )
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=path)
    result = run([sys.executable, "-c", code], env=env, timeout=120)
    assert result.stdout.split() == ["MemoryError", "True"] * len(failing_rows)
