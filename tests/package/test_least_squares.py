"""The least-squares front door: the optimum of ||A x - b||^2 over x >= 0 for every row, as
SciPy's NNLS and the optimality conditions have it; residuals, shapes, Dask and errors."""

import doctest
import tracemalloc

import dask.array as da
import numpy as np
import pytest
from qp_problems import gram_kkt_violation
from scipy.optimize import nnls

import tamso._least_squares
from tamso.solvers import RowStatus, solve_nonneg_lstsq
from tamso.testing import kkt_violation


def tall(rng):
    return rng.standard_normal((40, 10)), rng.standard_normal((60, 40))


def rank_deficient(rng):
    A = rng.standard_normal((30, 6)) @ rng.standard_normal((6, 12))
    return A, rng.standard_normal((60, 30))


def wide(rng):
    # m < K: A'A is singular, the optimum's x is not unique.
    return rng.standard_normal((5, 12)), rng.standard_normal((60, 5))


def unmixing(rng):
    A = rng.random((50, 8))
    X = rng.random((60, 8)) * (rng.random((60, 8)) < 0.4)
    return A, X @ A.T + 0.01 * rng.standard_normal((60, 50))


PROBLEMS = {"tall": tall, "rank-deficient": rank_deficient, "wide": wide, "unmixing": unmixing}


def objective(A, B, X):
    return ((np.asarray(X, dtype=np.float64) @ A.T - B) ** 2).sum(axis=1)


@pytest.mark.parametrize("method", ["gram_updates", "factor_qr"])
@pytest.mark.parametrize("name", list(PROBLEMS))
def test_every_row_reaches_scipys_nnls_objective_and_the_optimality_conditions(rng, name, method):
    A, B = PROBLEMS[name](rng)
    X, residuals = solve_nonneg_lstsq(A, B, method=method, return_residuals=True)
    reference = np.array([nnls(A, b)[1] for b in B]) ** 2
    # x may be non-unique (rank-deficient A, m < K): the objective is what is unique. The
    # relative jitter of 1e-10 on A'A moves it by about that much of ||b||^2.
    scale = (B**2).sum(axis=1)
    np.testing.assert_allclose(objective(A, B, X), reference, rtol=0, atol=1e-8 * scale.max())
    assert (X >= 0).all()
    H, C = A.T @ A, 2.0 * B @ A
    if method == "gram_updates":
        assert gram_kkt_violation(H, C, X).max() <= 1e-9
    else:
        assert kkt_violation(H, C, X).max() <= 1e-9
    direct = np.linalg.norm(X @ A.T - B, axis=1)
    np.testing.assert_allclose(residuals, direct, rtol=1e-13, atol=1e-13 * np.sqrt(scale.max()))


def test_residuals_of_an_exact_fit_are_small_where_the_gram_identity_loses_them(rng):
    # ||b||^2 - c'x + x'Hx cancels to rounding of ||b||^2 (1e4 here), that is about 1e-12,
    # and its square root to about 1e-6; the direct residual keeps the fit's own size.
    A = rng.random((20, 4))
    B = rng.random((5, 4)) @ A.T * 100.0
    _, residuals = solve_nonneg_lstsq(A, B, return_residuals=True, jitter=0.0)
    assert (residuals <= 1e-11 * np.linalg.norm(B, axis=1)).all()


def test_a_single_row_gives_a_single_solution_with_the_bits_of_the_batch(rng):
    A, B = tall(rng)
    x, r, info = solve_nonneg_lstsq(A, B[3], return_residuals=True, return_info=True)
    X, R, batch_info = solve_nonneg_lstsq(A, B[3:4], return_residuals=True, return_info=True)
    assert x.shape == (10,) and r.shape == () and info.status.shape == ()
    assert x.tobytes() == X[0].tobytes() and r.tobytes() == R[0].tobytes()
    assert info.status == RowStatus.CONVERGED == batch_info.status[0]


def test_a_warm_start_gives_the_same_optimum_in_fewer_steps(rng):
    A, B = unmixing(rng)
    cold, cold_info = solve_nonneg_lstsq(A, B, return_info=True)
    warm, warm_info = solve_nonneg_lstsq(A, B, X0=cold, return_info=True)
    np.testing.assert_allclose(warm, cold, rtol=0, atol=1e-12)
    assert warm_info.iterations.sum() < cold_info.iterations.sum()


