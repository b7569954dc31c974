"""Seeded test problems for x'Hx - c'x, x >= 0, and SciPy's answers to them."""

import numpy as np

from tamso.testing import kkt_violation, shifted_matrix


def random_pd(rng, K, n_rows):
    """Well-conditioned H (eigenvalues >= 0.1) and right-hand sides of mixed sign."""
    M = rng.standard_normal((K + 5, K))
    H = M.T @ M / K + 0.1 * np.eye(K)
    C = rng.standard_normal((n_rows, K)) * 3.0
    return H, C


def rank_deficient(rng, K, n_rows, rank):
    """H = M'M of the given rank, C = 2 M'y: each row is a least-squares fit of y by M x."""
    M = rng.standard_normal((rank, K))
    Y = rng.standard_normal((n_rows, rank))
    return M.T @ M, 2.0 * Y @ M


def unmixing(rng, K, n_rows, n_bands=None):
    """Non-negative sources W, sparse non-negative abundances, noisy mixtures Y; H = W'W."""
    n_bands = 3 * K if n_bands is None else n_bands
    W = rng.random((n_bands, K))
    A = rng.random((n_rows, K)) * (rng.random((n_rows, K)) < 0.3)
    Y = A @ W.T + 0.01 * rng.standard_normal((n_rows, n_bands))
    return W.T @ W, 2.0 * Y @ W


def rank_deficient_sources(rng, K, rank, n_bands):
    """Non-negative sources of the given rank: an (n_bands x K) product of two non-negative
    factors."""
    return rng.random((n_bands, rank)) @ rng.random((rank, K)) / rank


def mixtures(rng, W, n_rows, zero_share=0.3, noise=0.01):
    """Noisy mixtures Y = A W' + noise of non-negative abundances A with about `zero_share` of
    their entries zero."""
    K = W.shape[1]
    A = rng.random((n_rows, K)) * (rng.random((n_rows, K)) >= zero_share)
    return A @ W.T + noise * rng.standard_normal((n_rows, W.shape[0]))


def nearly_rank_deficient_unmixing(rng, K, n_rows):
    """Sources of rank K / 2 plus 1% of independent noise (scaled H's condition 1e5 to 1e7 for K
    from 20 to 200), abundances with about 30% of their entries zero, noisy mixtures: a fit
    that is not exact, by variables that are nearly dependent."""
    W = rank_deficient_sources(rng, K, max(1, K // 2), 3 * K) + 0.01 * rng.random((3 * K, K))
    Y = mixtures(rng, W, n_rows)
    return W.T @ W, 2.0 * Y @ W


def ill_conditioned(rng, K, n_rows, condition):
    """Eigenvalues from 1 down to 1 / condition, evenly in the logarithm."""
    Q, _ = np.linalg.qr(rng.standard_normal((K, K)))
    H = (Q * np.logspace(0, -np.log10(condition), K)) @ Q.T
    return (H + H.T) / 2, rng.standard_normal((n_rows, K))


def degenerate(rng, H, n_rows):
    """Right-hand sides whose optima have zero entries with a zero gradient: c = 2 H x_true for
    an x_true with zeros."""
    X_true = rng.random((n_rows, len(H))) * (rng.random((n_rows, len(H))) < 0.5)
    return 2.0 * X_true @ H


def duplicated_columns(rng, K, n_rows):
    """Data with each column twice: H has equal rows and columns, optima are not unique."""
    M = rng.random((2 * K, K // 2))
    M = np.hstack([M, M])
    return M.T @ M, 2.0 * rng.random((n_rows, 2 * K)) @ M


def gram_kkt_violation(H, C, X, jitter=1e-10):
    """The Gram-space method's optimality: its own problem, with the jitter relative to H's
    diagonal, each gradient entry measured against its own terms."""
    return kkt_violation(H, C, X, jitter, relative_jitter=True, per_entry=True)


def scipy_nnls_rows(H, C, jitter=1e-10):
    """The same problems solved by SciPy's NNLS on the same Cholesky factor."""
    from scipy.linalg import cholesky, solve_triangular
    from scipy.optimize import nnls

    U = cholesky(shifted_matrix(H, jitter), lower=False)
    Z = solve_triangular(U.T, np.asarray(C, dtype=np.float64).T / 2.0, lower=True).T
    return np.array([nnls(U, z)[0] for z in Z]).reshape(Z.shape)
