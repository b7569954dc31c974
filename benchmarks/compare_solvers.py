"""Time our batched solvers against what users would pick instead, on the same problems.

    bash scripts/benchmark.sh [--K 5 20 50 100 200] [--workloads nmf dense] [--seconds 0.2]
                              [--repeats 3] [--quick] [pyperf options: --processes 4, --rigorous]

pyperf runs every figure (one solver, one workload, one K, one thread count) in worker
processes of its own: it calibrates how many rows a value solves so that it lasts at least
--seconds, warms up, takes --repeats values per process and records the machine (CPU, load,
date, Python). Every value is microseconds per row. What is ours: the peers (peers.py), the
problems (workloads.py), the team each figure ran on, measured in its timed calls and refused
when it is not the one the figure claims (thread_team.py), the worst optimality violation of
its solutions, the time of a call of one row, the peak memory of a large call of ours, the
tables (report.py) and the plot (plot.py).

Writes OUTPUT.json (medians, spreads, teams and accuracy by point, with the commit and how the
native modules were built), OUTPUT.pyperf.json (pyperf's own record of every run, for
`python -m pyperf show` or `compare_to`) and OUTPUT.png; OUTPUT defaults to
benchmarks/results/latest. --quick is a smoke test: K = 5, one process per figure (after
pyperf's calibration) with one warm-up and one value of 0.2 s.
"""

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import time

import pyperf
from peers import ALL_CORE_SOLVERS, GRAM_METHOD, ONE_THREAD_SOLVERS, OURS, all_cores
from thread_team import (
    FIGURES,
    TEAM_HOOK,
    BusyCounter,
    TeamMismatch,
    check,
    openmp_limit,
    openmp_settings,
)
from thread_team import record as record_team
from workloads import JITTER, WORKLOADS, make_problem, rows_for

from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import kkt_violation