def _simplex_reference(A, b):
    """The least objective over the simplex, by enumeration of supports: for each support the
    equality-constrained least squares on it (its optimality system), kept where it is
    non-negative. The optimum is one of these points, whatever a local solver would stop at."""
    K = A.shape[1]
    best = np.inf
    for mask in range(1, 2**K):
        S = [j for j in range(K) if mask >> j & 1]
        A_S = A[:, S]
        system = np.block([[2.0 * A_S.T @ A_S, np.ones((len(S), 1))], [np.ones((1, len(S))), 0.0]])
        x_S = np.linalg.solve(system, np.append(2.0 * A_S.T @ b, 1.0))[:-1]
        if (x_S >= -1e-12).all():
            best = min(best, ((A_S @ x_S - b) ** 2).sum())
    return best


@pytest.mark.parametrize("K", [2, 4, 7])
def test_sum_to_one_reaches_the_enumerated_optimum_on_the_simplex(rng, K):
    A = rng.random((12, K))
    B = rng.random((15, K)) @ A.T + 0.3 * rng.standard_normal((15, 12))
    X = solve_nonneg_lstsq(A, B, sum_to_one=True)
    np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=1e-14)
    assert (X >= 0).all()
    reference = np.array([_simplex_reference(A, b) for b in B])
    ours = objective(A, B, X)
    # Ours is never worse than the enumerated optimum by more than rounding.
    assert (ours <= reference + 1e-9 * (1.0 + reference)).all()
    np.testing.assert_allclose(ours, reference, rtol=1e-10, atol=1e-12)


def test_float32_data_gives_the_float64_computation_rounded_to_float32(rng):
    A, B = unmixing(rng)
    A32, B32 = A.astype(np.float32), B.astype(np.float32)
    X32, R32 = solve_nonneg_lstsq(A32, B32, return_residuals=True)
    X64 = solve_nonneg_lstsq(A32.astype(np.float64), B32.astype(np.float64))
    assert X32.dtype == R32.dtype == np.float32
    assert X32.tobytes() == X64.astype(np.float32).tobytes()
    # The residuals are those of the rounded X that is returned.
    direct = np.linalg.norm(X32.astype(np.float64) @ A32.T.astype(np.float64) - B32, axis=1)
    np.testing.assert_allclose(R32, direct, rtol=1e-6)


@pytest.mark.parametrize(
    "A_dtype, B_dtype, expected",
    [
        (np.float32, np.float32, np.float32),
        (np.float64, np.float32, np.float64),
        (np.float32, np.int64, np.float64),
        (np.int32, np.int32, np.float64),
    ],
)
def test_the_result_has_numpys_result_type_when_it_is_float32_else_float64(
    A_dtype, B_dtype, expected
):
    X = solve_nonneg_lstsq(np.eye(3, dtype=A_dtype), np.ones((2, 3), dtype=B_dtype))
    assert X.dtype == expected
    np.testing.assert_allclose(X, 1.0, rtol=1e-9)


def test_float32_data_is_never_copied_whole_to_float64():
    n, m, K = 250_000, 100, 4
    B = np.ones((n, m), dtype=np.float32)  # 100 MB; a float64 copy would be 200 MB
    A = np.random.default_rng(0).random((m, K))
    tracemalloc.start()
    try:
        X, residuals = solve_nonneg_lstsq(A, B, return_residuals=True)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert X.shape == (n, K) and residuals.shape == (n,)
    # C and X in float64 (8 MB each) and a few float64 blocks of 1024 rows (0.8 MB) per
    # thread of the products: far below the 200 MB of a float64 copy of B.
    assert peak < B.nbytes, peak


