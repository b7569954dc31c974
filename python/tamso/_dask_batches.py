"""Batches held in Dask arrays: every block of rows is solved by the native function.

Imported only when a Dask array is passed, so that Dask stays an optional dependency.
"""

import dask
import dask.array as da
import numpy as np

from tamso._tamso_native import batched_solve_nonneg_qp


def solve_dask_batch(H, C, jitter, max_outer_iter, tol):
    """The lazy counterpart of the in-memory call: a Dask array with C's row chunks."""
    if C.ndim == 1:
        return solve_dask_batch(H, C[np.newaxis, :], jitter, max_outer_iter, tol)[0]
    # A call without rows checks the arguments, H, its factorisation and C's shape now, with
    # the in-memory call's errors, rather than when the graph is computed.
    batched_solve_nonneg_qp(H, np.empty((0, *C.shape[1:])), jitter, max_outer_iter, tol)
    # One task holds H, so that each worker receives it once, not once per block.
    shared_H = dask.delayed(H, pure=True)
    return da.map_blocks(
        _solve_block,
        C.rechunk({1: -1}),
        shared_H,
        jitter,
        max_outer_iter,
        tol,
        dtype=np.float64,
        meta=np.empty((0, 0), dtype=np.float64),
    )


def _solve_block(block, H, jitter, max_outer_iter, tol):
    return batched_solve_nonneg_qp(H, block, jitter, max_outer_iter, tol)
