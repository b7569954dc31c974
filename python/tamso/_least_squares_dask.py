"""Least squares for a B held in a Dask array: each block of rows forms its own products and
is solved on a worker, with A and its design sent to each worker once.

Imported only when a Dask array is passed, so that Dask stays an optional dependency.
"""

import math
import operator
from typing import Any

import dask
import dask.array as da
import numpy as np

from tamso._arguments import refuse_lossy_dtype
from tamso._least_squares_block import solve_block
from tamso._least_squares_design import Design
from tamso._methods import SolveInfo
from tamso._worker_team import worker_team


def solve_dask_lstsq(
    design: Design,
    B: da.Array,
    X0: Any,
    dtype: Any,
    options: dict[str, Any],
    return_residuals: bool,
) -> list[Any]:
    """The lazy counterpart of ``solve_block``: Dask arrays with B's row chunks."""
    if math.isnan(B.shape[-1]):
        raise ValueError("B has an unknown number of columns; call B.compute_chunk_sizes() first")
    if B.ndim == 1:
        X0_row = None if X0 is None else da.asarray(X0)[np.newaxis, :]  # type: ignore[no-untyped-call]
        rows = solve_dask_lstsq(design, B[np.newaxis, :], X0_row, dtype, options, return_residuals)
        return [p.reshaped(()) if isinstance(p, SolveInfo) else p[0] for p in rows]
    if len(B.chunks[1]) > 1:
        B = B.rechunk({1: -1})  # type: ignore[no-untyped-call]
    arrays = [B]
    if X0 is not None:
        X0 = da.asarray(X0)  # type: ignore[no-untyped-call]
        refuse_lossy_dtype("X0", X0)
        arrays.append(X0.rechunk((B.chunks[0], -1)))
    shared = [dask.delayed(a, pure=True) for a in design]  # type: ignore[attr-defined]
    # Each block is solved once into a list of its parts, a block of a one-dimensional array
    # of rows; every part reads its own item, so computing them together solves a block once.
    solved = da.map_blocks(  # type: ignore[no-untyped-call]
        _solve_block,
        *arrays,
        *shared,
        dtype_out=dtype,
        options=options,
        return_residuals=return_residuals,
        drop_axis=1,
        dtype=object,
        meta=np.empty((0,), dtype=object),
    )
    K = design.A.shape[1]
    X = solved.map_blocks(
        operator.itemgetter(0),
        new_axis=1,
        chunks=(B.chunks[0], (K,)),
        dtype=dtype,
        meta=np.empty((0, 0), dtype=dtype),
    )
    parts: list[Any] = [X]
    at = 1
    if return_residuals:
        parts.append(_part(solved, at, dtype))
        at += 1
    if options["return_info"]:
        fields = ((0, np.int32), (1, np.int8), (2, np.int8))
        iterations, status, path = (_info_part(solved, at, field, t) for field, t in fields)
        # The ridge is the call's, decided from A before any block is solved.
        parts.append(SolveInfo(iterations, status, path, float(options["jitter"])))
    return parts


def _part(solved: Any, at: int, dtype: Any) -> da.Array:
    return solved.map_blocks(  # type: ignore[no-any-return]
        operator.itemgetter(at), dtype=dtype, meta=np.empty((0,), dtype=dtype)
    )


def _info_part(solved: Any, at: int, field: int, dtype: Any) -> da.Array:
    return solved.map_blocks(  # type: ignore[no-any-return]
        lambda parts: parts[at][field], dtype=dtype, meta=np.empty((0,), dtype=dtype)
    )


def _solve_block(*blocks: Any, dtype_out: Any, options: Any, return_residuals: bool) -> list[Any]:
    arrays, design = blocks[: -len(Design._fields)], Design(*blocks[-len(Design._fields) :])
    B_block = arrays[0]
    X0_block = arrays[1] if len(arrays) > 1 else None
    # On a worker, the products and the solve run on the team of the worker's environment.
    with worker_team():
        return solve_block(design, B_block, X0_block, dtype_out, options, return_residuals)
