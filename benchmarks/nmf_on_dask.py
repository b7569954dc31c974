"""tamso.decomposition.nmf of a Dask Y on a LocalCluster of worker processes against the same
factorisation of the same Y in memory, on the same cores.

    bash scripts/benchmark.sh --nmf-dask [--rows 200000] [--workers 3] [--iterations 30]

Y is the synthetic non-negative data of benchmarks/nmf_vs_sklearn.py (rows × 200, rank 20),
persisted on the workers in --chunk rows a block before the clock starts, each block copied
there as data loaded with Dask would be made (a block that arrives inside a task's message
sits off its 8-byte boundary); both runs start from the same random factors and do
--iterations iterations (tol = 0), so that they do the same work. Each worker gets one Dask
thread and the cores shared among the workers (OMP_NUM_THREADS); the in-memory run has them
all. Reported: both times (the median of --repeats, alternating) and their ratio, whole and
per iteration (the median iteration of each run, leaving out the checks and the start), and
the largest relative difference between the two runs' errors over the iterations.
"""

import argparse
import os
import statistics
import time

import dask.array as da
import numpy as np
from distributed import wait
from nmf_vs_sklearn import start, synthetic
from worker_cluster import worker_cluster

from tamso.decomposition import nmf

RANK = 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument(
        "--chunk", type=int, default=None, help="rows per block of Y (default: 4 per worker)"
    )
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--iterations", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    args.chunk = args.chunk or -(-args.rows // (4 * args.workers))
    cores = os.process_cpu_count() or 1
    threads = max(1, cores // args.workers)
    Y = synthetic(args.rows, RANK)
    W0, H0 = start(Y, RANK, 0)
    settings = {"init": "custom", "H": H0, "max_iter": args.iterations, "tol": 0.0}
    print(
        f"{args.rows} × {Y.shape[1]}, rank {RANK}, {args.iterations} iterations; blocks of"
        f" {args.chunk} rows on {args.workers} workers × {threads} threads; in memory on"
        f" {cores} cores",
        flush=True,
    )
    with worker_cluster(args.workers, threads) as client:
        lazy = client.persist(da.from_array(Y, chunks=(args.chunk, -1)).map_blocks(np.copy))
        W_lazy = client.persist(da.from_array(W0, chunks=(args.chunk, -1)))
        wait([lazy, W_lazy])
        # Y's blocks spread evenly, as a cluster that loaded them over time would hold them.
        client.rebalance(lazy)

        def on_cluster():
            began = time.perf_counter()
            W, _, info = nmf(lazy, RANK, W=W_lazy, **settings)
            wait(W)
            return time.perf_counter() - began, info

        def in_memory():
            began = time.perf_counter()
            _, _, info = nmf(Y, RANK, W=W0, **settings)
            return time.perf_counter() - began, info

        rounds = [(on_cluster(), in_memory()) for _ in range(args.repeats + 1)][1:]
    cluster = statistics.median(r[0][0] for r in rounds)
    memory = statistics.median(r[1][0] for r in rounds)
    cluster_step = statistics.median(iteration_seconds(r[0][1]) for r in rounds)
    memory_step = statistics.median(iteration_seconds(r[1][1]) for r in rounds)
    errors_cluster, errors_memory = rounds[-1][0][1].errors, rounds[-1][1][1].errors
    difference = float(np.max(np.abs(errors_cluster - errors_memory) / errors_memory))
    print(
        f"cluster {cluster:.2f} s, in memory {memory:.2f} s: the cluster takes"
        f" {cluster / memory:.2f}× the in-memory time; per iteration {1e3 * cluster_step:.0f} ms"
        f" against {1e3 * memory_step:.0f} ms, {cluster_step / memory_step:.2f}×; errors"
        f" {errors_memory[0]:.5f} → {errors_memory[-1]:.5f}, largest relative difference"
        f" {difference:.1e}; load average {os.getloadavg()[0]:.1f}"
    )


def iteration_seconds(info):
    """The median time of one iteration of a run."""
    return float(np.median(np.diff(info.seconds)))


if __name__ == "__main__":
    main()
