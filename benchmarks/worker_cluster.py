"""A LocalCluster of worker processes as the benchmarks use it."""

import contextlib

import dask
from distributed import Client, LocalCluster


@contextlib.contextmanager
def worker_cluster(workers, threads):
    """A Client of `workers` spawned worker processes, each with one Dask thread and
    OMP_NUM_THREADS=`threads` in its environment."""
    with (
        dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}),
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            env={"OMP_NUM_THREADS": str(threads)},
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client
