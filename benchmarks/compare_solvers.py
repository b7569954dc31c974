"""Time our batched solver against what users would pick instead, on the same problems.

For every workload and K: microseconds per row on one thread and on all cores, the ratio to
each peer, the scaling efficiency t1 / (T tT) beside that of T separate one-thread processes
(what the machine allows), the peak memory of a large call and the worst optimality violation
of every solver. Results go to a JSON file and a PNG plot.

    bash scripts/benchmark.sh [--K 5 20 50 100] [--workloads nmf dense] [--seconds 1.0]
"""

import argparse
import json
import pathlib
import platform

import numpy as np
from children import HERE, ONE_THREAD, child, independent_process_efficiency
from peers import ProxSuiteBatch, ScipyNNLSPool, Tamso, all_cores, proxsuite_has_batches
from plot import plot_results
from report import summarise
from timing import single_row_latency, solver_figures
from tqdm import tqdm
from workloads import JITTER, WORKLOADS, make_problem, rows_for


def all_core_figures(H, C, threads, seconds, repeats):
    solvers = {"tamso": Tamso, "scipy-nnls-pool": ScipyNNLSPool}
    if proxsuite_has_batches():
        solvers["proxsuite-batch"] = ProxSuiteBatch
    return [
        solver_figures(name, make(H, C, threads), H, C, threads, seconds, repeats)
        for name, make in solvers.items()
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--K", type=int, nargs="+", default=[5, 20, 50, 100])
    parser.add_argument("--workloads", nargs="+", choices=list(WORKLOADS), default=list(WORKLOADS))
    parser.add_argument("--seconds", type=float, default=1.0, help="least duration of a timing")
    parser.add_argument("--repeats", type=int, default=3, help="timings per figure (median)")
    parser.add_argument(
        "--memory-bytes", type=float, default=64e6, help="size of C in the memory check"
    )
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results" / "latest")
    args = parser.parse_args()

    threads = all_cores()
    results = {
        "machine": {
            "cores": threads,
            "processor": platform.processor() or platform.machine(),
            "python": platform.python_version(),
            "numpy": np.__version__,
        },
        "settings": {"seconds": args.seconds, "repeats": args.repeats, "jitter": JITTER},
        "proxsuite_batches": proxsuite_has_batches(),
        "points": [],
    }
    sweep = [(workload, K) for workload in args.workloads for K in args.K]
    for workload, K in tqdm(sweep, desc="benchmark", unit="point"):
        H, C = make_problem(workload, K, rows_for(K))
        solvers = all_core_figures(H, C, threads, args.seconds, args.repeats)
        latency = single_row_latency(H, C)
        one_thread = child(
            "one_thread_child.py", workload, K, args.seconds, args.repeats, env=ONE_THREAD
        )
        memory = child("peak_memory_child.py", workload, K, int(args.memory_bytes // (8 * K)))
        ceiling = independent_process_efficiency(workload, K, threads, args.seconds * args.repeats)
        results["points"].append(
            {
                "workload": workload,
                "K": K,
                "solvers": one_thread["solvers"] + solvers,
                "single_row_call_us": {
                    "1": one_thread["single_row_call_us"],
                    str(threads): latency,
                },
                "memory": memory,
                "independent_process_efficiency": ceiling,
            }
        )

    args.output.parent.mkdir(parents=True, exist_ok=True)
    summary = summarise(results)
    results["summary"] = summary["rows"]
    args.output.with_suffix(".json").write_text(json.dumps(results, indent=1) + "\n")
    plot_results(results, args.output.with_suffix(".png"))
    print(summary["text"])
    print(f"\nwrote {args.output.with_suffix('.json')} and {args.output.with_suffix('.png')}")


if __name__ == "__main__":
    main()
