"""Property-based tests: whatever arrives at the boundary, the call returns a well-formed
result or raises one of the documented errors; on finite PSD problems in the units that its
absolute tolerances are set for, the result is optimal, and it does not depend on how the rows
are batched or ordered."""

import math

import hypothesis.extra.numpy as hnp
import numpy as np
from boundary_contract import LAYOUTS, call_and_check
from hypothesis import event, example, given, target
from hypothesis import strategies as st
from property_problems import (
    ACROSS_DECADES,
    AT_THE_CLAMP_LEVEL,
    CLAMP_LEVEL,
    TOL,
    entries,
    rounding_bound,
)

from tamso._tamso_native import batched_solve_nonneg_qp as solve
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


@given(finite_psd_problem(max_K=12, max_rows=30), st.randoms(use_true_random=False))
def test_a_batch_equals_its_rows_one_by_one_and_follows_their_order(problem, random):
    H, C, jitter = problem
    X = solve(H, C, jitter)
    one_by_one = np.concatenate([solve(H, C[i : i + 1], jitter) for i in range(len(C))])
    assert X.tobytes() == one_by_one.tobytes()
    order = list(range(len(C)))
    random.shuffle(order)
    assert solve(H, C[order], jitter).tobytes() == X[order].tobytes()
