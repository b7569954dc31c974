"""Turns arbitrary bytes into one call of the module: shapes, dtype, layout, raw values and
keywords. The fuzzer and the replay of its corpus share it."""

import numpy as np
from boundary_contract import LAYOUTS

DTYPES = [np.bool_, np.int8, np.int64, np.float32, np.float64, np.complex128]


class Bytes:
    """Reads from the input front to back; past its end every read gives zeros."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        chunk = self.data[self.at : self.at + n]
        self.at += n
        return chunk + bytes(n - len(chunk))

    def small(self, below):
        return self.take(1)[0] % below

    def number(self, fmt):
        return np.frombuffer(self.take(np.dtype(fmt).itemsize), dtype=fmt)[0].item()


def shape(data, K, rows):
    kind = data.small(8)
    if kind < 6:
        return (rows, K)
    if kind == 6:
        return (K,)
    return tuple(data.small(7) for _ in range(data.small(4)))


def array(data, dims):
    dtype = np.dtype(DTYPES[data.small(len(DTYPES))])
    size = int(np.prod(dims, dtype=np.int64))
    # Raw bit patterns: NaNs with payloads, infinities, subnormals and extremes all occur.
    values = np.frombuffer(data.take(size * dtype.itemsize), dtype=np.uint8)
    values = (values != 0) if dtype == np.bool_ else values.view(dtype)
    layout = list(LAYOUTS.values())[data.small(len(LAYOUTS))]
    return layout(values[:size].reshape(dims))


def decode_call(raw):
    data = Bytes(raw)
    K = data.small(41)
    H = array(data, shape(data, K, K))
    C = array(data, shape(data, K, data.small(201)))
    keywords = {}
    present = data.small(8)
    if present & 1:
        keywords["jitter"] = data.number("<f8")
    if present & 2:
        keywords["tol"] = data.number("<f8")
    if present & 4:
        # Bounded so that a cycling iteration ends within a fuzzing step.
        keywords["max_outer_iter"] = data.number("<i2")
    return H, C, keywords
