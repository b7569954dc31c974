"""float32 rows through the Gram-space method: read in place, each row solved in float64, X
returned in C's precision. The float32 result is exactly the float64 result for the widened
rows, rounded to float32; the float64 calls keep their bits."""

import tracemalloc

import dask.array as da
import numpy as np
import pytest

from tamso._tamso_gram import (
    batched_solve_nonneg_qp_gram,
    batched_solve_nonneg_qp_gram_sum_to_one,
)
from tamso.solvers import RowStatus, solve_nonneg_qp_batch
from tamso.testing import rank_deficient, unmixing

NATIVE = {False: batched_solve_nonneg_qp_gram, True: batched_solve_nonneg_qp_gram_sum_to_one}
PROBLEMS = {
    "unmixing": lambda rng: unmixing(rng, 20, 300),
    "rank-deficient": lambda rng: rank_deficient(rng, 30, 300, rank=12),
}


def unaligned(array):
    """The same values starting one byte off a float32 boundary."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    raw[1:] = np.frombuffer(array.tobytes(), dtype=np.uint8)
    view = raw[1:].view(array.dtype).reshape(array.shape)
    assert not view.flags.aligned
    return view


def widened(array):
    return None if array is None else array.astype(np.float64)


@pytest.mark.parametrize("sum_to_one", [False, True], ids=["nonneg", "simplex"])
@pytest.mark.parametrize("X0_dtype", [None, np.float32, np.float64], ids=["cold", "X0-32", "X0-64"])
@pytest.mark.parametrize("name", list(PROBLEMS))
def test_a_float32_row_is_the_float64_solution_of_its_widened_values_rounded(
    rng, name, X0_dtype, sum_to_one
):
    H, C = PROBLEMS[name](rng)
    C32 = C.astype(np.float32)
    X0 = None if X0_dtype is None else np.abs(rng.standard_normal(C.shape)).astype(X0_dtype)
    solve = NATIVE[sum_to_one]
    X32, iterations, status, _ = solve(H, C32, X0, 1e-10, 200, 1e-10)
    X64, iterations64, status64, _ = solve(H, widened(C32), widened(X0), 1e-10, 200, 1e-10)
    assert X32.dtype == np.float32 and X32.shape == C.shape
    assert X32.tobytes() == X64.astype(np.float32).tobytes()
    assert iterations.tobytes() == iterations64.tobytes()
    assert status.tobytes() == status64.tobytes()


def test_a_float64_c_with_a_float32_warm_start_gives_float64_bits_of_the_widened_start(rng):
    H, C = unmixing(rng, 15, 200)
    X0 = np.abs(rng.standard_normal(C.shape)).astype(np.float32)
    X, *_ = batched_solve_nonneg_qp_gram(H, C, X0, 1e-10, 200, 1e-10)
    expected, *_ = batched_solve_nonneg_qp_gram(H, C, widened(X0), 1e-10, 200, 1e-10)
    assert X.dtype == np.float64 and X.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "layout",
    [
        np.asfortranarray,
        lambda C: np.repeat(C, 2, axis=0)[::2],
        lambda C: C.astype(">f4"),
        unaligned,
    ],
    ids=["fortran", "strided", "big-endian", "unaligned"],
)
def test_a_float32_c_in_another_layout_stays_float32(rng, layout):
    H, C = unmixing(rng, 10, 50)
    C32 = C.astype(np.float32)
    X, *_ = batched_solve_nonneg_qp_gram(H, layout(C32), None, 1e-10, 200, 1e-10)
    expected, *_ = batched_solve_nonneg_qp_gram(H, C32, None, 1e-10, 200, 1e-10)
    assert X.dtype == np.float32 and X.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "C_dtype, expected",
    [(np.float64, np.float64), (np.float16, np.float64), (np.int32, np.float64)],
)
def test_other_dtypes_are_converted_to_float64_as_before(C_dtype, expected):
    X, *_ = batched_solve_nonneg_qp_gram(np.eye(2), np.ones((3, 2), C_dtype), None, 0, 9, 0)
    assert X.dtype == expected
    np.testing.assert_array_equal(X, 0.5)


def test_an_entry_beyond_float32s_range_is_inf_and_its_row_overflows():
    # x_0 = c_0 / (2 H_00) = 5e299: finite in float64, not in float32.
    H = np.diag([1e-300, 1.0])
    C = np.array([[1.0, 1.0], [0.0, 1.0]], dtype=np.float32)
    X, _, status, _ = batched_solve_nonneg_qp_gram(H, C, None, 0.0, 100, 1e-10)
    assert X[0].tolist() == [np.inf, 0.5] and X[1].tolist() == [0.0, 0.5]
    assert status.tolist() == [RowStatus.OVERFLOW, RowStatus.CONVERGED]


def test_the_package_function_keeps_float32_for_gram_updates_only(rng):
    H, C = unmixing(rng, 8, 40)
    C32 = C.astype(np.float32)
    X, info = solve_nonneg_qp_batch(H, C32, method="gram_updates", return_info=True)
    assert info.ridge == 0.0  # H is well conditioned: solved as it is
    native, _, status, path = batched_solve_nonneg_qp_gram(H, C32, None, 0.0, 200, 1e-10)
    assert X.dtype == np.float32 and X.tobytes() == native.tobytes()
    assert info.status.tobytes() == status.tobytes()
    assert info.path.tobytes() == path.tobytes()
    x = solve_nonneg_qp_batch(H, C32[0], method="gram_updates", X0=X[0])
    assert x.dtype == np.float32 and x.shape == (8,)
    assert solve_nonneg_qp_batch(H, C32).dtype == np.float64  # the default method converts


def test_a_float32_dask_batch_computes_to_the_bits_of_the_in_memory_call(rng):
    H, C = unmixing(rng, 8, 90)
    C32 = C.astype(np.float32)
    X0 = np.abs(C32)
    lazy = solve_nonneg_qp_batch(
        H, da.from_array(C32, chunks=(25, -1)), method="gram_updates", X0=X0
    )
    assert lazy.dtype == np.float32
    expected = solve_nonneg_qp_batch(H, C32, method="gram_updates", X0=X0)
    assert lazy.compute(scheduler="threads").tobytes() == expected.tobytes()


def test_a_large_float32_c_is_read_in_place_with_no_float64_copy(rng):
    n, K = 2_500_000, 10
    H, _ = unmixing(rng, K, 0)
    C = rng.standard_normal((n, K), dtype=np.float32)  # 100 MB; in float64, 200 MB more
    tracemalloc.start()
    try:
        X, iterations, status, path = batched_solve_nonneg_qp_gram(H, C, None, 1e-10, 200, 1e-10)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert X.dtype == np.float32
    outputs = X.nbytes + iterations.nbytes + status.nbytes + path.nbytes
    # What NumPy allocates during the call is the outputs; the threads' row buffers are the
    # solver's own, a few K-vectors each.
    assert peak < outputs + 2**20, (peak, outputs)
