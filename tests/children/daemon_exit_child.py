"""Child process: daemon threads that call one native function over and over, and a main
thread that ends while they are inside it.

Run as  python daemon_exit_child.py CALL ROWS THREADS [MODE]  with CALL one of gram_updates,
factor_qr, row_block_cross, row_block_times, row_block_inner. Each of THREADS daemon threads
calls it in a loop on ROWS rows (a long call for many rows, many short ones for few); the main
thread returns after a while, once every thread has started. The interpreter then finalizes
with the threads inside their calls: the process must exit with status 0 and say nothing on
stderr. MODE fork: the main thread first forks, while the threads call, and the forked
process, which has none of them, returns and finalizes; the parent exits with its status.
MODE join-first or join-last: an atexit callback, registered before tamso is imported or
after, tells the threads to stop and waits for each to return from its call.
"""

import atexit
import importlib
import os
import sys
import threading
import time
import warnings

import numpy as np

K = 20


def make_call(name, rows):
    # Imported here, so that an atexit callback can be registered before tamso is imported.
    gram = importlib.import_module("tamso._tamso_gram")
    solve_nonneg_qp_batch = importlib.import_module("tamso.solvers").solve_nonneg_qp_batch
    rng = np.random.default_rng(20261219)
    A = rng.standard_normal((2 * K, K))
    H = A.T @ A / (2 * K)
    C = rng.standard_normal((rows, K))
    if name in ("gram_updates", "factor_qr"):
        return lambda: solve_nonneg_qp_batch(H, C, method=name)
    if name == "row_block_times":
        return lambda: gram.row_block_times(C, H)
    return lambda: getattr(gram, name)(C, C)


def main(name, rows, threads, mode=None):
    stop = threading.Event()
    workers = []

    def join_workers():
        stop.set()
        for worker in workers:
            worker.join()

    if mode == "join-first":
        atexit.register(join_workers)
    call = make_call(name, int(rows))
    if mode == "join-last":
        atexit.register(join_workers)
    started = threading.Barrier(int(threads) + 1)

    def loop():
        started.wait()
        while not stop.is_set():
            call()

    for _ in range(int(threads)):
        workers.append(threading.Thread(target=loop, daemon=True))
        workers[-1].start()
    started.wait()
    # Long enough for a short call to end many times over, and for a long call's calling thread
    # to have polled for signals.
    time.sleep(0.3)
    if mode == "fork":
        # Forking a process that has threads is exactly what this checks.
        warnings.filterwarnings("ignore", message=r".*fork\(\)", category=DeprecationWarning)
        child = os.fork()
        if child != 0:
            os._exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))


if __name__ == "__main__":
    main(*sys.argv[1:])
