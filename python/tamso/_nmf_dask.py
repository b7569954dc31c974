# Dask ships py.typed but leaves its array and collection functions unannotated and unexported.
# mypy: disable-error-code="no-untyped-call, attr-defined, no-any-return"
"""The NMF of a Dask Y chunked along its rows, on Dask's scheduler (a distributed cluster when a
Client is active).

W lives on the workers as one persisted block per row block of Y; H, r × m, on the client. The
W step solves each block of W from its block of Y and the current H (one task, sent to each
worker once) and, in the same task, forms the block's W'W and Y'W; each block's partial sums,
one small message, come back to the client, which adds them in the blocks' order and solves
H: one round trip an iteration. Y itself is never held: each pass reads its blocks again, so
it may be larger than the cluster's memory.
"""

import contextlib
import functools
import operator
import sys
import threading
from typing import Any

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

from tamso._nmf_arguments import custom_factor, init_name, rank
from tamso._nmf_data import is_sparse
from tamso._nmf_init import filled_with_mean, nndsvd_factors
from tamso._nmf_loop import InMemory, NMFInfo, StepProducts, alternate
from tamso._nmf_penalty import FactorPenalty, scaled_penalty
from tamso._nmf_units import Units
from tamso._products import one_blas_thread
from tamso._worker_team import worker_team

Matrix = npt.NDArray[np.float64]
Blocks = list[Any]  # dask.delayed blocks of W, one per row block of Y


def _float64_block(Y_block: Any) -> Matrix:
    """A block of Y as C-contiguous float64 on an 8-byte boundary. A block that a worker
    received sits where its message put it, often off that boundary, and each product would
    otherwise copy it again; such a block is copied once, into this thread's workspace."""
    block = np.ascontiguousarray(Y_block, np.float64)
    if block.ctypes.data % block.itemsize == 0:
        return block
    return _workspace.aligned_copy(block)


class _Workspace(threading.local):
    """A buffer of each worker thread that outlives its tasks. Dask's workers set
    ``MALLOC_TRIM_THRESHOLD_``, under which every large temporary is a fresh mapping whose
    pages the kernel faults in and zeroes again; a block copied into a buffer that stays is
    not."""

    def __init__(self) -> None:
        self.buffer = np.empty(0)

    def aligned_copy(self, block: Matrix) -> Matrix:
        """``block`` copied into the buffer, grown to the largest block seen; valid until the
        thread's next copy."""
        if self.buffer.size < block.size:
            self.buffer = np.empty(block.size)
        copy = self.buffer[: block.size].reshape(block.shape)
        np.copyto(copy, block)
        return copy


_workspace = _Workspace()


def _block_step(
    Y_block: Any, W_block: Matrix, H: Matrix, HH: Matrix, penalty: FactorPenalty
) -> tuple[Matrix, Matrix]:
    """One block's W step: its new W and [<Y_b H', W_b> | W_b'W_b | Y_b'W_b | sums of W_b's
    columns], flattened, for the sums over the blocks."""
    with worker_team():
        backend = InMemory(_float64_block(Y_block))
        W_new, (cross, WW, YtW, column_sums) = backend.step(W_block, H, HH, penalty)
    return W_new, np.concatenate([[cross], WW.ravel(), YtW.ravel(), column_sums])


def _block_residual(Y_block: Any, W_block: Matrix, H: Matrix) -> float:
    with worker_team():
        return InMemory(_float64_block(Y_block)).residual(W_block, H)


def _in_order_sum(parts: Any) -> Any:
    """The sum of the blocks' parts, gathered on the client, in the blocks' order whatever the
    scheduler."""
    return functools.reduce(operator.add, parts)


def _holders(Y: da.Array) -> list[Any]:
    """The workers that hold each of Y's blocks (its columns in one) where a distributed
    Client is active; None for a block that is not persisted."""
    keys = [(Y.name, i, 0) for i in range(Y.numblocks[0])]
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return [None] * len(keys)
    try:
        client = distributed.default_client()
    except ValueError:
        return [None] * len(keys)
    held = client.who_has(distributed.futures_of(Y))
    return [held.get(key) or None for key in keys]


