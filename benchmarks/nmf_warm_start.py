"""Warm starts in an NMF loop: how much a start from the previous step's solution saves the
Gram-space method, with the shipped method for reference.

    bash scripts/benchmark.sh --nmf [--steps 50] [--ranks 20 60] [--threads N]
    (or .venv/bin/python benchmarks/nmf_warm_start.py with the same arguments)

Alternating non-negative least squares for Y ≈ A B' with A (rows × r) ≥ 0 and
B (columns × r) ≥ 0, Y of 20 000 × 200 by default. With B fixed, row i of A solves
min ||y_i − B a||², that is  a'(B'B)a − (2 B'y_i)'a  plus a constant: H = B'B, C = 2 Y B.
Then B the same way, from Y' and the new A. Each step solves both blocks three ways, in an
order that alternates from step to step:

- cold: `method="gram_updates"`, X0=None;
- warm: `method="gram_updates"`, X0 = the warm variant's solution of the same block at the
  step before (the initial factor at the first step);
- shipped: the default method, for reference.

The loop goes on from the cold solutions, so every variant solves the same problems. Reported
per rank: the total time of each variant's solves, warm / cold, the mean iterations per row
(`info.iterations` of `return_info=True`) and at every step the largest difference between
the warm and the cold solution relative to the largest entry of the cold one. The solves run
on one OpenMP team of `--threads` (all cores by default), measured during the run; BLAS runs
on one thread throughout, so that none of its threads spins beside the team after a product.
Writes JSON to benchmarks/results/nmf_warm_start.json.
"""

import argparse
import inspect
import json
import pathlib
import sys
import time

import numpy as np
from peers import GRAM_METHOD, all_cores
from provenance import everything
from thread_team import BusyCounter, TeamMismatch, check, openmp_limit, openmp_settings
from threadpoolctl import threadpool_limits
from workloads import JITTER

from tamso.solvers import solve_nonneg_qp_batch

HERE = pathlib.Path(__file__).resolve().parent
VARIANTS = ("cold", "warm", "shipped")


def make_data(rows, columns, rank, seed):
    """Y = A B' + noise, all non-negative: sparse A, dense B, noise at a hundredth of Y."""
    rng = np.random.default_rng([seed, rows, columns, rank])
    A = rng.random((rows, rank)) * (rng.random((rows, rank)) < 0.3)
    B = rng.random((columns, rank))
    Y = A @ B.T
    Y += 0.01 * Y.mean() * rng.random(Y.shape)
    # The starting factors: positive, of about the right scale.
    scale = np.sqrt(Y.mean() / rank)
    return Y, scale * rng.random((rows, rank)), scale * rng.random((columns, rank))


def solve(variant, H, C, X0):
    """One variant's solution of the rows of C, its seconds, its iterations per row and the
    number of threads busy in the call."""
    with BusyCounter() as counter:
        start = time.perf_counter()
        if variant == "shipped":
            X, info = solve_nonneg_qp_batch(H, C, jitter=JITTER), None
        else:
            X, info = solve_nonneg_qp_batch(
                H, C, jitter=JITTER, method=GRAM_METHOD, X0=X0, return_info=True
            )
        seconds = time.perf_counter() - start
    return X, seconds, None if info is None else np.asarray(info.iterations), counter.busy


def relative_difference(X, reference):
    return float(np.abs(X - reference).max() / max(np.abs(reference).max(), np.finfo(float).tiny))


