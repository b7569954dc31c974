"""Non-negative unmixing: recover how much of each source is in every noisy mixture.

Each mixture y (n_bands values) is modelled as W a + noise with non-negative abundances a
of K non-negative sources (the columns of W). Fitting a >= 0 by least squares is the
quadratic program  min a'(W'W)a - (2W'y)'a,  one per mixture, all sharing H = W'W.
"""

import argparse
import time

import numpy as np
import threadpoolctl
from scipy.linalg import cholesky, solve_triangular
from scipy.optimize import nnls

from tamso.solvers import RowStatus, solve_nonneg_qp_batch
from tamso.testing import kkt_violation

JITTER = 1e-10


def make_mixtures(rng, n_rows, K, n_bands):
    """Smooth non-negative source spectra, sparse abundances and noisy mixtures."""
    bands = np.linspace(0.0, 1.0, n_bands)[:, None]
    centres, widths = rng.random(K), 0.05 + 0.15 * rng.random(K)
    W = np.exp(-(((bands - centres) / widths) ** 2)) + 0.05 * rng.random((n_bands, K))
    abundances = rng.random((n_rows, K)) * (rng.random((n_rows, K)) < 0.2)
    Y = abundances @ W.T + 0.01 * rng.standard_normal((n_rows, n_bands))
    return W, abundances, Y


def scipy_reference(H, C):
    """SciPy's NNLS, one row at a time, on the same factor and right-hand sides."""
    U = cholesky(H + JITTER * np.eye(len(H)), lower=False)
    Z = solve_triangular(U.T, C.T / 2.0, lower=True).T
    started = time.perf_counter()
    X = np.array([nnls(U, z)[0] for z in Z])
    return X, time.perf_counter() - started


def openmp_threads():
    return [i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "openmp"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=200_000, help="number of mixtures")
    parser.add_argument("--sources", type=int, default=20, help="K, the number of sources")
    parser.add_argument("--bands", type=int, default=100, help="values per mixture")
    parser.add_argument("--sample", type=int, default=500, help="rows checked against SciPy")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    W, abundances, Y = make_mixtures(rng, args.rows, args.sources, args.bands)
    H, C = W.T @ W, 2.0 * (Y @ W)
    print(
        f"Unmixing {args.rows:,} noisy mixtures of K = {args.sources} sources "
        f"({args.bands} bands each)"
    )

    solve_nonneg_qp_batch(H, C[:100], jitter=JITTER)  # warm-up: thread pool, NumPy import
    started = time.perf_counter()
    X = solve_nonneg_qp_batch(H, C, jitter=JITTER)
    elapsed = time.perf_counter() - started
    threads = ", ".join(map(str, openmp_threads())) or "unknown"
    print(
        f"  solved in {elapsed:.3f} s: {args.rows / elapsed:,.0f} rows/s "
        f"with {threads} OpenMP thread(s)"
    )
    print(
        "  worst KKT violation, relative to each row's scale: "
        f"{kkt_violation(H, C, X, JITTER).max():.2e}"
    )

    solve_nonneg_qp_batch(H, C[:100], method="gram_updates")  # loads the second module
    started = time.perf_counter()
    X_gram, info = solve_nonneg_qp_batch(H, C, method="gram_updates", return_info=True)
    gram_elapsed = time.perf_counter() - started
    converged = np.mean(info.status == RowStatus.CONVERGED)
    gram_violation = kkt_violation(H, C, X_gram, 1e-10, relative_jitter=True).max()
    print(
        f"  method='gram_updates': {gram_elapsed:.3f} s, {args.rows / gram_elapsed:,.0f} rows/s;"
        f" {converged:.1%} of rows certified, worst KKT violation {gram_violation:.2e}, "
        f"{np.abs(X_gram - X).max() / np.abs(X).max():.2e} of the largest value from the default"
        " method's answer (whose jitter is absolute, not relative to H's diagonal)"
    )

    sample = rng.choice(args.rows, size=min(args.sample, args.rows), replace=False)
    reference, scipy_seconds = scipy_reference(H, C[sample])
    difference = np.abs(X[sample] - reference).max() / max(np.abs(reference).max(), 1e-300)
    same_support = np.mean((X[sample] > 0) == (reference > 0))
    print(
        f"  SciPy optimize.nnls on {len(sample)} sampled rows: largest difference "
        f"{difference:.2e} of the largest value, {same_support:.1%} of entries share "
        f"their zero pattern; SciPy ran {len(sample) / scipy_seconds:,.0f} rows/s, "
        "one row at a time"
    )
    print(
        f"  mean absolute abundance error against the truth: "
        f"{np.abs(X - abundances).mean():.4f} (noise level 0.01)"
    )


if __name__ == "__main__":
    main()
