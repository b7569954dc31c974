"""The least-squares front door: the optimum of ||A x - b||^2 over x >= 0 for every row, as
SciPy's NNLS and the optimality conditions have it; residuals, shapes, Dask and errors."""

import doctest
import re
import tracemalloc

import dask.array as da
import numpy as np
import pytest
from qp_problems import gram_kkt_violation
from scipy.optimize import nnls

import tamso._least_squares
from tamso._methods import DEFAULT_JITTER
from tamso._progress_bar import RowsProgressBar
from tamso.solvers import RowStatus, solve_nonneg_lstsq, solve_nonneg_qp_batch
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
    gram = method == "gram_updates"
    X, residuals, *info = solve_nonneg_lstsq(
        A, B, method=method, return_residuals=True, return_info=gram
    )
    reference = np.array([nnls(A, b)[1] for b in B]) ** 2
    # x may be non-unique (rank-deficient A, m < K): the objective is what is unique. The
    # relative ridge of 1e-10 on a singular A'A moves it by about that much of ||b||^2.
    scale = (B**2).sum(axis=1)
    np.testing.assert_allclose(objective(A, B, X), reference, rtol=0, atol=1e-8 * scale.max())
    assert (X >= 0).all()
    H, C = A.T @ A, 2.0 * B @ A
    if gram:
        (info,) = info
        assert info.ridge == (0.0 if name in ("tall", "unmixing") else DEFAULT_JITTER)
        assert gram_kkt_violation(H, C, X, info.ridge).max() <= 1e-9
    else:
        assert kkt_violation(H, C, X).max() <= 1e-9
    direct = np.linalg.norm(X @ A.T - B, axis=1)
    np.testing.assert_allclose(residuals, direct, rtol=1e-13, atol=1e-13 * np.sqrt(scale.max()))


def condition_39(rng):
    """A design of condition number 39 (A'A: 1521) and noisy targets of sparse non-negative
    coefficients: the ridge of 1e-10 diag(A'A) moved x by 1.4e-8 from SciPy's here."""
    U, _ = np.linalg.qr(rng.standard_normal((200, 40)))
    V, _ = np.linalg.qr(rng.standard_normal((40, 40)))
    A = (U * np.geomspace(1.0, 1.0 / 39.0, 40)) @ V.T
    X = rng.random((100, 40)) * (rng.random((100, 40)) < 0.6)
    return A, X @ A.T + 0.01 * rng.standard_normal((100, 200))


def repeated_column(rng):
    """A singular design, one column twice: A'A cannot be factored without the ridge."""
    A = rng.random((50, 8))
    return A[:, [0, 1, 2, 3, 4, 5, 6, 7, 3]], rng.random((60, 50))


@pytest.mark.parametrize("sum_to_one", [False, True], ids=["plain", "sum-to-one"])
@pytest.mark.parametrize(
    "make, ridge",
    [(condition_39, 0.0), (repeated_column, DEFAULT_JITTER)],
    ids=["cond-39", "repeated"],
)
def test_the_default_adds_a_ridge_only_where_a_needs_one(rng, make, ridge, sum_to_one):
    A, B = make(rng)
    X, info = solve_nonneg_lstsq(A, B, sum_to_one=sum_to_one, return_info=True)
    assert info.ridge == ridge
    H, C = A.T @ A, 2.0 * B @ A
    if sum_to_one:
        # The problem with the equality against its own optimality conditions, through the
        # QP front door on the same H and C, which must agree.
        Y, qp_info = solve_nonneg_qp_batch(
            H, C, method="gram_updates", sum_to_one=True, return_info=True
        )
        assert qp_info.ridge == ridge
        np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=1e-13)
        np.testing.assert_allclose(objective(A, B, X), objective(A, B, Y), rtol=1e-12)
        if ridge == 0.0:  # a unique optimum
            np.testing.assert_allclose(X, Y, rtol=0, atol=1e-12)
        return
    assert gram_kkt_violation(H, C, X, ridge).max() <= 1e-12
    reference = np.array([nnls(A, b)[0] for b in B])
    if ridge == 0.0:
        # The README's comparison with SciPy holds on a design that needs no ridge.
        np.testing.assert_allclose(X, reference, rtol=0, atol=1e-9)
    else:
        # x is not unique; the objective is, and the ridge moves it by about 1e-10 of ||b||^2.
        scale = (B**2).sum(axis=1).max()
        np.testing.assert_allclose(
            objective(A, B, X), objective(A, B, reference), rtol=0, atol=1e-9 * scale
        )


