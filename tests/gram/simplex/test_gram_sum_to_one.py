"""The Gram-space method with the constraint sum(x) = 1 on every row (x on the simplex), called
through its native function: against SciPy's SLSQP on small problems, against optimality
conditions with the equality's multiplier written here, in any units, from any warm start."""

import re

import numpy as np
import pytest
from scipy.optimize import minimize

from tamso._tamso_gram import batched_solve_nonneg_qp_gram_sum_to_one as solve_native
from tamso.solvers import RowPath, RowStatus, solve_nonneg_qp_batch
from tamso.testing import MESSAGES, random_pd, rank_deficient, shifted_matrix, unmixing

JITTER = 1e-10
TOL = 1e-10


def solve(H, C, X0=None, jitter=JITTER, max_iter=100, tol=TOL):
    return solve_native(H, C, X0, jitter, max_iter, tol)


def objective(H, C, X, jitter=JITTER):
    A = shifted_matrix(H, jitter, relative_jitter=True)
    X = np.atleast_2d(X)
    return np.einsum("ij,jk,ik->i", X, A, X) - (np.atleast_2d(C) * X).sum(axis=1)


def simplex_kkt_violation(H, C, X, jitter=JITTER):
    """The worst violation per row of the conditions of  min x'Ax - c'x, x >= 0, sum x = 1:
    with g = 2Ax - c + mu and the multiplier mu fitted on the positive entries, g_j = 0 where
    x_j > 0 and g_j >= 0 where x_j = 0, each relative to the size of g_j's terms; and the
    equality's residual. A negative or NaN entry counts as infinite."""
    A = shifted_matrix(H, jitter, relative_jitter=True)
    worst = []
    for c, x in zip(np.atleast_2d(C), np.atleast_2d(X), strict=True):
        if not (x >= 0).all():
            worst.append(np.inf)
            continue
        gradient = 2.0 * A @ x - c
        size = np.abs(c) + 2.0 * np.abs(A) @ np.abs(x)
        free = x > 0
        weights = 1.0 / np.maximum(size[free], np.finfo(float).tiny) ** 2
        mu = -np.sum(weights * gradient[free]) / np.sum(weights)
        g = gradient + mu
        violation = np.where(free, np.abs(g), np.maximum(-g, 0.0)) / (size + abs(mu))
        worst.append(max(violation.max(), abs(x.sum() - 1.0)))
    return np.array(worst)


def slsqp_rows(H, C, jitter=JITTER):
    """SciPy's SLSQP on each row, from the simplex's centre: an approximate, independent
    answer."""
    A = shifted_matrix(H, jitter, relative_jitter=True)
    K = len(A)
    rows = []
    for c in C:
        result = minimize(
            lambda x, c=c: x @ A @ x - c @ x,
            np.full(K, 1.0 / K),
            jac=lambda x, c=c: 2.0 * A @ x - c,
            method="SLSQP",
            bounds=[(0.0, None)] * K,
            constraints=[{"type": "eq", "fun": lambda x: x.sum() - 1.0, "jac": np.ones_like}],
            options={"ftol": 1e-13, "maxiter": 1000},
        )
        # Near the optimum its line search may give up; its point must be feasible all the same.
        assert abs(result.x.sum() - 1.0) < 1e-8 and (result.x > -1e-10).all(), result.message
        rows.append(result.x)
    return np.array(rows)


def with_zero_variables(rng, K, n_rows, zeros):
    """A positive definite H with zero rows and columns at `zeros`; those variables' c spans
    both signs so that some rows give them a share and others none."""
    H, C = random_pd(rng, K, n_rows)
    for j in zeros:
        H[j, :] = H[:, j] = 0.0
    return H, C


def duplicated(rng, K, n_rows):
    """Two equal columns: optima are not unique, objectives are."""
    M = rng.random((K + 3, K))
    M[:, 1] = M[:, 0]
    return M.T @ M, 2.0 * rng.random((n_rows, K + 3)) @ M


