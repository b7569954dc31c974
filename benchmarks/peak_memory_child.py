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

from workloads import JITTER, make_problem

from tamso._tamso_native import batched_solve_nonneg_qp


def resident_kib(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workload")
    parser.add_argument("K", type=int)
    parser.add_argument("rows", type=int)
    args = parser.parse_args()

    H, C = make_problem(args.workload, args.K, args.rows)
    batched_solve_nonneg_qp(H, C[:1000], jitter=JITTER)  # the thread team exists from here on
    gc.collect()
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark
    baseline = resident_kib("VmRSS")
    X = batched_solve_nonneg_qp(H, C, jitter=JITTER)
    peak = resident_kib("VmHWM")
    print(
        json.dumps(
            {
                "rows": args.rows,
                "threads": len(os.sched_getaffinity(0)),
                "input_bytes": C.nbytes,
                "output_bytes": X.nbytes,
                "peak_above_baseline_bytes": (peak - baseline) * 1024,
            }
        )
    )


if __name__ == "__main__":
    main()
