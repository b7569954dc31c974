"""Property-based tests: whatever arrives at the boundary, the call returns a well-formed
result or raises one of the documented errors; on finite PSD problems each method's result is
optimal to the tolerances that the method promises, and the default method's does not depend
on how the rows are batched or ordered."""

import math

import hypothesis.extra.numpy as hnp
import numpy as np
from boundary_contract import LAYOUTS, call_and_check
from hypothesis import event, example, given, target
from hypothesis import strategies as st

from tamso._tamso_native import batched_solve_nonneg_qp as solve
from tamso.solvers import RowStatus, solve_nonneg_qp_batch
from tamso.testing import kkt_violation, shifted_matrix

EXTREMES = [math.nan, math.inf, -math.inf, 5e-324, -5e-324, 2.2e-308, 1e300, -1e300, -0.0]
DTYPES = {
    "bool": st.booleans(),
    "int8": st.integers(-128, 127),
    "int64": st.integers(-(2**63), 2**63 - 1),
    "float32": st.floats(width=32),
    "float64": st.one_of(st.floats(), st.sampled_from(EXTREMES)),
    "complex128": st.complex_numbers(allow_nan=True, allow_infinity=True),
}
SCALARS = st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 1e-10, -1e-10, 1e-3, 1e300]))


@st.composite
def arrays(draw, shape):
    dtype = draw(st.sampled_from(sorted(DTYPES)))
    values = draw(hnp.arrays(np.dtype(dtype), shape, elements=DTYPES[dtype]))
    return draw(st.sampled_from(sorted(LAYOUTS)).map(lambda name: LAYOUTS[name](values)))


def shapes(K):
    # Mostly the right shape; sometimes a wrong one of the same or another rank.
    return st.one_of(
        st.just((K, K)),
        hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6),
    )


@st.composite
def any_call(draw):
    K = draw(st.integers(0, 40))
    n_rows = draw(st.integers(0, 200))
    H = draw(arrays(draw(shapes(K))))
    C_shape = draw(st.one_of(st.just((n_rows, K)), hnp.array_shapes(min_dims=0, max_dims=3)))
    C = draw(arrays(C_shape))
    keywords = draw(
        st.fixed_dictionaries(
            {},
            optional={
                "jitter": SCALARS,
                "tol": SCALARS,
                "max_outer_iter": st.integers(-3, 300),
            },
        )
    )
    return H, C, keywords


@given(any_call())
def test_every_call_returns_a_well_formed_result_or_a_documented_error(call):
    event(call_and_check(*call))


# The default method's tolerances are absolute: a variable is freed only when its dual value
# exceeds `tol`, and a value at or below the clamp level after a step is set to zero. They are
# set for problems whose H and c have entries near 1 (README, "Which method"); a problem in
# other units may come back wrong, a small one as zeros.
TOL = 1e-10
CLAMP_LEVEL = 1e-12
EPS = np.finfo(np.float64).eps

# Drawn once at random: an optimum (0, 1e-12) at the clamp level. As it stands, the default
# method frees a variable, its step leaves both at or below the clamp level, and so on to the
# cap: it returns zeros. In its units, H / 8000 and c / 1e-8, it returns the optimum (0, 0.8),
# and gram_updates returns the optimum in either.
AT_THE_CLAMP_LEVEL = (np.array([[8000.0, 6000.0], [6000.0, 5000.0]]), np.array([[1e-8, 1e-8]]))
# The same cycle where H's diagonal spans eight decades loses an optimum (0, 5e-9) far above
# the clamp level; in its units, H / 1e8 and c / 1e-8, the default method finds it.
ACROSS_DECADES = (np.array([[1e8, 9999.0], [9999.0, 1.0]]), np.array([[1e-8, 1e-8]]))


def entries(draw, shape, elements):
    """An array as hypothesis draws it, often with repeated values and zeros, and in half the
    problems plus standard normal noise from a drawn seed, so that dense problems come too."""
    values = draw(hnp.arrays(np.float64, shape, elements=elements))
    if draw(st.booleans()):
        values += np.random.default_rng(draw(st.integers(0, 2**32 - 1))).standard_normal(shape)
    return values


@st.composite
def finite_psd_problem(draw, max_K=40, max_rows=60):
    """H = M'M, full rank or not, scaled by a power of ten; C of any sign and scale."""
    K = draw(st.integers(1, max_K))
    rank = draw(st.integers(0, K + 3))
    scale = 10.0 ** draw(st.integers(-3, 3))
    values = st.floats(-10, 10, allow_subnormal=False)
    M = entries(draw, (rank, K), values)
    n_rows = draw(st.integers(1, max_rows))
    C = entries(draw, (n_rows, K), values) * draw(st.sampled_from([1e-3, 1.0, 1e3]))
    H = scale * (M.T @ M)
    # Enough jitter to factor a semi-definite H at any of these scales.
    jitter = 1e-9 * max(1.0, H.diagonal().max())
    return H, C, jitter


def rounding_bound(A):
    """How far rounding may move the default method's g, relative to the row's scale: g is
    formed twice, by the method's least squares on the factor U of A, which are backward
    stable and so amplified by U's condition number, the square root of A's, and again by the
    oracle; each time as sums of K terms and c."""
    eigenvalues = np.linalg.eigvalsh(A)
    return 2 * (len(A) + 1) * EPS * math.sqrt(eigenvalues[-1] / eigenvalues[0])


def in_the_default_methods_units(H, C, jitter):
    """The same problems with the largest diagonal entry of H + jitter I and each row's largest
    |c_j| made 1."""
    h = H.diagonal().max() + jitter
    c = np.abs(C).max(axis=1, keepdims=True)
    return H / h, C / np.where(c > 0.0, c, 1.0), jitter / h


@given(finite_psd_problem())
@example((*AT_THE_CLAMP_LEVEL, 8e-6))
@example((*ACROSS_DECADES, 1e-10))
def test_the_default_method_is_optimal_in_the_units_of_its_tolerances(problem):
    H, C, jitter = in_the_default_methods_units(*problem)
    X = solve(H, C, jitter, tol=TOL)
    violation = kkt_violation(H, C, X, jitter, tol=TOL, clamp=CLAMP_LEVEL).max()
    bound = rounding_bound(shifted_matrix(H, jitter))
    target(violation / bound)
    assert violation <= bound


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
    # The default tolerance, and one that fails many rows' final check.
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


@given(finite_psd_problem(max_K=12, max_rows=30), st.randoms(use_true_random=False))
def test_a_batch_equals_its_rows_one_by_one_and_follows_their_order(problem, random):
    H, C, jitter = problem
    X = solve(H, C, jitter)
    one_by_one = np.concatenate([solve(H, C[i : i + 1], jitter) for i in range(len(C))])
    assert X.tobytes() == one_by_one.tobytes()
    order = list(range(len(C)))
    random.shuffle(order)
    assert solve(H, C[order], jitter).tobytes() == X[order].tobytes()
