"""tamso.decomposition.nmf beside scikit-learn's NMF solvers "cd" and "mu", from the same
starting factors.

    bash scripts/benchmark.sh --nmf-vs-sklearn [--quick] [--starts 3]
    (or .venv/bin/python benchmarks/nmf_vs_sklearn.py with the same arguments)

Data: scikit-learn's digits (1797 × 64, stacked 20 times to 35 940 × 64, rank 10), 6 × 6
colour patches of its two sample images (rank 20), and synthetic non-negative data
(200 000 × 200, or 20 000 × 200 with --quick, at ranks 20 and 60). For each data set and each
of --starts random starts (scikit-learn's "random" scaling, drawn from the seed), every solver
runs from the same W0, H0 with its default stopping rule (tol 1e-4, at most 200 iterations).
Reported: median seconds and median final relative error ||Y - WH||_F / ||Y||_F per solver,
the peak resident memory above the data of one run of each in a process of its own, and a
figure of error against time (tamso's per-iteration trace, every solver's end points, and cd
from the first start continued to 1000 iterations, every 50) in
benchmarks/results/nmf_vs_sklearn.png; JSON beside it. Nothing sets thread counts: every
library runs as a user would run it.
"""

import argparse
import ctypes
import gc
import json
import pathlib
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
from provenance import everything

from tamso.decomposition import nmf
from tamso.testing import status_bytes

HERE = pathlib.Path(__file__).resolve().parent
SOLVERS = ("tamso", "sklearn cd", "sklearn mu")


def digits():
    from sklearn.datasets import load_digits

    return np.ascontiguousarray(np.tile(load_digits().data, (20, 1)))


def image_patches():
    from sklearn.datasets import load_sample_images
    from sklearn.feature_extraction.image import extract_patches_2d

    patches = [
        extract_patches_2d(image, (6, 6), max_patches=30_000, random_state=0).reshape(-1, 108)
        for image in load_sample_images().images
    ]
    return np.ascontiguousarray(np.vstack(patches), dtype=np.float64) / 255.0


def synthetic(rows, rank):
    rng = np.random.default_rng([rows, rank])
    A = rng.random((rows, rank)) * (rng.random((rows, rank)) < 0.3)
    Y = A @ rng.random((rank, 200))
    return Y + 0.05 * Y.mean() * rng.random(Y.shape)


def datasets(quick):
    rows = 20_000 if quick else 200_000
    return {
        "digits": (digits, 10),
        "image patches": (image_patches, 20),
        f"synthetic {rows}×200 r=20": (lambda: synthetic(rows, 20), 20),
        f"synthetic {rows}×200 r=60": (lambda: synthetic(rows, 60), 60),
    }


def start(Y, rank, seed):
    rng = np.random.default_rng(seed)
    scale = np.sqrt(Y.mean() / rank)
    return (
        scale * np.abs(rng.standard_normal((Y.shape[0], rank))),
        scale * np.abs(rng.standard_normal((rank, Y.shape[1]))),
    )


def run(solver, Y, rank, W0, H0):
    """(W, H, seconds, iterations, trace) of one solver from (W0, H0)."""
    began = time.perf_counter()
    if solver == "tamso":
        W, H, info = nmf(Y, rank, init="custom", W=W0, H=H0)
        seconds = time.perf_counter() - began
        trace = [info.seconds.tolist(), info.errors.tolist()]
        return W, H, seconds, info.n_iter, trace
    from sklearn.decomposition import NMF

    model = NMF(rank, init="custom", solver=solver.split()[1], max_iter=200, tol=1e-4)
    W = model.fit_transform(Y, W=W0.copy(), H=H0.copy())
    return W, model.components_, time.perf_counter() - began, model.n_iter_, None


