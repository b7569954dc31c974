"""A LocalCluster of workers with a small memory limit, each watched while it works: the most
memory its process held, and whether Dask ever paused it."""

import contextlib
import threading
import time

import dask
import numpy as np
from distributed import Client, LocalCluster

#: How often each worker's watch samples its memory and status; Dask's own memory monitor
#: samples every 100 ms, so a pause or a peak that Dask acts on is not missed.
SAMPLE_SECONDS = 0.005


def _start_watch(dask_worker):
    import psutil
    from distributed.core import Status

    process = psutil.Process()
    watch = dask_worker._memory_watch = {"peak": 0, "paused": False}

    def sample():
        while True:
            watch["peak"] = max(watch["peak"], process.memory_info().rss)
            watch["paused"] |= dask_worker.status == Status.paused
            time.sleep(SAMPLE_SECONDS)

    threading.Thread(target=sample, daemon=True, name="memory-watch").start()


def worker_watch(dask_worker):
    """What the watch of a worker saw, for ``client.run``: its peak memory and whether it was
    paused."""
    return dict(dask_worker._memory_watch)


@contextlib.contextmanager
def memory_limited_client(workers, limit, threads=1):
    """A Client of `workers` spawned worker processes of `limit` bytes each, one Dask thread and
    `threads` OpenMP threads each, every one watched from its start."""
    with (
        dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}),
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            memory_limit=limit,
            dashboard_address=":0",
            env={"OMP_NUM_THREADS": str(threads)},
        ) as cluster,
        Client(cluster) as client,
    ):
        client.run(_start_watch)
        client.started_workers = set(client.scheduler_info()["workers"])
        yield client


def assert_workers_kept_within(client, limit):
    """No worker restarted (a restarted one comes back at a new address, its watch gone), none
    was paused, and none held as much as the fraction of `limit` at which Dask pauses it."""
    pause = dask.config.get("distributed.worker.memory.pause")
    assert set(client.scheduler_info()["workers"]) == client.started_workers
    watches = client.run(worker_watch)
    assert not [address for address, watch in watches.items() if watch["paused"]]
    peaks = {address: watch["peak"] for address, watch in watches.items()}
    assert max(peaks.values()) < pause * limit, f"peaks {peaks} against a limit of {limit}"


def low_rank_on_disk(path, rows, columns, rank, chunk, seed):
    """A non-negative rows × columns Y = W H + noise, W ≥ 0 of `rank` columns, written to an npy
    stack of blocks of `chunk` rows at `path` by this process alone, block by block, so that no
    copy of Y stays in memory. Returns H."""
    import dask.array as da

    rng = da.random.default_rng(seed)
    W = rng.random((rows, rank), chunks=(chunk, rank))
    H = np.random.default_rng(seed).random((rank, columns))
    Y = W @ H + 0.05 * rng.random((rows, columns), chunks=(chunk, columns))
    with dask.config.set(scheduler="threads"):
        da.to_npy_stack(path, Y, axis=0)
    return H
