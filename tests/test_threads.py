import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
from qp_problems import random_pd, unmixing

TESTS_DIR = Path(__file__).parent


def run_child(out_file, threads):
    env = dict(
        os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false", PYTHONPATH=str(TESTS_DIR)
    )
    result = subprocess.run(
        [sys.executable, str(TESTS_DIR / "thread_count_child.py"), str(out_file)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def test_output_bits_do_not_depend_on_the_thread_count(tmp_path):
    many = max(4, os.cpu_count() or 1)
    assert run_child(tmp_path / "one.bin", 1) == 1
    assert run_child(tmp_path / "many.bin", many) == many
    one, other = (tmp_path / "one.bin").read_bytes(), (tmp_path / "many.bin").read_bytes()
    assert len(one) > 0 and one == other


def long_call(solve, rng, at_least_seconds=0.3):
    """A problem whose solve takes at least the given time here, doubling rows until it does."""
    H, C = unmixing(rng, 20, 2000)
    while True:
        started = time.perf_counter()
        solve(H, C)
        if time.perf_counter() - started >= at_least_seconds:
            return H, C
        C = np.concatenate([C, C])


def test_the_interpreter_lock_is_released_during_the_row_loop(solve, rng):
    H, C = long_call(solve, rng)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.01)
        started = time.perf_counter()
        solve(H, C)
        finished = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    # Another Python thread kept running well inside the call, not only at its edges.
    margin = (finished - started) / 4
    inside = [t for t in ticks if started + margin < t < finished - margin]
    assert len(inside) >= 5, (
        f"{len(inside)} ticks in the middle of a {finished - started:.2f}s call"
    )


def test_concurrent_calls_from_python_threads_equal_serial_calls(solve, rng):
    shared = random_pd(rng, 25, 400)
    problems = [shared] * 4 + [unmixing(rng, K, 300) for K in (5, 12, 30, 45)]
    expected = [solve(H, C).tobytes() for H, C in problems]
    results = [None] * len(problems)
    barrier = threading.Barrier(len(problems))

    def call(i):
        barrier.wait()
        for _ in range(5):
            results[i] = solve(*problems[i]).tobytes()
            if results[i] != expected[i]:
                return

    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(problems))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected
