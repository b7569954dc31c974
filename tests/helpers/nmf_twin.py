"""The slow, obvious twin of tamso.decomposition.nmf: the same alternating steps, every row a
separate scipy.optimize.nnls problem, with the solver's choice of a relative ridge written
out."""

import numpy as np
from scipy.optimize import nnls

# solve_nonneg_qp_batch's default jitter: where the Gram matrix G needs a ridge, the problem
# is x'(G + jitter diag(G))x - c'x.
JITTER = 1e-10


def needed_ridge(A):
    """JITTER where G = A'A, scaled to a unit diagonal, is not positive definite or has a
    smallest eigenvalue that 1 / trace(inverse) does not keep at JITTER or above; else 0."""
    G = A.T @ A
    norms = np.sqrt(np.diag(G))
    scale = np.where(norms > 0.0, 1.0 / np.where(norms > 0.0, norms, 1.0), 1.0)
    scaled = G * np.outer(scale, scale)
    np.fill_diagonal(scaled, 1.0)
    try:
        factor = np.linalg.cholesky(scaled)
    except np.linalg.LinAlgError:
        return JITTER
    return 0.0 if JITTER * (np.linalg.inv(factor) ** 2).sum() <= 1.0 else JITTER


def ridge_nnls(A, b):
    """x >= 0 minimising ||A x - b||² + r sum_j ||A_j||² x_j², r the ridge that A'A needs."""
    ridge = np.diag(np.sqrt(needed_ridge(A) * (A * A).sum(axis=0)))
    x, _ = nnls(np.vstack([A, ridge]), np.concatenate([b, np.zeros(A.shape[1])]), maxiter=10_000)
    return x


def alternating_steps(Y, W, H, iterations):
    """The iterates (W_k, H_k), k = 0..iterations: W solved row by row given the start's H,
    then in each iteration H solved column by column given W, then W row by row given H."""
    W = np.vstack([ridge_nnls(H.T, y) for y in Y])
    iterates = [(W, H)]
    for _ in range(iterations):
        H = np.column_stack([ridge_nnls(W, y) for y in Y.T])
        W = np.vstack([ridge_nnls(H.T, y) for y in Y])
        iterates.append((W, H))
    return iterates


def relative_error(Y, W, H):
    return np.linalg.norm(Y - W @ H) / np.linalg.norm(Y)


def near_exact_start(n, m, r):
    """Y = A B of rank r, A and B with zeros (so that they are its only exact factors), and a
    start near them from which the error falls below 1e-6 within 100 iterations (for this
    seed: from some others it crawls)."""
    rng = np.random.default_rng(0)
    A, B = rng.random((n, r)), rng.random((r, m))
    start = A * (1 + 0.1 * rng.random((n, r))), B * (1 + 0.1 * rng.random((r, m)))
    A, B = A * (rng.random((n, r)) > 0.3), B * (rng.random((r, m)) > 0.3)
    return A @ B, *start