# Each problem: its maker, and whether its optimum is unique (x is compared, not only f).
SMALL_PROBLEMS = {
    "one-variable": (lambda rng: random_pd(rng, 1, 10), True),
    "random-pd-K2": (lambda rng: random_pd(rng, 2, 30), True),
    "random-pd-K5": (lambda rng: random_pd(rng, 5, 30), True),
    "random-pd-K8": (lambda rng: random_pd(rng, 8, 30), True),
    "unmixing-K8": (lambda rng: unmixing(rng, 8, 30), True),
    "rank-deficient-K8": (lambda rng: rank_deficient(rng, 8, 30, rank=3), False),
    "duplicated-column-K6": (lambda rng: duplicated(rng, 6, 30), False),
    "zero-diagonal-K6": (lambda rng: with_zero_variables(rng, 6, 30, [1, 4]), False),
}


@pytest.mark.parametrize("name", sorted(SMALL_PROBLEMS))
def test_small_problems_agree_with_slsqp(rng, name):
    make, unique = SMALL_PROBLEMS[name]
    H, C = make(rng)
    X, _, status, _ = solve(H, C)
    assert set(status) == {RowStatus.CONVERGED}
    reference = slsqp_rows(H, C)
    f, f_reference = objective(H, C, X), objective(H, C, reference)
    # SLSQP stops near the optimum; never below it by more than its own tolerance.
    scale = 1.0 + np.abs(f_reference)
    assert (f <= f_reference + 1e-9 * scale).all()
    assert (f >= f_reference - 1e-6 * scale).all()
    if unique:
        np.testing.assert_allclose(X, reference, atol=1e-5)
    assert simplex_kkt_violation(H, C, X).max() <= 1e-12
    np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=4e-16 * len(H))


def enumerated_optimum(H, c, jitter):
    """The least objective over the simplex by enumeration of the supports: each support's
    stationary point with the equality (least squares, for a singular system), kept where it
    is feasible. Exact but for rounding on small K, whatever H's rank."""
    A = shifted_matrix(H, jitter, relative_jitter=True)
    K = len(A)
    best = np.inf
    for mask in range(1, 2**K):
        S = [j for j in range(K) if mask >> j & 1]
        n = len(S)
        kkt = np.zeros((n + 1, n + 1))
        kkt[:n, :n] = 2.0 * A[np.ix_(S, S)]
        kkt[:n, n] = kkt[n, :n] = 1.0
        solution = np.linalg.lstsq(kkt, np.append(c[S], 1.0), rcond=None)[0]
        x = np.zeros(K)
        x[S] = solution[:n]
        if (x >= -1e-12).all() and abs(x.sum() - 1.0) < 1e-9:
            x = np.maximum(x, 0.0) / np.maximum(x, 0.0).sum()
            best = min(best, x @ A @ x - c @ x)
    return best


# The row of a rank-one H whose column must enter on the equality though A's factor cannot
# take it: its vertex [0, 1] was returned as CHECK_FALLBACK.
RANK_ONE_H = np.array(
    [[1.9549552926114704, -2.5485813958753685], [-2.5485813958753685, 3.3224632583415894]]
)
RANK_ONE_C = np.array([[-5.736997570581475, 0.4037628658226042]])


def rank_deficient_family(seed):
    """H = W'W of rank 1 to K - 1 for K = 2 to 5, rows of mixed sign: a seeded family."""
    rng = np.random.default_rng(seed)
    K = int(rng.integers(2, 6))
    W = rng.standard_normal((int(rng.integers(1, K)), K))
    return W.T @ W, 3.0 * rng.standard_normal((10, K))


