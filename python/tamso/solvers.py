"""Solvers for batches of small convex problems."""

from tamso._least_squares import solve_nonneg_lstsq
from tamso._methods import METHODS, RowPath, RowStatus, SolveInfo
from tamso._qp_batch import solve_nonneg_qp_batch

__all__ = [
    "METHODS",
    "RowPath",
    "RowStatus",
    "SolveInfo",
    "solve_nonneg_lstsq",
    "solve_nonneg_qp_batch",
]
