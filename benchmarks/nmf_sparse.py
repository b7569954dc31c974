"""tamso.decomposition.nmf of a sparse term-document-like matrix beside scikit-learn's NMF
solver "cd" on the same sparse input, from the same starting factors.

    bash scripts/benchmark.sh --nmf-sparse [--quick] [--starts 3] [--rank 20]
    (or .venv/bin/python benchmarks/nmf_sparse.py with the same arguments)

Data: a CSR matrix of word counts, 50 000 documents × 20 000 terms (10 000 × 5 000 with
--quick), each document drawing about 100 words from a Zipf distribution over the terms
(exponent 1.1), mixed from 2 × rank topics so that it has structure to find. For each of
--starts random starts (scikit-learn's "random" scaling, drawn from the seed), both run from
the same W0, H0 with the default stopping rule (tol 1e-4, at most 200 iterations). Reported:
median seconds, iterations and final relative error ||Y - WH||_F / ||Y||_F, and the peak of
memory that NumPy and SciPy allocated during one run of each (tracemalloc), beside the size
of Y's non-zeros and of a dense copy of Y; JSON in benchmarks/results/nmf_sparse.json.
Nothing sets thread counts: every library runs as a user would run it.
"""

import argparse
import json
import pathlib
import statistics
import time
import tracemalloc
import warnings

import numpy as np
import scipy.sparse as sparse
from provenance import everything

from tamso.decomposition import nmf

HERE = pathlib.Path(__file__).resolve().parent


def term_document(documents, terms, rank, seed=0):
    """Counts of about 100 words per document, each topic a Zipf ordering of its own."""
    rng = np.random.default_rng(seed)
    topics = 2 * rank
    ranks = np.arange(1, terms + 1, dtype=np.float64)
    zipf = ranks**-1.1 / np.sum(ranks**-1.1)
    orders = np.array([rng.permutation(terms) for _ in range(topics)])
    topic_of_word = np.empty((documents, 100), dtype=np.int64)
    mixes = rng.dirichlet(np.full(topics, 0.1), documents)
    for d in range(documents):
        topic_of_word[d] = rng.choice(topics, 100, p=mixes[d])
    words = orders[topic_of_word, rng.choice(terms, (documents, 100), p=zipf)]
    rows = np.repeat(np.arange(documents), 100)
    Y = sparse.csr_array(
        (np.ones(rows.size), (rows, words.ravel())), shape=(documents, terms), dtype=np.float64
    )
    Y.sum_duplicates()
    return Y


def random_start(Y, rank, seed):
    rng = np.random.default_rng(seed)
    scale = np.sqrt(Y.mean() / rank)
    H = scale * np.abs(rng.standard_normal((rank, Y.shape[1])))
    W = scale * np.abs(rng.standard_normal((Y.shape[0], rank)))
    return W, H


def relative_error(Y, W, H):
    """||Y - WH||_F / ||Y||_F without a dense copy of Y: a block of rows at a time."""
    total = 0.0
    for start in range(0, Y.shape[0], 1000):
        rows = slice(start, start + 1000)
        R = Y[rows].toarray() - W[rows] @ H
        total += float(np.vdot(R, R))
    return np.sqrt(total) / np.sqrt(float(Y.data @ Y.data))


def run_tamso(Y, W0, H0):
    W, H, info = nmf(Y, W0.shape[1], init="custom", W=W0, H=H0)
    return W, H, info.n_iter


def run_cd(Y, W0, H0):
    from sklearn.decomposition import NMF

    model = NMF(W0.shape[1], init="custom", solver="cd")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        W = model.fit_transform(Y, W=W0.copy(), H=H0.copy())
    return W, model.components_, model.n_iter_


RUNS = {"tamso": run_tamso, "sklearn cd": run_cd}


def measured(run, Y, W0, H0):
    tracemalloc.start()
    started = time.perf_counter()
    W, H, iterations = run(Y, W0, H0)
    seconds = time.perf_counter() - started
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return seconds, iterations, relative_error(Y, W, H), peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--starts", type=int, default=3)
    parser.add_argument("--rank", type=int, default=20)
    args = parser.parse_args()
    documents, terms = (10_000, 5_000) if args.quick else (50_000, 20_000)
    Y = term_document(documents, terms, args.rank)
    print(f"Y: {documents} × {terms}, {Y.nnz} non-zeros ({Y.nnz / Y.shape[0] / Y.shape[1]:.2%})")
    results = {name: [] for name in RUNS}
    for start in range(args.starts):
        W0, H0 = random_start(Y, args.rank, start)
        for name, run in RUNS.items():
            seconds, iterations, error, peak = measured(run, Y, W0, H0)
            results[name].append(
                {"seconds": seconds, "iterations": iterations, "error": error, "peak": peak}
            )
            print(f"start {start} {name:>10}: {seconds:7.2f} s, {iterations:3d} iterations, "
                  f"error {error:.6f}, peak {peak / 2**20:7.1f} MiB")  # fmt: skip
    summary = {
        name: {
            key: statistics.median(r[key] for r in runs)
            for key in ("seconds", "iterations", "error", "peak")
        }
        for name, runs in results.items()
    }
    for name, median in summary.items():
        print(f"median {name:>10}: {median['seconds']:7.2f} s, error {median['error']:.6f}, "
              f"peak {median['peak'] / 2**20:.1f} MiB")  # fmt: skip
    nonzero_bytes = Y.data.nbytes + Y.indices.nbytes + Y.indptr.nbytes
    print(f"Y's non-zeros: {nonzero_bytes / 2**20:.1f} MiB; a dense copy: "
          f"{Y.shape[0] * Y.shape[1] * 8 / 2**20:.0f} MiB")  # fmt: skip
    output = HERE / "results" / "nmf_sparse.json"
    output.parent.mkdir(exist_ok=True)
    record = {
        "shape": Y.shape, "nnz": Y.nnz, "rank": args.rank, "runs": results,
        "median": summary, "provenance": everything(),
    }  # fmt: skip
    output.write_text(json.dumps(record, indent=1))


if __name__ == "__main__":
    main()
