"""The benchmark's problems, generated from fixed seeds, and what the peers need of them.

Every problem is  min x'Hx - c'x  over x >= 0, one row c of C at a time. The generators and
the optimality measure are the test suite's own.
"""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from qp_problems import nearly_rank_deficient_unmixing, random_pd, rank_deficient, unmixing

from tamso.testing import shifted_matrix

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
    """Rows generated per problem: about 32 MB of C, from which each timing takes what it needs."""
    return int(min(800_000, max(20_000, 4_000_000 // K)))


def least_squares_form(H, C):
    """U and the rows z with  x'(H + jitter I)x - c'x = ||U x - z||^2 - ||z||^2."""
    from scipy.linalg import cholesky, solve_triangular

    U = cholesky(shifted_matrix(H, JITTER), lower=False)
    Z = solve_triangular(U.T, C.T / 2.0, lower=True).T
    return U, np.ascontiguousarray(Z)
