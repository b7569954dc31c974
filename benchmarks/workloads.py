"""The benchmark's problems, generated from fixed seeds, and what the peers need of them.

Every problem is  min x'Hx - c'x  over x >= 0, one row c of C at a time. The generators and
the optimality measure are the test suite's own.
"""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from qp_problems import random_pd, rank_deficient, shifted_matrix, unmixing

JITTER = 1e-10

WORKLOADS = {
    # An NMF coefficient step: non-negative dictionary W (3K x K), Y = X W' + noise with sparse
    # non-negative X, H = W'W, C = 2 Y W.
    "nmf": unmixing,
    # Dense random positive definite H, random right-hand sides.
    "dense": random_pd,
    # H of rank K / 2: only the jitter makes it positive definite.
    "rank-deficient": lambda rng, K, n_rows: rank_deficient(rng, K, n_rows, max(1, K // 2)),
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


def worst_kkt(H, C, X):
    """The worst violation of the optimality conditions over the rows solved, relative to the row.

    With g = 2(H + jitter I)x - c and a = 2 ||H + jitter I||, the natural residual
    min(a x_j, g_j) is zero exactly when x_j >= 0, g_j >= 0 and x_j g_j = 0; a negative x_j,
    a negative g_j and an unbalanced pair all show in it. Each row's largest residual is divided
    by a max|x| + max|c|, the size of the terms that make up g.
    """
    A = shifted_matrix(H, JITTER)
    C = C[: len(X)]
    X = np.asarray(X)
    a = 2.0 * np.linalg.norm(A, 2)
    G = 2.0 * X @ A.T - C
    residual = np.abs(np.minimum(a * X, G)).max(axis=1, initial=0.0)
    scale = a * np.abs(X).max(axis=1, initial=0.0) + np.abs(C).max(axis=1, initial=0.0)
    return float(np.max(residual / np.maximum(scale, np.finfo(float).tiny), initial=0.0))