def _near(holder: Any) -> Any:
    """The block's step placed on the workers that hold its block of Y: the scheduler would
    otherwise move a block of Y, ten times the size of its W, to even out a moment's load,
    and keep the two apart from then on. The request is loose, so that a step still runs
    where those workers have gone, and a worker left idle may still take one over."""
    if holder is None:
        return contextlib.nullcontext()
    return dask.annotate(workers=holder, allow_other_workers=True)


class OnCluster:
    """The backend of ``tamso._nmf_loop.alternate`` for a Dask Y."""

    def __init__(self, Y: da.Array, rank: int) -> None:
        self.blocks = list(Y.to_delayed()[:, 0])
        self.rows = Y.chunks[0]
        self.n_features = Y.shape[1]
        self._rank = rank
        self._holders = _holders(Y)

    def step(
        self, W: Blocks, H: Matrix, HH: Matrix, penalty: FactorPenalty
    ) -> tuple[Blocks, StepProducts]:
        rank, m = self._rank, self.n_features
        H_task, HH_task = dask.delayed(H), dask.delayed(HH)
        steps = []
        for y, w, holder in zip(self.blocks, W, self._holders, strict=True):
            with _near(holder):
                step = dask.delayed(_block_step, nout=2)(y, w, H_task, HH_task, penalty)
                steps.append((step[0], step[1]))
        # Persisted together, as one kind of collection, the new blocks and the sums share
        # each block's step task: it runs once.
        new_blocks, partials = dask.persist([s[0] for s in steps], [s[1] for s in steps])
        total = _in_order_sum(dask.compute(*partials))
        WW = total[1 : 1 + rank * rank].reshape(rank, rank)
        YtW = total[1 + rank * rank : 1 + rank * rank + m * rank].reshape(m, rank)
        column_sums = total[1 + rank * rank + m * rank :]
        return list(new_blocks), StepProducts(float(total[0]), WW, YtW, column_sums)

    def residual(self, W: Blocks, H: Matrix) -> float:
        H_task = dask.delayed(H)
        parts = [
            dask.delayed(_block_residual)(y, w, H_task) for y, w in zip(self.blocks, W, strict=True)
        ]
        return float(_in_order_sum(dask.compute(*parts)))

    def persisted(self, W: Any) -> Blocks:
        """W (NumPy or Dask, n × r) as persisted blocks along Y's row blocks."""
        lazy = da.asarray(W).rechunk((self.rows, self._rank)).astype(np.float64)
        return list(dask.persist(*lazy.to_delayed()[:, 0]))

    def as_array(self, W: Blocks, dtype: Any) -> da.Array:
        return da.concatenate(
            [
                da.from_delayed(block, shape=(rows, self._rank), dtype=np.float64)
                for block, rows in zip(W, self.rows, strict=True)
            ]
        ).astype(dtype)


def _block_sum_of_squares(block: Matrix) -> Matrix:
    # Squares beyond float64's range become inf: data that large is scaled and summed again.
    with np.errstate(over="ignore"):
        return np.array([[np.square(block).sum()]])


def _sum_of_squares(Y: da.Array) -> Any:
    """||Y||², lazily: a sum per block of rows, then over the blocks."""
    return Y.map_blocks(_block_sum_of_squares, chunks=(1, 1), dtype=np.float64).sum()


def _checked_data(Y: da.Array, name: str) -> tuple[da.Array, float, float, float]:
    """Y as float64 with its columns in one chunk, its mean, its largest entry and ||Y||² (inf
    where it overflows), after one pass that checks it: a Y on disk is read once for all."""
    if Y.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers, got a Dask array of dtype {Y.dtype}")
    Y = Y.rechunk({1: -1}).astype(np.float64)
    bad, smallest, largest, total, squares = dask.compute(
        (~da.isfinite(Y)).sum(), Y.min(), Y.max(), Y.sum(), _sum_of_squares(Y)
    )
    if bad:
        raise ValueError(f"{name} must be finite; it holds {bad} NaN or infinite entries")
    if smallest < 0:
        raise ValueError(
            f"Negative values in data: {name} must be non-negative, and its smallest entry is "
            f"{float(smallest)!r}"
        )
    return Y, float(total) / Y.size, float(largest), float(squares)


