"""tamso.decomposition.nmf and solve_nonneg_lstsq of a Y read from disk, block by block each
pass, by a LocalCluster of workers with a memory limit, beside the same calls in memory on the
same cores; then, with --big-rows, the same on disk for a Y that no single process here could
hold.

    bash scripts/benchmark.sh --nmf-disk [--rows 400000] [--big-rows 0] [--workers 3]
        [--limit-gib 2.5] [--iterations 5] [--directory /tmp]

Y (rows × 200, rank 10 plus noise) is written to an npy stack of blocks of --chunk rows in a
temporary folder of --directory, which is removed at the end. Each NMF starts from random
factors and does --iterations iterations (tol = 0); the figure compared is the time per
iteration and row, from the NMF's own clock (after the checks and the first W step). The least
squares solve every row of Y against a design of 20 columns (rows of X streamed to disk on the
cluster). Each worker gets one Dask thread and the cores shared among the workers
(OMP_NUM_THREADS); the in-memory calls have them all. The NMF of the first Y also runs with Y
held on the workers, to tell the cost of reading it from the cost of the cluster. Every cluster
run is watched: the peak memory of each worker, and whether any was paused or restarted.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import dask
import dask.array as da
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "helpers"))

from memory_limited_cluster import memory_limited_client, worker_watch

from tamso.decomposition import nmf
from tamso.solvers import solve_nonneg_lstsq

COLUMNS, RANK, DESIGN = 200, 10, 20


def write(path, rows, chunk):
    """Y = W H + noise, non-negative, written block by block; returns the design of the least
    squares: H's rows and others, as columns."""
    rng = da.random.default_rng(rows)
    H = np.random.default_rng(rows).random((RANK, COLUMNS))
    W = rng.random((rows, RANK), chunks=(chunk, RANK)) * (rng.random((rows, RANK)) < 0.3)
    Y = W @ H + 0.05 * rng.random((rows, COLUMNS), chunks=(chunk, COLUMNS))
    began = time.perf_counter()
    with dask.config.set(scheduler="threads"):
        da.to_npy_stack(path, Y, axis=0)
    others = np.random.default_rng(rows + 1).random((DESIGN - RANK, COLUMNS))
    print(f"wrote {Y.nbytes / 1e9:.2f} GB in {time.perf_counter() - began:.1f} s", flush=True)
    return np.ascontiguousarray(np.vstack([H, others]).T)


def per_row_iteration(info, rows):
    return (info.seconds[-1] - info.seconds[0]) / info.n_iter / rows


def nmf_run(Y, iterations):
    began = time.perf_counter()
    # On a cluster W is left on the workers, persisted, as the loop made it.
    _, _, info = nmf(Y, RANK, init="random", random_state=0, max_iter=iterations, tol=0.0)
    return time.perf_counter() - began, per_row_iteration(info, Y.shape[0])


def lstsq_run(A, B, out):
    began = time.perf_counter()
    X = solve_nonneg_lstsq(A, B)
    if isinstance(X, da.Array):
        da.to_npy_stack(out, X, axis=0)
        shutil.rmtree(out)
    return time.perf_counter() - began


def watched(client, limit):
    watches = client.run(worker_watch)
    paused = [address for address, watch in watches.items() if watch["paused"]]
    restarted = len(client.started_workers - set(client.scheduler_info()["workers"]))
    peak = max(watch["peak"] for watch in watches.values())
    return (
        f"peak worker memory {peak / limit:.0%} of its limit, paused {paused},"
        f" restarted {restarted}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=400_000)
    parser.add_argument("--big-rows", type=int, default=0, help="a second Y on disk (0: none)")
    parser.add_argument("--chunk", type=int, default=25_000, help="rows per block of Y")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--limit-gib", type=float, default=2.5, help="each worker's limit")
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--directory", default=tempfile.gettempdir())
    args = parser.parse_args()
    cores = os.process_cpu_count() or 1
    threads = max(1, cores // args.workers)
    limit = int(args.limit_gib * 2**30)
    print(
        f"Y rows × {COLUMNS}, rank {RANK}, {args.iterations} iterations; blocks of {args.chunk}"
        f" rows read from disk by {args.workers} workers × {threads} threads of"
        f" {args.limit_gib} GiB each; in memory on {cores} cores; load {os.getloadavg()[0]:.1f}",
        flush=True,
    )
    folder = pathlib.Path(tempfile.mkdtemp(dir=args.directory, prefix="nmf-on-disk-"))
    try:
        A = write(folder / "Y", args.rows, args.chunk)
        Y_memory = da.from_npy_stack(folder / "Y").compute(scheduler="threads")
        with memory_limited_client(args.workers, limit, threads) as client:
            Y = da.from_npy_stack(folder / "Y")
            held = client.persist(Y)
            rounds = []
            for _ in range(args.repeats + 1):
                rounds.append(
                    (
                        nmf_run(Y, args.iterations)[1],
                        nmf_run(held, args.iterations)[1],
                        nmf_run(Y_memory, args.iterations)[1],
                        lstsq_run(A, Y, folder / "X"),
                        lstsq_run(A, Y_memory, None),
                    )
                )
            disk, on_cluster, memory, lstsq_disk, lstsq_memory = (
                statistics.median(r[i] for r in rounds[1:]) for i in range(5)
            )
            print(
                f"{args.rows} rows, {Y.nbytes / limit / args.workers:.2f}× the workers' total"
                f" limit: NMF per iteration and row {disk * 1e9:.0f} ns from disk,"
                f" {on_cluster * 1e9:.0f} ns held on the workers, {memory * 1e9:.0f} ns in memory"
                f" (disk {disk / memory:.2f}×, held {on_cluster / memory:.2f}× the in-memory"
                f" time); least squares {lstsq_disk:.2f} s from disk to disk, {lstsq_memory:.2f} s"
                f" in memory ({lstsq_disk / lstsq_memory:.2f}×); {watched(client, limit)};"
                f" load {os.getloadavg()[0]:.1f}",
                flush=True,
            )
            del held
        del Y_memory
        if args.big_rows:
            shutil.rmtree(folder / "Y")
            A = write(folder / "Y", args.big_rows, args.chunk)
            with memory_limited_client(args.workers, limit, threads) as client:
                Y = da.from_npy_stack(folder / "Y")
                began = time.perf_counter()
                _, big = nmf_run(Y, args.iterations)
                nmf_seconds = time.perf_counter() - began
                lstsq_big = lstsq_run(A, Y, folder / "X")
                lstsq_ratio = lstsq_big / args.big_rows / (lstsq_memory / args.rows)
                print(
                    f"{args.big_rows} rows ({Y.nbytes / 1e9:.1f} GB,"
                    f" {Y.nbytes / limit / args.workers:.2f}× the workers' total limit): NMF"
                    f" {nmf_seconds:.0f} s, per iteration and row {big * 1e9:.0f} ns from disk"
                    f" ({big / memory:.2f}× the in-memory figure above); least squares"
                    f" {lstsq_big:.0f} s ({lstsq_ratio:.2f}×"
                    f" the in-memory time per row); {watched(client, limit)};"
                    f" load {os.getloadavg()[0]:.1f}",
                    flush=True,
                )
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
