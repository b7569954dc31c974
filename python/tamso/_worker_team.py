"""The OpenMP team of a block solved on a Dask worker: the one that the worker's environment
gives when the block is solved.

OpenMP reads ``OMP_NUM_THREADS`` once, when the module is loaded. A worker process started by
spawn runs the top of the script that started it, and so loads the module if the script imports
tamso there, while its environment still holds what the nanny set before the spawn (Dask's
``distributed.nanny.pre-spawn-environ``: ``OMP_NUM_THREADS=1``). The environment that the
worker is given (``LocalCluster(env=...)``, ``Nanny(env=...)``, ``distributed.nanny.environ``)
is set only after that, too late for OpenMP. Each block therefore sets its thread's team from
the environment when it is solved, whatever was imported when.
"""

import functools
import os
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from threadpoolctl import ThreadpoolController  # type: ignore[import-untyped]


def _environment_team() -> int | None:
    """``OMP_NUM_THREADS`` as OpenMP reads it (the first entry of a list), or None where it is
    unset or not a positive count."""
    first = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if first.isascii() and first.isdigit() and int(first) > 0:
        return int(first)
    return None


@functools.cache
def _runtimes() -> Any:
    """The libraries loaded in this process that threadpoolctl controls, found once: listing
    them takes milliseconds, a limit on them microseconds. The OpenMP runtime of the native
    modules is loaded with the package, before any block is solved."""
    return ThreadpoolController()


def _current_worker() -> Any:
    """The Dask worker running the calling task, or None outside one."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return distributed.get_worker()
    except ValueError:
        return None


@contextmanager
def worker_team() -> Iterator[int | None]:
    """On a Dask worker, limits the calling thread's OpenMP team for the block it encloses to
    ``OMP_NUM_THREADS`` of the worker's environment; where that is unset, to the cores of the
    worker's process shared among its Dask threads. Yields that count. Elsewhere it changes
    nothing and yields None: the calling process's own settings apply."""
    worker = _current_worker()
    if worker is None:
        yield None
        return
    cores = os.process_cpu_count() or 1
    threads = _environment_team() or max(1, cores // worker.state.nthreads)
    with _runtimes().limit(limits=threads, user_api="openmp"):
        yield threads


def on_worker_team[**P, R](solve: Callable[P, R]) -> Callable[P, R]:
    """``solve``, run inside ``worker_team()``."""

    @functools.wraps(solve)
    def on_team(*args: P.args, **kwargs: P.kwargs) -> R:
        with worker_team():
            return solve(*args, **kwargs)

    return on_team
