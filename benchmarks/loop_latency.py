"""Latency of single calls and of a user's alternating loop, for both methods, as users run them:
idle and beside one busy process, on one thread and on the default team.

    bash scripts/benchmark.sh --latency [--K 5 10 20 50] [--rows 1 64 640 6400]
                                        [--seconds 0.2] [--baseline SITE]

For every method, K and number of rows: the median latency of a call (milliseconds) on one
thread (threadpoolctl's OpenMP limit of 1) and on the default team (no limit), idle and with
one busy process beside it, which this benchmark starts (a Python loop spinning on one core)
and stops itself. Then a loop that alternates a NumPy product (BLAS on all its threads) with a
solve of its result, timed per iteration without any thread setting and with the settings a
user could tune by hand (threadpoolctl's limits of BLAS and of OpenMP); the ratio is to the
best of those.

Each build is measured in a process of its own. With --baseline SITE (a folder holding a
`tamso` package, as scripts/environment.sh's build_module_variant makes), that build is
measured too, alternately with the installed one in the same run, and printed beside it.
Results go to benchmarks/results/loop_latency.json.
"""

import argparse
import functools
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
METHODS = ("factor_qr", "gram_updates")
BUSY_LOOP = "while True: pass"


def median_ms(call, seconds, least=5, most=2000):
    """Median milliseconds of `call()`, after a warm-up call, over about `seconds`."""
    call()
    times = []
    started = time.perf_counter()
    while len(times) < least or (time.perf_counter() - started < seconds and len(times) < most):
        start = time.perf_counter_ns()
        call()
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times) / 1e6


def call_latencies(Ks, row_counts, seconds):
    """{method: {K: {rows: {"1": ms, "team": ms}}}} in this process."""
    import numpy as np
    import threadpoolctl
    from workloads import JITTER, make_problem

    from tamso.solvers import solve_nonneg_qp_batch

    results = {}
    for method in METHODS:
        for K in Ks:
            H, C = make_problem("nmf", K, max(row_counts))
            for n in row_counts:
                rows = np.ascontiguousarray(C[:n])
                call = functools.partial(
                    solve_nonneg_qp_batch, H, rows, jitter=JITTER, method=method
                )

                with threadpoolctl.threadpool_limits(1, user_api="openmp"):
                    one = median_ms(call, seconds)
                team = median_ms(call, seconds)
                results.setdefault(method, {}).setdefault(str(K), {})[str(n)] = {
                    "1": one,
                    "team": team,
                }
    return results


def alternating_loop(seconds, least=5, most=500):
    """Median milliseconds of the product, of the solve and of the whole iteration of a loop
    that multiplies NumPy arrays and then solves the result, for each method and each thread
    setting that a user might choose."""
    import numpy as np
    import threadpoolctl

    from tamso.solvers import solve_nonneg_qp_batch

    rng = np.random.default_rng(3)
    K, n, m = 20, 6400, 200
    W = rng.random((m, K))
    Y = rng.random((n, m))
    H = W.T @ W
    settings = {
        "none": {},
        "blas-1": {"blas": 1},
        "openmp-1": {"openmp": 1},
        "blas-1-openmp-1": {"blas": 1, "openmp": 1},
    }
    results = {}
    for method in METHODS:
        figures = {}
        for name, limits in settings.items():
            parts = {"product": [], "solve": [], "iteration": []}
            with threadpoolctl.threadpool_limits(limits=limits or None):
                started = time.perf_counter()
                while len(parts["iteration"]) < least or (
                    time.perf_counter() - started < seconds and len(parts["iteration"]) < most
                ):
                    start = time.perf_counter_ns()
                    C = 2.0 * (Y @ W)
                    middle = time.perf_counter_ns()
                    solve_nonneg_qp_batch(H, C, method=method)
                    end = time.perf_counter_ns()
                    parts["product"].append(middle - start)
                    parts["solve"].append(end - middle)
                    parts["iteration"].append(end - start)
            figures[name] = {part: statistics.median(ns[1:]) / 1e6 for part, ns in parts.items()}
        results[method] = figures
    return results


