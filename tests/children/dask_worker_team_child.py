"""Child process: a script that imports tamso at its top, then solves on a cluster of spawned
worker processes given OMP_NUM_THREADS=TEAM in their environment.

Run as  python dask_worker_team_child.py TEAM  with OMP_DISPLAY_AFFINITY=TRUE and
OMP_AFFINITY_FORMAT="tamso-team %P %N %n" in the environment: OpenMP then writes a line (process
id, team size, thread number) to standard error for each thread of a team that differs from the
thread's last one. Each way of solving a block on a worker runs on a worker of its own; prints,
as JSON, the process id of the worker of each and the largest difference between its results
and the in-memory call's, relative to the largest entry.
"""

import json
import os
import sys

import dask
import dask.array as da
import numpy as np
import threadpoolctl
from distributed import Client, LocalCluster

from tamso.decomposition import nmf
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import unmixing


def batches(H, C, method):
    """The Dask solution of C in blocks of 40 rows and the in-memory one."""
    lazy = solve_nonneg_qp_batch(H, da.from_array(C, chunks=(40, -1)), method=method)
    return lazy, solve_nonneg_qp_batch(H, C, method=method)


def factorisations(Y):
    """The W of a Dask NMF of Y and that of the in-memory one."""
    # Both starting factors of full rank, so that every step has one well-conditioned solution.
    start = {"init": "custom", "W": 0.5 + 0.01 * Y[:, :4], "H": 0.5 + 0.01 * Y[:4]}
    W, _, _ = nmf(da.from_array(Y, chunks=(60, -1)), 4, max_iter=2, tol=0.0, **start)
    expected, _, _ = nmf(Y, 4, max_iter=2, tol=0.0, **start)
    return W, expected


def main(team):
    rng = np.random.default_rng(20261219)
    H, C = unmixing(rng, 10, 120)
    Y = np.abs(rng.standard_normal((180, 12)))
    runs = {
        "factor_qr": lambda: batches(H, C, "factor_qr"),
        "gram_updates": lambda: batches(H, C, "gram_updates"),
        "nmf": lambda: factorisations(Y),
    }
    report = {"client": os.getpid()}
    with (
        dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}),
        LocalCluster(
            n_workers=len(runs),
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            env={"OMP_NUM_THREADS": team},
        ) as cluster,
        Client(cluster) as client,
        threadpoolctl.threadpool_limits(1, user_api="openmp"),
    ):
        pids = client.run(os.getpid)
        for (name, run), worker in zip(runs.items(), sorted(pids), strict=True):
            with dask.annotate(workers=[worker], allow_other_workers=False):
                lazy, expected = run()
                result = lazy.compute()
            difference = np.max(np.abs(result - expected)) / np.max(np.abs(expected))
            report[name] = {"pid": pids[worker], "difference": float(difference)}
    print(json.dumps(report))


if __name__ == "__main__":
    main(*sys.argv[1:])