K_UNITS = 10
#: (factors of A's columns, factor of B): x_j moves by B's factor over column j's.
UNITS = {
    **{f"{s:g}": (np.full(K_UNITS, s), s) for s in (1e-300, 1e-170, 1e-160, 1e100, 1e155, 1e300)},
    "columns-1e-170-to-1e155": (np.geomspace(1e-170, 1e155, K_UNITS), 1.0),
    "columns-and-B": (np.geomspace(1e-60, 1e60, K_UNITS), 1e-150),
}


@pytest.mark.parametrize("units", list(UNITS))
def test_a_and_b_in_any_units_give_the_answer_in_those_units(rng, units):
    A, B = tall(rng)
    columns, factor = UNITS[units]
    X, info = solve_nonneg_lstsq(A * columns, B * factor, return_info=True)
    unscaled = solve_nonneg_lstsq(A, B)
    in_units_of_one = X * columns / factor
    np.testing.assert_allclose(in_units_of_one, unscaled, rtol=0, atol=1e-12)
    np.testing.assert_allclose(in_units_of_one, [nnls(A, b)[0] for b in B], rtol=0, atol=1e-9)
    assert (info.status == RowStatus.CONVERGED).all()


@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e155, 1e300], ids=str)
def test_sum_to_one_in_any_units_gives_the_same_abundances(rng, scale):
    A, B = unmixing(rng)
    X, info = solve_nonneg_lstsq(A * scale, B * scale, sum_to_one=True, return_info=True)
    unscaled = solve_nonneg_lstsq(A, B, sum_to_one=True)
    np.testing.assert_allclose(X, unscaled, rtol=0, atol=1e-12)
    assert (info.status == RowStatus.CONVERGED).all()


def test_factor_qr_refuses_an_a_whose_gram_matrix_overflows(rng):
    # factor_qr's jitter and tol are absolute and apply to A'A as given.
    A, B = tall(rng)
    with pytest.raises(ValueError, match=r"^A'A overflows float64 \(A's largest entry is "):
        solve_nonneg_lstsq(A * 1e155, B, method="factor_qr")


def test_residuals_of_an_exact_fit_are_small_where_the_gram_identity_loses_them(rng):
    # ||b||^2 - c'x + x'Hx cancels to rounding of ||b||^2 (1e4 here), that is about 1e-12,
    # and its square root to about 1e-6; the direct residual keeps the fit's own size.
    A = rng.random((20, 4))
    B = rng.random((5, 4)) @ A.T * 100.0
    _, residuals = solve_nonneg_lstsq(A, B, return_residuals=True, jitter=0.0)
    assert (residuals <= 1e-11 * np.linalg.norm(B, axis=1)).all()


@pytest.mark.parametrize("scale", [1e200, 1e-200, 1e-310, 1e-170, 1e155], ids=str)
def test_residuals_keep_their_size_where_their_squares_overflow_or_underflow(rng, scale):
    # sqrt(sum(r**2)) of r = [s, -s] is inf from s = 1e155 and 0 below 1e-162.
    single = solve_nonneg_lstsq(np.ones((2, 1)), np.array([scale, -scale]), return_residuals=True)
    np.testing.assert_allclose(single[1], np.sqrt(2.0) * scale, rtol=1e-13)
    A, B = unmixing(rng)
    _, unscaled = solve_nonneg_lstsq(A, B, return_residuals=True)
    _, residuals = solve_nonneg_lstsq(A, B * scale, return_residuals=True)
    np.testing.assert_allclose(residuals, unscaled * scale, rtol=1e-9)


def test_residuals_out_of_range_get_the_same_bits_wherever_their_rows_lie(rng):
    # Rows of every size, so that those whose squares leave float64's range lie among others.
    A, B = unmixing(rng)
    B = B * np.resize([1e200, 1.0, 1e-200, 1e-170, 1e155], len(B))[:, np.newaxis]
    expected = solve_nonneg_lstsq(A, B, return_residuals=True)
    lazy = solve_nonneg_lstsq(A, da.from_array(B, chunks=(7, -1)), return_residuals=True)
    for got, want in zip(da.compute(*lazy, scheduler="threads"), expected, strict=True):
        assert got.tobytes() == want.tobytes()
    # hypot sums the squares in a scaled form of its own.
    direct = [np.hypot.reduce(x @ A.T - b) for x, b in zip(expected[0], B, strict=True)]
    np.testing.assert_allclose(expected[1], direct, rtol=1e-13)


