"""How a cold row of the Gram-space method starts: the primal from its unconstrained point's
support, the primal from nothing, or the dual from the unconstrained point's negative entries,
whose point is taken where it certifies and polished by the primal where it does not. Each path
is reached by a problem that needs it, counted from the path each row reports (``RowPath``),
and every row ends at the optimum: checked against the optimality conditions, the default
method and SciPy's NNLS."""

import numpy as np
import pytest
from qp_problems import gram_kkt_violation, scipy_nnls_rows
from scipy.optimize import nnls

from tamso.solvers import RowPath, RowStatus, solve_nonneg_qp_batch
from tamso.testing import (
    duplicated_columns,
    mixtures,
    nearly_rank_deficient_unmixing,
    random_pd,
    rank_deficient,
    rank_deficient_sources,
    unmixing,
)

JITTER, TOL = 1e-10, 1e-10
PATHS = ("started_from_unconstrained", "started_from_empty", "started_by_dual")
# The rows that each counter counts, by the paths they report: a dual given up was started.
REPORTED = {
    "started_from_unconstrained": {RowPath.PRIMAL_FROM_UNCONSTRAINED},
    "started_from_empty": {RowPath.PRIMAL_FROM_EMPTY},
    "started_by_dual": {RowPath.DUAL, RowPath.DUAL_GIVEN_UP},
    "dual_given_up": {RowPath.DUAL_GIVEN_UP},
}


@pytest.fixture(scope="module")
def probe(gram_probe):
    return gram_probe


