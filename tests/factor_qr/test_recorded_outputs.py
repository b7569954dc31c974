import pathlib

import numpy as np
import pytest

RECORDING = pathlib.Path(__file__).parent / "recorded_outputs" / "outputs.npz"


def recorded_cases():
    with np.load(RECORDING) as recording:
        arrays = {name: recording[name] for name in recording.files}
    count = len([name for name in arrays if name.endswith("_X")])
    return [
        pytest.param(
            arrays[f"{i}_H"],
            arrays[f"{i}_C"],
            arrays[f"{i}_settings"],
            arrays[f"{i}_X"],
            id=f"case{i}-K={arrays[f'{i}_H'].shape[0]}",
        )
        for i in range(count)
    ]


@pytest.mark.parametrize("H, C, settings, recorded", recorded_cases())
def test_outputs_are_the_recorded_bytes(solve, H, C, settings, recorded):
    # Recorded with a new QR decomposition and new storage at every inner iteration; any
    # faster hot path must give the same bits.
    jitter, max_outer_iter, tol = settings
    X = solve(H, C, jitter=jitter, max_outer_iter=int(max_outer_iter), tol=tol)
    assert X.shape == recorded.shape
    differing = np.flatnonzero((X.view(np.uint64) != recorded.view(np.uint64)).any(axis=1))
    assert differing.size == 0, f"rows {differing[:10].tolist()} differ from the recording"
