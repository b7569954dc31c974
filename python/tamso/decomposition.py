"""Non-negative matrix factorisation by alternating exact non-negative least squares.

``nmf(Y, r)`` finds W (n × r) >= 0 and H (r × m) >= 0 with Y ≈ W H, minimising ||Y - WH||_F.
Each iteration solves H given W, then W given H, both exactly: every row of each factor is a
non-negative least-squares problem, and all rows of a factor share one Gram matrix, which is
what ``tamso.solvers.solve_nonneg_qp_batch(method="gram_updates")`` solves, warm-started from
the factor it replaces. ``NMF`` wraps it as a scikit-learn estimator; scikit-learn itself is
needed only to check it (the ``sklearn`` extra), never to run it.
"""

from tamso._nmf_estimator import NMF, NotFittedError
from tamso._nmf_function import nmf
from tamso._nmf_loop import NMFInfo

__all__ = ["NMF", "NMFInfo", "NotFittedError", "nmf"]

# Pickles, reprs and help name the public module, not the private one that defines them.
for _public in (NMF, NMFInfo, NotFittedError, nmf):
    _public.__module__ = __name__
del _public
