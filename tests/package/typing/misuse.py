"""Calls that mypy --strict must reject, each on its own line (see the test)."""

import numpy as np

from tamso._tamso_gram import batched_solve_nonneg_qp_gram
from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.solvers import solve_nonneg_qp_batch

H = np.eye(3)
C = np.ones((4, 3))

solve_nonneg_qp_batch(H, C, max_outer_iter="many")  # line 12
batched_solve_nonneg_qp(H, C, tol="tight")  # line 13
solve_nonneg_qp_batch(H, C, tolerance=1e-8)  # line 14
text: str = solve_nonneg_qp_batch(H, C)  # line 15
solve_nonneg_qp_batch(H, C, max_outer_iter=2.5)  # line 16
solve_nonneg_qp_batch(H, C, max_outer_iter=np.float64(3))  # line 17
solve_nonneg_qp_batch(H, C, method="fastest")  # line 18
batched_solve_nonneg_qp_gram(H, C, None, 0.0, 1, 0.0, progress=abs)  # line 19
