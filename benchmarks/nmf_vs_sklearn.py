"""tamso.decomposition.nmf beside scikit-learn's NMF solver "cd" (and "mu" with --mu), from
the same starting factors, on a fixed number of threads.

    bash scripts/benchmark.sh --nmf-vs-sklearn [--quick] [--starts 5] [--threads 8]
    (or .venv/bin/python benchmarks/nmf_vs_sklearn.py with the same arguments)

Every library runs within --threads (threadpoolctl's limits on BLAS and OpenMP), as a user
who limits them would run it. Three parts:

1. From the same random starts: scikit-learn's digits stacked 20 times (35 940 × 64) at ranks
   10 and 30, 60 000 grey 12 × 12 patches of its two sample images (30 000 from each, 144
   features) at ranks 20 and 40, and with --synthetic non-negative data of 200 000 × 200
   (20 000 with --quick) at ranks 20 and 60. For each data set and each of --starts random
   starts (scikit-learn's "random" scaling, drawn from the seed), every solver runs from the
   same W0, H0 with its default stopping rule (scikit-learn: tol 1e-4, at most 200
   iterations). Reported: median seconds and median final relative error ||Y - WH||_F /
   ||Y||_F per solver, their ratios to cd's, and with --memory the peak resident memory above
   the data of one run of each in a process of its own.
2. As a new user tries it: the plain digits (1 797 × 64) on one thread at ranks 16 and 40, both
   at their defaults (init "nndsvda"; scikit-learn's randomised SVD seeded), --starts times:
   cd's median seconds and final error, and the median seconds tamso took to reach that error
   (its per-iteration trace).
3. The seconds of one NMF iteration (an H step and a W step, with the error) of 120 000 × 200
   synthetic data at rank 20 (12 000 rows with --quick), tamso's median over 20 iterations
   beside cd's mean over 20.

A figure of error against time (tamso's per-iteration trace, every solver's end points, and
with --cd-1000 cd from the first start continued to 1000 iterations, every 50) goes to
benchmarks/results/nmf_vs_sklearn.png, everything to the JSON beside it.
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
import warnings

import numpy as np
from provenance import everything
from threadpoolctl import threadpool_limits

from tamso.decomposition import nmf
from tamso.testing import status_bytes

HERE = pathlib.Path(__file__).resolve().parent
ALL_SOLVERS = ("tamso", "sklearn cd", "sklearn mu")


def digits():
    from sklearn.datasets import load_digits

    return np.ascontiguousarray(np.tile(load_digits().data, (20, 1)))


def image_patches():
    from sklearn.datasets import load_sample_images
    from sklearn.feature_extraction.image import extract_patches_2d

    patches = [
        extract_patches_2d(image.mean(axis=2), (12, 12), max_patches=30_000, random_state=0)
        for image in load_sample_images().images
    ]
    return np.ascontiguousarray(np.vstack(patches).reshape(-1, 144), dtype=np.float64) / 255.0


def synthetic(rows, rank):
    rng = np.random.default_rng([rows, rank])
    A = rng.random((rows, rank)) * (rng.random((rows, rank)) < 0.3)
    Y = A @ rng.random((rank, 200))
    return Y + 0.05 * Y.mean() * rng.random(Y.shape)


def datasets(quick, with_synthetic):
    """{name: (make, rank)}."""
    rows = 20_000 if quick else 200_000
    found = {
        "stacked digits r=10": (digits, 10),
        "stacked digits r=30": (digits, 30),
        "image patches r=20": (image_patches, 20),
        "image patches r=40": (image_patches, 40),
    }
    if with_synthetic:
        found[f"synthetic {rows}×200 r=20"] = (lambda: synthetic(rows, 20), 20)
        found[f"synthetic {rows}×200 r=60"] = (lambda: synthetic(rows, 60), 60)
    return found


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

    model = NMF(rank, init="custom", solver=solver.split()[1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # its cap of iterations reached, as is usual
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


def memory_child(name, solver, quick, threads):
    """Peak resident bytes of one run above the process's size with the data and start."""
    make, rank = datasets(quick, with_synthetic=True)[name]
    Y = make()
    W0, H0 = start(Y, rank, 0)
    if solver != "tamso":
        import sklearn.decomposition  # noqa: F401  (loaded before the baseline, as ours)
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    baseline = status_bytes("VmRSS")
    with threadpool_limits(threads):
        run(solver, Y, rank, W0, H0)
    print(json.dumps({"peak_above_baseline_bytes": status_bytes("VmHWM") - baseline}))


