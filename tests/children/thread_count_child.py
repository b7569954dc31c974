"""Child process: solves a fixed set of seeded problems and writes the raw output bytes.

Run as  python thread_count_child.py OUT_FILE [LIMIT] ; the OpenMP team size comes from the
environment, or from threadpoolctl's OpenMP limit LIMIT set in this (the calling) thread.
Prints, as JSON, the thread count that threadpoolctl reports for our OpenMP runtime while
solving, and how many threads the process gained: the workers of the row loop's team.
"""

import contextlib
import json
import os
import sys

import numpy as np
import threadpoolctl

import tamso._tamso_native as native
from tamso.testing import random_pd, rank_deficient, unmixing


def problems():
    rng = np.random.default_rng(20261218)
    yield random_pd(rng, 20, 3000)
    yield rank_deficient(rng, 30, 1000, rank=10)
    yield unmixing(rng, 50, 600)
    # Ties and repeated rows.
    yield np.eye(6), np.tile([[2.0, 2.0, 1.0, 2.0, -1.0, 0.0]], (500, 1))
    H, C = random_pd(rng, 8, 400)
    C[::7, 3] = np.nan
    C[::11, 0] = np.inf
    yield H, C


def thread_count():
    return len(os.listdir("/proc/self/task"))


def main(out_file, limit=None):
    # OpenBLAS's sums can depend on its thread count, which OMP_NUM_THREADS also sets: the
    # inputs are made on one BLAS thread so that every child solves the same bits.
    with threadpoolctl.threadpool_limits(1, user_api="blas"):
        inputs = list(problems())
    before = thread_count()
    limits = (
        threadpoolctl.threadpool_limits(int(limit), user_api="openmp")
        if limit
        else contextlib.nullcontext()
    )
    with limits, open(out_file, "wb") as out:
        out.writelines(native.batched_solve_nonneg_qp(H, C).tobytes() for H, C in inputs)
        (openmp,) = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "openmp"]
    print(json.dumps({"reported": openmp["num_threads"], "workers": thread_count() - before}))


if __name__ == "__main__":
    main(*sys.argv[1:])
