"""Batches held in Dask arrays: every block of rows is solved by the in-memory call's block
solver on a worker.

Imported only when a Dask array is passed, so that Dask stays an optional dependency.
"""

import math
import operator
from typing import Any

import dask
import dask.array as da
import numpy as np

from tamso._arguments import require_same_shape
from tamso._methods import Float64Array, FloatArray, Settings, SolveInfo, solve_block
from tamso._worker_team import on_worker_team


def solve_dask_rows(
    H: Float64Array, C: da.Array, X0: Any, settings: Settings
) -> tuple[da.Array, SolveInfo[da.Array] | None]:
    """The lazy counterpart of ``solve_block`` for a two-dimensional Dask C, its arguments
    checked: Dask arrays with C's row chunks."""
    # A call without rows factors H now, with the in-memory call's error, rather than when
    # the graph is computed.
    empty = np.empty((0, *C.shape[1:]))
    solve_block(H, empty, None if X0 is None else empty, settings)
    # One task holds H, so that each worker receives it once, not once per block.
    shared_H = dask.delayed(H, pure=True)  # type: ignore[attr-defined]
    if len(C.chunks[1]) > 1:
        C = C.rechunk({1: -1})  # type: ignore[no-untyped-call]
    if X0 is not None:
        # X0 is checked against C already: where both row counts are known X0 takes C's
        # blocks; otherwise their blocks pair up as they are.
        if not isinstance(X0, da.Array):
            X0 = da.from_array(X0, chunks=-1)  # type: ignore[no-untyped-call]
        rows_known = not math.isnan(sum(C.chunks[0]) + sum(X0.chunks[0]))
        X0 = X0.rechunk(C.chunks if rows_known else {1: -1})
    # Each block of rows is solved once into a tuple (X, info), a block of a one-dimensional
    # array of rows; the results read their parts of it, so computing them together solves
    # every block once.
    solved = da.map_blocks(  # type: ignore[no-untyped-call]
        _solve_block_task,
        C,
        X0,
        shared_H,
        settings,
        drop_axis=1,
        dtype=object,
        meta=np.empty((0,), dtype=object),
    )
    # A float32 C is solved in place by the Gram-space method and gives a float32 X, as in
    # memory.
    keeps_float32 = settings.method == "gram_updates" and C.dtype == np.float32
    X_dtype = np.float32 if keeps_float32 else np.float64
    X = solved.map_blocks(
        operator.itemgetter(0),
        new_axis=1,
        chunks=C.chunks,
        dtype=X_dtype,
        meta=np.empty((0, 0), dtype=X_dtype),
    )
    if settings.method == "factor_qr":
        return X, None
    iterations, status, path = (
        solved.map_blocks(_info_part, i, dtype=dtype, meta=np.empty((0,), dtype=dtype))
        for i, dtype in ((0, np.int32), (1, np.int8), (2, np.int8))
    )
    info = None if settings.jitter is None else SolveInfo(iterations, status, path, settings.jitter)
    return X, info


@on_worker_team
def _solve_block_task(
    C: FloatArray, X0: FloatArray | None, H: Float64Array, settings: Settings
) -> tuple[FloatArray, SolveInfo[Any] | None]:
    # Blocks of an unknown size are compared here, with the message of the call's check.
    if X0 is not None:
        require_same_shape(X0, C)
    return solve_block(H, C, X0, settings)


def _info_part(block: tuple[FloatArray, SolveInfo[Any]], index: int) -> Any:
    return block[1][index]
