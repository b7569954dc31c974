"""Wall-clock timing with warm-up and repeats, sized so that each timing lasts long enough."""

import math
import statistics
import time

from workloads import JITTER, worst_kkt

from tamso.solvers import solve_nonneg_qp_batch


def measure(peer, rows_available, min_seconds, repeats):
    """Microseconds per row for `peer`, and its solution of the rows it was timed on.

    Growing runs, each after an untimed warm-up at its size, estimate the cost of a row until
    a run lasts a tenth of `min_seconds`. The timed runs then solve enough rows (and, when the
    problem has too few, enough repeated calls) to last about `min_seconds` each; the median of
    `repeats` runs is reported.
    """
    rows_available = min(rows_available, getattr(peer, "max_rows", rows_available))
    n = min(rows_available, 64)
    while True:
        peer.prepare(n)
        peer.solve()  # starts thread teams and worker processes, fills caches
        start = time.perf_counter()
        peer.solve()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds / 10 or n == rows_available:
            break
        n = min(rows_available, 8 * n)
    per_row = max(elapsed, 1e-7) / n

    n = min(rows_available, max(n, math.ceil(min_seconds / per_row)))
    calls = max(1, math.ceil(min_seconds / (per_row * n)))
    peer.prepare(n)
    X = peer.solve()
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            peer.solve()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds) / (calls * n) * 1e6, X, {"rows": n, "calls": calls}


def solver_figures(name, peer, H, C, threads, min_seconds, repeats):
    """One solver's entry in the results: its time per row and the accuracy of its answers."""
    try:
        us_per_row, X, sizes = measure(peer, len(C), min_seconds, repeats)
    finally:
        if hasattr(peer, "close"):
            peer.close()
    return {
        "solver": name,
        "threads": threads,
        "us_per_row": us_per_row,
        "kkt": worst_kkt(H, C, X),
        **sizes,
    }


def single_row_latency(H, C, calls=20_000):
    """Median microseconds of a call of the public function on C's first row as a 1 × K
    batch, after a warm-up tenth."""
    row = C[:1]
    times = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        solve_nonneg_qp_batch(H, row, jitter=JITTER)
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times[calls // 10 :]) / 1000.0