@pytest.mark.parametrize(
    "chunks", [(37, -1), (1, -1), (60, 7)], ids=["ragged-rows", "single-rows", "column-chunks"]
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_dask_batch_computes_to_the_bits_of_the_in_memory_call(rng, chunks, dtype):
    A, B = unmixing(rng)
    A, B = A.astype(dtype), B.astype(dtype)
    X0 = np.abs(rng.standard_normal((60, 8)))
    expected = solve_nonneg_lstsq(A, B, X0=X0, return_residuals=True, return_info=True)
    lazy = solve_nonneg_lstsq(
        A, da.from_array(B, chunks=chunks), X0=X0, return_residuals=True, return_info=True
    )
    assert isinstance(lazy[0], da.Array) and lazy[0].dtype == dtype
    assert lazy[0].chunks[0] == da.from_array(B, chunks=chunks).chunks[0]
    computed = da.compute(lazy[0], lazy[1], *lazy[2], scheduler="threads")
    for got, want in zip(computed, [expected[0], expected[1], *expected[2]], strict=True):
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()


def test_a_dask_row_gives_a_row(rng):
    A, B = tall(rng)
    x = solve_nonneg_lstsq(A, da.from_array(B[0]))
    assert x.shape == (10,)
    assert x.compute().tobytes() == solve_nonneg_lstsq(A, B[0]).tobytes()


@pytest.mark.parametrize(
    "A, B, keywords, error, message",
    [
        (np.ones(3), np.ones((2, 3)), {}, ValueError,
         r"^A must be a 2D array \(m, K\): got A of shape \(3,\)$"),
        (np.ones((4, 3)), np.ones((2, 5)), {}, ValueError,
         r"^B must be \(n_rows, m\) matching A's m rows: "
         r"got B of shape \(2, 5\) and A of shape \(4, 3\)$"),
        (np.ones((4, 3)), np.ones((2, 2, 4)), {}, ValueError,
         r"^B must be \(n_rows, m\) matching A's m rows: "
         r"got B of shape \(2, 2, 4\) and A of shape \(4, 3\)$"),
        (np.ones((4, 3)), np.ones((2, 4)), {"X0": np.ones((2, 4))}, ValueError,
         r"^X0 must be \(n_rows, K\) matching B's rows and A's K columns: got X0 of shape "
         r"\(2, 4\), B of shape \(2, 4\) and A of shape \(4, 3\)$"),
        (np.ones((4, 3)), np.ones(4), {"X0": np.ones((1, 3))}, ValueError,
         r"^X0 must be \(n_rows, K\) matching B's rows and A's K columns: got X0 of shape "
         r"\(1, 3\), B of shape \(4,\) and A of shape \(4, 3\)$"),
        (np.eye(2), np.ones((2, 2)), {"method": "qr"}, ValueError,
         "^method must be one of 'factor_qr', 'gram_updates', not 'qr'$"),
        (np.eye(2), np.ones((2, 2)), {"method": "factor_qr", "return_info": True}, ValueError,
         "^X0 and return_info are only taken by method='gram_updates'$"),
        (np.eye(2), np.ones((2, 2)), {"method": "factor_qr", "sum_to_one": True}, ValueError,
         "^sum_to_one is only taken by method='gram_updates'$"),
        (np.eye(2), np.ones((2, 2)), {"tol": np.nan}, ValueError, "^tol must not be NaN$"),
        (np.eye(2), np.ma.ones((2, 2)), {}, TypeError, "^B is a masked array"),
        (np.eye(2) * 1j, np.ones((2, 2)), {}, TypeError, "^A is complex"),
        (np.eye(2), np.array([["a", "b"]]), {}, TypeError,
         "^B must hold real numbers: got dtype <U1$"),
    ],
    ids=["A-1d", "B-columns", "B-3d", "X0-columns", "X0-for-a-row", "method", "info-for-qr",
         "simplex-for-qr", "nan-tol", "masked-B", "complex-A", "string-B"],
)  # fmt: skip
def test_bad_arguments_are_refused_with_the_shapes_received(A, B, keywords, error, message):
    with pytest.raises(error, match=message):
        solve_nonneg_lstsq(A, B, **keywords)
    # A Dask B is refused the same way, when the graph is built.
    if not isinstance(B, np.ma.MaskedArray) and B.dtype.kind == "f":
        with pytest.raises(error, match=message):
            solve_nonneg_lstsq(A, da.from_array(B), **keywords)


def test_an_a_whose_gram_matrix_cannot_be_factored_is_refused():
    with pytest.raises(RuntimeError, match="H is not PSD even after jitter"):
        solve_nonneg_lstsq(np.array([[np.nan, 1.0]]), np.ones((2, 1)))


def test_the_docstring_examples_run():
    assert doctest.testmod(tamso._least_squares).failed == 0


def test_blocks_of_a_dask_batch_need_not_meet_the_products_blocks(rng):
    # 2500 rows: the in-memory products run in blocks of 1024 from row 0, the chunks' from
    # rows 0, 700, 1400 and 2100.
    A = rng.random((30, 6))
    B = rng.random((2500, 6)) @ A.T + 0.01 * rng.standard_normal((2500, 30))
    expected = solve_nonneg_lstsq(A, B, return_residuals=True)
    lazy = solve_nonneg_lstsq(A, da.from_array(B, chunks=(700, -1)), return_residuals=True)
    for got, want in zip(da.compute(*lazy, scheduler="threads"), expected, strict=True):
        assert got.tobytes() == want.tobytes()
