"""Peak memory of one large call of one of our methods, measured in a process of its own;
prints JSON.

The baseline is the process's resident size just before the call, with the interpreter, NumPy,
the module, its thread team and C already in place and the heap's free pages returned; the
peak is the kernel's high-water mark of the resident size, reset just before the call. The
call runs on a team of `threads`.
"""

import argparse
import ctypes
import gc
import json
import pathlib

import workloads
from peers import GRAM_METHOD
from provenance import module_digests
from thread_team import check, openmp_limit, openmp_settings

from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import status_bytes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workload")
    parser.add_argument("K", type=int)
    parser.add_argument("rows", type=int)
    parser.add_argument("threads", type=int)
    parser.add_argument("solver", choices=["tamso", "tamso-gram"])
    args = parser.parse_args()

    if args.solver == "tamso":

        def solve(C):
            return batched_solve_nonneg_qp(H, C, jitter=workloads.JITTER)
    else:

        def solve(C):
            return solve_nonneg_qp_batch(H, C, jitter=workloads.JITTER, method=GRAM_METHOD)

    H, C = workloads.make_problem(args.workload, args.K, args.rows)
    with openmp_limit(args.threads):
        # The thread team exists from here on.
        solve(C[:1000])
        gc.collect()
        # Hands the heap's free pages back to the kernel: otherwise a call smaller than the
        # problem's freed temporaries reuses pages that are already resident and looks free.
        ctypes.CDLL(None).malloc_trim(0)
        pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark
        baseline = status_bytes("VmRSS")
        X = solve(C)
        peak = status_bytes("VmHWM")
        team = {"openmp": openmp_settings()}
    check(f"{args.solver}'s peak memory", args.threads, team)
    print(
        json.dumps(
            {
                "solver": args.solver,
                "rows": args.rows,
                "threads": args.threads,
                "input_bytes": C.nbytes,
                # The Gram-space call also makes each row's iterations (int32), status and
                # path (int8 each), which the package drops unless asked for them.
                "output_bytes": X.nbytes + (6 * len(X) if args.solver == "tamso-gram" else 0),
                "peak_above_baseline_bytes": peak - baseline,
                "team": team,
                "modules": module_digests(),
            }
        )
    )


if __name__ == "__main__":
    main()
