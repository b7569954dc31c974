"""The ridge of the Gram-space method's default call: none where H, scaled to a unit diagonal,
is safely positive definite, the relative default jitter where it is not; and the call solves
the problem with the ridge that it reports."""

import numpy as np
import pytest

from tamso._methods import DEFAULT_JITTER
from tamso._tamso_gram import (
    batched_solve_nonneg_qp_gram,
    batched_solve_nonneg_qp_gram_sum_to_one,
    needed_ridge,
)
from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import MESSAGES, duplicated_columns, random_pd, rank_deficient, unmixing


def unit_diagonal(smallest, K=12):
    """A unit-diagonal matrix with the eigenvalues 1 - rho, 1 + rho of one 2 x 2 block
    [[1, rho], [rho, 1]] per entry of `smallest` (1 - rho being that entry), the other
    eigenvalues 1: its spectrum known exactly, unlike that of a random matrix scaled to a
    unit diagonal."""
    S = np.eye(K)
    for block, eigenvalue in enumerate(smallest):
        i, j = 2 * block, 2 * block + 1
        S[i, j] = S[j, i] = 1.0 - eigenvalue
    return S


def in_units(rng, S):
    """S with its variables permuted and given units of their own: the scaled matrix is S
    again, permuted."""
    order = rng.permutation(len(S))
    units = 10.0 ** rng.uniform(-60, 60, len(S))
    return S[np.ix_(order, order)] * np.outer(units, units)


def with_a_zero_variable(rng):
    H, _ = random_pd(rng, 8, 0)
    H = np.pad(H, ((0, 1), (0, 1)))
    return H


#: name: (H from the seeded generator, the ridge the default call adds).
CASES = {
    "random-K30": (lambda rng: random_pd(rng, 30, 0)[0], 0.0),
    "unmixing-K40": (lambda rng: unmixing(rng, 40, 0)[0], 0.0),
    "empty": (lambda rng: np.zeros((0, 0)), 0.0),
    "a-zero-variable": (with_a_zero_variable, 0.0),
    "rank-deficient": (lambda rng: rank_deficient(rng, 20, 0, rank=12)[0], DEFAULT_JITTER),
    "duplicated-columns": (lambda rng: duplicated_columns(rng, 10, 0)[0], DEFAULT_JITTER),
    # The smallest eigenvalue of the scaled H at 3e-10: trace(A^-1) is just above 1 / 3e-10,
    # far enough from 1e10.
    "eigenvalue-3e-10": (lambda rng: in_units(rng, unit_diagonal([3e-10])), 0.0),
    # Below the default jitter: the ridge keeps the rows away from a nearly singular factor.
    "eigenvalue-5e-11": (lambda rng: in_units(rng, unit_diagonal([5e-11])), DEFAULT_JITTER),
    # Two eigenvalues of 1.5e-10 each lie above the jitter, but 1 / trace(A^-1), the bound
    # that decides, is 7.5e-11: the ridge is added, on the safe side.
    "two-eigenvalues-1.5e-10": (
        lambda rng: in_units(rng, unit_diagonal([1.5e-10, 1.5e-10])),
        DEFAULT_JITTER,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_the_ridge_is_added_only_where_the_scaled_h_may_be_nearly_singular(rng, name):
    make, ridge = CASES[name]
    H = make(rng)
    assert needed_ridge(H) == ridge
    # The same whatever H's units.
    assert needed_ridge(H * 2.0**-300) == needed_ridge(H * 2.0**300) == ridge
    C = rng.standard_normal((5, len(H)))
    _, info = solve_nonneg_qp_batch(H, C, method="gram_updates", return_info=True)
    assert info.ridge == ridge


def test_the_exact_eigenvalue_cases_are_what_they_say():
    # NumPy's eigenvalues of the unit-diagonal matrices above, to their rounding.
    for smallest in ([3e-10], [5e-11], [1.5e-10, 1.5e-10]):
        eigenvalues = np.linalg.eigvalsh(unit_diagonal(smallest))
        np.testing.assert_allclose(np.sort(eigenvalues)[: len(smallest)], smallest, rtol=1e-5)
        bound = 1.0 / np.trace(np.linalg.inv(unit_diagonal(smallest)))
        assert abs(np.log10(bound / DEFAULT_JITTER)) > 0.1


@pytest.mark.parametrize("sum_to_one", [False, True], ids=["plain", "sum-to-one"])
@pytest.mark.parametrize("name", ["random-K30", "rank-deficient", "eigenvalue-3e-10"])
def test_the_default_call_solves_the_problem_with_the_ridge_it_reports(rng, name, sum_to_one):
    H = CASES[name][0](rng)
    C = rng.standard_normal((40, len(H))) * np.sqrt(np.diag(H))
    call = {"method": "gram_updates", "sum_to_one": sum_to_one, "return_info": True}
    X, info = solve_nonneg_qp_batch(H, C, **call)
    solve = batched_solve_nonneg_qp_gram_sum_to_one if sum_to_one else batched_solve_nonneg_qp_gram
    cap = max(200, 3 * len(H))
    expected = solve(H, C, None, info.ridge, cap, 1e-10)
    for part, expected_part in zip((X, *info[:3]), expected, strict=True):
        assert part.tobytes() == expected_part.tobytes()
    # Without the info the native call chooses the ridge itself, on the factor it keeps: the
    # same choice, the same bits.
    plain = {key: value for key, value in call.items() if key != "return_info"}
    for chosen in (solve(H, C, None, None, cap, 1e-10)[0], solve_nonneg_qp_batch(H, C, **plain)):
        assert chosen.tobytes() == X.tobytes()


@pytest.mark.parametrize("jitter", [1e-10, 1e-6, 0.0])
def test_a_jitter_passed_is_always_added(rng, jitter):
    H, C = unmixing(rng, 10, 30)
    X, info = solve_nonneg_qp_batch(H, C, jitter, method="gram_updates", return_info=True)
    assert info.ridge == jitter
    expected = batched_solve_nonneg_qp_gram(H, C, None, jitter, 200, 1e-10)[0]
    assert X.tobytes() == expected.tobytes()


def test_a_singular_h_with_no_ridge_passed_is_still_refused(rng):
    H, C = rank_deficient(rng, 8, 4, rank=5)
    with pytest.raises(RuntimeError, match=MESSAGES["GRAM_NOT_PSD"]):
        solve_nonneg_qp_batch(H, C, 0.0, method="gram_updates")
    # Without a jitter the ridge it needs is added.
    assert solve_nonneg_qp_batch(H, C, method="gram_updates").shape == C.shape


def test_factor_qr_without_a_jitter_keeps_the_native_default_bits(rng):
    H, C = unmixing(rng, 12, 50)
    assert needed_ridge(H) == 0.0  # what gram_updates would take is not factor_qr's business
    X = solve_nonneg_qp_batch(H, C)
    assert X.tobytes() == batched_solve_nonneg_qp(H, C).tobytes()
    assert X.tobytes() == solve_nonneg_qp_batch(H, C, None).tobytes()
