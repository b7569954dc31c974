"""Child process: solves a fixed set of seeded problems and writes the raw output bytes.

Run as  python thread_count_child.py OUT_FILE ; the OpenMP team size comes from the
environment. Prints the team size that the OpenMP runtime reports.
"""

import sys

import numpy as np
import threadpoolctl
from qp_problems import random_pd, rank_deficient, unmixing

import tamso._tamso_native as native


def problems():
    rng = np.random.default_rng(20261218)
    yield random_pd(rng, 20, 3000)
    yield rank_deficient(rng, 30, 1000, rank=10)
    yield unmixing(rng, 50, 600)
    # Ties and repeated rows.
    yield np.eye(6), np.tile([[2.0, 2.0, 1.0, 2.0, -1.0, 0.0]], (500, 1))
    H, C = random_pd(rng, 8, 400)
    C[::7, 3] = np.nan
    C[::11, 0] = np.inf
    yield H, C


def main(out_file):
    with open(out_file, "wb") as out:
        out.writelines(native.batched_solve_nonneg_qp(H, C).tobytes() for H, C in problems())
    (openmp,) = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "openmp"]
    print(openmp["num_threads"])


if __name__ == "__main__":
    main(sys.argv[1])
