"""Batches held in Dask arrays: every block of rows is solved by the in-memory call's block
solver on a worker.

Imported only when a Dask array is passed, so that Dask stays an optional dependency.
"""

import operator
from typing import Any

import dask
import dask.array as da
import numpy as np

from tamso._arguments import refuse_lossy_dtype
from tamso._methods import Float64Array, Settings, SolveInfo, solve_block


def solve_dask_rows(
    H: Float64Array, C: da.Array, X0: Any, settings: Settings
) -> tuple[da.Array, SolveInfo[da.Array] | None]:
    """The lazy counterpart of ``solve_block`` for a two-dimensional Dask C: Dask arrays with
    C's row chunks."""
    # A call without rows checks H and its factorisation now, with the in-memory call's
    # errors, rather than when the graph is computed.
    empty = np.empty((0, *C.shape[1:]))
    solve_block(H, empty, None if X0 is None else empty, settings)
    # One task holds H, so that each worker receives it once, not once per block.
    shared_H = dask.delayed(H, pure=True)  # type: ignore[attr-defined]
    if len(C.chunks[1]) > 1:
        C = C.rechunk({1: -1})  # type: ignore[no-untyped-call]
    if X0 is not None:
        X0 = da.asarray(X0)  # type: ignore[no-untyped-call]
        refuse_lossy_dtype("X0", X0)
        if X0.shape != C.shape:
            raise ValueError("X0 must have the same shape as C")
        X0 = X0.rechunk(C.chunks)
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
    X = solved.map_blocks(
        operator.itemgetter(0),
        new_axis=1,
        chunks=C.chunks,
        dtype=np.float64,
        meta=np.empty((0, 0), dtype=np.float64),
    )
    if settings.method == "factor_qr":
        return X, None
    parts = [
        solved.map_blocks(_info_part, i, dtype=dtype, meta=np.empty((0,), dtype=dtype))
        for i, dtype in ((0, np.int32), (1, np.int8))
    ]
    return X, SolveInfo(*parts)


def _solve_block_task(
    C: Float64Array, X0: Float64Array | None, H: Float64Array, settings: Settings
) -> tuple[Float64Array, SolveInfo[Any] | None]:
    return solve_block(H, C, X0, settings)


def _info_part(block: tuple[Float64Array, SolveInfo[Any]], index: int) -> Any:
    return block[1][index]
