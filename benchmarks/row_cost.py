"""A row's fixed cost in `method="gram_updates"`: this build against another build of its module,
side by side, on one thread.

    .venv/bin/python benchmarks/row_cost.py BASELINE_SO [--K 5 10 20 30] [--rows 36000]
        [--repeats 7]

BASELINE_SO is built as for benchmarks/gram_against_build.py (an ABI tag of its own). On the
NMF-like rows of every K, two cases:

- warm: the W step of an NMF near its end, each row warm-started from its own solution, so
  that its support does not change and it takes no step: the cost of a row that only loads,
  scales, factors its free block, checks and stores;
- cold: the same rows without a start.

Both modules solve the same rows in turn, A B A B ..., one call of every row each time; the
table gives the median µs per row of each, their ratio, the mean steps per row and the worst
optimality violation (the Gram-space method's own measure). OpenMP and BLAS run on one thread.
"""

import argparse
import os
import pathlib
import sys
import time

import numpy as np
import threadpoolctl

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "helpers"))

from gram_against_build import TOL, load_module
from qp_problems import gram_kkt_violation
from workloads import JITTER, make_problem

from tamso import _tamso_gram


def timed(module, H, C, X0):
    start = time.perf_counter()
    result = module.batched_solve_nonneg_qp_gram(H, C, X0, JITTER, 3 * len(H), TOL)
    return time.perf_counter() - start, result


def compare(baseline, H, C, X0, repeats):
    """{"this" | "baseline": (median µs per row, mean steps, worst KKT)}."""
    modules = {"this": _tamso_gram, "baseline": baseline}
    times = {name: [] for name in modules}
    results = {}
    for module in modules.values():
        timed(module, H, C, X0)  # warm-up
    for _ in range(repeats):
        for name, module in modules.items():
            elapsed, results[name] = timed(module, H, C, X0)
            times[name].append(elapsed)
    return {
        name: (
            float(np.median(times[name])) / len(C) * 1e6,
            float(np.mean(results[name][1])),
            float(np.max(gram_kkt_violation(H, C, results[name][0], JITTER))),
        )
        for name in modules
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("baseline", type=pathlib.Path)
    parser.add_argument("--K", type=int, nargs="+", default=[5, 10, 20, 30])
    parser.add_argument("--rows", type=int, default=36_000)
    parser.add_argument("--repeats", type=int, default=7)
    arguments = parser.parse_args()
    baseline = load_module(arguments.baseline.resolve())

    print(f"load average {os.getloadavg()[0]:.1f}")
    print(
        "| case | K | rows | this µs/row | baseline µs/row | baseline / this "
        "| steps this, baseline | worst KKT this, baseline |"
    )
    print("|---|---|---|---|---|---|---|---|")
    with (
        threadpoolctl.threadpool_limits(1, user_api="blas"),
        threadpoolctl.threadpool_limits(1, user_api="openmp"),
    ):
        for K in arguments.K:
            H, C = make_problem("nmf", K, arguments.rows)
            solution = _tamso_gram.batched_solve_nonneg_qp_gram(H, C, None, JITTER, 3 * K, TOL)[0]
            for case, X0 in (("warm", solution), ("cold", None)):
                f = compare(baseline, H, C, X0, arguments.repeats)
                (this, this_steps, this_kkt), (base, base_steps, base_kkt) = (
                    f["this"],
                    f["baseline"],
                )
                print(
                    f"| {case} | {K} | {len(C)} | {this:.3g} | {base:.3g} | {base / this:.2f} "
                    f"| {this_steps:.2f}, {base_steps:.2f} | {this_kkt:.1e}, {base_kkt:.1e} |",
                    flush=True,
                )
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