def peak_memory(name, solver, args):
    command = [sys.executable, __file__, "--memory-child", name, solver]
    command += ["--threads", str(args.threads)] + ["--quick"] * args.quick
    completed = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(completed.stdout)["peak_above_baseline_bytes"]


def plain_digits(rank, repeats):
    """Part 2: cd's seconds and error at its defaults, and tamso's seconds to reach that
    error, on the plain digits, each run --starts times; medians."""
    from sklearn.datasets import load_digits
    from sklearn.decomposition import NMF

    Y = np.ascontiguousarray(load_digits().data)
    y_norm = np.linalg.norm(Y)
    runs = []
    for seed in range(repeats):
        model = NMF(rank, solver="cd", random_state=seed)
        began = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            W = model.fit_transform(Y)
        cd_seconds = time.perf_counter() - began
        cd_error = float(np.linalg.norm(Y - W @ model.components_) / y_norm)
        began = time.perf_counter()
        _, _, info = nmf(Y, rank)
        seconds = time.perf_counter() - began
        # The trace's times run from the call's start: the checks and the start included.
        reached = np.flatnonzero(info.errors <= cd_error)
        runs.append(
            {
                "cd_seconds": cd_seconds,
                "cd_error": cd_error,
                "cd_iterations": model.n_iter_,
                "tamso_seconds": seconds,
                "tamso_error": float(info.errors[-1]),
                "tamso_iterations": info.n_iter,
                "tamso_seconds_to_cd_error": (
                    float(info.seconds[reached[0]]) if reached.size else float("inf")
                ),
            }
        )
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]} | {"runs": runs}


def iteration_seconds(quick, iterations=20):
    """Part 3: tamso's median seconds per iteration, and cd's mean, on synthetic data of
    120 000 × 200 at rank 20."""
    from sklearn.decomposition import NMF

    rows = 12_000 if quick else 120_000
    Y = synthetic(rows, 20)
    W0, H0 = start(Y, 20, 0)
    _, _, info = nmf(Y, 20, init="custom", W=W0, H=H0, max_iter=iterations, tol=0.0)
    model = NMF(20, init="custom", solver="cd", max_iter=iterations, tol=0.0)
    began = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit_transform(Y, W=W0.copy(), H=H0.copy())
    cd = (time.perf_counter() - began) / iterations
    return {"shape": Y.shape, "tamso": float(np.median(np.diff(info.seconds))), "sklearn cd": cd}


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, len(results), figsize=(5 * len(results), 4), squeeze=False)
    colours = dict(zip(ALL_SOLVERS, ("C0", "C1", "C2"), strict=True))
    for axis, (name, found) in zip(axes[0], results.items(), strict=True):
        for solver in found["runs"]:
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