def test_a_single_row_gives_a_single_solution_with_the_bits_of_the_batch(rng):
    A, B = tall(rng)
    x, r, info = solve_nonneg_lstsq(A, B[3], return_residuals=True, return_info=True)
    X, R, batch_info = solve_nonneg_lstsq(A, B[3:4], return_residuals=True, return_info=True)
    assert x.shape == (10,) and r.shape == () and info.status.shape == ()
    assert x.tobytes() == X[0].tobytes() and r.tobytes() == R[0].tobytes()
    assert info.status == RowStatus.CONVERGED == batch_info.status[0]


@pytest.mark.parametrize(
    "stack, layout",
    [((4, 5), "C"), ((2, 3, 2), "C"), ((1, 1), "C"), ((0, 3), "C"), ((4, 5), "transposed")],
    ids=["4x5", "2x3x2", "1x1", "0x3", "4x5-transposed"],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_stack_of_rows_gives_a_stack_with_the_bits_of_its_rows(rng, stack, layout, dtype):
    A, rows = unmixing(rng)
    n, (m, K) = int(np.prod(stack)), A.shape
    A, B = A.astype(dtype), rows[:n].astype(dtype).reshape((*stack, m))
    X0 = np.abs(rng.standard_normal((*stack, K)))
    if layout == "transposed":  # a cube whose rows are not contiguous
        B = np.ascontiguousarray(B.transpose(1, 0, 2)).transpose(1, 0, 2)
    X, residuals, info = solve_nonneg_lstsq(A, B, X0=X0, return_residuals=True, return_info=True)
    flat = solve_nonneg_lstsq(
        A, B.reshape(n, m), X0=X0.reshape(n, K), return_residuals=True, return_info=True
    )
    # The shapes the batch solver gives a stack of rows.
    qp_X, qp_info = solve_nonneg_qp_batch(
        A.T @ A, 2.0 * B @ A, method="gram_updates", return_info=True
    )
    assert X.shape == qp_X.shape == (*stack, K) and residuals.shape == stack
    assert all(
        ours.shape == theirs.shape for ours, theirs in zip(info[:3], qp_info[:3], strict=True)
    )
    assert X.dtype == residuals.dtype == dtype
    for got, want in zip((X, residuals, *info[:3]), (flat[0], flat[1], *flat[2][:3]), strict=True):
        assert got.tobytes() == want.reshape(got.shape).tobytes()
    assert info.ridge == flat[2].ridge == qp_info.ridge


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("sum_to_one", [False, True], ids=["plain", "sum-to-one"])
def test_inputs_are_neither_modified_nor_returned(rng, dtype, sum_to_one):
    A, B = unmixing(rng)
    # Units that the design scales away, within float32's range.
    A, B = (A * 1e-20).astype(dtype), B.astype(dtype).reshape(6, 10, -1)
    X0 = np.abs(rng.standard_normal((6, 10, A.shape[1]))).astype(dtype)
    inputs = (A, B, X0)
    before = [array.tobytes() for array in inputs]
    for array in inputs:
        array.flags.writeable = False
    X, residuals, _ = solve_nonneg_lstsq(
        A, B, X0=X0, sum_to_one=sum_to_one, return_residuals=True, return_info=True
    )
    assert [array.tobytes() for array in inputs] == before
    for output in (X, residuals):
        assert output.flags.writeable
        assert not any(np.shares_memory(output, array) for array in inputs)


def test_a_dask_b_of_more_than_two_dimensions_is_refused():
    message = (
        r"^B must be \(n_rows, m\) matching A's m rows: got B of shape \(2, 2, 4\) and A of "
        r"shape \(4, 3\); a Dask B has one or two dimensions$"
    )
    with pytest.raises(ValueError, match=message):
        solve_nonneg_lstsq(np.ones((4, 3)), da.ones((2, 2, 4)))


def test_progress_true_draws_one_bar_of_bs_rows_and_keeps_the_bits(rng, capsys, monkeypatch):
    # Drawn from the first poll on, so that a short call draws it too.
    monkeypatch.setattr(RowsProgressBar, "delay", 0.0)
    A, B = unmixing(rng)
    B = B.reshape(6, 10, -1)
    expected = solve_nonneg_lstsq(A, B, return_residuals=True, return_info=True)
    assert capsys.readouterr() == ("", "")
    X, residuals, info = solve_nonneg_lstsq(
        A, B, return_residuals=True, return_info=True, progress=True
    )
    for got, want in zip(
        (X, residuals, *info[:3]), (expected[0], expected[1], *expected[2][:3]), strict=True
    ):
        assert got.tobytes() == want.tobytes()
    assert info.ridge == expected[2].ridge
    # One bar, of B's 60 rows (the front door's checks draw none), redrawn to all of them.
    written = capsys.readouterr()
    assert written.out == ""
    assert re.fullmatch(r"(\rsolving rows: [\d,]+/60 \(\d+%\), [\d,]+ rows/s *)+\n", written.err)
    assert re.search(r"\rsolving rows: 60/60 \(100%\), [\d,]+ rows/s *\n$", written.err)


@pytest.mark.parametrize(
    "method, lazy, message",
    [
        ("factor_qr", False, "^progress is only taken by method='gram_updates'$"),
        ("factor_qr", True, "^progress is only taken by method='gram_updates'$"),
        ("gram_updates", True, "^progress=True is not taken with a Dask B, whose blocks are "),
    ],
    ids=["factor_qr", "factor_qr-dask", "dask"],
)
def test_progress_true_is_refused_where_the_batch_solver_refuses_it(method, lazy, message):
    B = da.ones((2, 3)) if lazy else np.ones((2, 3))
    with pytest.raises(ValueError, match=message):
        solve_nonneg_lstsq(np.eye(3), B, method=method, progress=True)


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
    # C and X in float64 (8 MB each), B read in place by the products: far below the 200 MB
    # of a float64 copy of B.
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
    computed = da.compute(lazy[0], lazy[1], *lazy[2][:3], scheduler="threads")
    for got, want in zip(computed, [expected[0], expected[1], *expected[2][:3]], strict=True):
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    assert lazy[2].ridge == expected[2].ridge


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
        (np.ones((4, 3)), np.ones((2, 2, 5)), {}, ValueError,
         r"^B must be \(n_rows, m\) matching A's m rows: "
         r"got B of shape \(2, 2, 5\) and A of shape \(4, 3\)$"),
        (np.ones((4, 3)), np.ones((2, 3)), {}, ValueError,
         r"^B must be \(n_rows, m\) matching A's m rows: got B of shape \(2, 3\) and A of "
         r"shape \(4, 3\); B's rows are as long as A's columns: did you mean A.T\?$"),
        (np.ones((4, 3)), np.ones(()), {}, ValueError,
         r"^B must be \(n_rows, m\) matching A's m rows: "
         r"got B of shape \(\) and A of shape \(4, 3\)$"),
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
    ids=["A-1d", "B-columns", "B-stack-columns", "B-of-A.T", "B-0d", "X0-columns",
         "X0-for-a-row", "method", "info-for-qr", "simplex-for-qr", "nan-tol", "masked-B",
         "complex-A", "string-B"],
)  # fmt: skip
def test_bad_arguments_are_refused_with_the_shapes_received(A, B, keywords, error, message):
    with pytest.raises(error, match=message):
        solve_nonneg_lstsq(A, B, **keywords)
    # A Dask B is refused the same way, when the graph is built.
    if not isinstance(B, np.ma.MaskedArray) and B.dtype.kind == "f":
        with pytest.raises(error, match=message):
            solve_nonneg_lstsq(A, da.from_array(B), **keywords)


