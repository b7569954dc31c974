"""The one-thread figures of one benchmark point, measured in a process of their own.

Started by compare_solvers.py with OMP_NUM_THREADS=1 (and the BLAS libraries held to one
thread); prints its results as JSON.
"""

import argparse
import json

from peers import DAQP, ProxSuiteBatch, Quadprog, ScipyNNLS, Tamso, proxsuite_has_batches
from timing import measure, single_row_latency
from workloads import JITTER, make_problem, rows_for, worst_kkt

from tamso._tamso_native import batched_solve_nonneg_qp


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
    results = []
    for name, peer in solvers.items():
        us_per_row, X, sizes = measure(peer(H, C, 1), len(C), args.seconds, args.repeats)
        results.append(
            {
                "solver": name,
                "threads": 1,
                "us_per_row": us_per_row,
                "kkt": worst_kkt(H, C, X),
                **sizes,
            }
        )
    latency = single_row_latency(
        lambda H, c: batched_solve_nonneg_qp(H, c, jitter=JITTER), H, C[:1]
    )
    print(json.dumps({"solvers": results, "single_row_call_us": latency}))


if __name__ == "__main__":
    main()
