"""The solve beside NumPy's BLAS: a loop that forms each block's C = 2 B A with NumPy and solves
it at once, as a regression over a stream of targets does, with BLAS's threads as NumPy leaves
them and with BLAS limited to one thread around the products.

    .venv/bin/python benchmarks/beside_blas.py [--blocks 10] [--rows 20000] [--repeats 5]

A is 500 × 40, every block B of --rows targets; each variant runs --blocks blocks, the two
variants alternately --repeats times. Reported: the median seconds of the loop's products and
of its solves (`method="gram_updates"`, OpenMP's team as the process has it), per variant.
"""

import argparse
import contextlib
import statistics
import time

import numpy as np
import threadpoolctl

from tamso.solvers import solve_nonneg_qp_batch


def loop(A, B, blocks, blas_limited):
    H = A.T @ A
    products = solves = 0.0
    for _ in range(blocks):
        limit = threadpoolctl.threadpool_limits(1, user_api="blas")
        with limit if blas_limited else contextlib.nullcontext():
            started = time.perf_counter()
            C = 2.0 * (B @ A)
            products += time.perf_counter() - started
        started = time.perf_counter()
        solve_nonneg_qp_batch(H, C, method="gram_updates")
        solves += time.perf_counter() - started
    return products, solves


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--blocks", type=int, default=10)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=5)
    arguments = parser.parse_args()
    rng = np.random.default_rng(2026)
    A = rng.random((500, 40))
    B = rng.random((arguments.rows, 40)) @ A.T + 0.01 * rng.standard_normal((arguments.rows, 500))
    blas = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]
    pools = [f"{i['internal_api']} with {i['num_threads']} threads" for i in blas]
    print(f"BLAS: {', '.join(pools)}")
    loop(A, B, 1, False)  # warm-up: both thread pools started
    times = {False: [], True: []}
    for _ in range(arguments.repeats):
        for limited in times:
            times[limited].append(loop(A, B, arguments.blocks, limited))
    for limited, runs in times.items():
        products = statistics.median(run[0] for run in runs)
        solves = statistics.median(run[1] for run in runs)
        name = "BLAS on one thread around the products" if limited else "BLAS as NumPy leaves it"
        print(f"{name}: products {products:.3f} s, solves {solves:.3f} s")
    ratio = statistics.median(r[1] for r in times[False]) / statistics.median(
        r[1] for r in times[True]
    )
    print(f"solves beside BLAS's threads / solves with BLAS limited: {ratio:.2f}")


if __name__ == "__main__":
    main()
