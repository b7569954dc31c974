"""How a user's typed code calls tamso; mypy --strict must accept it as it stands."""

from typing import Any, assert_type

import dask.array as da
import numpy as np
import numpy.typing as npt

import tamso
from tamso._tamso_gram import batched_solve_nonneg_qp_gram
from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.solvers import RowPath, solve_nonneg_lstsq, solve_nonneg_qp_batch

H: npt.NDArray[np.float64] = np.eye(3)
C = np.ones((4, 3))

X = solve_nonneg_qp_batch(H, C, jitter=0.0, max_outer_iter=50, tol=1e-12)
assert_type(X, npt.NDArray[np.float64])
assert_type(solve_nonneg_qp_batch([[2.0, 0.0], [0.0, 1.0]], [1.0, 2.0]), npt.NDArray[np.float64])
assert_type(tamso.solve_nonneg_qp_batch(H, C.tolist()), npt.NDArray[np.float64])
assert_type(batched_solve_nonneg_qp(H, C, 1e-8, np.int32(20), 1e-9), npt.NDArray[np.float64])
assert_type(tamso.__version__, str)

X_gram, iterations, status, path = batched_solve_nonneg_qp_gram(H, C, None, 1e-10, 100, 1e-10)
assert_type(X_gram, npt.NDArray[np.float32] | npt.NDArray[np.float64])
assert_type(iterations, npt.NDArray[np.int32])
assert_type(status, npt.NDArray[np.int8])
assert_type(path, npt.NDArray[np.int8])
assert_type(
    batched_solve_nonneg_qp_gram(H, C, X, 0, np.int32(5), 0)[0],
    npt.NDArray[np.float32] | npt.NDArray[np.float64],
)

# Dask's own functions carry no annotations, so strict mode needs this one to be told.
lazy: da.Array = da.from_array(C, chunks=(2, 3))  # type: ignore[no-untyped-call]
assert_type(solve_nonneg_qp_batch(H, lazy), da.Array)

# The Gram-space method, with its warm start and per-row diagnostics.
X_fast, info = solve_nonneg_qp_batch(H, C, method="gram_updates", X0=X, return_info=True)
assert_type(X_fast, npt.NDArray[np.float64])
assert_type(info.status, npt.NDArray[np.integer])
assert_type(info.path, npt.NDArray[np.integer])
assert_type(RowPath(int(info.path[0])), RowPath)
lazy_X, lazy_info = solve_nonneg_qp_batch(H, lazy, method="gram_updates", return_info=True)
assert_type(lazy_info.iterations, da.Array)
assert_type(lazy_info.path, da.Array)

# float32 rows through the Gram-space method stay float32.
C32 = np.ones((4, 3), dtype=np.float32)
assert_type(solve_nonneg_qp_batch(H, C32, method="gram_updates"), npt.NDArray[np.float32])
assert_type(solve_nonneg_qp_batch(H, C32), npt.NDArray[np.float64])

# Least squares through the front door.
A = np.ones((5, 3))
B = np.ones((4, 5))
assert_type(solve_nonneg_lstsq(A, B), npt.NDArray[np.floating[Any]])
X_ls, residuals = solve_nonneg_lstsq(A, B, return_residuals=True)
assert_type(residuals, npt.NDArray[np.floating[Any]])
X_ls, residuals, ls_info = solve_nonneg_lstsq(A, B, return_residuals=True, return_info=True)
assert_type(ls_info.status, npt.NDArray[np.integer])
assert_type(solve_nonneg_lstsq(A, lazy), da.Array)
assert_type(solve_nonneg_lstsq(A, np.ones((2, 2, 5)), progress=True), npt.NDArray[np.floating[Any]])

# A bar of the rows done on stderr; the native functions take any callable of the two counts.
assert_type(
    solve_nonneg_qp_batch(H, C, method="gram_updates", progress=True), npt.NDArray[np.float64]
)
rows_seen: list[tuple[int, int]] = []


def record(rows_done: int, n_rows: int) -> None:
    rows_seen.append((rows_done, n_rows))


batched_solve_nonneg_qp_gram(H, C, None, 1e-10, 100, 1e-10, progress=record)
