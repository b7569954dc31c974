"""The Gram-space method through the package function: the same optima as the default method
and as the optimality conditions, whatever the start; its options and their refusals."""

import numpy as np
import pytest
from qp_problems import gram_kkt_violation

from tamso._methods import DEFAULT_JITTER
from tamso.solvers import RowPath, RowStatus, SolveInfo, solve_nonneg_qp_batch
from tamso.testing import (
    degenerate,
    duplicated_columns,
    ill_conditioned,
    random_pd,
    rank_deficient,
    unmixing,
)

GRAM = {"method": "gram_updates"}


def _degenerate(rng, K, n_rows):
    H, _ = random_pd(rng, K, 0)
    return H, degenerate(rng, H, n_rows)


#: (problem, KKT bound, the ridge the default call adds: none where H is safely definite).
PROBLEMS = {
    "random-K30": (lambda rng: random_pd(rng, 30, 200), 1e-13, 0.0),
    "unmixing-K60": (lambda rng: unmixing(rng, 60, 100), 1e-13, 0.0),
    "cond-1e8": (lambda rng: ill_conditioned(rng, 25, 100, 1e8), 1e-12, 0.0),
    "cond-1e12": (lambda rng: ill_conditioned(rng, 25, 100, 1e12), 1e-10, DEFAULT_JITTER),
    "rank-deficient": (
        lambda rng: rank_deficient(rng, 40, 100, rank=20),
        1e-9,
        DEFAULT_JITTER,
    ),
    "degenerate": (lambda rng: _degenerate(rng, 20, 100), 1e-13, 0.0),
    "ties": (lambda rng: duplicated_columns(rng, 16, 100), 1e-9, DEFAULT_JITTER),
}


@pytest.mark.parametrize("name", list(PROBLEMS))
def test_every_row_meets_the_optimality_conditions(rng, name):
    make, bound, ridge = PROBLEMS[name]
    H, C = make(rng)
    X, info = solve_nonneg_qp_batch(H, C, **GRAM, return_info=True)
    assert info.ridge == ridge
    assert gram_kkt_violation(H, C, X, ridge).max() <= bound
    assert set(info.status) <= {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK}


@pytest.mark.parametrize("K", [1, 2, 5, 20, 80])
@pytest.mark.parametrize("kind", ["random", "unmixing"])
def test_it_agrees_with_the_default_method_on_well_conditioned_problems(rng, kind, K):
    # With no jitter both methods solve exactly the same problem.
    H, C = random_pd(rng, K, 100) if kind == "random" else unmixing(rng, K, 100)
    reference = solve_nonneg_qp_batch(H, C, jitter=0.0, tol=0.0)
    X = solve_nonneg_qp_batch(H, C, jitter=0.0, **GRAM)
    scale = np.abs(reference).max(axis=1, keepdims=True) + 1e-300
    np.testing.assert_allclose(X / scale, reference / scale, rtol=0, atol=1e-10)


GARBAGE_STARTS = {
    "zeros": lambda rng, X: np.zeros_like(X),
    "all-positive": lambda rng, X: np.ones_like(X),
    "huge": lambda rng, X: np.full_like(X, 1e300),
    "random-signs": lambda rng, X: rng.standard_normal(X.shape),
    "complement": lambda rng, X: (X == 0).astype(float),
    "the-optimum": lambda rng, X: X,
}


@pytest.mark.parametrize("start", list(GARBAGE_STARTS))
@pytest.mark.parametrize("kind", ["unmixing", "rank-deficient"])
def test_any_warm_start_gives_the_same_optimum(rng, kind, start):
    H, C = unmixing(rng, 30, 150) if kind == "unmixing" else rank_deficient(rng, 30, 150, 15)
    cold = solve_nonneg_qp_batch(H, C, **GRAM)
    X0 = GARBAGE_STARTS[start](rng, cold)
    warm, info = solve_nonneg_qp_batch(H, C, **GRAM, X0=X0, return_info=True)
    bound = 1e-13 if kind == "unmixing" else 1e-9
    assert gram_kkt_violation(H, C, warm, info.ridge).max() <= bound
    if kind == "unmixing":  # a unique optimum
        scale = np.abs(cold).max(axis=1, keepdims=True)
        np.testing.assert_allclose(warm / scale, cold / scale, rtol=0, atol=1e-11)
    if start == "the-optimum":
        _, cold_info = solve_nonneg_qp_batch(H, C, **GRAM, return_info=True)
        assert info.iterations.sum() < cold_info.iterations.sum()


def test_the_info_is_shaped_like_the_rows(rng):
    H, C = random_pd(rng, 6, 9)
    X, info = solve_nonneg_qp_batch(H, C, **GRAM, return_info=True)
    assert isinstance(info, SolveInfo)
    assert info.iterations.shape == info.status.shape == info.path.shape == (9,)
    assert (info.iterations.dtype, info.status.dtype, info.path.dtype) == (
        np.int32,
        np.int8,
        np.int8,
    )
    x, row_info = solve_nonneg_qp_batch(H, C[3], **GRAM, X0=X[3], return_info=True)
    assert x.tobytes() == solve_nonneg_qp_batch(H, C[3:4], **GRAM, X0=X[3:4])[0].tobytes()
    assert row_info.status == RowStatus.CONVERGED and x.shape == (6,)
    assert row_info.path == RowPath.WARM


def test_non_finite_rows_are_flagged_and_nan(rng):
    H, C = random_pd(rng, 4, 3)
    C[1, 2] = np.inf
    X, info = solve_nonneg_qp_batch(H, C, **GRAM, return_info=True)
    assert list(info.status) == [RowStatus.CONVERGED, RowStatus.NON_FINITE, RowStatus.CONVERGED]
    assert np.isnan(X[1]).all() and not np.isnan(X[[0, 2]]).any()


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"method": "qr"}, "^method must be one of 'factor_qr', 'gram_updates', not 'qr'$"),
        ({"X0": np.ones((2, 2))}, "^X0 and return_info are only taken by method='gram_updates'$"),
        ({"return_info": True}, "^X0 and return_info are only taken by method='gram_updates'$"),
        (
            {**GRAM, "X0": np.ones((3, 2))},
            r"^X0 must have the same shape as C: got X0 of shape \(3, 2\) and C of shape \(2, 2\)$",
        ),
        ({**GRAM, "jitter": np.nan}, "^jitter must not be NaN$"),
    ],
    ids=["unknown-method", "X0-for-factor-qr", "info-for-factor-qr", "X0-shape", "nan-jitter"],
)
def test_options_that_do_not_fit_are_refused(keywords, message):
    with pytest.raises(ValueError, match=message):
        solve_nonneg_qp_batch(np.eye(2), np.ones((2, 2)), **keywords)
