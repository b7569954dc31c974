"""Child process: solves a fixed set of seeded problems by the Gram-space method, without and
with the constraint sum(x) = 1, and writes the raw bytes of X, the iterations, the statuses and
the start paths.

Run as  python gram_thread_count_child.py OUT_FILE ; the OpenMP team size comes from the
environment. Prints, as JSON, how many threads the process gained in a first call of three rows
and then in the calls of many ("workers"), and how many threads other than the calling one
used the processor ("busy_helpers") in calls made once those threads exist: 200 calls of three
rows, a call of 2000 rows, and that call again under threadpoolctl's limits of 2 and 1.
"""

import json
import os
import sys
import threading
import time

import numpy as np
import threadpoolctl

from tamso._tamso_gram import batched_solve_nonneg_qp_gram as solve_gram
from tamso._tamso_gram import batched_solve_nonneg_qp_gram_sum_to_one as solve_sum_to_one
from tamso.testing import nearly_rank_deficient_unmixing, random_pd, rank_deficient, unmixing


def problems():
    """(H, C, X0, jitter, max_iter, tol), covering every status and every start path."""
    rng = np.random.default_rng(20261219)
    yield *random_pd(rng, 20, 2000), None, 1e-10, 100, 1e-10
    yield *rank_deficient(rng, 30, 800, rank=10), None, 1e-10, 100, 1e-10
    # Rows started by the dual, and with a cap of 6 steps, duals given up.
    H, C = nearly_rank_deficient_unmixing(rng, 30, 600)
    yield H, C, None, 1e-10, 100, 1e-10
    yield H, C, None, 1e-10, 6, 1e-10
    H, C = unmixing(rng, 50, 500)
    yield H, C, np.maximum(C / np.abs(C).max(), 0.0), 1e-10, 100, 1e-10
    yield H, C, None, 1e-10, 0, 1e-10
    # Cold NMF-like rows: the dual from x0's negative entries, its point certified.
    yield H, C, None, 1e-10, 100, 1e-10
    # Ties and repeated rows.
    yield np.eye(6), np.tile([[2.0, 2.0, 1.0, 2.0, -1.0, 0.0]], (300, 1)), None, 0.0, 100, 1e-10
    H, C = random_pd(rng, 8, 400)
    H[2, :] = H[:, 2] = 0.0
    C[::7, 3] = np.nan
    C[::11, 0] = np.inf
    C[::5, 2] = np.abs(C[::5, 2])
    X0 = np.ones_like(C)
    X0[::13, 4] = np.nan
    yield H, C, X0, 1e-10, 100, 1e-10


# Long enough for any thread that was woken to have run, even on a busy machine.
SETTLE_SECONDS = 0.5


def thread_count():
    return len(os.listdir("/proc/self/task"))


def other_threads_cpu_ns():
    """The processor time of every thread of this process but the calling one, by thread id."""
    times = {}
    for task in os.listdir("/proc/self/task"):
        if int(task) != threading.get_native_id():
            with open(f"/proc/self/task/{task}/schedstat") as stat:
                times[task] = int(stat.read().split()[0])
    return times


def busy_helpers(call):
    """How many threads other than the calling one ran while `call()` did, or after it because
    of it: a helper that was woken late runs after the call has returned."""
    time.sleep(SETTLE_SECONDS)
    before = other_threads_cpu_ns()
    call()
    time.sleep(SETTLE_SECONDS)
    after = other_threads_cpu_ns()
    return sum(ns > before.get(task, 0) for task, ns in after.items())


def main(out_file):
    # OpenBLAS's sums can depend on its thread count, which OMP_NUM_THREADS also sets: the
    # inputs are made on one BLAS thread so that every child solves the same bits.
    with threadpoolctl.threadpool_limits(1, user_api="blas"):
        inputs = list(problems())
    before = thread_count()
    H, C, *_ = inputs[0]
    solve_gram(H, C[:3], None, 1e-10, 100, 1e-10)
    workers = [thread_count() - before]
    with open(out_file, "wb") as out:
        for solve in (solve_gram, solve_sum_to_one):
            for arguments in inputs:
                out.writelines(result.tobytes() for result in solve(*arguments))
    workers.append(thread_count() - before)

    def small_calls():
        for _ in range(200):
            solve_gram(H, C[:3], None, 1e-10, 100, 1e-10)

    def limited_call(limit):
        with threadpoolctl.threadpool_limits(limit, user_api="openmp"):
            solve_gram(H, C, None, 1e-10, 100, 1e-10)

    busy = {
        "small": busy_helpers(small_calls),
        "large": busy_helpers(lambda: solve_gram(H, C, None, 1e-10, 100, 1e-10)),
        "limit-2": busy_helpers(lambda: limited_call(2)),
        "limit-1": busy_helpers(lambda: limited_call(1)),
    }
    print(json.dumps({"workers": workers, "busy_helpers": busy}))


if __name__ == "__main__":
    main(*sys.argv[1:])
