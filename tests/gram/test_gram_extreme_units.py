"""The Gram-space method on rows whose units reach the ends of the float64 range: a finite
optimum comes back finite and certified, an entry beyond the range as +inf with the status
OVERFLOW, and NaN never comes with CONVERGED."""

import numpy as np
import pytest

from tamso.solvers import RowStatus, solve_nonneg_qp_batch
from tamso.testing import random_pd

GRAM = {"method": "gram_updates", "jitter": 0.0, "return_info": True}
# Relative error of the rows below: a few roundings; subnormal results are off by a few of
# their last places.
RTOL, ATOL = 1e-13, 1e-321


def analytic(diagonal, c):
    """The optimum for a diagonal H: x_j = max(c_j, 0) / (2 H_jj), overflowing to +inf."""
    with np.errstate(over="ignore"):
        return np.maximum(np.asarray(c, dtype=float), 0.0) / 2.0 / np.asarray(diagonal)


# name: (diagonal of H, c)
DIAGONAL_ROWS = {
    "huge-c-finite-optimum": ([0.5, 1.0], [1.7e308, 1.0]),
    "optimum-overflows": ([1e-200, 1.0], [1e300, 1.0]),
    "huge-c-of-both-signs": ([1.0, 1.0, 2.0], [-1.7e308, 1.7e308, 1.0]),
    "mixed-units-both-finite": ([1.0, 1e-300], [1e305, 1e-170]),
    "mixed-units-1e300": ([1e300, 1e-300, 1.0], [1.0, 1.0, 1.0]),
    "tiny-diagonals": ([1e-300, 1e-300], [1e-10, -1.0]),
    "subnormal-diagonal": ([1e-315, 1.0], [1e-10, 3.0]),
    "subnormal-c": ([1.0, 4.0], [1e-310, 5e-324]),
    "subnormal-c-huge-diagonal": ([1e300, 1e-10], [1e-310, 1e-305]),
    "optimum-underflows": ([1e300, 1e300], [1e-300, 2e-300]),
    "every-entry-overflows": ([1e-300, 1e-310], [1e10, 1e5]),
}


@pytest.mark.parametrize("name", list(DIAGONAL_ROWS))
def test_a_diagonal_row_gives_its_analytic_optimum_in_any_units(name):
    diagonal, c = DIAGONAL_ROWS[name]
    expected = analytic(diagonal, c)
    X, info = solve_nonneg_qp_batch(np.diag(diagonal), [c], **GRAM)
    np.testing.assert_allclose(X[0], expected, rtol=RTOL, atol=ATOL)
    overflows = np.isinf(expected).any()
    assert info.status[0] == (RowStatus.OVERFLOW if overflows else RowStatus.CONVERGED)


def test_random_extreme_diagonal_rows_give_the_analytic_optimum(rng):
    K, n_rows = 6, 300
    diagonal = 10.0 ** rng.uniform(-305, 305, K)
    C = rng.choice([-1.0, 1.0], (n_rows, K)) * 10.0 ** rng.uniform(-305, 305, (n_rows, K))
    X, info = solve_nonneg_qp_batch(np.diag(diagonal), C, **GRAM)
    expected = analytic(diagonal, C)
    np.testing.assert_allclose(X, expected, rtol=RTOL, atol=ATOL)
    overflows = np.isinf(expected).any(axis=1)
    assert 0 < overflows.sum() < n_rows
    np.testing.assert_array_equal(
        info.status, np.where(overflows, RowStatus.OVERFLOW, RowStatus.CONVERGED)
    )


# name: (power of ten of H, power of ten of C); the optimum is 10**(c - h) times that of the
# problem of unit size.
COUPLED_SCALES = {
    "H-1e-250-C-1e50": (-250, 50),
    "H-1e-300-C-1e8": (-300, 8),
    "H-1e300-C-1e-300": (300, -300),
    "optimum-overflows": (-300, 10),
}


@pytest.mark.parametrize("name", list(COUPLED_SCALES))
def test_a_coupled_problem_in_extreme_units_is_the_unit_problem_rescaled(rng, name):
    h, c = COUPLED_SCALES[name]
    H, C = random_pd(rng, 8, 50)
    # The problem of unit size by the default method, without jitter as here.
    reference = solve_nonneg_qp_batch(H, C, jitter=0.0, tol=0.0)
    X, info = solve_nonneg_qp_batch(H * 10.0**h, C * 10.0**c, **GRAM)
    half = (c - h) / 2
    with np.errstate(over="ignore", under="ignore"):
        expected = reference * 10.0**half * 10.0 ** (c - h - half)
    finite = np.isfinite(expected)
    np.testing.assert_array_equal(np.isinf(X), ~finite)
    # Each entry within 1e-9 of its row's largest finite entry.
    largest = np.abs(np.where(finite, expected, 0.0)).max(axis=1, keepdims=True)
    scale = np.broadcast_to(largest, X.shape)
    assert (np.abs(X[finite] - expected[finite]) <= 1e-9 * scale[finite]).all()
    overflows = ~finite.all(axis=1)
    assert (info.status[overflows] == RowStatus.OVERFLOW).all()
    assert set(info.status[~overflows]) <= {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK}


def test_per_variable_units_from_1e_minus_150_to_1e150_give_the_same_optimum(rng):
    K = 8
    H, C = random_pd(rng, K, 50)
    reference = solve_nonneg_qp_batch(H, C, jitter=0.0, tol=0.0)
    D = 10.0 ** rng.choice([-150.0, 150.0], K)
    # Variable j in units of D_j: H -> D H D, c -> D c, x -> x / D.
    X, info = solve_nonneg_qp_batch(D[:, None] * H * D[None, :], C * D, **GRAM)
    np.testing.assert_allclose(X * D, reference, rtol=1e-9, atol=1e-12)
    assert set(info.status) <= {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK}


def test_no_row_of_finite_input_is_nan_and_nan_never_comes_with_converged(rng):
    K, n_rows = 5, 400
    H, _ = random_pd(rng, K, 0)
    units = 10.0 ** rng.uniform(-150, 150, K)
    H = units[:, None] * H * units[None, :]
    C = rng.standard_normal((n_rows, K)) * 10.0 ** rng.uniform(-300, 308, (n_rows, 1))
    X, info = solve_nonneg_qp_batch(H, C, **GRAM)
    assert not np.isnan(X).any()
    assert (X >= 0).all()
    assert not (np.isnan(X).any(axis=1) & (info.status == RowStatus.CONVERGED)).any()
    assert (np.isinf(X).any(axis=1) == (info.status == RowStatus.OVERFLOW)).all()
