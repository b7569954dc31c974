"""The native products of many rows (`tamso._products`) beside NumPy's on the same threads:
Y H' (`times`) and Y'W (`cross`) of the NMF's steps, and Y'Y of its start, then the peak
memory that each adds above its operands.

    .venv/bin/python benchmarks/products.py [--threads 1 7 15] [--repeats 7]

Shapes: scikit-learn's digits stacked 20 times (35 940 × 64) at rank 10, 120 000 × 200 at
rank 20 and 40 960 × 1 000 at rank 10 (W and H uniform), and Y'Y of the last. Timings: the
median of --repeats calls, ours and NumPy's alternating, both limited to the same threads
(OpenMP for ours, BLAS for NumPy's). Beside them the speed at which Y was read, and the read
speed of the memory on those threads (NumPy's sum of a 1 GiB array in as many slices, each
on a thread of its own), whose Y / speed is the floor of a product that reads Y once, and the
machine's load average over the last minute as each row was measured.

Memory: each product in a process of its own, the peak of its resident size (VmHWM, reset
just before the call) above the resident size with its operands in place.
"""

import argparse
import ctypes
import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from threadpoolctl import threadpool_limits

from tamso._products import cross, times
from tamso.testing import status_bytes


def digits():
    from sklearn.datasets import load_digits

    return np.ascontiguousarray(np.tile(load_digits().data, (20, 1)))


def shapes():
    """(name, Y, factor of rank r): the shapes measured."""
    rng = np.random.default_rng(0)
    yield "digits 35940x64 r10", digits(), 10
    yield "120000x200 r20", rng.random((120_000, 200)), 20
    yield "40960x1000 r10", rng.random((40_960, 1_000)), 10


def products(Y, rank):
    """name -> (ours, NumPy's), each a call without arguments."""
    rng = np.random.default_rng(1)
    H, W = rng.random((rank, Y.shape[1])), rng.random((Y.shape[0], rank))
    HT = np.ascontiguousarray(H.T)
    return {
        "Y H'": (lambda: times(Y, HT), lambda: Y @ H.T),
        "Y'W": (lambda: cross(Y, W), lambda: Y.T @ W),
    }


def median_seconds(ours, numpys, threads, repeats):
    measured = {"ours": [], "numpy": []}
    with threadpool_limits(threads):
        ours(), numpys()  # threads started, pages touched
        for _ in range(repeats):
            for name, call in (("ours", ours), ("numpy", numpys)):
                started = time.perf_counter()
                call()
                measured[name].append(time.perf_counter() - started)
    return {name: statistics.median(t) for name, t in measured.items()}


def read_speed(threads, repeats):
    """Bytes per second at which `threads` threads read memory: a 1 GiB array summed in as
    many slices at once (NumPy releases the interpreter lock while it sums)."""
    data = np.ones(2**27)
    slices = np.array_split(data, threads)
    best = []
    with threadpool_limits(1), ThreadPoolExecutor(threads) as pool:
        for _ in range(repeats):
            started = time.perf_counter()
            list(pool.map(np.sum, slices))
            best.append(time.perf_counter() - started)
    return data.nbytes / statistics.median(best)


def child(shape_name, product_name, whose):
    """One measured product; prints its peak above the baseline and its output's size."""
    Y, rank = next((Y, rank) for name, Y, rank in shapes() if name == shape_name)
    calls = products(Y, rank)
    calls["Y'Y"] = (lambda: cross(Y, Y), lambda: Y.T @ Y)
    call = calls[product_name][whose == "numpy"]
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark
    baseline = status_bytes("VmRSS")
    out = call()
    print(json.dumps({"peak": status_bytes("VmHWM") - baseline, "output": out.nbytes}))


def peak_memory(shape_name, product_name, whose, threads):
    command = [sys.executable, __file__, "--child", shape_name, product_name, whose]
    environment = {"OMP_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": str(threads)}
    result = subprocess.run(
        command, capture_output=True, text=True, check=True, env={**os.environ, **environment}
    )
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 7, 15])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    print(f"milliseconds, median of {args.repeats}, ours and NumPy's alternating")
    print("| shape | product | threads | ours | NumPy | ours / NumPy | Y read at | floor "
          "| ours / floor | load |")  # fmt: skip
    print("|---|---|---|---|---|---|---|---|---|---|")
    speeds = {threads: read_speed(threads, args.repeats) for threads in args.threads}
    for shape_name, Y, rank in shapes():
        calls = products(Y, rank)
        if shape_name.startswith("40960"):
            calls["Y'Y"] = (lambda Y=Y: cross(Y, Y), lambda Y=Y: Y.T @ Y)
        for product_name, (ours, numpys) in calls.items():
            for threads in args.threads:
                t = median_seconds(ours, numpys, threads, args.repeats)
                floor = Y.nbytes / speeds[threads]
                print(
                    f"| {shape_name} | {product_name} | {threads} | {t['ours'] * 1e3:.2f} | "
                    f"{t['numpy'] * 1e3:.2f} | {t['ours'] / t['numpy']:.2f} | "
                    f"{Y.nbytes / t['ours'] / 1e9:.1f} GB/s | {floor * 1e3:.2f} | "
                    f"{t['ours'] / floor:.2f} | {os.getloadavg()[0]:.1f} |"
                )
        del calls

    threads = max(args.threads)
    print(f"\npeak memory above the operands, MiB, on {threads} threads")
    print("| shape | product | output | ours | NumPy |")
    print("|---|---|---|---|---|")
    for shape_name, product_name in [
        ("digits 35940x64 r10", "Y'W"),
        ("40960x1000 r10", "Y H'"),
        ("40960x1000 r10", "Y'W"),
        ("40960x1000 r10", "Y'Y"),
    ]:
        ours = peak_memory(shape_name, product_name, "ours", threads)
        numpys = peak_memory(shape_name, product_name, "numpy", threads)
        print(
            f"| {shape_name} | {product_name} | {ours['output'] / 2**20:.1f} | "
            f"{ours['peak'] / 2**20:.1f} | {numpys['peak'] / 2**20:.1f} |"
        )


if __name__ == "__main__":
    main()
