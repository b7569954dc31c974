import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import child_process
import numpy as np
import pytest
from linked_openmp import linked_openmp

import tamso._tamso_gram as gram
from tamso.testing import random_pd, unmixing

TESTS_DIR = Path(__file__).parent


def solve_gram(H, C):
    return gram.batched_solve_nonneg_qp_gram(H, C, None, 1e-10, 100, 1e-10)[0]


# Both row loops: OpenMP's team for the default method, the helper pool for the Gram-space one.
@pytest.fixture(params=["factor_qr", "gram_updates"])
def solve_either(request, solve):
    return solve if request.param == "factor_qr" else solve_gram


def run_child(out_file, threads, limit=None):
    """Runs the child with OMP_NUM_THREADS (None: unset) and an optional threadpoolctl limit."""
    env = dict(os.environ, OMP_DYNAMIC="false", PYTHONPATH=str(TESTS_DIR))
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    limits = [limit] if limit else []
    return json.loads(child_process.run_child("thread_count_child.py", out_file, *limits, env=env))


@pytest.fixture(scope="module")
def one_thread_bytes(tmp_path_factory):
    out = tmp_path_factory.mktemp("one-thread") / "out.bin"
    assert run_child(out, 1) == {"reported": 1, "workers": 0}
    return out.read_bytes()


def test_output_bits_do_not_depend_on_the_thread_count(tmp_path, one_thread_bytes):
    many = max(4, os.cpu_count() or 1)
    assert run_child(tmp_path / "many.bin", many)["reported"] == many
    assert len(one_thread_bytes) > 0 and (tmp_path / "many.bin").read_bytes() == one_thread_bytes


@pytest.mark.parametrize(
    "omp_num_threads, limit, team",
    [
        (1, None, 1),
        (3, None, 3),
        (6, 2, 2),
        (None, 1, 1),
        (None, None, len(os.sched_getaffinity(0))),
    ],
    ids=["env-1", "env-3", "env-6-limit-2", "limit-1", "default"],
)
def test_the_team_follows_the_environment_and_threadpoolctl_limits(
    tmp_path, one_thread_bytes, omp_num_threads, limit, team
):
    # The team's workers are the threads that the process gains in its first parallel region.
    observed = run_child(tmp_path / "out.bin", omp_num_threads, limit)
    assert observed == {"reported": team, "workers": team - 1}
    assert (tmp_path / "out.bin").read_bytes() == one_thread_bytes


