"""Child process: interrupts a long call of the Gram-space method with SIGINT, then calls again.

Run as  python gram_interrupt_child.py SCENARIO ; prints, as JSON, what the long call raised,
how long after the signal it returned (seconds, measured here), and whether a small call
afterwards gives the same bytes as before. The scenarios:

- many-rows: 80 000 rows of K = 100, each a few milliseconds: the signal falls between rows.
- one-long-row: a single row of K = 800 whose fallback runs for many seconds: the calling
  thread solves it alone, and the signal falls inside the fallback.
- calling-thread-waits: a quick row and three long ones on a team of four: the calling thread
  finishes the quick one first and waits while the others are inside their fallbacks.
- every-thread-in-a-long-row: eight long rows, every thread of the team inside a fallback.

A scenario's name ending in "-with-progress" makes the same call with a progress callable.
"""

import json
import os
import signal
import sys
import threading
import time

import numpy as np

from tamso._tamso_gram import batched_solve_nonneg_qp_gram as solve_gram
from tamso.testing import unmixing

SIGNAL_AFTER_SECONDS = 0.5
LONG_ROW_K = 800


def small_call():
    H, C = unmixing(np.random.default_rng(5), 10, 50)
    return b"".join(result.tobytes() for result in solve_gram(H, C, None, 1e-10, 100, 1e-10))


def long_rows(n_quick, n_long):
    """Rows of K = 800 whose optimum has about 400 positive entries. Started from nothing
    (X0 = 0), the fast method needs one step per entry and stops at its cap of 300; the fallback,
    with as many outer iterations, then takes many seconds. A quick row starts at its optimum."""
    rng = np.random.default_rng(7)
    K = LONG_ROW_K
    M = rng.standard_normal((K, K))
    H = M @ M.T / K + 0.1 * np.eye(K)
    C = rng.standard_normal((n_quick + n_long, K))
    X0 = np.zeros_like(C)
    X0[:n_quick] = solve_gram(H, C[:n_quick], None, 1e-10, 3 * K, 1e-10)[0]
    return H, C, X0, 300


def call_of(scenario):
    if scenario == "many-rows":
        H, C = unmixing(np.random.default_rng(6), 100, 2_000)
        return H, np.tile(C, (40, 1)), None, 300
    counts = {
        "one-long-row": (0, 1),
        "calling-thread-waits": (1, 3),
        "every-thread-in-a-long-row": (0, 8),
    }
    return long_rows(*counts[scenario])


def main():
    # A process started with SIGINT ignored (as a non-interactive shell starts its background
    # jobs) keeps it ignored; the handler checked here is Python's usual one.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    expected = small_call()
    scenario = sys.argv[1].removesuffix("-with-progress")
    H, C, X0, max_iter = call_of(scenario)
    progress = None if scenario == sys.argv[1] else lambda rows_done, n_rows: None
    sent = []

    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(SIGNAL_AFTER_SECONDS, interrupt)
    started = time.perf_counter()
    timer.start()
    try:
        solve_gram(H, C, X0, 1e-10, max_iter, 1e-10, progress=progress)
        raised = None
    except KeyboardInterrupt:
        raised = "KeyboardInterrupt"
    returned = time.perf_counter()
    timer.join()
    print(
        json.dumps(
            {
                "raised": raised,
                "delay": returned - sent[0] if sent else None,
                "ran": returned - started,
                "next_call_correct": small_call() == expected,
            }
        )
    )


if __name__ == "__main__":
    sys.exit(main())
