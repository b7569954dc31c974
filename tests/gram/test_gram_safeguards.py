"""Each safeguard of the Gram-space row solve, reached by an input that needs it, shown with a
test-only build that counts how often each one acts; the rows stay optimal all the same."""

import numpy as np
import pytest
from qp_problems import gram_kkt_violation

from tamso._tamso_gram import RowStatus
from tamso.testing import (
    degenerate,
    duplicated_columns,
    ill_conditioned,
    random_pd,
    rank_deficient,
    unmixing,
)


@pytest.fixture(scope="module")
def probe(gram_probe):
    yield gram_probe
    gram_probe.set_switches(
        distrust_passive_residual=False, undo_first_entering=False, distrust_dual_point=False
    )


def degenerate_ill_conditioned(rng, K, n_rows):
    H, _ = ill_conditioned(rng, K, 0, 1e12)
    return H, degenerate(rng, H, n_rows)


# event: (problem, keywords of the call, switches, statuses the rows may end with)
CASES = {
    "dependent_column_refused": (
        lambda rng: rank_deficient(rng, 20, 200, rank=10),
        {"jitter": 1e-14},
        {},
        {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK},
    ),
    "unresolved_refusal": (
        lambda rng: rank_deficient(rng, 20, 200, rank=10),
        {"jitter": 1e-14},
        {},
        {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK},
    ),
    "entering_undone": (
        lambda rng: random_pd(rng, 20, 100),
        {},
        {"undo_first_entering": True},
        {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK},
    ),
    "refactored_after_removals": (
        lambda rng: unmixing(rng, 40, 100),
        {},
        {},
        {RowStatus.CONVERGED},
    ),
    "refactored_after_updates": (
        lambda rng: degenerate_ill_conditioned(rng, 120, 200),
        {},
        {},
        {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK},
    ),
    "refactored_for_residual": (
        lambda rng: random_pd(rng, 20, 100),
        {},
        {"distrust_passive_residual": True},
        {RowStatus.CONVERGED},
    ),
    "refined": (
        lambda rng: random_pd(rng, 20, 100),
        {},
        {"distrust_passive_residual": True},
        {RowStatus.CONVERGED},
    ),
    # NMF-like rows take the dual, whose point is then refused and polished by the primal.
    "dual_point_polished": (
        lambda rng: unmixing(rng, 40, 100),
        {},
        {"distrust_dual_point": True},
        {RowStatus.CONVERGED},
    ),
    "below_noise_floor": (
        lambda rng: duplicated_columns(rng, 50, 300),
        {},
        {},
        {RowStatus.CONVERGED, RowStatus.CHECK_FALLBACK},
    ),
    "cap_reached": (
        lambda rng: random_pd(rng, 20, 100),
        {"max_iter": 1},
        {},
        {RowStatus.CONVERGED, RowStatus.CAP_FALLBACK},
    ),
}


@pytest.mark.parametrize("event", list(CASES))
def test_each_safeguard_is_reached_and_the_rows_stay_optimal(probe, rng, event):
    make, keywords, switches, statuses = CASES[event]
    H, C = make(rng)
    call = {"jitter": 1e-10, "max_iter": 3 * H.shape[0], "tol": 1e-10, **keywords}
    probe.set_switches(
        distrust_passive_residual=switches.get("distrust_passive_residual", False),
        undo_first_entering=switches.get("undo_first_entering", False),
        distrust_dual_point=switches.get("distrust_dual_point", False),
    )
    probe.reset()
    try:
        X, _, status, _ = probe.batched_solve_nonneg_qp_gram(H, C, None, **call)
    finally:
        probe.set_switches(
            distrust_passive_residual=False, undo_first_entering=False, distrust_dual_point=False
        )
    assert probe.counts()[event] > 0
    assert set(status) <= statuses
    # A row at the cap holds the fallback's iterate under the same cap: feasible, and optimal
    # only if that cap sufficed.
    solved = status != RowStatus.CAP_FALLBACK
    assert gram_kkt_violation(H, C[solved], X[solved], call["jitter"]).max() <= 1e-9
    assert (X[~solved] >= 0).all() and np.isfinite(X[~solved]).all()