HERE = pathlib.Path(__file__).resolve().parent
# A memory call of one of ours lasts about this long at most: fewer rows at large K.
MEMORY_CALL_SECONDS = 10.0
# The fewest rows a timed call gives each thread of its team.
ROWS_PER_THREAD = 16
BLAS_ONE_THREAD = {"OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
# In --quick mode a value lasts this long: on a loaded machine a shorter one may see a thread
# of the team that the kernel did not run, and refuse the figure.
QUICK_SECONDS = 0.2


def options(argv):
    """Our options, and the rest for pyperf."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], allow_abbrev=False)
    parser.add_argument("--K", type=int, nargs="+", default=[5, 20, 50, 100, 200])
    parser.add_argument("--workloads", nargs="+", choices=list(WORKLOADS), default=list(WORKLOADS))
    parser.add_argument("--seconds", type=float, default=0.2, help="least duration of a value")
    parser.add_argument("--repeats", type=int, default=3, help="values per worker process")
    parser.add_argument("--quick", action="store_true", help="smoke test: K = 5, one value")
    parser.add_argument(
        "--memory-bytes", type=float, default=32e6, help="most bytes of C in the memory check"
    )
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results" / "latest")
    ours, rest = parser.parse_known_args(argv)
    if ours.quick:
        ours.K, ours.memory_bytes = [5], min(ours.memory_bytes, 2e6)
        ours.seconds, ours.repeats = QUICK_SECONDS, 1
        rest = ["--processes", "1", "--warmups", "1", *rest]
    return ours, rest


def forwarded(ours):
    """Our options as a worker process gets them."""
    return [
        *("--K", *map(str, ours.K)),
        *("--workloads", *ours.workloads),
        *("--memory-bytes", str(ours.memory_bytes)),
    ]


_problems = {}


def problem(workload, K):
    """The point's H and C, made once per process, only in the worker that times it."""
    if (workload, K) not in _problems:
        _problems[(workload, K)] = make_problem(workload, K, rows_for(K))
    return _problems[(workload, K)]


def refuse_on_mismatch(name, threads, team):
    """Marks this worker's run as refused when its team is not `threads`: the worker still
    ends its run, and the main process reports the figure as refused, with the reason."""
    try:
        check(name, threads, team)
    except TeamMismatch as mismatch:
        FIGURES["refused"] = str(mismatch)


class SolverTiming:
    """pyperf's time function for one solver at one point on a team of `threads`.

    A call for `loops` rows solves the leading min(loops, max_rows) rows, again as many times
    as it takes to reach `loops`, and at least ROWS_PER_THREAD rows for each thread, so that
    every thread of the team has work even while pyperf calibrates; only the solves are timed,
    with the team measured in them, and the time is scaled to `loops` rows. The first call at
    each size also measures the optimality of the solutions, untimed."""

    def __init__(self, runner, name, make, workload, K, threads):
        self.runner, self.name, self.make = runner, name, make
        self.workload, self.K, self.threads = workload, K, threads
        self.peer, self.prepared = None, None

    def __call__(self, loops):
        if self.peer is None:
            self.peer = self.make(*problem(self.workload, self.K), self.threads)
        peer = self.peer
        n = min(max(loops, ROWS_PER_THREAD * self.threads), peer.max_rows)
        calls = math.ceil(loops / n)
        with peer.thread_limit():
            if self.prepared != n:
                peer.prepare(n)
                H, C = problem(self.workload, self.K)
                X = peer.solve()
                kkt = kkt_violation(H, C[:n], X, JITTER, relative_jitter=peer.relative_jitter)
                FIGURES["kkt"] = float(kkt.max())
                FIGURES["rows_per_call"] = n
                self.prepared = n
            with peer.busy_counter() as counter:
                start = time.perf_counter()
                for _ in range(calls):
                    peer.solve()
                elapsed = time.perf_counter() - start
            team = {"busy": counter.busy, **peer.team()}
        # While pyperf doubles the rows to calibrate, the first calls are too small to keep
        # every thread busy: their team is recorded but not held to the claim.
        if self.runner.args.calibrate_loops:
            team["busy"] = None
        record_team(self.threads, team)
        refuse_on_mismatch(f"{self.name} on {self.workload} K={self.K}", self.threads, team)
        return elapsed * loops / (calls * n)


def single_row_latency(method, workload, K, threads):
    """pyperf's time function for `loops` calls of the public function on C's first row as a
    1 × K batch, on a team of `threads`. Threads without a row only wake and wait, so how many
    of them look busy varies: the runtime's setting is what decides the team here."""
    options = {"jitter": JITTER} if method is None else {"jitter": JITTER, "method": method}

    def time_calls(loops):
        H, C = problem(workload, K)
        row = C[:1]
        with openmp_limit(threads):
            with BusyCounter() as counter:
                start = time.perf_counter()
                for _ in range(loops):
                    solve_nonneg_qp_batch(H, row, **options)
                elapsed = time.perf_counter() - start
            team = {"openmp": openmp_settings()}
        record_team(threads, {**team, "busy": counter.busy})
        name = f"the 1-row call of {method or 'the default method'}"
        refuse_on_mismatch(name, threads, team)
        return elapsed

    return time_calls


def figures(ours):
    """(name, time function, record) of every figure, in the same order in every process."""
    cores, smallest = all_cores(), min(ours.K)
    found = []
    for workload in ours.workloads:
        for K in ours.K:
            point = {"workload": workload, "K": K}
            kinds = [(ONE_THREAD_SOLVERS, 1), (ALL_CORE_SOLVERS, cores)]
            for solvers, threads in kinds:
                for solver, make in solvers.items():
                    entry = {**point, "solver": solver, "threads": threads}
                    reason = make.unavailable()
                    if reason is not None:
                        found.append((None, None, {**entry, "skipped": reason}))
                        continue
                    name = f"{workload} K={K} {solver} {threads}t"
                    timing = SolverTiming(None, solver, make, workload, K, threads)
                    found.append((name, timing, entry))
            # The time of a call of one row is the fixed cost of a call: at the smallest K.
            for solver in OURS if smallest == K else ():
                method = GRAM_METHOD if solver == "tamso-gram" else None
                for threads in sorted({1, cores}):
                    entry = {**point, "solver": solver, "threads": threads, "one_row_call": True}
                    name = f"{workload} K={K} {solver} 1-row call {threads}t"
                    found.append((name, single_row_latency(method, workload, K, threads), entry))
    return found


def run_figure(benchmark):
    """A figure's entry in the results: pyperf's statistics in µs per row, its runs' teams
    and the worst optimality violation of its solutions."""
    runs = [run for run in benchmark.get_runs() if run.values]
    metadata = [run.get_metadata() for run in benchmark.get_runs()]
    refused = sorted({m["refused"] for m in metadata if "refused" in m})
    if refused:
        return {"refused": refused}
    metadata = [run.get_metadata() for run in runs]
    values = benchmark.get_values()
    entry = {
        "us_per_row": benchmark.median() * 1e6,
        "us_per_row_mean": benchmark.mean() * 1e6,
        "us_per_row_stdev": (benchmark.stdev() if len(values) > 1 else 0.0) * 1e6,
        "values": len(values),
        "processes": len(runs),
        "loops": metadata[0].get("loops"),
        "teams": [team for m in metadata for team in json.loads(m.get("team", "[]"))],
        "load_average_1min": [m.get("load_avg_1min") for m in metadata],
    }
    kkt = [m["kkt"] for m in metadata if "kkt" in m]
    if kkt:
        entry["kkt"] = max(kkt)
        entry["rows_per_call"] = metadata[0].get("rows_per_call")
    return entry


def peak_memory(workload, K, threads, solver, us_per_row, memory_bytes):
    """The peak memory of a large call of one of ours, in a process of its own, on as many rows
    as `memory_bytes` of C holds or as fit in MEMORY_CALL_SECONDS at the speed measured."""
    rows = int(memory_bytes // (8 * K))
    in_time = int(MEMORY_CALL_SECONDS * 1e6 / us_per_row)
    command = [sys.executable, str(HERE / "peak_memory_child.py"), workload, str(K)]
    command += [str(max(1000, min(rows, in_time))), str(threads), solver]
    completed = subprocess.run(command, capture_output=True, text=True, check=False)
    if completed.returncode != 0:
        sys.exit(f"error: {' '.join(command)} failed:\n{completed.stderr}")
    return {**json.loads(completed.stdout), "bounded_by_time": in_time < rows}


def results_of(ours, measured, provenance, machine):
    """The JSON's content: every point's figures, skipped solvers, 1-row calls and memory."""
    points = {}
    for entry in measured:
        key = (entry["workload"], entry["K"])
        point = points.setdefault(
            key,
            {"workload": key[0], "K": key[1], "solvers": [], "skipped": [], "one_row_call": []},
        )
        if "skipped" in entry or "refused" in entry:
            point["skipped"].append(entry)
        elif entry.pop("one_row_call", False):
            entry["us_per_call"] = entry.pop("us_per_row")
            point["one_row_call"].append(entry)
        else:
            point["solvers"].append(entry)
    for point in points.values():
        point["memory"] = {
            entry["solver"]: peak_memory(
                point["workload"],
                point["K"],
                machine["cores"],
                entry["solver"],
                entry["us_per_row"],
                ours.memory_bytes,
            )
            for entry in point["solvers"]
            if entry["solver"] in OURS and entry["threads"] == machine["cores"]
        }
    machine["load_average_1min_after"] = os.getloadavg()[0]
    return {
        "machine": machine,
        "provenance": provenance,
        "settings": {
            "seconds": ours.seconds,
            "repeats": ours.repeats,
            "quick": ours.quick,
            "jitter": JITTER,
            "pyperf": pyperf.__version__,
        },
        "points": list(points.values()),
    }


def main():
    ours, rest = options(sys.argv[1:])
    runner = pyperf.Runner(
        processes=2,
        values=ours.repeats,
        min_time=ours.seconds,
        hooks=[TEAM_HOOK],
        add_cmdline_args=lambda command, _: command.extend(forwarded(ours)),
    )
    runner.argparser.set_defaults(hook=[TEAM_HOOK.name])
    args = runner.parse_args(rest)
    if not args.worker:
        # Imported here: the workers need none of it.
        from provenance import everything

        provenance = everything()
        machine = {"cores": all_cores(), "load_average_1min_before": os.getloadavg()[0]}
    # The workers' own array work (making the problems, checking the solutions) runs on one BLAS
    # thread, so that no BLAS thread spins beside the solvers' teams after a product and the
    # busy threads counted are theirs. Set in the environment, it holds every BLAS library from
    # its loading on, SciPy's own OpenBLAS too, which threadpoolctl's limit would miss when it
    # is loaded after the limit is set.
    os.environ.update(BLAS_ONE_THREAD)
    args.inherit_environ = [*(args.inherit_environ or []), *BLAS_ONE_THREAD]
    measured, benchmarks = [], []
    for name, timing, entry in figures(ours):
        if name is None:
            measured.append(entry)
            continue
        if isinstance(timing, SolverTiming):
            timing.runner = runner
        benchmark = runner.bench_time_func(name, timing)
        if benchmark is not None and not args.worker:
            benchmarks.append(benchmark)
            measured.append({**entry, **run_figure(benchmark)})
    if args.worker:
        return

    machine["cpu_model"] = benchmarks[0].get_metadata().get("cpu_model_name")
    write(ours.output, results_of(ours, measured, provenance, machine), benchmarks)
    refused = [entry for entry in measured if "refused" in entry]
    if refused:
        sys.exit(f"error: {len(refused)} figure(s) refused: " + "; ".join(refused[0]["refused"]))


def write(output, results, benchmarks):
    from plot import plot_results
    from report import summarise

    output.parent.mkdir(parents=True, exist_ok=True)
    summary = summarise(results)
    results["summary"] = summary["rows"]
    output.with_suffix(".json").write_text(json.dumps(results, indent=1) + "\n")
    pyperf.BenchmarkSuite(benchmarks).dump(str(output.with_suffix(".pyperf.json")), replace=True)
    plot_results(results, output.with_suffix(".png"))
    print(summary["text"])
    print(f"\nwrote {output.with_suffix('.json')}, {output.with_suffix('.pyperf.json')} and .png")


if __name__ == "__main__":
    main()
