"""Child process for the products of many rows, whose memory and signals a test must see from
outside. Run as  python products_child.py MODE PRODUCT ; prints JSON.

- peak PRODUCT: the peak resident memory that one product adds above its operands, and the
  size of its output (bytes).
- interrupt PRODUCT: a product of many seconds, interrupted by SIGINT: what it raised, how long
  after the signal it returned, and whether a small product afterwards gives NumPy's result.
- helpers PRODUCT: how many threads the process gained in small products of a few thousand
  rows (several blocks of rows, microseconds of work), then in a large one.
"""

import json
import os
import signal
import sys
import threading
import time

import numpy as np

from tamso._tamso_gram import (
    row_block_cross,
    row_block_inner,
    row_block_residual_norms,
    row_block_times,
)
from tamso.testing import status_bytes

SIGNAL_AFTER_SECONDS = 0.3


def operands(product, rows, columns):
    rng = np.random.default_rng(0)
    Y = rng.random((rows, columns))
    if product == "cross-of-itself":
        return row_block_cross, (Y, Y)
    if product == "cross":
        return row_block_cross, (Y, rng.random((rows, columns)))
    if product == "times":
        return row_block_times, (Y, rng.random((columns, columns)))
    if product == "inner":
        return row_block_inner, (Y, rng.random((rows, columns)))
    X = rng.random((rows, columns))
    return row_block_residual_norms, (X, rng.random((columns, columns)), Y)


def peak(product):
    call, arguments = operands(product, 8192, 1000)
    call(*(a[:64] for a in arguments))  # the pool's threads started, its arenas settled
    before = status_bytes("VmRSS")
    out = call(*arguments)
    return {"added": status_bytes("VmHWM") - before, "output": out.nbytes}


def interrupt(product):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    call, arguments = operands(product, 8192, 1500)
    sent = []

    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(SIGNAL_AFTER_SECONDS, send)
    timer.start()
    try:
        call(*arguments)
        raised = None
    except KeyboardInterrupt:
        raised = "KeyboardInterrupt"
    returned = time.perf_counter()
    timer.join()
    A = np.random.default_rng(1).random((3000, 7))
    return {
        "raised": raised,
        "delay": returned - sent[0] if sent else None,
        "next_call_correct": bool(np.allclose(row_block_cross(A, A), A.T @ A, rtol=1e-13)),
    }


def thread_count():
    return len(os.listdir("/proc/self/task"))


def helpers(product):
    gained = {}
    for size, (rows, columns) in {"small": (3000, 2), "large": (20_000, 200)}.items():
        call, arguments = operands(product, rows, columns)
        before = thread_count()
        for _ in range(20):
            call(*arguments)
        gained[size] = thread_count() - before
    return gained


if __name__ == "__main__":
    mode, product = sys.argv[1:]
    print(json.dumps({"peak": peak, "interrupt": interrupt, "helpers": helpers}[mode](product)))
