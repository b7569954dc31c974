"""The benchmark's problems, generated from fixed seeds by tamso.testing's generators.

Every problem is  min x'Hx - c'x  over x >= 0, one row c of C at a time.
"""

import numpy as np

from tamso.testing import (
    nearly_rank_deficient_unmixing,
    random_pd,
    rank_deficient,
    unmixing,
)

JITTER = 1e-10

WORKLOADS = {
    # An NMF coefficient step: non-negative dictionary W (3K x K), Y = X W' + noise with sparse
    # non-negative X, H = W'W, C = 2 Y W.
    "nmf": unmixing,
    # Dense random positive definite H, random right-hand sides.
    "dense": random_pd,
    # H of rank K / 2: only the jitter makes it positive definite.
    "rank-deficient": lambda rng, K, n_rows: rank_deficient(rng, K, n_rows, max(1, K // 2)),
    # Non-negative sources of rank K / 2 plus 1% noise, 30% zero abundances, noisy mixtures:
    # nearly dependent variables (condition 1e5 to 1e7) and a fit that is not exact.
    "nearly rank-deficient": nearly_rank_deficient_unmixing,
}


def make_problem(workload, K, n_rows, seed=0):
    """The same H and C for the same arguments, in every process."""
    rng = np.random.default_rng([seed, K, list(WORKLOADS).index(workload)])
    H, C = WORKLOADS[workload](rng, K, n_rows)
    return np.ascontiguousarray(H), np.ascontiguousarray(C)


def rows_for(K):
    """Rows generated per problem: about 16 MB of C, of which every call takes its leading rows
    (calls that need more solve them again)."""
    return int(min(100_000, max(2_000, 2_000_000 // K)))