@pytest.mark.parametrize("jitter", [0.0, 1e-14])
def test_rank_deficient_h_gives_the_optimum_on_the_simplex(jitter):
    # On the equality d'y = 1 a column dependent on the passive ones can still be needed: the
    # problem with the equality has a unique point on a face where H alone is singular. Where
    # H's factor fails at jitter 0 the call may refuse it, as for any singular H.
    problems = [(RANK_ONE_H, RANK_ONE_C)] + [rank_deficient_family(seed) for seed in range(120)]
    solved = []
    for H, C in problems:
        try:
            X, _, status, _ = solve(H, C, jitter=jitter)
        except RuntimeError as error:
            assert jitter == 0.0 and str(error) == MESSAGES["GRAM_NOT_PSD"]
            solved.append(False)
            continue
        solved.append(True)
        f = objective(H, C, X, jitter)
        for f_row, c, row_status in zip(f, C, status, strict=True):
            best = enumerated_optimum(H, c, jitter)
            assert f_row <= best + 1e-9 * (1.0 + abs(best)), (H, c, row_status)
        assert (X >= 0).all()
        np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=1e-15 * len(H))
    # The example's factor passes even at jitter 0; a jitter of 1e-14 lets every H be factored.
    assert solved[0] and (jitter == 0.0 or all(solved))


def badly_scaled(rng, K, n_rows):
    """A well-conditioned problem in variables whose units span sixteen decades."""
    H, C = random_pd(rng, K, n_rows)
    d = 10.0 ** rng.uniform(-8, 8, K)
    return d[:, None] * H * d, C * d


PROBLEMS = {
    "random-pd-K20": (lambda rng: random_pd(rng, 20, 300), {RowStatus.CONVERGED}, 1e-12),
    "random-pd-K100": (lambda rng: random_pd(rng, 100, 100), {RowStatus.CONVERGED}, 1e-12),
    "unmixing-K50": (lambda rng: unmixing(rng, 50, 200), {RowStatus.CONVERGED}, 1e-12),
    "rank-deficient-K30": (
        lambda rng: rank_deficient(rng, 30, 200, rank=10),
        {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK},
        1e-9,
    ),
    "badly-scaled-K15": (lambda rng: badly_scaled(rng, 15, 200), {RowStatus.CONVERGED}, 1e-12),
    "zero-diagonal-K12": (
        lambda rng: with_zero_variables(rng, 12, 200, [0, 5, 6]),
        {RowStatus.CONVERGED},
        1e-12,
    ),
}


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_every_row_meets_the_optimality_conditions_with_the_multiplier(rng, name):
    make, allowed, bound = PROBLEMS[name]
    H, C = make(rng)
    X, _, status, _ = solve(H, C)
    assert set(status) <= allowed
    assert simplex_kkt_violation(H, C, X).max() <= bound


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_max_iter_zero_caps_the_second_attempt_too(rng, name):
    make, _, bound = PROBLEMS[name]
    H, C = make(rng)
    X, iterations, status, _ = solve(H, C, max_iter=0)
    # A row whose best vertex is optimal needs no step and converges within any cap; a capped
    # row keeps a feasible point of the simplex, as the cap allows no step to improve it.
    assert (status == RowStatus.CAP_FALLBACK).any() and set(status) <= {
        RowStatus.CAP_FALLBACK,
        RowStatus.CONVERGED,
    }
    assert (iterations == 0).all()
    converged = status == RowStatus.CONVERGED
    assert simplex_kkt_violation(H, C[converged], X[converged]).max(initial=0.0) <= bound
    assert (X >= 0.0).all()
    np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=1e-14)


def test_a_row_whose_unconstrained_optimum_sums_to_one_keeps_it(rng):
    H, _ = random_pd(rng, 10, 0)
    X_true = rng.dirichlet(np.ones(10), size=50)
    A = shifted_matrix(H, JITTER, relative_jitter=True)
    X, _, status, _ = solve(H, 2.0 * X_true @ A)
    assert set(status) == {RowStatus.CONVERGED}
    np.testing.assert_allclose(X, X_true, rtol=1e-11, atol=1e-14)


def test_a_row_that_favours_one_variable_is_its_vertex(rng):
    H, C = random_pd(rng, 7, 14)
    C[np.arange(14), np.arange(14) % 7] = 1e3
    X, _, status, _ = solve(H, C)
    assert set(status) == {RowStatus.CONVERGED}
    np.testing.assert_array_equal(X, np.eye(7)[np.arange(14) % 7])


