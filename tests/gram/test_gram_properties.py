"""Property-based test of the Gram-space method: on finite PSD problems in any units, of any
rank and with variables in units of their own, every row is optimal relative to its problem,
to the final check's tolerance where it was certified and to the default method's where it
fell back."""

import hypothesis.extra.numpy as hnp
import numpy as np
from hypothesis import event, example, given
from hypothesis import strategies as st
from property_problems import (
    ACROSS_DECADES,
    AT_THE_CLAMP_LEVEL,
    CLAMP_LEVEL,
    EPS,
    TOL,
    entries,
    rounding_bound,
)

from tamso.solvers import RowStatus, solve_nonneg_qp_batch
from tamso.testing import kkt_violation, shifted_matrix


def entries_in_units(draw, shape):
    """Entries of any sign from 1e-3 to 10 in magnitude, or zero: the units come from the
    powers of ten alone, and no product of two entries underflows."""
    values = entries(draw, shape, st.floats(-10, 10))
    values[np.abs(values) < 1e-3] = 0.0
    return values


@st.composite
def psd_problem_in_any_units(draw, max_K=40, max_rows=60):
    """H = 10^h N'N of any rank, N = M D with the units D_jj = 10^d_j of each variable, and C
    in H's units times 10^e, so that the optimum's entries are 10^(e - d_j) in size; and a
    jitter relative to H's diagonal and a tolerance."""
    K = draw(st.integers(1, max_K))
    # At least one row of N, so that most problems have a variable with curvature.
    rank = draw(st.integers(1, K + 3))
    variable_units = 10.0 ** draw(hnp.arrays(np.int64, K, elements=st.integers(-10, 10)))
    N = entries_in_units(draw, (rank, K)) * variable_units
    n_rows = draw(st.integers(1, max_rows))
    C = entries_in_units(draw, (n_rows, K)) * variable_units
    h = draw(st.integers(-150, 150))
    e = draw(st.integers(-50, 50))
    jitter = draw(st.sampled_from([1e-10, 1e-6]))
    # The default tolerance, and one near rounding, which a row's final check fails more often.
    tol = draw(st.sampled_from([TOL, 1e-14]))
    return 10.0**h * (N.T @ N), 10.0 ** (h + e) * C, jitter, tol


def in_unit_variables(H, C, X):
    """The problems as gram_updates solves them: in variables of unit curvature (H_jj = 1), each
    row scaled to max |c_j| = 2. Needs H_jj > 0."""
    d = 1.0 / np.sqrt(H.diagonal())
    scaled_c = C * d
    half = np.abs(scaled_c).max(axis=1, keepdims=True, initial=0.0) / 2.0
    half[half == 0.0] = 1.0
    return H * np.outer(d, d), scaled_c / half, X / d / half


@given(psd_problem_in_any_units())
@example((*AT_THE_CLAMP_LEVEL, 8e-6, TOL))
@example((*ACROSS_DECADES, 1e-10, TOL))
def test_gram_updates_is_optimal_relative_to_each_problem_in_any_units(problem):
    H, C, jitter, tol = problem
    X, info = solve_nonneg_qp_batch(H, C, jitter, tol=tol, method="gram_updates", return_info=True)
    # A variable without curvature has a zero row in H: its term is -c_j x_j alone.
    curved = H.diagonal() > 0.0
    np.testing.assert_array_equal(X[:, ~curved], np.where(C[:, ~curved] > 0.0, np.inf, 0.0))
    unbounded = (C[:, ~curved] > 0.0).any(axis=1)
    np.testing.assert_array_equal(info.status == RowStatus.UNBOUNDED, unbounded)
    if not curved.any():
        return
    H, C, X = H[np.ix_(curved, curved)], C[:, curved], X[:, curved]
    # A certified row passed the final check: each entry of g within tol of its own terms, but
    # for g formed again from H in the caller's units, by sums of K terms.
    per_entry = kkt_violation(H, C, X, jitter, relative_jitter=True, per_entry=True)
    certified_optimal = per_entry <= tol + 4 * len(H) * EPS
    # A row that fell back holds the default method's result on the problem in unit variables,
    # and so meets that method's absolute tolerances there.
    unit_H, unit_C, unit_X = in_unit_variables(H, C, X)
    unit_violation = kkt_violation(
        unit_H, unit_C, unit_X, jitter, tol=tol, clamp=CLAMP_LEVEL, relative_jitter=True
    )
    bound = rounding_bound(shifted_matrix(unit_H, jitter, relative_jitter=True))
    fallback_optimal = unit_violation <= bound
    status = info.status
    event(", ".join(sorted({RowStatus(value).name for value in status})))
    assert certified_optimal[status == RowStatus.CONVERGED].all()
    fell_back = np.isin(status, [RowStatus.CAP_FALLBACK, RowStatus.CHECK_FALLBACK])
    assert fallback_optimal[fell_back].all()
    # An unbounded row's other variables were solved either way.
    assert (certified_optimal | fallback_optimal)[status == RowStatus.UNBOUNDED].all()
    assert not np.isin(status, [RowStatus.NON_FINITE, RowStatus.OVERFLOW]).any()