@pytest.mark.parametrize("entry", [np.nan, np.inf, -np.inf], ids=str)
@pytest.mark.parametrize("method", ["gram_updates", "factor_qr"])
def test_an_a_that_is_not_finite_is_refused_by_name(entry, method):
    A = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, entry]])
    message = r"^A must be finite: got NaN or infinity in A of shape \(3, 2\)$"
    for B in (np.ones((2, 3)), da.ones((2, 3))):
        with pytest.raises(ValueError, match=message):
            solve_nonneg_lstsq(A, B, method=method)


@pytest.mark.parametrize("method", ["gram_updates", "factor_qr"])
def test_an_a_whose_gram_matrix_cannot_be_factored_is_refused(method):
    # A'A = [[1, 1], [1, 1]] is singular, and jitter=0 adds no ridge.
    with pytest.raises(RuntimeError, match="H is not PSD even after jitter"):
        solve_nonneg_lstsq(np.ones((1, 2)), np.ones((2, 1)), method=method, jitter=0.0)


def test_the_docstring_examples_run():
    assert doctest.testmod(tamso._least_squares).failed == 0


def test_blocks_of_a_dask_batch_need_not_meet_the_products_blocks(rng):
    # 2500 rows: the in-memory products run in blocks from row 0, the chunks' from rows 0, 700,
    # 1400 and 2100.
    A = rng.random((30, 6))
    B = rng.random((2500, 6)) @ A.T + 0.01 * rng.standard_normal((2500, 30))
    expected = solve_nonneg_lstsq(A, B, return_residuals=True)
    lazy = solve_nonneg_lstsq(A, da.from_array(B, chunks=(700, -1)), return_residuals=True)
    for got, want in zip(da.compute(*lazy, scheduler="threads"), expected, strict=True):
        assert got.tobytes() == want.tobytes()
