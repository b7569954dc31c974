"""Running out of memory inside the row loop, shown with a test-only build that fails a chosen
row as if an allocation there had failed."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = """
    import sys
    import numpy as np
    import _tamso_fault_injection as faulty
    import tamso._tamso_native as native
    from tamso.testing import unmixing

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
    test_modules_dir, threads, n_rows
):
    failing_rows = sorted({0, n_rows // 2, n_rows - 1})
    code = textwrap.dedent(CHILD).format(n_rows=n_rows, failing_rows=failing_rows)
    path = os.pathsep.join(filter(None, [str(test_modules_dir), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=path)
    result = subprocess.run(
        [sys.executable, "-c", code], env=env, timeout=120, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["MemoryError", "True"] * len(failing_rows)
