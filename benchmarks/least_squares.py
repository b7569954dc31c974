"""Non-negative least squares through `solve_nonneg_lstsq`, beside SciPy's `nnls` row by row
and beside forming H = A'A and C = 2 B A by hand (NumPy's default, multi-threaded BLAS) and
calling `solve_nonneg_qp_batch`; then the peak memory of float32 against float64 data.

    .venv/bin/python benchmarks/least_squares.py [--K 20 50] [--rows 20000] [--repeats 5]
                                                 [--c-gigabytes 1.0] [--b-gigabytes 0.5]

Timings: µs per row, the median of --repeats calls, the three ways alternating on the same A
and B (noisy non-negative mixtures of K sources in 5 K bands), on all cores; SciPy on a sample
of --scipy-rows rows, since it runs on one thread. The answers are checked against each other:
the largest difference of the objective ||A x - b||^2 relative to ||b||^2.

Memory: each measurement in a child process of its own, the peak of its resident size (VmHWM,
reset just before the call) above the resident size just before it, with the inputs in place:
`solve_nonneg_qp_batch(method="gram_updates")` on a float32 C of --c-gigabytes against the
same rows in float64, and the front door on a float32 B of --b-gigabytes against float64.
"""

import argparse
import ctypes
import gc
import json
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy.optimize import nnls

from tamso.solvers import solve_nonneg_lstsq, solve_nonneg_qp_batch


def problem(rng, K, n_rows, dtype=np.float64):
    m = 5 * K
    A = rng.random((m, K))
    X = rng.random((n_rows, K)) * (rng.random((n_rows, K)) < 0.3)
    B = X @ A.T + 0.01 * rng.standard_normal((n_rows, m))
    return A.astype(dtype), B.astype(dtype)


def by_hand(A, B):
    return solve_nonneg_qp_batch(A.T @ A, 2.0 * (B @ A), method="gram_updates")


def scipy_rows(A, B):
    return np.array([nnls(A, b)[0] for b in B])


def timed(solve, *args):
    started = time.perf_counter()
    X = solve(*args)
    return time.perf_counter() - started, X


def objective(A, B, X):
    return ((X @ A.T - B) ** 2).sum(axis=1) / (B**2).sum(axis=1)


def compare_speed(K, n_rows, scipy_n, repeats):
    A, B = problem(np.random.default_rng(K), K, n_rows)
    ways = {
        "solve_nonneg_lstsq": (solve_nonneg_lstsq, B),
        "H, C by hand + solve_nonneg_qp_batch": (by_hand, B),
        "scipy nnls, row by row": (scipy_rows, B[:scipy_n]),
    }
    times = {name: [] for name in ways}
    answers = {}
    for _ in range(repeats):
        for name, (solve, rows) in ways.items():
            seconds, answers[name] = timed(solve, A, rows)
            times[name].append(seconds / len(rows) * 1e6)
    reference = objective(A, B[:scipy_n], answers["scipy nnls, row by row"])
    gaps = {
        name: float(np.abs(objective(A, B[:scipy_n], X[:scipy_n]) - reference).max())
        for name, X in answers.items()
    }
    return {name: statistics.median(t) for name, t in times.items()}, gaps


def status_bytes(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def child(kind, dtype_name, gigabytes):
    """One measured call; prints its peak above the baseline and the output's size."""
    dtype = np.dtype(dtype_name)
    rng = np.random.default_rng(0)
    K = 20
    if kind == "qp":
        # The rows of a float32 C of the given size, in the dtype asked for.
        n_rows = int(gigabytes * 2**30 / (4 * K))
        A, _ = problem(rng, K, 0)
        H = A.T @ A
        C = np.empty((n_rows, K), dtype=dtype)
        for start in range(0, n_rows, 1 << 20):
            block = C[start : start + (1 << 20)]
            block[...] = rng.standard_normal(block.shape)

        def call():
            return solve_nonneg_qp_batch(H, C, method="gram_updates")
    else:
        m = 5 * K
        n_rows = int(gigabytes * 2**30 / (4 * m))
        A, _ = problem(rng, K, 0)
        A = A.astype(dtype)
        B = np.empty((n_rows, m), dtype=dtype)
        for start in range(0, n_rows, 1 << 18):
            block = B[start : start + (1 << 18)]
            block[...] = rng.random((len(block), K)) @ A.T

        def call():
            return solve_nonneg_lstsq(A, B)

    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark
    baseline = status_bytes("VmRSS")
    X = call()
    peak = status_bytes("VmHWM") - baseline
    print(json.dumps({"peak": peak, "X": X.nbytes, "X_dtype": str(X.dtype), "rows": n_rows}))


def measure_memory(kind, dtype, gigabytes):
    command = [sys.executable, __file__, "--child", kind, dtype, str(gigabytes)]
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--K", type=int, nargs="+", default=[20, 50])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--scipy-rows", type=int, default=2_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--c-gigabytes", type=float, default=1.0)
    parser.add_argument("--b-gigabytes", type=float, default=0.5)
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, dtype, gigabytes = args.child
        child(kind, dtype, float(gigabytes))
        return

    print(f"µs per row, median of {args.repeats}; {args.rows} rows, m = 5 K bands")
    print("| K | way | µs per row | vs the front door | max objective gap vs SciPy |")
    print("|---|---|---|---|---|")
    for K in args.K:
        medians, gaps = compare_speed(K, args.rows, args.scipy_rows, args.repeats)
        front = medians["solve_nonneg_lstsq"]
        for name, us in medians.items():
            print(f"| {K} | {name} | {us:.3g} | {us / front:.2f}x | {gaps[name]:.1e} |")

    print("\npeak memory above the baseline, inputs in place")
    print("| call | input | rows | X | peak | peak / X |")
    print("|---|---|---|---|---|---|")
    for kind, gigabytes, label in [
        ("qp", args.c_gigabytes, "solve_nonneg_qp_batch(gram_updates), C"),
        ("lstsq", args.b_gigabytes, "solve_nonneg_lstsq, B"),
    ]:
        for dtype in ("float32", "float64"):
            found = measure_memory(kind, dtype, gigabytes)
            print(
                f"| {label} | {dtype} | {found['rows']} | {found['X'] / 2**20:.0f} MiB "
                f"{found['X_dtype']} | {found['peak'] / 2**20:.0f} MiB | "
                f"{found['peak'] / found['X']:.2f} |"
            )


if __name__ == "__main__":
    main()