def _checked_shape(Y: da.Array, name: str) -> None:
    if is_sparse(Y._meta):
        raise TypeError(
            f"{name} is a Dask array of sparse blocks, which is not supported: pass the sparse "
            "matrix itself, or dense blocks"
        )
    if Y.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (n_samples, n_features), got shape {Y.shape}")
    if any(np.isnan(size) for size in Y.shape):
        raise ValueError(f"{name} has unknown chunk sizes; call {name}.compute_chunk_sizes() first")


def _nndsvd_start(Y: da.Array, r: int) -> tuple[da.Array, Matrix]:
    """NNDSVD from the eigenvectors of Y'Y, summed over the blocks as a tree."""
    gram = (Y.T @ Y).compute()
    with one_blas_thread():
        values, vectors = np.linalg.eigh(gram)
    order = np.argsort(values)[::-1][:r]
    s = np.sqrt(np.clip(values[order], 0.0, None))
    V = np.ascontiguousarray(vectors[:, order])
    inverse = np.divide(1.0, s, out=np.zeros_like(s), where=s > 0)
    U = Y @ (V * inverse)
    W, H = nndsvd_factors(U, s, V, materialise=dask.compute)
    return W, H


def dask_nmf(
    Y: da.Array,
    name: str,
    n_components: Any,
    init: Any,
    W: Any,
    H: Any,
    iterations: int,
    tolerance: float,
    strengths: tuple[float, float, float],
    random_state: Any,
    verbose: bool,
    started: float,
) -> tuple[da.Array, Any, NMFInfo]:
    _checked_shape(Y, name)
    r = rank(n_components, Y.shape, H)
    init = init_name(init, W, H, r, Y.shape)
    dtype = np.float32 if Y.dtype == np.float32 else np.float64
    if init == "custom":
        if not isinstance(W, da.Array):
            W = custom_factor(W, "W", (Y.shape[0], r))
        H = custom_factor(H, "H", (r, Y.shape[1]))
    Y, mean, largest, y_sq_norm = _checked_data(Y, name)
    units = Units.of(largest)
    if units.exponent:
        Y, mean = units.data(Y), float(units.data(mean))
        y_sq_norm = float(_sum_of_squares(Y).compute())
    rng = np.random.default_rng(random_state)
    if init == "random":
        scale = np.sqrt(mean / r)
        H = scale * np.abs(rng.standard_normal((r, Y.shape[1])))
        lazy = da.random.default_rng(rng).standard_normal((Y.shape[0], r), chunks=(Y.chunks[0], r))
        W = scale * np.abs(lazy)
    elif init == "custom":
        W, H = units.factor(W), units.factor(H)
    else:
        W, H = _nndsvd_start(Y, r)
        if init == "nndsvda":
            W, H = filled_with_mean(W, H, mean)
        elif init == "nndsvdar":
            # NNDSVDar's uniform fill, drawn per block for W.
            small = mean / 100.0
            H = np.where(H == 0, small * rng.random(H.shape), H)
            fill = da.random.default_rng(rng).random(W.shape, chunks=W.chunks)
            W = da.where(W == 0, small * fill, W)
    penalty = units.penalty(scaled_penalty(*strengths, Y.shape))
    backend = OnCluster(Y, r)
    W_blocks = backend.persisted(W)
    W_blocks, H_found, info = alternate(
        backend, W_blocks, H, y_sq_norm, penalty, iterations, tolerance, verbose, started
    )
    W_found = units.factor_back(backend.as_array(W_blocks, np.float64)).astype(dtype)
    return W_found, units.factor_back(H_found).astype(dtype, copy=False), units.info_back(info)