def rank_deficient_mixtures(rng, K, n_rows):
    """Exactly rank-deficient non-negative sources, noisy mixtures with 30% zero abundances:
    an optimum with most entries positive on a nearly singular H."""
    W = rank_deficient_sources(rng, K, K // 2, 3 * K)
    return W.T @ W, 2.0 * mixtures(rng, W, n_rows) @ W


def path_counts(path):
    """The rows of each start, from the paths the rows report."""
    return {counter: np.isin(path, list(reported)).sum() for counter, reported in REPORTED.items()}


def objective(H, C, X):
    return np.einsum("ij,jk,ik->i", X, H, X) - np.einsum("ij,ij->i", C, X)


def mostly_negative_unconstrained(rng, K, n_rows):
    """Well-conditioned H and rows whose unconstrained point is negative in about three
    quarters of its entries: the primal from its few positive entries is the smaller side."""
    H, _ = random_pd(rng, K, 0)
    U = rng.standard_normal((n_rows, K)) - 0.7
    return H, 2.0 * U @ H


# (path, the problem whose rows need it)
CASES = {
    # Well-conditioned, x0 mostly negative: the primal from its positive entries.
    "few positive entries": (
        "started_from_unconstrained",
        lambda rng: mostly_negative_unconstrained(rng, 30, 200),
    ),
    # Well-conditioned, an NMF coefficient step: x0 negative in about a third of its entries,
    # the dual from them factors the smaller block.
    "nmf-like": ("started_by_dual", lambda rng: unmixing(rng, 30, 200)),
    # Condition about 1e6: the optimum has few zeros, the dual from them is shorter.
    "nearly rank-deficient": (
        "started_by_dual",
        lambda rng: nearly_rank_deficient_unmixing(rng, 30, 200),
    ),
    # Rank 22 of 30, right-hand sides in H's range of mixed sign: the unconstrained point is
    # negative in more entries than the null space's dimension of 8, the optimum has few
    # positive entries and many more zeros than that, which the dual would add one at a time.
    "rank 22 of 30": ("started_from_empty", lambda rng: rank_deficient(rng, 30, 200, 22)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_each_start_path_is_taken_where_it_pays_and_the_rows_are_optimal(probe, rng, case):
    path, make = CASES[case]
    H, C = make(rng)
    X, _, status, reported = probe.batched_solve_nonneg_qp_gram(H, C, None, JITTER, 3 * len(H), TOL)
    counts = path_counts(reported)
    assert counts[path] > max(counts[other] for other in PATHS if other != path)
    # The package reports the same paths.
    _, info = solve_nonneg_qp_batch(H, C, jitter=JITTER, method="gram_updates", return_info=True)
    assert info.path.tobytes() == reported.tobytes()
    assert (status == RowStatus.CONVERGED).all()
    assert gram_kkt_violation(H, C, X, JITTER).max() <= 1e-13
    expected = solve_nonneg_qp_batch(H, C, jitter=JITTER)
    scale = np.abs(expected).max(axis=1, keepdims=True) + 1.0
    if path != "started_from_empty":  # unique optima: H is positive definite
        assert (np.abs(X - expected) / scale).max() <= 1e-6


def unconstrained_points(H, C):
    """x0 of every row, with the solver's jitter, by NumPy."""
    return np.linalg.solve(H + JITTER * np.diag(np.diag(H)), C.T / 2.0).T


@pytest.mark.parametrize("K", [20, 60])
@pytest.mark.parametrize("make", [unmixing, random_pd], ids=["nmf-like", "dense"])
def test_on_well_conditioned_h_each_row_starts_from_the_smaller_side_of_x0(probe, rng, make, K):
    H, C = make(rng, K, 300)
    X, _, status, path = probe.batched_solve_nonneg_qp_gram(H, C, None, JITTER, 3 * K, TOL)
    u = unconstrained_points(H, C)
    negative, positive = (u < 0).sum(axis=1), (u > 0).sum(axis=1)
    smaller_side = np.where(
        (negative > 0) & (negative <= positive), RowPath.DUAL, RowPath.PRIMAL_FROM_UNCONSTRAINED
    )
    # Rows with an entry of x0 near zero may see its sign differently from NumPy's rounding.
    clear = (np.abs(u) > 1e-9 * np.abs(u).max(axis=1, keepdims=True)).all(axis=1)
    assert clear.sum() > 0.9 * len(C)
    assert (smaller_side[clear] == RowPath.DUAL).sum() > len(C) // 3
    assert (path[clear] == smaller_side[clear]).all()
    assert (status == RowStatus.CONVERGED).all()
    assert gram_kkt_violation(H, C, X, JITTER).max() <= 1e-13
    expected = solve_nonneg_qp_batch(H, C, jitter=JITTER)
    scale = np.abs(expected).max(axis=1, keepdims=True) + 1.0
    assert (np.abs(X - expected) / scale).max() <= 1e-8


def solved_with_polish_forced(probe, H, C, K, forced):
    probe.set_switches(
        distrust_passive_residual=False, undo_first_entering=False, distrust_dual_point=forced
    )
    probe.reset()
    try:
        result = probe.batched_solve_nonneg_qp_gram(H, C, None, JITTER, 3 * K, TOL)
    finally:
        probe.set_switches(
            distrust_passive_residual=False, undo_first_entering=False, distrust_dual_point=False
        )
    return result, probe.counts()["dual_point_polished"]


@pytest.mark.parametrize("make", [unmixing, random_pd], ids=["nmf-like", "dense"])
def test_the_duals_point_usually_certifies_and_its_polish_reaches_the_same_optimum(
    probe, rng, make
):
    K, n_rows = 40, 200
    H, C = make(rng, K, n_rows)
    (X, _, status, path), polished = solved_with_polish_forced(probe, H, C, K, False)
    dual = path == RowPath.DUAL
    assert dual.sum() > n_rows // 3
    # The point u + A^-1 l from the dual's multipliers is the row's solution: few rows need the
    # primal after it.
    assert polished <= dual.sum() // 10
    (X_polished, _, polished_status, polished_path), forced = solved_with_polish_forced(
        probe, H, C, K, True
    )
    assert forced == dual.sum()
    assert polished_path.tobytes() == path.tobytes()
    for solution, statuses in ((X, status), (X_polished, polished_status)):
        assert (statuses == RowStatus.CONVERGED).all()
        assert gram_kkt_violation(H, C, solution, JITTER).max() <= 1e-13
    scale = np.abs(X_polished).max(axis=1, keepdims=True) + 1.0
    assert (np.abs(X - X_polished) / scale).max() <= 1e-10


def test_the_dual_on_singular_h_meets_the_optimum_of_scipy_and_of_the_primal(probe, rng):
    # H = W'W of rank K / 2 exactly: the optimum x is not unique, its objective is. SciPy's
    # NNLS on W itself solves the problem without any jitter.
    K, n_rows = 40, 200
    W = rank_deficient_sources(rng, K, K // 2, 3 * K)
    Y = mixtures(rng, W, n_rows)
    H, C = W.T @ W, 2.0 * Y @ W
    X, _, status, path = probe.batched_solve_nonneg_qp_gram(H, C, None, JITTER, 3 * K, TOL)
    assert path_counts(path)["started_by_dual"] > n_rows // 2
    assert (status == RowStatus.CONVERGED).all()
    assert gram_kkt_violation(H, C, X, JITTER).max() <= 1e-12
    # The primal alone: a warm start of zeros starts it from nothing.
    X_primal, _, primal_status, primal_path = probe.batched_solve_nonneg_qp_gram(
        H, C, np.zeros_like(C), JITTER, 3 * K, TOL
    )
    assert (primal_status == RowStatus.CONVERGED).all() and (primal_path == RowPath.WARM).all()
    X_scipy = np.array([nnls(W, y)[0] for y in Y])
    size = np.einsum("ij,ij->i", np.abs(C), np.abs(X_scipy)) + 1.0
    f = objective(H, C, X)
    assert (np.abs(f - objective(H, C, X_primal)) / size).max() <= 1e-12
    # The jitter moves the optimum by far less than this.
    assert (np.abs(f - objective(H, C, X_scipy)) / size).max() <= 1e-8


@pytest.mark.parametrize("K", [24, 40, 80])
def test_at_jitter_zero_the_dual_meets_the_primal_and_scipy_in_objective_and_kkt(probe, rng, K):
    # H as it is, nearly singular (scaled condition 1e5 to 1e7): x is determined only to about
    # 1e-10, its objective and optimality conditions to rounding. (An exactly singular H cannot
    # be factored without a jitter: the test above takes it with the default one.)
    n_rows = 200
    H, C = nearly_rank_deficient_unmixing(rng, K, n_rows)
    X, _, status, path = probe.batched_solve_nonneg_qp_gram(H, C, None, 0.0, 3 * K, TOL)
    assert (path == RowPath.DUAL).sum() > n_rows // 2
    assert (status == RowStatus.CONVERGED).all()
    X_primal, _, primal_status, _ = probe.batched_solve_nonneg_qp_gram(
        H, C, np.zeros_like(C), 0.0, 3 * K, TOL
    )
    assert (primal_status == RowStatus.CONVERGED).all()
    X_scipy = scipy_nnls_rows(H, C, jitter=0.0)
    for solution in (X, X_primal, X_scipy):
        assert gram_kkt_violation(H, C, solution, 0.0).max() <= 1e-14
    size = np.einsum("ij,ij->i", np.abs(C), np.abs(X_scipy)) + 1.0
    f = objective(H, C, X)
    for other in (X_primal, X_scipy):
        assert (np.abs(f - objective(H, C, other)) / size).max() <= 1e-13


def certified_by_probe(probe, H, C, K):
    """X and the rows of each start of a cold call whose rows must all converge, certified to
    1e-13."""
    X, _, status, path = probe.batched_solve_nonneg_qp_gram(H, C, None, JITTER, 3 * K, TOL)
    counts = path_counts(path)
    assert (status == RowStatus.CONVERGED).all()
    assert gram_kkt_violation(H, C, X, JITTER).max() <= 1e-13
    return X, counts


@pytest.mark.parametrize("K", [12, 30, 80])
def test_exact_fits_of_rank_k_half_go_to_the_dual_and_meet_scipy_and_the_default_method(
    probe, rng, K
):
    # H = M'M of rank K / 2: the unconstrained point is negative in about as many entries as
    # the null space's dimension, on most rows in more than three quarters of it, and the dual
    # from them is the shorter way. The optimum x is not unique, its objective is: SciPy's NNLS
    # on M itself solves the problem without any jitter.
    n_rows = 200
    M = rng.standard_normal((K // 2, K))
    Y = rng.standard_normal((n_rows, K // 2))
    H, C = M.T @ M, 2.0 * Y @ M
    X, counts = certified_by_probe(probe, H, C, K)
    assert counts["started_by_dual"] > n_rows // 2
    X_scipy = np.array([nnls(M, y)[0] for y in Y])
    X_default = solve_nonneg_qp_batch(H, C, jitter=JITTER)
    size = np.einsum("ij,ij->i", np.abs(C), np.abs(X_scipy)) + 1.0
    f = objective(H, C, X)
    # The jitter moves the optimum by far less than this.
    for other in (X_scipy, X_default):
        assert (np.abs(f - objective(H, C, other)) / size).max() <= 1e-8


def test_non_negative_data_on_a_large_null_space_start_from_nothing(probe, rng):
    # Every column twice, non-negative data: the null space's dimension is K / 2 as above, but
    # b >= 0 and the fit is inexact, its optimum has few positive entries; the primal from
    # nothing reaches it in fewer steps than the dual's two factors of about K / 2 columns.
    K, n_rows = 100, 300
    H, C = duplicated_columns(rng, K, n_rows)
    X, counts = certified_by_probe(probe, H, C, K)
    assert counts["started_from_empty"] > n_rows // 2
    X_default = solve_nonneg_qp_batch(H, C, jitter=JITTER)
    size = np.einsum("ij,ij->i", np.abs(C), np.abs(X_default)) + 1.0
    assert (np.abs(objective(H, C, X) - objective(H, C, X_default)) / size).max() <= 1e-8


def test_a_dual_cut_short_by_the_step_cap_leaves_the_row_to_the_primal(probe, rng):
    H, C = rank_deficient_mixtures(rng, 40, 100)
    X, iterations, status, path = probe.batched_solve_nonneg_qp_gram(H, C, None, JITTER, 6, TOL)
    assert path_counts(path)["dual_given_up"] > 0
    assert (iterations <= 6).all()
    assert set(status) <= {RowStatus.CONVERGED, RowStatus.CAP_FALLBACK}
    solved = status == RowStatus.CONVERGED
    assert gram_kkt_violation(H, C[solved], X[solved], JITTER).max() <= 1e-12
    assert (X >= 0).all() and np.isfinite(X).all()


def test_rows_on_the_dual_path_agree_with_scipy_on_the_same_factor(rng):
    H, C = nearly_rank_deficient_unmixing(rng, 24, 60)
    X = solve_nonneg_qp_batch(H, C, method="gram_updates")
    expected = scipy_nnls_rows(H, C, jitter=0.0)
    scale = np.abs(expected).max(axis=1, keepdims=True) + 1.0
    assert (np.abs(X - expected) / scale).max() <= 1e-5
