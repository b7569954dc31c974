"""Batched non-negative quadratic programs that share one quadratic term."""

from tamso.solvers import solve_nonneg_qp_batch

__all__ = ["solve_nonneg_qp_batch"]
