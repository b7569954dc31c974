"""Batches held in Dask arrays: every block of rows is solved by the native function.

Imported only when a Dask array is passed, so that Dask stays an optional dependency.
"""

import math
import operator
from collections.abc import Callable
from typing import Any

import dask
import dask.array as da
import numpy as np

from tamso._arguments import refuse_lossy_dtype
from tamso._gram_method import solve_gram_block
from tamso._tamso_native import batched_solve_nonneg_qp
from tamso._worker_team import on_worker_team


def solve_dask_batch(
    H: Any,
    C: da.Array,
    jitter: Any,
    max_outer_iter: Any,
    tol: Any,
    method: str,
    X0: Any,
    return_info: bool,
    *,
    sum_to_one: bool = False,
) -> Any:
    """The lazy counterpart of the in-memory call: Dask arrays with C's row chunks."""
    refuse_lossy_dtype("C", C)
    if C.ndim >= 1 and math.isnan(C.shape[-1]):
        # Known rows are not needed (each block is solved as it comes), but K is: without it
        # neither the checks below nor the output's chunks can be made.
        raise ValueError("C has an unknown number of columns; call C.compute_chunk_sizes() first")
    if C.ndim == 1:
        X0_row = None if X0 is None else da.asarray(X0)[np.newaxis, :]  # type: ignore[no-untyped-call]
        result = solve_dask_batch(
            H,
            C[np.newaxis, :],
            jitter,
            max_outer_iter,
            tol,
            method,
            X0_row,
            return_info,
            sum_to_one=sum_to_one,
        )
        if return_info:
            X, info = result
            return X[0], type(info)(*(part[0] for part in info))
        return result[0]
    # A call without rows checks the arguments, H, its factorisation and C's shape now, with
    # the in-memory call's errors, rather than when the graph is computed.
    empty = np.empty((0, *C.shape[1:]))
    if method == "factor_qr":
        batched_solve_nonneg_qp(H, empty, jitter, max_outer_iter, tol)
    else:
        X0_empty = None if X0 is None else empty
        solve_gram_block(H, empty, X0_empty, jitter, max_outer_iter, tol, sum_to_one=sum_to_one)
    # One task holds H, so that each worker receives it once, not once per block.
    shared_H = dask.delayed(H, pure=True)  # type: ignore[attr-defined]
    if len(C.chunks[1]) > 1:
        C = C.rechunk({1: -1})  # type: ignore[no-untyped-call]
    meta = np.empty((0, 0), dtype=np.float64)
    if method == "factor_qr":
        return da.map_blocks(  # type: ignore[no-untyped-call]
            _solve_block, C, shared_H, jitter, max_outer_iter, tol, dtype=np.float64, meta=meta
        )
    solve: Callable[..., tuple[np.ndarray, np.ndarray, np.ndarray]]
    if X0 is None:
        arrays, solve = [C], _solve_gram_block
    else:
        X0 = da.asarray(X0)  # type: ignore[no-untyped-call]
        refuse_lossy_dtype("X0", X0)
        if X0.shape != C.shape:
            raise ValueError("X0 must have the same shape as C")
        arrays, solve = [C, X0.rechunk(C.chunks)], _solve_gram_block_from
    # Each block of rows is solved once into a tuple (X, iterations, status), a block of a
    # one-dimensional array of rows; the three results read their parts of it, so computing
    # them together solves every block once.
    solved = da.map_blocks(  # type: ignore[no-untyped-call]
        solve,
        *arrays,
        shared_H,
        jitter,
        max_outer_iter,
        tol,
        sum_to_one=sum_to_one,
        drop_axis=1,
        dtype=object,
        meta=np.empty((0,), dtype=object),
    )
    # A float32 C is solved in place and gives a float32 X, as in memory.
    X_dtype = np.float32 if C.dtype == np.float32 else np.float64
    X = solved.map_blocks(
        operator.itemgetter(0),
        new_axis=1,
        chunks=C.chunks,
        dtype=X_dtype,
        meta=np.empty((0, 0), dtype=X_dtype),
    )
    if not return_info:
        return X
    from tamso.solvers import SolveInfo

    parts = [
        solved.map_blocks(operator.itemgetter(i), dtype=dtype, meta=np.empty((0,), dtype=dtype))
        for i, dtype in ((1, np.int32), (2, np.int8))
    ]
    return X, SolveInfo(*parts)


@on_worker_team
def _solve_block(
    block: np.ndarray, H: Any, jitter: Any, max_outer_iter: Any, tol: Any
) -> np.ndarray:
    return batched_solve_nonneg_qp(H, block, jitter, max_outer_iter, tol)


def _solve_gram_block(
    block: np.ndarray, H: Any, jitter: Any, max_iter: Any, tol: Any, *, sum_to_one: bool
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    return _solve_gram_block_from(block, None, H, jitter, max_iter, tol, sum_to_one=sum_to_one)


@on_worker_team
def _solve_gram_block_from(
    block: np.ndarray,
    X0_block: Any,
    H: Any,
    jitter: Any,
    max_iter: Any,
    tol: Any,
    *,
    sum_to_one: bool,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    return solve_gram_block(H, block, X0_block, jitter, max_iter, tol, sum_to_one=sum_to_one)