def test_threadpoolctl_lists_the_openmp_runtime_the_module_links(tmp_path):
    # In a fresh process: other libraries that the tests import (scikit-learn) bring OpenMP
    # runtimes of their own.
    listed = subprocess.run(
        [
            sys.executable,
            "-c",
            "import json, threadpoolctl, tamso._tamso_native, tamso._tamso_gram; "
            "print(json.dumps([i['filepath'] for i in threadpoolctl.threadpool_info() "
            "if i['user_api'] == 'openmp']))",
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    openmp = json.loads(listed.stdout)
    assert [os.path.realpath(path) for path in openmp] == [linked_openmp()]


def long_call(solve, rng, at_least_seconds=0.3):
    """A problem whose solve takes at least the given time here, doubling rows until it does."""
    H, C = unmixing(rng, 20, 2000)
    while True:
        started = time.perf_counter()
        solve(H, C)
        if time.perf_counter() - started >= at_least_seconds:
            return H, C
        C = np.concatenate([C, C])


@pytest.mark.alone
def test_the_interpreter_lock_is_released_during_the_row_loop(solve_either, rng):
    solve = solve_either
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


@pytest.mark.parametrize("n_threads", [8, 16])
def test_concurrent_calls_from_python_threads_equal_serial_calls(solve_either, rng, n_threads):
    solve = solve_either
    # Half the threads share one problem's arrays, the others have problems of their own.
    shared = random_pd(rng, 25, 400)
    separate = [unmixing(rng, K, 300) for K in np.linspace(5, 45, n_threads // 2).astype(int)]
    problems = [shared] * (n_threads // 2) + separate
    expected = [solve(H, C).tobytes() for H, C in problems]
    results = [None] * len(problems)
    barrier = threading.Barrier(len(problems))

    def call(i):
        barrier.wait()
        for _ in range(5):
            results[i] = solve(*problems[i]).tobytes()
            if results[i] != expected[i]:
                return

    run_at_once(call, len(problems))
    assert results == expected


def test_concurrent_gram_calls_each_report_their_own_rows_done(rng):
    # Each call's count is its own: calls of different sizes at once, each callable seeing its
    # own total and ending at it, with the bits of a call alone.
    problems = [unmixing(rng, K, n_rows) for K, n_rows in [(30, 3000), (20, 5000), (40, 2000)] * 2]
    expected = [
        [
            part.tobytes()
            for part in gram.batched_solve_nonneg_qp_gram(H, C, None, 1e-10, 300, 1e-10)
        ]
        for H, C in problems
    ]
    calls = [[] for _ in problems]
    results = [None] * len(problems)
    barrier = threading.Barrier(len(problems))

    def call(i):
        (H, C), seen = problems[i], calls[i]
        barrier.wait()
        result = gram.batched_solve_nonneg_qp_gram(
            H, C, None, 1e-10, 300, 1e-10, progress=lambda *a: seen.append(a)
        )
        results[i] = [part.tobytes() for part in result]

    run_at_once(call, len(problems))
    assert results == expected
    for (_, C), seen in zip(problems, calls, strict=True):
        done = [rows_done for rows_done, _ in seen]
        assert {total for _, total in seen} == {len(C)}
        assert done == sorted(done) and done[-1] == len(C)


def run_at_once(call, n):
    """Runs call(0), ..., call(n - 1) each on a Python thread of its own, and waits for all."""
    threads = [threading.Thread(target=call, args=(i,)) for i in range(n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


# Daemon threads inside native calls as the interpreter finalizes: one long call of either
# method (the Gram-space one's calling thread polls for signals while the rows run) on one
# thread and on a team (inside a parallel region, which LLVM's OpenMP must not be torn under), and
# many short calls that end during finalization, of every function that releases the lock;
# a process forked while such threads take the lock back, which has none of them; and an
# atexit callback that waits for the threads to return from their calls, registered before
# tamso is imported (so it runs after tamso's own) or after.
@pytest.mark.parametrize(
    "call, rows, threads, omp, mode",
    [
        ("gram_updates", 200_000, 1, 1, None),
        ("gram_updates", 200_000, 1, 4, None),
        ("factor_qr", 200_000, 1, 4, None),
        ("gram_updates", 10, 4, 2, None),
        ("factor_qr", 10, 4, 2, None),
        ("row_block_times", 2000, 4, 2, None),
        ("row_block_cross", 2000, 4, 2, None),
        ("row_block_inner", 2000, 4, 2, None),
        ("gram_updates", 10, 4, 2, "fork"),
        ("factor_qr", 10, 4, 2, "fork"),
        ("gram_updates", 200_000, 1, 4, "join-first"),
        ("gram_updates", 10, 4, 2, "join-first"),
        ("factor_qr", 10, 4, 2, "join-first"),
        ("row_block_cross", 2000, 4, 2, "join-first"),
        ("factor_qr", 10, 4, 2, "join-last"),
    ],
)
def test_the_process_exits_cleanly_with_daemon_threads_inside_calls(call, rows, threads, omp, mode):
    env = dict(os.environ, OMP_NUM_THREADS=str(omp), OMP_DYNAMIC="false")
    command = [child_process.CHILDREN_DIR / "daemon_exit_child.py", call, rows, threads] + (
        [mode] if mode else []
    )
    # In a session of its own, so that a hang is killed with the forked process too.
    status, _, stderr = child_process.finish_in_own_session(
        [sys.executable, *command], env=env, timeout=120
    )
    assert (status, stderr) == (0, "")