def write(results, args, extra):
    args.output.mkdir(parents=True, exist_ok=True)
    document = {
        "provenance": everything(),
        "load_average": os.getloadavg(),
        "threads": args.threads,
    }
    document |= {"quick": args.quick, "data": results} | extra
    (args.output / "nmf_vs_sklearn.json").write_text(json.dumps(document, indent=1) + "\n")
    if results:
        plot(results, args.output / "nmf_vs_sklearn.png")


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def from_the_same_starts(args, solvers, extra):
    results = {}
    for name, (make, rank) in datasets(args.quick, args.synthetic).items():
        Y = make()
        found = {"shape": Y.shape, "rank": rank, "runs": {s: [] for s in solvers}}
        for seed in range(args.starts):
            W0, H0 = start(Y, rank, seed)
            # The solvers' order turns with the start, so that none always runs first.
            turn = seed % len(solvers)
            for solver in solvers[turn:] + solvers[:turn]:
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
            for solver in solvers
        }
        found["load_average"] = os.getloadavg()
        if args.cd_1000:
            found["cd_1000"] = cd_trace(Y, rank, *start(Y, rank, 0))
        if args.memory:
            found["peak_memory_bytes"] = {s: peak_memory(name, s, args) for s in solvers}
        results[name] = found
        median, cd = found["median"], found["median"]["sklearn cd"]
        print(f"{name}, {Y.shape[0]}×{Y.shape[1]} ({load()}):")
        for solver in solvers:
            m = median[solver]
            memory = found.get("peak_memory_bytes", {}).get(solver)
            print(
                f"  {solver:11s} {m['seconds']:8.3f} s ({m['seconds'] / cd['seconds']:.2f}× cd)"
                f"  error {m['error']:.5f} ({100 * (m['error'] / cd['error'] - 1):+.2f}% vs cd)"
                f"  {m['iterations']:5.0f} iterations"
                + (f"  peak {memory / 2**20:7.1f} MB" if memory is not None else ""),
                flush=True,
            )
        if args.cd_1000:
            seconds, errors = found["cd_1000"]
            print(
                f"  cd from start 0 to 1000 iterations: error {errors[-1]:.5f}"
                f" in {seconds[-1]:.1f} s"
            )
        # Written after every data set, so that a long run that is stopped keeps what it has.
        write(results, args, extra)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller synthetic data")
    parser.add_argument("--starts", type=int, default=5, help="random starts per data set")
    parser.add_argument("--threads", type=int, default=8, help="threads for every library")
    parser.add_argument("--mu", action="store_true", help="scikit-learn's mu solver too")
    parser.add_argument("--synthetic", action="store_true", help="synthetic data in part 1")
    parser.add_argument("--memory", action="store_true", help="each solver's peak memory")
    parser.add_argument(
        "--cd-1000", action="store_true", help="trace cd from the first start to 1000 iterations"
    )
    parser.add_argument("--memory-child", nargs=2, metavar=("DATA", "SOLVER"))
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child, args.quick, args.threads)
        return

    solvers = ALL_SOLVERS if args.mu else ALL_SOLVERS[:2]
    extra = {}
    with threadpool_limits(1):
        extra["plain_digits"] = {}
        for rank in (16, 40):
            found = plain_digits(rank, args.starts)
            extra["plain_digits"][rank] = found
            print(
                f"plain digits 1797×64, rank {rank}, one thread ({load()}): cd"
                f" {found['cd_seconds']:.3f} s to error {found['cd_error']:.5f};"
                f" tamso reached it in {found['tamso_seconds_to_cd_error']:.3f} s"
                f" ({found['tamso_seconds_to_cd_error'] / found['cd_seconds']:.2f}× cd),"
                f" ended in {found['tamso_seconds']:.3f} s at {found['tamso_error']:.5f}",
                flush=True,
            )
    with threadpool_limits(args.threads):
        extra["iteration"] = iteration_seconds(args.quick)
        found = extra["iteration"]
        print(
            f"one iteration, {found['shape'][0]}×{found['shape'][1]} rank 20, {args.threads}"
            f" threads ({load()}): tamso {1e3 * found['tamso']:.1f} ms,"
            f" cd {1e3 * found['sklearn cd']:.1f} ms",
            flush=True,
        )
        write({}, args, extra)
        from_the_same_starts(args, solvers, extra)
    print(f"wrote {args.output / 'nmf_vs_sklearn.json'} and nmf_vs_sklearn.png", flush=True)


if __name__ == "__main__":
    main()
