"""`method="gram_updates"` of this build against another build of its module, side by side.

    .venv/bin/python benchmarks/gram_against_build.py BASELINE_SO [--K 50 100 200]
        [--workloads nmf dense] [--seconds 0.3] [--repeats 5] [--threads 1] [--rows N]
        [--default-ridge]

BASELINE_SO is another build's `_tamso_gram*.so` (say, main's, built in a directory of its
own, Release as the package is). Both modules define the same enums, which pybind11 registers
once per process and ABI: build the baseline with
`-DCMAKE_CXX_FLAGS='-DPYBIND11_COMPILER_TYPE=\"_baseline\"'`, which gives it an ABI tag of its
own and leaves its code as it was. Both modules are loaded into this process and solve the
same rows of every workload in turn, A B A B ..., each timing at least --seconds; the table
gives the median µs per row of each, their ratio, the worst optimality violation (the
Gram-space method's own measure), the rows that fell back to `factor_qr` (status 1 or 2) and
the mean steps per row and the rows per start path (SolveInfo.path). OpenMP runs on --threads
threads, BLAS on one. --rows fixes the rows per call (small calls show a call's fixed cost).

Both builds take the jitter JITTER, unless --default-ridge: then this build is given none, as
the package's call without a jitter gives it, and adds the ridge that H needs (needed_ridge(H):
0 where H is safely positive definite), that choice timed with the rows, against the
baseline's JITTER (the package's default before the choice); the optimality is measured on
each one's own problem.
"""

import argparse
import importlib.util
import pathlib
import sys
import time

import numpy as np
import threadpoolctl

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "helpers"))

from qp_problems import gram_kkt_violation
from workloads import JITTER, WORKLOADS, make_problem

from tamso import _tamso_gram
from tamso._tamso_gram import RowPath

TOL = 1e-10


def load_module(path):
    """The extension module at `path`, under a name of its own beside the installed one."""
    location = importlib.util.spec_from_file_location("_tamso_gram", path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def timed(module, H, C, rows, default_ridge=False):
    """Seconds for one call on the first `rows` rows, and its result and ridge."""
    block = C[:rows]
    start = time.perf_counter()
    jitter = None if default_ridge else JITTER
    result = module.batched_solve_nonneg_qp_gram(H, block, None, jitter, 3 * len(H), TOL)
    elapsed = time.perf_counter() - start
    return elapsed, (result, module.needed_ridge(H) if default_ridge else JITTER)


def rows_for(module, H, C, seconds):
    """As many rows as one call of about `seconds` solves, from a short trial."""
    trial = min(len(C), 200)
    elapsed, _ = timed(module, H, C, trial)
    return int(min(len(C), max(trial, seconds / max(elapsed, 1e-9) * trial)))


def start_paths(result):
    """The rows per cold start path, "u/e/d/g": from x0's support, from nothing, by the dual,
    by a dual given up; "-" for a build from before the paths were reported."""
    if len(result) < 4:
        return "-"
    counts = np.bincount(result[3], minlength=len(RowPath))
    paths = (
        RowPath.PRIMAL_FROM_UNCONSTRAINED,
        RowPath.PRIMAL_FROM_EMPTY,
        RowPath.DUAL,
        RowPath.DUAL_GIVEN_UP,
    )
    return "/".join(str(counts[path]) for path in paths)


def figures(H, C, rows, times, solved):
    result, ridge = solved
    X, iterations, status = result[:3]
    return {
        "us_per_row": float(np.median(times)) / rows * 1e6,
        "kkt": float(np.max(gram_kkt_violation(H, C[:rows], X, ridge))),
        "fallbacks": int(np.count_nonzero((status == 1) | (status == 2))),
        "steps": float(np.mean(iterations)),
        "paths": start_paths(result),
    }


def compare(baseline, H, C, seconds, repeats, rows=None, default_ridge=False):
    rows = rows_for(_tamso_gram, H, C, seconds) if rows is None else min(rows, len(C))
    times = {"this": [], "baseline": []}
    results = {}
    for _ in range(repeats):
        for name, module in (("this", _tamso_gram), ("baseline", baseline)):
            # Calls shorter than `seconds` (a fixed --rows) are repeated for about that long.
            elapsed = []
            started = time.perf_counter()
            while not elapsed or time.perf_counter() - started < 0.8 * seconds:
                seconds_taken, results[name] = timed(
                    module, H, C, rows, default_ridge and module is _tamso_gram
                )
                elapsed.append(seconds_taken)
            times[name].append(float(np.median(elapsed)))
    return rows, {name: figures(H, C, rows, times[name], results[name]) for name in times}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("baseline", type=pathlib.Path)
    parser.add_argument("--K", type=int, nargs="+", default=[50, 100, 200])
    parser.add_argument("--workloads", nargs="+", choices=list(WORKLOADS), default=list(WORKLOADS))
    parser.add_argument("--seconds", type=float, default=0.3)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--default-ridge", action="store_true")
    arguments = parser.parse_args()
    baseline = load_module(arguments.baseline.resolve())

    print(
        "| workload | K | rows | this µs/row | baseline µs/row | baseline / this "
        "| worst KKT this, baseline | fallbacks this, baseline | steps this, baseline "
        "| start paths u/e/d/g this, baseline |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|")
    with (
        threadpoolctl.threadpool_limits(1, user_api="blas"),
        threadpoolctl.threadpool_limits(arguments.threads, user_api="openmp"),
    ):
        for workload in arguments.workloads:
            for K in arguments.K:
                H, C = make_problem(workload, K, max(2_000, 400_000 // K))
                rows, f = compare(
                    baseline,
                    H,
                    C,
                    arguments.seconds,
                    arguments.repeats,
                    arguments.rows,
                    arguments.default_ridge,
                )
                this, base = f["this"], f["baseline"]
                print(
                    f"| {workload} | {K} | {rows} | {this['us_per_row']:.3g} "
                    f"| {base['us_per_row']:.3g} | {base['us_per_row'] / this['us_per_row']:.2f} "
                    f"| {this['kkt']:.1e}, {base['kkt']:.1e} "
                    f"| {this['fallbacks']}, {base['fallbacks']} "
                    f"| {this['steps']:.1f}, {base['steps']:.1f} "
                    f"| {this['paths']}, {base['paths']} |",
                    flush=True,
                )


if __name__ == "__main__":
    main()