DENSE_H = np.array([[1.65, 0.78, 0.65], [0.78, 1.29, 0.8], [0.65, 0.8, 0.85]])


@pytest.mark.parametrize("e", [20, 40, 52, 100, 200, 300], ids=lambda e: f"C*10^{e}")
def test_a_dominant_linear_term_gives_the_vertex_of_the_largest_c_in_any_units(rng, e):
    # The gaps between the c_j are of c's own size, far beyond H's: the optimum is the vertex
    # of the largest c_j, as the same rows at c's own scale show on the problem without the
    # equality. The multiplier is then of c's size and the passive point u - nu v cancels by
    # far more than 1, the equality's right-hand side.
    H8, C8 = random_pd(rng, 8, 50)
    problems = [
        (DENSE_H, np.vstack([[-6.0, 1.0, -14.0], rng.standard_normal((49, 3))])),
        (H8, C8),
    ]
    for H, C in problems:
        X, _, status, _ = solve(H, C * 10.0**e)
        assert set(status) == {RowStatus.CONVERGED}
        np.testing.assert_array_equal(X, np.eye(len(H))[np.argmax(C, axis=1)])


def test_equal_variables_share_equally():
    # Strictly convex and symmetric in the variables: the optimum is the simplex's centre.
    for K in (1, 2, 5, 33):
        X, _, status, _ = solve(np.eye(K) + 0.5, np.full((3, K), 2.0) * [[-1.0], [0.0], [7.0]])
        assert set(status) == {RowStatus.CONVERGED}
        np.testing.assert_allclose(X, 1.0 / K, rtol=1e-12)


