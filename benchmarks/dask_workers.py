"""A Dask cluster of worker processes against one process on the same cores, same rows.

    python benchmarks/dask_workers.py [--workers 3] [--threads 5] [--rows 900000] ...

Like a user's script, this one imports tamso at its top, so every spawned worker loads the
module while the nanny's environment still says OMP_NUM_THREADS=1; the cluster gives each worker
OMP_NUM_THREADS=THREADS (LocalCluster's env) and one Dask thread. The rows are put on the
workers first; each timing solves them all (`persist` and wait), block by block. The one process
solves the same rows in memory with an OpenMP limit of WORKERS × THREADS. Prints, for each
method, the median seconds of both, the ratio of their rates (the cluster's over the process's;
1 means no loss from splitting the cores among processes) and the threads that were busy in
each worker during the cluster's timings. --threads defaults to the machine's cores shared
among the workers, at most 5.
"""

import argparse
import os
import statistics
import time

import dask.array as da
import numpy as np
from distributed import futures_of, wait
from thread_team import busy_count, cpu_ns_by_thread, openmp_limit
from worker_cluster import worker_cluster

from tamso.solvers import solve_nonneg_qp_batch

METHODS = ("factor_qr", "gram_updates")


def arguments():
    cores = os.process_cpu_count() or 1
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None, help="OpenMP threads per worker")
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--chunk", type=int, default=100_000, help="rows per block")
    parser.add_argument("--sources", type=int, default=20, help="K, the number of variables")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--methods", nargs="+", choices=METHODS, default=list(METHODS))
    args = parser.parse_args()
    if args.threads is None:
        args.threads = max(1, min(5, cores // args.workers))
    return args


def unmixing(K, rows, chunk, bands=60):
    """H = E E' and the Dask C = 2 Y E' for non-negative sources E (K × bands) and mixtures Y of
    them with noise, made block by block where they are computed."""
    rng = np.random.default_rng(0)
    E = rng.random((K, bands))
    lazy = da.random.default_rng(rng)
    weights = lazy.random((rows, K), chunks=(chunk, -1))
    Y = weights @ E + 0.01 * lazy.standard_normal((rows, bands), chunks=(chunk, -1))
    return E @ E.T, 2.0 * (Y @ E.T)


def median_seconds(timed_runs, repeats):
    """The median seconds of each of `timed_runs` over `repeats` rounds, each round running all
    of them in turn (so that both sides see the same load), after one round to warm up (thread
    teams, the workers' first tasks)."""
    rounds = [[run() for run in timed_runs] for _ in range(repeats + 1)][1:]
    return [statistics.median(column) for column in zip(*rounds, strict=True)]


def task_keys(dask_scheduler):
    """The keys of the tasks that the scheduler holds."""
    return set(dask_scheduler.tasks)


def task_thread_times():
    """CPU nanoseconds of each thread of the calling worker process but its main thread, which
    runs the worker's event loop: the threads that tasks run on and their OpenMP teams."""
    times = cpu_ns_by_thread("self")
    times.pop(str(os.getpid()), None)
    return times


def main():
    args = arguments()
    total = args.workers * args.threads
    H, lazy_C = unmixing(args.sources, args.rows, args.chunk)
    print(
        f"{args.rows} rows, K = {args.sources}, blocks of {args.chunk} rows;"
        f" {args.workers} worker processes x {args.threads} OpenMP threads"
        f" against one process of {total} threads ({os.process_cpu_count()} cores)"
    )
    with worker_cluster(args.workers, args.threads) as client:
        rows = client.persist(lazy_C)
        C = rows.compute()
        for method in args.methods:

            def on_cluster(method=method):
                X = solve_nonneg_qp_batch(H, rows, method=method).persist()
                wait(X)
                return X

            def timed_on_cluster(method=method):
                start = time.perf_counter()
                X = on_cluster(method)
                seconds = time.perf_counter() - start
                keys = {future.key for future in futures_of(X)}
                del X
                # The next run's blocks have the same keys: it must not find these.
                while keys & client.run_on_scheduler(task_keys):
                    time.sleep(0.01)
                return seconds

            def in_process(method=method):
                with openmp_limit(total):
                    return solve_nonneg_qp_batch(H, C, method=method)

            def timed_in_process(method=method):
                start = time.perf_counter()
                in_process(method)
                return time.perf_counter() - start

            before = client.run(task_thread_times)
            cluster_seconds, process_seconds = median_seconds(
                [timed_on_cluster, timed_in_process], args.repeats
            )
            after = client.run(task_thread_times)
            same = on_cluster().compute().tobytes() == in_process().tobytes()
            busy = sorted(busy_count(before[w], after[w]) for w in after)
            print(
                f"{method:>12}: cluster {cluster_seconds:.3f} s, one process"
                f" {process_seconds:.3f} s, ratio {process_seconds / cluster_seconds:.2f};"
                f" busy task threads per worker {busy}; same bits: {same}"
            )


if __name__ == "__main__":
    main()
