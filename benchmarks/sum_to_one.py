"""The cost of the constraint sum(x) = 1: µs per row of `method="gram_updates"` with and without
`sum_to_one=True`, side by side on the same H and C, one thread and the whole team.

    .venv/bin/python benchmarks/sum_to_one.py [--K 10 30 100] [--rows 20000] [--repeats 5]
        [--baseline OTHER/_tamso_gram*.so]

Two workloads per K: spectral unmixing (endmembers of a common shape, abundances on the
simplex, noisy pixels: the constraint's own use) and the suite's NMF problem (sparse
abundances that do not sum to one: the constraint moves the optimum). The two variants run
alternately, each timing the median of --repeats calls; BLAS runs on one thread.
Prints a table and the mean iterations per row. With --baseline, another build of the module
(built as benchmarks/gram_against_build.py says) solves the same rows with the constraint,
call by call in turn with this build's native function (A B A B ...): two more columns give
its µs per row and its time over this build's.
"""

import argparse
import importlib.util
import pathlib
import time

import numpy as np
import threadpoolctl

from tamso import _tamso_gram
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import unmixing

JITTER, TOL = 1e-10, 1e-10


def endmember_pixels(rng, K, n_rows, bands=None):
    """Correlated endmembers E (K x bands), Dirichlet abundances, Y = A E + noise."""
    bands = 3 * K if bands is None else bands
    wavelengths = np.linspace(0.0, 1.0, bands)
    base = 0.5 + 0.3 * np.sin(6.0 * wavelengths)
    phases = rng.uniform(0, 3, (K, 1))
    E = base + 0.1 * np.cos(np.outer(rng.uniform(2, 30, K), wavelengths) + phases)
    abundances = rng.dirichlet(np.full(K, 0.5), size=n_rows)
    Y = abundances @ E + 1e-3 * rng.standard_normal((n_rows, bands))
    return E @ E.T, 2.0 * (Y @ E.T)


WORKLOADS = {"endmembers": endmember_pixels, "nmf": unmixing}


def time_call(H, C, sum_to_one, threads, repeats):
    with threadpoolctl.threadpool_limits(threads, user_api="openmp"):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            _, info = solve_nonneg_qp_batch(
                H, C, method="gram_updates", return_info=True, sum_to_one=sum_to_one
            )
            times.append(time.perf_counter() - start)
    return np.median(times) / len(C) * 1e6, info


def load_module(path):
    """The extension module at `path`, under a name of its own beside the installed one."""
    location = importlib.util.spec_from_file_location("_tamso_gram", path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def time_builds(modules, H, C, threads, repeats):
    """µs per row of each module's native call with the constraint, the calls in turn."""
    cap = max(200, 3 * len(H))
    times = [[] for _ in modules]
    with threadpoolctl.threadpool_limits(threads, user_api="openmp"):
        for _ in range(repeats):
            for module, elapsed in zip(modules, times, strict=True):
                start = time.perf_counter()
                module.batched_solve_nonneg_qp_gram_sum_to_one(H, C, None, JITTER, cap, TOL)
                elapsed.append(time.perf_counter() - start)
    return [np.median(t) / len(C) * 1e6 for t in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--K", type=int, nargs="+", default=[10, 30, 100])
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--baseline", type=pathlib.Path)
    arguments = parser.parse_args()
    baseline = None if arguments.baseline is None else load_module(arguments.baseline.resolve())
    import os

    team = len(os.sched_getaffinity(0))
    print(f"µs per row, median of {arguments.repeats}; team = {team} threads")
    print(
        f"{'workload':>10} {'K':>4} {'threads':>7} {'plain':>8} {'sum=1':>8} {'ratio':>6}"
        f" {'iter plain':>10} {'iter sum=1':>10} {'fallbacks':>9}"
        + ("" if baseline is None else f" {'this':>8} {'baseline':>8} {'b/this':>6}")
    )
    with threadpoolctl.threadpool_limits(1, user_api="blas"):
        for name, make in WORKLOADS.items():
            for K in arguments.K:
                H, C = make(np.random.default_rng([K, 7]), K, arguments.rows)
                for threads in (1, team):
                    rows = C if threads > 1 else C[: max(1000, len(C) // 10)]
                    plain, plain_info = time_call(H, rows, False, threads, arguments.repeats)
                    simplex, simplex_info = time_call(H, rows, True, threads, arguments.repeats)
                    builds = ""
                    if baseline is not None:
                        this, base = time_builds(
                            (_tamso_gram, baseline), H, rows, threads, arguments.repeats
                        )
                        builds = f" {this:8.2f} {base:8.2f} {base / this:6.2f}"
                    print(
                        f"{name:>10} {K:>4} {threads:>7} {plain:8.2f} {simplex:8.2f}"
                        f" {simplex / plain:6.2f} {plain_info.iterations.mean():10.2f}"
                        f" {simplex_info.iterations.mean():10.2f}"
                        f" {int((simplex_info.status != 0).sum()):9d}" + builds
                    )


if __name__ == "__main__":
    main()