def test_variables_with_a_zero_diagonal_take_the_share_of_the_best_one():
    # The zero variables' objective is linear: only the largest c_j among them can gain, and
    # of equal ones the lower index. The others meet at the problem without them.
    H = np.zeros((4, 4))
    H[np.ix_([0, 2], [0, 2])] = [[2.0, 0.0], [0.0, 1.0]]
    C = np.array([[0.0, 5.0, 0.0, 5.0], [0.0, -2.0, 0.0, -3.0], [0.0, -1.0, 0.0, -2.0]])
    X, _, status, _ = solve(H, C, jitter=0.0)
    assert set(status) == {RowStatus.CONVERGED}
    np.testing.assert_array_equal(X[0], [0.0, 1.0, 0.0, 0.0])
    # x_0 = 1/3, x_2 = 2/3 minimise 2 x_0^2 + x_2^2 on x_0 + x_2 = 1, at 2/3; a share t moved
    # to x_1 costs -c_1 t and saves 4/3 t to first order. Row 1: it costs 2, more than it
    # saves. Row 2: 1, less; the optimum (1 - t)^2 2/3 + t at t = 1/4.
    np.testing.assert_allclose(X[1], [1.0 / 3.0, 0.0, 2.0 / 3.0, 0.0], rtol=1e-15)
    np.testing.assert_allclose(X[2], [0.25, 0.25, 0.5, 0.0], rtol=1e-15)
    assert simplex_kkt_violation(H, C, X, jitter=0.0).max() <= 1e-15
    # All of H zero: the best c_j takes all.
    X, iterations, status, _ = solve(np.zeros((3, 3)), [[1.0, 3.0, 3.0], [-1.0, -2.0, -0.5]])
    np.testing.assert_array_equal(X, [[0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    assert set(status) == {RowStatus.CONVERGED} and not iterations.any()


def test_a_non_finite_row_is_nan_and_leaves_its_neighbours_alone(rng):
    H, C = unmixing(rng, 12, 40)
    X0 = np.abs(rng.standard_normal(C.shape))
    C_bad, X0_bad = C.copy(), X0.copy()
    C_bad[[0, 17], 5] = [np.nan, -np.inf]
    X0_bad[39, 2] = np.inf
    X, iterations, status, path = solve(H, C_bad, X0_bad)
    bad = [0, 17, 39]
    assert np.isnan(X[bad]).all() and (status[bad] == RowStatus.NON_FINITE).all()
    assert (iterations[bad] == 0).all() and (path[bad] == RowPath.NONE).all()
    good = np.setdiff1d(np.arange(40), bad)
    expected = solve(H, C[good], X0[good])
    assert (expected[3] == RowPath.WARM).all()
    for part, expected_part in zip(
        (X[good], iterations[good], status[good], path[good]), expected, strict=True
    ):
        assert part.tobytes() == expected_part.tobytes()


@pytest.fixture(scope="module")
def unscaled():
    rng = np.random.default_rng(78)
    problems = [random_pd(rng, 12, 100), unmixing(rng, 25, 100), badly_scaled(rng, 8, 100)]
    return [(H, C, solve(H, C)) for H, C in problems]


@pytest.mark.parametrize("k", [-150, -100, -10, 0, 10, 100, 150], ids=lambda k: f"10^{k}")
def test_the_units_of_H_and_C_do_not_matter(unscaled, k):
    for H, C, (X, _, status, _) in unscaled:
        X_scaled, _, status_scaled, _ = solve(H * 10.0**k, C * 10.0**k)
        assert set(status_scaled) == {RowStatus.CONVERGED}
        np.testing.assert_array_equal(status_scaled, status)
        np.testing.assert_array_equal(X_scaled > 0, X > 0)
        assert np.abs(X_scaled - X).max() <= 1e-12
        np.testing.assert_allclose(X_scaled.sum(axis=1), 1.0, rtol=0, atol=4e-16 * len(H))


def test_any_warm_start_gives_the_same_optimum(rng):
    H, C = unmixing(rng, 30, 200)
    H[3, :] = H[:, 3] = 0.0  # the warm start may give a zero variable a share as well
    X, *_ = solve(H, C)
    X0s = [X, np.ones_like(C), np.zeros_like(C), -np.ones_like(C), rng.random(C.shape)]
    for X0 in X0s:
        X_warm, _, status, _ = solve(H, C, X0)
        assert set(status) == {RowStatus.CONVERGED}
        np.testing.assert_allclose(X_warm, X, rtol=1e-10, atol=1e-13)
    # From its own optimum a row takes no step.
    assert not solve(H, C, X)[1].any()


def test_endmember_abundances_are_recovered_on_the_simplex():
    """Spectral unmixing: correlated endmember spectra E (K x bands), abundances drawn on the
    simplex, noisy pixels Y = A E + noise; H = E E', C = 2 Y E' (least squares in x)."""
    rng = np.random.default_rng(2024)
    K, bands, pixels = 6, 120, 400
    wavelengths = np.linspace(0.0, 1.0, bands)
    base = 0.5 + 0.3 * np.sin(6.0 * wavelengths)
    # Endmembers share a common shape: their spectra correlate at 0.85 and more.
    phases = rng.uniform(0, 3, (K, 1))
    E = base + 0.08 * np.cos(np.outer(rng.uniform(2, 9, K), wavelengths) + phases)
    assert np.corrcoef(E).min() > 0.85
    abundances = rng.dirichlet(np.full(K, 0.7), size=pixels)
    Y = abundances @ E + 3e-4 * rng.standard_normal((pixels, bands))
    X, _, status, _ = solve(E @ E.T, 2.0 * Y @ E.T)
    assert set(status) == {RowStatus.CONVERGED}
    np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=2e-15)
    assert np.abs(X - abundances).max() < 0.05
    assert np.sqrt(np.mean((X - abundances) ** 2)) < 0.01
    # The constraints carry information: the fit without them is off by far more.
    unconstrained = np.linalg.lstsq(E.T, Y.T, rcond=None)[0].T
    assert np.abs(unconstrained - abundances).max() > 2.0 * np.abs(X - abundances).max()
    assert simplex_kkt_violation(E @ E.T, 2.0 * Y @ E.T, X).max() <= 1e-12


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((np.zeros((0, 0)), np.empty((0, 0))), ValueError, MESSAGES["SUM_TO_ONE_EMPTY"]),
        ((np.ones((2, 3)), np.ones((1, 2))), ValueError, MESSAGES["H_SHAPE"]),
        ((-np.eye(2), np.ones((1, 2))), RuntimeError, MESSAGES["GRAM_NOT_PSD"]),
        ((np.eye(2), np.ones((1, 3))), ValueError, MESSAGES["C_SHAPE"]),
    ],
    ids=["K-0", "H-shape", "not-PSD", "C-shape"],
)
def test_malformed_calls_raise_the_methods_errors(arguments, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        solve(*arguments)


# --- the package function -----------------------------------------------------------------


def test_the_package_keyword_gives_the_native_rows(rng):
    H, C = unmixing(rng, 9, 40)
    X0 = rng.random(C.shape)
    expected = solve(H, C, X0, jitter=0.0, max_iter=27)
    X, info = solve_nonneg_qp_batch(
        H, C, max_outer_iter=27, method="gram_updates", X0=X0, return_info=True, sum_to_one=True
    )
    assert info.ridge == 0.0  # H is well conditioned: solved as it is
    parts = (X, info.iterations, info.status, info.path)
    for part, expected_part in zip(parts, expected, strict=True):
        assert part.tobytes() == expected_part.tobytes()
    one_row = solve_nonneg_qp_batch(H, C[3], method="gram_updates", X0=X0[3], sum_to_one=True)
    assert one_row.tobytes() == solve(H, C[3:4], X0[3:4], 0.0, max_iter=200)[0][0].tobytes()
    # Without the keyword the rows are the unconstrained method's.
    plain = solve_nonneg_qp_batch(H, C, method="gram_updates")
    assert not np.allclose(plain.sum(axis=1), 1.0)


def test_no_row_is_unbounded_on_the_simplex():
    # The problem without the constraint has no lower bound here; on the simplex it does.
    H = np.diag([1.0, 0.0])
    C = [[0.0, 1.0], [2.0, 1.0], [4.0, 1.0]]
    X, info = solve_nonneg_qp_batch(
        H, C, 0.0, method="gram_updates", return_info=True, sum_to_one=True
    )
    # x_0^2 - c_0 x_0 - (1 - x_0) is least at x_0 = (c_0 - 1) / 2, within [0, 1].
    np.testing.assert_allclose(X, [[0.0, 1.0], [0.5, 0.5], [1.0, 0.0]], rtol=1e-15)
    assert (info.status == RowStatus.CONVERGED).all()


def test_the_default_method_refuses_the_constraint():
    with pytest.raises(ValueError, match=r"^sum_to_one is only taken by method='gram_updates'$"):
        solve_nonneg_qp_batch(np.eye(2), np.ones((1, 2)), sum_to_one=True)


@pytest.mark.parametrize("scale, solvable", [(1e-150, True), (1e-155, False), (1e-160, False)])
def test_a_diagonal_whose_ratio_underflows_is_refused_not_answered_nan(rng, scale, solvable):
    # A variable whose diagonal entry is H's largest times less than float64's smallest normal
    # leaves the constraint's weights without digits: its rows came out NaN as if solved.
    A = 0.1 + rng.random((30, 4))
    A[:, 0] *= scale
    H = A.T @ A
    C = 2.0 * (rng.random((5, 30)) @ A)
    if not solvable:
        with pytest.raises(ValueError, match=r"^sum_to_one solves in H's variables .* underflows"):
            solve_nonneg_qp_batch(H, C, method="gram_updates", sum_to_one=True)
        return
    X, info = solve_nonneg_qp_batch(H, C, method="gram_updates", return_info=True, sum_to_one=True)
    assert (info.status == RowStatus.CONVERGED).all()
    np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    assert simplex_kkt_violation(H, C, X, jitter=info.ridge).max() <= 1e-12