def child_main(arguments):
    import tamso

    report = {
        "package": str(pathlib.Path(tamso.__file__).parent),
        "calls": call_latencies(arguments.K, arguments.rows, arguments.seconds),
        "loop": alternating_loop(max(arguments.seconds, 0.5)),
    }
    print(json.dumps(report))


def measure_build(site, arguments):
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env.pop(name, None)
    if site is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [site, env.get("PYTHONPATH")]))
    command = [sys.executable, str(HERE / "loop_latency.py"), "--child"]
    command += ["--K", *map(str, arguments.K), "--rows", *map(str, arguments.rows)]
    command += ["--seconds", str(arguments.seconds)]
    completed = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    if completed.returncode != 0:
        raise RuntimeError(f"the measuring process failed:\n{completed.stderr}")
    return json.loads(completed.stdout)


def with_busy_process(measure):
    """Runs measure() while one other process keeps a core busy."""
    busy = subprocess.Popen([sys.executable, "-c", BUSY_LOOP])
    try:
        time.sleep(0.5)  # running, and seen by the scheduler as a busy task
        return measure()
    finally:
        busy.kill()
        busy.wait()


def print_calls(builds, conditions):
    names = list(builds)
    header = f"{'method':>12} {'K':>3} {'rows':>5} {'condition':>9}"
    for name in names:
        header += f" | {name + ' 1 thr':>14} {name + ' team':>14} {'ratio':>6}"
    print(header)
    first = builds[names[0]]["idle"]["calls"]
    for method, by_K in first.items():
        for K, by_rows in by_K.items():
            for n in by_rows:
                for condition in conditions:
                    line = f"{method:>12} {K:>3} {n:>5} {condition:>9}"
                    for name in names:
                        figures = builds[name][condition]["calls"][method][K][n]
                        idle = builds[name]["idle"]["calls"][method][K][n]
                        best_idle = min(idle["1"], idle["team"])
                        line += (
                            f" | {figures['1']:14.4f} {figures['team']:14.4f}"
                            f" {figures['team'] / best_idle:6.2f}"
                        )
                    print(line)


def print_loops(builds, conditions):
    print("\nalternating loop (NumPy product, then a solve of 6400 x 20), ms per iteration:")
    print("product + solve = iteration (medians of each) for each thread setting")
    for name, by_condition in builds.items():
        for condition in conditions:
            for method, figures in by_condition[condition]["loop"].items():
                best = min(f["iteration"] for f in figures.values())
                shown = "  ".join(
                    f"{setting} {f['product']:.2f}+{f['solve']:.2f}={f['iteration']:.2f}"
                    for setting, f in figures.items()
                )
                print(
                    f"{name:>9} {condition:>5} {method:>12}: {shown};"
                    f" none / best = {figures['none']['iteration'] / best:.2f}"
                )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--K", type=int, nargs="+", default=[5, 10, 20, 50])
    parser.add_argument("--rows", type=int, nargs="+", default=[1, 64, 640, 6400])
    parser.add_argument("--seconds", type=float, default=0.2)
    parser.add_argument("--baseline", help="a site folder with another build's tamso package")
    parser.add_argument("--output", default=str(HERE / "results" / "loop_latency.json"))
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        return child_main(arguments)

    sites = {"this": None}
    if arguments.baseline:
        sites["baseline"] = str(pathlib.Path(arguments.baseline).resolve())
    conditions = ("idle", "busy")
    builds = {name: {} for name in sites}
    for condition in conditions:
        for name, site in sites.items():
            if condition == "idle":
                builds[name][condition] = measure_build(site, arguments)
            else:
                measure = functools.partial(measure_build, site, arguments)
                builds[name][condition] = with_busy_process(measure)
    print("latency of one call, ms (median); ratio: the team's over the better idle figure")
    print_calls(builds, conditions)
    print_loops(builds, conditions)
    with open(arguments.output, "w") as out:
        json.dump({"cores": len(os.sched_getaffinity(0)), "builds": builds}, out, indent=1)


if __name__ == "__main__":
    sys.exit(main())