def cd_trace(Y, rank, W0, H0, iterations=1000, every=50):
    """scikit-learn's cd continued from (W0, H0) for `iterations` iterations, `every` at a
    time: [seconds, errors] after each stretch. Its iterations keep no state besides W and H,
    so each stretch continues the last; tol=0 keeps every stretch to its length."""
    from sklearn.decomposition import NMF

    W, H, seconds, trace = W0.copy(), H0.copy(), 0.0, [[], []]
    y_norm = np.linalg.norm(Y)
    for _ in range(iterations // every):
        model = NMF(rank, init="custom", solver="cd", max_iter=every, tol=0.0)
        began = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # each stretch ends at its cap, as it should
            W = model.fit_transform(Y, W=W, H=H)
        seconds += time.perf_counter() - began
        H = model.components_
        trace[0].append(seconds)
        trace[1].append(float(np.linalg.norm(Y - W @ H) / y_norm))
    return trace


def memory_child(name, solver, quick):
    """Peak resident bytes of one run above the process's size with the data and start."""
    make, rank = datasets(quick)[name]
    Y = make()
    W0, H0 = start(Y, rank, 0)
    if solver != "tamso":
        import sklearn.decomposition  # noqa: F401  (loaded before the baseline, as ours)
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    baseline = status_bytes("VmRSS")
    run(solver, Y, rank, W0, H0)
    print(json.dumps({"peak_above_baseline_bytes": status_bytes("VmHWM") - baseline}))


def peak_memory(name, solver, quick):
    args = [sys.executable, __file__, "--memory-child", name, solver] + ["--quick"] * quick
    completed = subprocess.run(args, capture_output=True, text=True, check=True)
    return json.loads(completed.stdout)["peak_above_baseline_bytes"]


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, len(results), figsize=(5 * len(results), 4), squeeze=False)
    colours = dict(zip(SOLVERS, ("C0", "C1", "C2"), strict=True))
    for axis, (name, found) in zip(axes[0], results.items(), strict=True):
        for solver in SOLVERS:
            for k, runs in enumerate(found["runs"][solver]):
                label = solver if k == 0 else None
                if runs["trace"] is not None:
                    axis.plot(*runs["trace"], color=colours[solver], alpha=0.6, label=label)
                    label = None
                axis.plot(runs["seconds"], runs["error"], "o", color=colours[solver], label=label)
        if found.get("cd_1000"):
            axis.plot(*found["cd_1000"], ":", color=colours["sklearn cd"], label="cd to 1000")
        axis.set(title=name, xscale="log", xlabel="seconds", ylabel="relative error")
        axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def write(results, args):
    args.output.mkdir(parents=True, exist_ok=True)
    (args.output / "nmf_vs_sklearn.json").write_text(
        json.dumps({"provenance": everything(), "quick": args.quick, "data": results}, indent=1)
        + "\n"
    )
    plot(results, args.output / "nmf_vs_sklearn.png")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20 000 synthetic rows")
    parser.add_argument("--starts", type=int, default=3, help="random starts per data set")
    parser.add_argument(
        "--cd-1000",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="trace cd from the first start to 1000 iterations",
    )
    parser.add_argument("--memory-child", nargs=2, metavar=("DATA", "SOLVER"))
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child, args.quick)
        return

    results = {}
    for name, (make, rank) in datasets(args.quick).items():
        Y = make()
        found = {"shape": Y.shape, "rank": rank, "runs": {s: [] for s in SOLVERS}}
        for seed in range(args.starts):
            W0, H0 = start(Y, rank, seed)
            # The solvers' order turns with the start, so that none always runs first.
            for solver in SOLVERS[seed % 3 :] + SOLVERS[: seed % 3]:
                W, H, seconds, iterations, trace = run(solver, Y, rank, W0, H0)
                error = float(np.linalg.norm(Y - W @ H) / np.linalg.norm(Y))
                found["runs"][solver].append(
                    {"seconds": seconds, "error": error, "iterations": iterations, "trace": trace}
                )
        found["median"] = {
            solver: {
                key: statistics.median(r[key] for r in found["runs"][solver])
                for key in ("seconds", "error", "iterations")
            }
            for solver in SOLVERS
        }
        if args.cd_1000:
            found["cd_1000"] = cd_trace(Y, rank, *start(Y, rank, 0))
        found["peak_memory_bytes"] = {s: peak_memory(name, s, args.quick) for s in SOLVERS}
        results[name] = found
        median, memory = found["median"], found["peak_memory_bytes"]
        cd = median["sklearn cd"]
        print(f"{name} {Y.shape[0]}×{Y.shape[1]}, rank {rank}:")
        for solver in SOLVERS:
            m = median[solver]
            print(
                f"  {solver:11s} {m['seconds']:8.3f} s ({m['seconds'] / cd['seconds']:.2f}× cd)"
                f"  error {m['error']:.5f} ({100 * (m['error'] / cd['error'] - 1):+.2f}% vs cd)"
                f"  {m['iterations']:5.0f} iterations  peak {memory[solver] / 2**20:7.1f} MB",
                flush=True,
            )
        if args.cd_1000:
            seconds, errors = found["cd_1000"]
            print(
                f"  cd from start 0 to 1000 iterations: error {errors[-1]:.5f}"
                f" in {seconds[-1]:.1f} s"
            )
        # Written after every data set, so that a long run that is stopped keeps what it has.
        write(results, args)
        print(f"wrote {args.output / 'nmf_vs_sklearn.json'} and nmf_vs_sklearn.png", flush=True)


if __name__ == "__main__":
    main()
