"""What every call must do, whatever it is given: return a well-formed result, or raise one of
the documented errors with its exact message; and the layouts an input array may come in.
Shared by the property tests and the fuzzer."""

import warnings

import numpy as np

from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.testing import MESSAGES

H_SHAPE, C_SHAPE, NOT_PSD = MESSAGES["H_SHAPE"], MESSAGES["C_SHAPE"], MESSAGES["NOT_PSD"]


def unaligned(a):
    # The same values in storage that starts one byte past an element boundary.
    raw = np.empty(a.nbytes + 1, dtype=np.uint8)[1:]
    view = raw.view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2] if a.ndim else a,
    "offset": lambda a: np.concatenate([a.ravel()[:1], a.ravel()])[1:].reshape(a.shape),
    "unaligned": unaligned,
    "read-only": read_only,
}


def allowed_errors(H, C):
    """The errors the checks may raise, in their order: H's shape, then PD, then C's shape."""
    if H.ndim != 2 or H.shape[0] != H.shape[1]:
        return {(ValueError, H_SHAPE)}
    allowed = {(RuntimeError, NOT_PSD)}
    if C.ndim != 2 or C.shape[1] != H.shape[0]:
        allowed.add((ValueError, C_SHAPE))
    return allowed


def call_and_check(H, C, keywords):
    """Calls the module, asserts the contract and returns what happened, for statistics."""
    with warnings.catch_warnings():
        # Input is cast to float64 as NumPy casts it, with NumPy's warnings: complex values lose
        # their imaginary part, and a signalling NaN raises the invalid-operation flag.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        warnings.filterwarnings("ignore", "invalid value encountered in cast", RuntimeWarning)
        try:
            X = batched_solve_nonneg_qp(H, C, **keywords)
        except (ValueError, RuntimeError) as error:
            assert (type(error), str(error)) in allowed_errors(H, C), repr(error)
            return str(error)
    # Success means that every check passed.
    assert H.ndim == 2 and H.shape[0] == H.shape[1] == C.shape[-1] and C.ndim == 2
    assert type(X) is np.ndarray and X.dtype == np.float64 and X.flags.c_contiguous
    assert X.shape == C.shape
    assert np.all((X >= 0) | np.isnan(X))
    return "solved"
