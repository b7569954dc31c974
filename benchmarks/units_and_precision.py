"""How the answer depends on the data's units and on float32 input, for both methods, on three
jobs users bring: unmixing, non-negative regression and an NMF coefficient step.

    .venv/bin/python benchmarks/units_and_precision.py [--quick] [--sample 2000]

Jobs (full sizes; --quick: 20 000 rows each):
- unmixing: 512 × 512 pixels of 200 bands against 30 correlated endmembers (one common
  spectrum, each with an absorption band of its own), Dirichlet abundances, noise of 1e-3;
- regression: 100 000 targets on a 500 × 40 design of correlated positive columns, sparse
  non-negative coefficients, noise of 1e-2;
- nmf step: the W step of an NMF of 50 000 × 300 at rank 25 (H fixed, W's rows solved).

Each job is the least squares ||A x - b||² over x >= 0 of every target b, passed as
H = A'A, C = 2 B A. Its data (A and B together) are multiplied by 1, 1e-2, 1e-3 and 1e-4,
which leaves the answer as it is; each method solves every scale with its defaults, and
gram_updates also with jitter=0. Reported:
the largest difference of any abundance from SciPy's nnls on the unscaled A and b (a sample of
--sample rows), and the seconds of the call (median of 3, all cores, BLAS on one thread).
Then float32 data: the unmixing job's endmembers and pixels stored as float32, H and C formed
in float32, or formed after converting to float64, each against nnls on the stored values in
float64. Writes benchmarks/results/units_and_precision.json.
"""

import argparse
import json
import pathlib
import statistics
import time

import numpy as np
import threadpoolctl
from provenance import everything
from scipy.optimize import nnls

from tamso.solvers import solve_nonneg_qp_batch

HERE = pathlib.Path(__file__).resolve().parent
SCALES = (1.0, 1e-2, 1e-3, 1e-4)
# Each method with its defaults (gram_updates' adds the relative ridge of 1e-10 diag(H) only
# where H may be nearly singular), and gram_updates with jitter=0, which never adds it.
METHODS = {
    "factor_qr": {"method": "factor_qr"},
    "gram_updates": {"method": "gram_updates"},
    "gram_updates, jitter=0": {"method": "gram_updates", "jitter": 0.0},
}


def unmixing(rng, n_rows):
    """A (200 bands × 30 endmembers), B (pixels × bands)."""
    bands = np.linspace(0.0, 1.0, 200)
    centres, widths = rng.random((30, 1)), 0.02 * (0.5 + rng.random((30, 1)))
    E = (0.3 + 0.2 * np.sin(5.0 * bands)) * (1 - 0.3 * np.exp(-(((bands - centres) / widths) ** 2)))
    X = rng.dirichlet(np.full(30, 0.3), size=n_rows)
    return E.T, X @ E + 1e-3 * rng.standard_normal((n_rows, 200))


def regression(rng, n_rows):
    A = rng.random((500, 40)) + 0.5 * rng.random((500, 1))
    X = rng.random((n_rows, 40)) * (rng.random((n_rows, 40)) < 0.4)
    return A, X @ A.T + 1e-2 * rng.standard_normal((n_rows, 500))


def nmf_step(rng, n_rows):
    H = rng.random((25, 300)) * (rng.random((25, 300)) < 0.5)
    W = rng.random((n_rows, 25)) * (rng.random((n_rows, 25)) < 0.3)
    return H.T, np.abs(W @ H + 1e-2 * rng.standard_normal((n_rows, 300)))


JOBS = {
    "unmixing": (unmixing, 512 * 512),
    "regression": (regression, 100_000),
    "nmf step": (nmf_step, 50_000),
}


def nnls_rows(A, B):
    return np.array([nnls(A, b)[0] for b in B])


def timed(function, repeats=3):
    times, result = [], None
    for _ in range(repeats):
        started = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - started)
    return result, statistics.median(times)


def units(job, n_rows, sample, rng):
    make, _ = JOBS[job]
    A, B = make(rng, n_rows)
    rows = rng.choice(n_rows, size=min(sample, n_rows), replace=False)
    reference = nnls_rows(A, B[rows])
    entry = {"rows": n_rows, "K": A.shape[1], "condition of H": float(np.linalg.cond(A.T @ A))}
    for scale in SCALES:
        As, Bs = scale * A, scale * B
        H, C = As.T @ As, 2.0 * (Bs @ As)
        for method, options in METHODS.items():
            X, seconds = timed(
                lambda H=H, C=C, options=options: solve_nonneg_qp_batch(H, C, **options)
            )
            entry[f"{method} at {scale:g}"] = {
                "largest difference": float(np.abs(X[rows] - reference).max()),
                "seconds": seconds,
            }
    return entry


def float32_input(n_rows, sample, rng):
    A, B = unmixing(rng, n_rows)
    A32, B32 = A.astype(np.float32), B.astype(np.float32)
    A64, B64 = A32.astype(np.float64), B32.astype(np.float64)
    rows = rng.choice(n_rows, size=min(sample, n_rows), replace=False)
    reference = nnls_rows(A64, B64[rows])
    formed = {
        "H, C formed in float32": (A32.T @ A32, 2.0 * (B32 @ A32)),
        "H, C formed in float64": (A64.T @ A64, 2.0 * (B64 @ A64)),
    }
    entry = {"condition of H": float(np.linalg.cond(A64.T @ A64))}
    for name, (H, C) in formed.items():
        for method, options in METHODS.items():
            try:
                X = solve_nonneg_qp_batch(H, C, **options)
            except RuntimeError as error:  # an H that rounding left indefinite
                entry[f"{name}, {method}"] = str(error)
                continue
            entry[f"{name}, {method}"] = float(np.abs(X[rows] - reference).max())
    return entry


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="20 000 rows per job")
    parser.add_argument("--sample", type=int, default=2000, help="rows checked against nnls")
    arguments = parser.parse_args()
    rng = np.random.default_rng(2026)
    results = {"provenance": everything(), "quick": arguments.quick, "units": {}}
    with threadpoolctl.threadpool_limits(1, user_api="blas"):
        for job, (_, full_rows) in JOBS.items():
            n_rows = 20_000 if arguments.quick else full_rows
            results["units"][job] = entry = units(job, n_rows, arguments.sample, rng)
            print(
                f"{job}: {n_rows} rows, K = {entry['K']}, cond(H) = {entry['condition of H']:.2g}"
            )
            for scale in SCALES:
                cells = [
                    f"{method} {entry[f'{method} at {scale:g}']['largest difference']:.2g}"
                    f" in {entry[f'{method} at {scale:g}']['seconds']:.3g} s"
                    for method in METHODS
                ]
                print(f"  data × {scale:g}: " + ", ".join(cells))
        n_rows = 20_000 if arguments.quick else 512 * 512
        results["float32"] = entry = float32_input(n_rows, arguments.sample, rng)
        print(f"float32 unmixing data, cond(H) = {entry['condition of H']:.2g}")
        for name, value in entry.items():
            if name != "condition of H":
                print(f"  {name}: " + (value if isinstance(value, str) else f"{value:.2g}"))
    (HERE / "results" / "units_and_precision.json").write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
