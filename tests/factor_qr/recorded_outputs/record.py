"""Record the solver's exact outputs on a fixed, seeded problem set.

The recording was made once, with the straightforward implementation of the active-set method
(a new QR decomposition and new vectors at every inner iteration), and is committed. The test
beside it compares raw bytes against it, so any change to the hot path must reproduce those
bits. Run this again only for a deliberate change of results:

    python tests/factor_qr/recorded_outputs/record.py
"""

import pathlib

import numpy as np

from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.testing import random_pd, rank_deficient, unmixing

RECORDING = pathlib.Path(__file__).with_name("outputs.npz")


def ties(rng, K, n_rows):
    """H = I, and duplicated dictionary columns: equal dual values and dependent columns."""
    W = rng.random((2 * K, K))
    W[:, K // 2 :] = W[:, : K - K // 2]
    C = np.round(rng.standard_normal((n_rows, K)) * 2.0) * 2.0
    C[: n_rows // 2] = 2.0 * (rng.random((n_rows // 2, 2 * K)) @ W)
    return W.T @ W, C


def identity_ties(rng, K, n_rows):
    C = np.round(rng.standard_normal((n_rows, K)))
    return np.eye(K), C


def zero_columns(rng, K, n_rows):
    """Some variables have no curvature at all: only the jitter keeps H positive definite."""
    M = rng.standard_normal((K, K))
    H = M.T @ M
    zero = rng.random(K) < 0.3
    H[zero, :] = 0.0
    H[:, zero] = 0.0
    C = rng.standard_normal((n_rows, K))
    C[:, zero] *= rng.random((n_rows, zero.sum())) < 0.5
    return H, C


def near_clamp(rng, K, n_rows):
    """Solutions around the clamp level 1e-12, including the two-variable example."""
    H, C = random_pd(rng, K, n_rows)
    C *= 10.0 ** rng.uniform(-14.0, -10.0, (n_rows, 1))
    return H, C


def clamp_example(rng, K, n_rows):
    U = np.array([[2000.0, 1500.0], [0.0, 500.0]])
    z = np.array([8e-13, 4e-13])
    c = 2.0 * U.T @ z
    scale = 1.0 + rng.uniform(-1e-3, 1e-3, (n_rows, 1))
    return U.T @ U, c * scale


def non_finite(rng, K, n_rows):
    """NaN and infinite entries in C: they propagate and must not change other rows."""
    H, C = random_pd(rng, K, n_rows)
    mask = rng.random(C.shape) < 0.05
    C[mask] = rng.choice([np.nan, np.inf, -np.inf], mask.sum())
    return H, C


def extreme_scales(rng, K, n_rows):
    H, C = random_pd(rng, K, n_rows)
    C *= 10.0 ** rng.uniform(-300.0, 300.0, (n_rows, 1))
    return H, C


# (generator, K, n_rows, jitter, max_outer_iter, tol)
CASES = [
    *[(random_pd, K, 300, 1e-10, 200, 1e-10) for K in (1, 2, 5, 8, 13, 20, 33, 50)],
    (random_pd, 100, 40, 1e-10, 200, 1e-10),
    *[(unmixing, K, 300, 1e-10, 200, 1e-10) for K in (5, 20, 40)],
    (lambda rng, K, n: rank_deficient(rng, K, n, K // 3), 30, 300, 1e-10, 200, 1e-10),
    (lambda rng, K, n: rank_deficient(rng, K, n, 2), 12, 200, 1e-8, 200, 1e-10),
    (ties, 10, 300, 1e-10, 200, 1e-10),
    (identity_ties, 7, 200, 0.0, 200, 1e-10),
    (zero_columns, 15, 300, 1e-10, 200, 1e-10),
    (near_clamp, 6, 300, 1e-10, 200, 0.0),
    (near_clamp, 6, 200, 1e-10, 200, 1e-10),
    (clamp_example, 2, 50, 0.0, 200, 1e-10),
    (clamp_example, 2, 50, 0.0, 199, 1e-10),
    (non_finite, 9, 300, 1e-10, 200, 1e-10),
    (extreme_scales, 8, 200, 1e-10, 200, 1e-10),
    *[(random_pd, 25, 100, 1e-10, m, 1e-10) for m in (1, 2, 3, 5)],
    (random_pd, 12, 200, 1e-10, 200, -1e-3),
    (unmixing, 20, 200, 1e-10, 200, 1e-3),
]


def problem_set():
    """The inputs of every case, regenerated from their seeds."""
    cases = []
    for seed, (generate, K, n_rows, jitter, max_outer_iter, tol) in enumerate(CASES):
        H, C = generate(np.random.default_rng(seed), K, n_rows)
        cases.append((H, C, jitter, max_outer_iter, tol))
    return cases


def main():
    arrays = {}
    for i, (H, C, jitter, max_outer_iter, tol) in enumerate(problem_set()):
        X = batched_solve_nonneg_qp(H, C, jitter=jitter, max_outer_iter=max_outer_iter, tol=tol)
        arrays[f"{i}_H"] = H
        arrays[f"{i}_C"] = C
        arrays[f"{i}_X"] = X
        arrays[f"{i}_settings"] = np.array([jitter, max_outer_iter, tol])
    np.savez_compressed(RECORDING, **arrays)
    rows = sum(arrays[f"{i}_X"].shape[0] for i in range(len(CASES)))
    print(f"recorded {len(CASES)} cases, {rows} rows, into {RECORDING}")


if __name__ == "__main__":
    main()
