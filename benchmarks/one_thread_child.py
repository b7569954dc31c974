"""The one-thread figures of one benchmark point, measured in a process of their own.

Started by compare_solvers.py with OMP_NUM_THREADS=1 (and the BLAS libraries held to one
thread); prints its results as JSON.
"""

import argparse
import json

from peers import DAQP, ProxSuiteBatch, Quadprog, ScipyNNLS, Tamso, proxsuite_has_batches
from timing import single_row_latency, solver_figures
from workloads import make_problem, rows_for


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workload")
    parser.add_argument("K", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("repeats", type=int)
    args = parser.parse_args()

    H, C = make_problem(args.workload, args.K, rows_for(args.K))
    solvers = {"tamso": Tamso, "scipy-nnls": ScipyNNLS, "daqp": DAQP, "quadprog": Quadprog}
    if proxsuite_has_batches():
        solvers["proxsuite-batch"] = ProxSuiteBatch
    results = [
        solver_figures(name, make(H, C, 1), H, C, 1, args.seconds, args.repeats)
        for name, make in solvers.items()
    ]
    latency = single_row_latency(H, C)
    print(json.dumps({"solvers": results, "single_row_call_us": latency}))


if __name__ == "__main__":
    main()