def run_rank(Y, A, B, steps):
    """The alternating loop at one rank; returns its per-step records and totals."""
    seconds = dict.fromkeys(VARIANTS, 0.0)
    iterations = {"cold": [], "warm": []}
    busy = {variant: set() for variant in VARIANTS}
    warm = {"A": A, "B": B}  # the warm variant's own previous solutions
    records = []
    for step in range(steps):
        record = {"step": step}
        order = VARIANTS if step % 2 == 0 else VARIANTS[::-1]
        for block in ("A", "B"):
            # A's rows fit Y's rows on B; B's rows fit Y's columns on the new A.
            fixed, data = (B, Y) if block == "A" else (A, Y.T)
            H = fixed.T @ fixed
            C = np.ascontiguousarray(2.0 * (data @ fixed))
            solutions = {}
            for variant in order:
                X0 = warm[block] if variant == "warm" else None
                X, took, its, busy_threads = solve(variant, H, C, X0)
                solutions[variant] = X
                seconds[variant] += took
                busy[variant].add(busy_threads)
                if its is not None:
                    iterations[variant].append(its)
                record[f"{block}_{variant}_seconds"] = took
            record[f"{block}_warm_vs_cold"] = relative_difference(
                solutions["warm"], solutions["cold"]
            )
            record[f"{block}_shipped_vs_cold"] = relative_difference(
                solutions["shipped"], solutions["cold"]
            )
            warm[block] = solutions["warm"]
            if block == "A":
                A = solutions["cold"]
            else:
                B = solutions["cold"]
        record["relative_residual"] = float(np.linalg.norm(Y - A @ B.T) / np.linalg.norm(Y))
        records.append(record)
    return {
        "seconds": seconds,
        "warm_over_cold": seconds["warm"] / seconds["cold"],
        "mean_iterations_per_row": {
            variant: float(np.concatenate(found).mean()) for variant, found in iterations.items()
        },
        "worst_warm_vs_cold": max(max(r["A_warm_vs_cold"], r["B_warm_vs_cold"]) for r in records),
        "busy_threads_seen": {variant: sorted(counts) for variant, counts in busy.items()},
        "steps": records,
    }


def require_gram_api():
    parameters = inspect.signature(solve_nonneg_qp_batch).parameters
    missing = [name for name in ("method", "X0", "return_info") if name not in parameters]
    if missing:
        sys.exit(
            "error: this tamso's solve_nonneg_qp_batch has no "
            + ", ".join(missing)
            + " argument: the Gram-space method is not in this build"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=50, help="alternating steps per rank")
    parser.add_argument("--ranks", type=int, nargs="+", default=[20, 60])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--columns", type=int, default=200)
    parser.add_argument("--threads", type=int, default=all_cores())
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--output", type=pathlib.Path, default=HERE / "results" / "nmf_warm_start.json"
    )
    args = parser.parse_args()
    require_gram_api()

    results = {
        "provenance": everything(),
        "settings": {key: value for key, value in vars(args).items() if key != "output"},
        "jitter": JITTER,
        "ranks": {},
    }
    with threadpool_limits(1, user_api="blas"), openmp_limit(args.threads):
        try:
            for rank in args.ranks:
                Y, A, B = make_data(args.rows, args.columns, rank, args.seed)
                found = run_rank(Y, A, B, args.steps)
                # In a call of 200 rows the threads that get few only wake and wait, so how
                # many look busy varies (it is recorded): the runtime's setting decides.
                found["team"] = {"openmp": openmp_settings()}
                check(f"the NMF loop at rank {rank}", args.threads, found["team"])
                results["ranks"][str(rank)] = found
                print(
                    f"rank {rank}: "
                    + ", ".join(f"{v} {found['seconds'][v]:.2f} s" for v in VARIANTS)
                    + f"; warm / cold {found['warm_over_cold']:.2f}"
                    + "; iterations per row "
                    + ", ".join(f"{v} {n:.2f}" for v, n in found["mean_iterations_per_row"].items())
                    + f"; warm vs cold at most {found['worst_warm_vs_cold']:.1e}"
                    + f"; residual {found['steps'][-1]['relative_residual']:.4f}",
                    flush=True,
                )
        except TeamMismatch as mismatch:
            sys.exit(f"error: {mismatch}")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(json.dumps(results, indent=1) + "\n")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
