import numpy as np
import pytest
from qp_problems import scipy_nnls_rows

from tamso.testing import kkt_violation, random_pd, rank_deficient, unmixing

PROBLEMS = {
    "random-pd": lambda rng, K: random_pd(rng, K, 300),
    "rank-deficient": lambda rng, K: rank_deficient(rng, K, 300, rank=max(1, K // 3)),
    "unmixing": lambda rng, K: unmixing(rng, K, 300),
}


@pytest.mark.parametrize("K", [1, 2, 5, 20, 60])
@pytest.mark.parametrize("kind", PROBLEMS)
def test_solutions_satisfy_the_optimality_conditions(solve, rng, kind, K):
    H, C = PROBLEMS[kind](rng, K)
    X = solve(H, C)
    violation = kkt_violation(H, C, X, tol=1e-10)
    assert violation.max() <= 1e-9, f"worst row {violation.argmax()}: {violation.max():.3g}"
    assert not np.signbit(X).any(), "inactive variables must be +0.0"


@pytest.mark.parametrize("K", [3, 10, 40])
@pytest.mark.parametrize("kind", ["random-pd", "unmixing"])
def test_agrees_with_scipy_nnls_on_the_same_factor(solve, rng, kind, K):
    H, C = PROBLEMS[kind](rng, K)
    X = solve(H, C)
    reference = scipy_nnls_rows(H, C)
    scale = np.abs(reference).max(axis=1, keepdims=True) + 1e-300
    np.testing.assert_allclose(X / scale, reference / scale, rtol=0, atol=1e-9)
    # Same active sets, not just nearby values.
    np.testing.assert_array_equal(X > 0, reference > 1e-9 * scale)


def test_kkt_oracle_rejects_a_perturbed_solution(solve, rng):
    H, C = random_pd(rng, 10, 50)
    X = solve(H, C)
    assert kkt_violation(H, C, X, tol=1e-10).max() <= 1e-9
    assert (kkt_violation(H, C, X * (1 + 1e-6), tol=1e-10) > 1e-9).all()
    assert kkt_violation(H, C, np.abs(X - 1e-3), tol=1e-10).max() > 1e-9


def test_a_batch_equals_its_rows_solved_one_by_one(solve, rng):
    H, C = unmixing(rng, 12, 40)
    X = solve(H, C)
    for i in range(len(C)):
        assert X[i].tobytes() == solve(H, C[i : i + 1]).tobytes()


def test_row_order_and_duplicates_do_not_change_a_row(solve, rng):
    H, C = random_pd(rng, 15, 60)
    X = solve(H, C)
    order = rng.permutation(np.tile(np.arange(60), 3))
    assert solve(H, C[order]).tobytes() == X[order].tobytes()
