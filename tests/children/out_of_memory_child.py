"""Child process: runs out of address space in one stage of a call, then calls again.

Run as  python out_of_memory_child.py output|factor|conversion [native|gram|package] ; prints,
one per line,
MemoryError if the large call raised it and whether a small call afterwards gives the right
bytes.
The limit is set after the first call, so that OpenMP's threads and their stacks exist.
"""

import resource
import sys

import numpy as np

from tamso._tamso_gram import batched_solve_nonneg_qp_gram
from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import status_bytes

SOLVERS = {
    "native": batched_solve_nonneg_qp,
    # All of the Gram-space method's arguments are required.
    "gram": lambda H, C: batched_solve_nonneg_qp_gram(H, C, None, 1e-10, 100, 1e-10),
    "package": solve_nonneg_qp_batch,
}

SMALL_H = np.array([[2.0, 0.5], [0.5, 1.0]])
SMALL_C = np.array([[1.0, 3.0], [-1.0, 2.0], [4.0, -4.0]])


def large_call(stage):
    # np.zeros takes untouched pages from the kernel: address space, not memory.
    if stage == "conversion":
        # The float64 copy of a 512 MiB float32 C, made by the package function, does not fit.
        return np.eye(8), np.zeros((2**24, 8), dtype=np.float32)
    if stage == "output":
        # The 1 GiB output does not fit; the 1 GiB C in place needs no more.
        return np.eye(2), np.zeros((2**26, 2))
    # A 32 MiB H whose factor (or scaled copy), another 32 MiB, does not fit.
    K = 2048
    H = np.zeros((K, K))
    H[np.diag_indices(K)] = 1.0
    return H, np.ones((1, K))


def result_bytes(result):
    return b"".join(part.tobytes() for part in (result if isinstance(result, tuple) else [result]))


def main(stage, method="native"):
    solve = SOLVERS[method]
    expected = result_bytes(solve(SMALL_H, SMALL_C))
    H, C = large_call(stage)
    resource.setrlimit(resource.RLIMIT_AS, (status_bytes("VmSize") + 16 * 2**20, -1))
    try:
        solve(H, C)
        print("no error")
    except MemoryError:
        print("MemoryError")
    print(result_bytes(solve(SMALL_H, SMALL_C)) == expected)


if __name__ == "__main__":
    main(*sys.argv[1:])
