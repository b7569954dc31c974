"""Nothing is kept after a call: the resident set does not grow over many calls, error paths
included, and the arguments' reference counts are what they were."""

import sys

import numpy as np
import pytest

from tamso._tamso_gram import batched_solve_nonneg_qp_gram as solve_gram
from tamso._tamso_native import batched_solve_nonneg_qp as solve
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import status_bytes

H = np.array([[2.0, 0.5, 0.0], [0.5, 1.0, 0.2], [0.0, 0.2, 3.0]])
C = np.random.default_rng(3).standard_normal((64, 3))
C32 = C.astype(np.float32)


def refuse_progress(rows_done, n_rows):
    raise RuntimeError("no further")


# One call down every path through the boundary: success in place and after conversion, a
# single row, each error the checks raise, and a progress callable that returns or raises.
CALLS = {
    "in-place": lambda: solve(H, C),
    "converted": lambda: solve(H.tolist(), np.asfortranarray(C.astype(np.float32))),
    "single-row": lambda: solve_nonneg_qp_batch(H, C[0]),
    "unconvertible": lambda: solve(H, "C"),
    "H-not-square": lambda: solve(np.ones((2, 3)), C),
    "not-PSD": lambda: solve(-H, C),
    "C-columns": lambda: solve(H, np.ones((4, 2))),
    "too-many-rows": lambda: solve(np.zeros((0, 0)), np.empty((2**31, 0))),
    "no-rows": lambda: solve(H, np.empty((0, 3))),
    "gram-in-place": lambda: solve_gram(H, C, np.abs(C), 1e-10, 100, 1e-10),
    "gram-fallback": lambda: solve_gram(H, C, None, 1e-10, 0, 1e-10),
    "gram-converted": lambda: solve_gram(H.tolist(), C.astype(np.float32), None, 0, 5, 0),
    "gram-not-PSD": lambda: solve_gram(-H, C, None, 1e-10, 100, 1e-10),
    "gram-X0-shape": lambda: solve_gram(H, C, C[:1], 1e-10, 100, 1e-10),
    "gram-nan-tol": lambda: solve_gram(H, C, None, 1e-10, 100, np.nan),
    "gram-float32": lambda: solve_gram(H, C32, np.abs(C32), 1e-10, 100, 1e-10),
    "gram-float32-to-float64": lambda: solve_gram(H, C, np.abs(C32), 1e-10, 100, 1e-10),
    "gram-progress": lambda: solve_gram(H, C, None, 1e-10, 100, 1e-10, progress=max),
    "gram-progress-raises": lambda: solve_gram(
        H, C, None, 1e-10, 100, 1e-10, progress=refuse_progress
    ),
    "gram-progress-bar": lambda: solve_nonneg_qp_batch(H, C, method="gram_updates", progress=True),
}


def call_every_path(times):
    for _ in range(times):
        for call in CALLS.values():
            try:
                call()
            except (TypeError, ValueError, RuntimeError):
                pass


@pytest.mark.plain_memory
@pytest.mark.alone
def test_the_resident_set_does_not_grow_over_ten_thousand_calls():
    call_every_path(200)  # warm-up: caches, arenas and the thread pool settle
    before = status_bytes("VmRSS")
    call_every_path(10_000 // len(CALLS) + 1)
    # A leak of even one small allocation per call would be 10^4 of them: well over 1 MiB.
    assert status_bytes("VmRSS") - before < 2**20


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_call_leaves_the_reference_counts_of_its_arguments_alone(name):
    arguments = [H, C]
    call_every_path(1)  # first calls may create lasting objects of their own, such as caches
    before = [sys.getrefcount(a) for a in arguments]
    try:
        CALLS[name]()
    except (TypeError, ValueError, RuntimeError):
        pass
    assert [sys.getrefcount(a) for a in arguments] == before
