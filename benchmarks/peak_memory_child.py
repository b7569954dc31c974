"""Peak memory of one large call, measured in a process of its own; prints JSON.

The baseline is the process's resident size just before the call, with the interpreter, NumPy,
the module, its thread team and C already in place; the peak is the kernel's high-water mark
of the resident size, reset just before the call.
"""

import argparse
import gc
import json
import os
import pathlib

import workloads  # first: it puts the tests' helpers on the path
from process_status import status_bytes

from tamso._tamso_native import batched_solve_nonneg_qp


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workload")
    parser.add_argument("K", type=int)
    parser.add_argument("rows", type=int)
    args = parser.parse_args()

    H, C = workloads.make_problem(args.workload, args.K, args.rows)
    # The thread team exists from here on.
    batched_solve_nonneg_qp(H, C[:1000], jitter=workloads.JITTER)
    gc.collect()
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark
    baseline = status_bytes("VmRSS")
    X = batched_solve_nonneg_qp(H, C, jitter=workloads.JITTER)
    peak = status_bytes("VmHWM")
    print(
        json.dumps(
            {
                "rows": args.rows,
                "threads": len(os.sched_getaffinity(0)),
                "input_bytes": C.nbytes,
                "output_bytes": X.nbytes,
                "peak_above_baseline_bytes": peak - baseline,
            }
        )
    )


if __name__ == "__main__":
    main()
