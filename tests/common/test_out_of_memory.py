"""Running out of memory in a real process: the call raises MemoryError, the interpreter
survives and the next call works. (A failure inside the row loop is injected
deterministically in test_row_failure.py.)"""

import os

import pytest
from child_process import run_child


@pytest.mark.plain_memory
@pytest.mark.alone
@pytest.mark.parametrize(
    "stage, method",
    [
        ("output", "native"),
        ("factor", "native"),
        ("conversion", "package"),
        ("output", "gram"),
        ("factor", "gram"),
    ],
    ids=["output", "factor", "conversion", "gram-output", "gram-scaled-copy"],
)
@pytest.mark.parametrize("threads", [1, 4])
def test_a_call_that_cannot_get_its_memory_raises_memory_error(stage, method, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    printed = run_child("out_of_memory_child.py", stage, method, env=env, timeout=120)
    assert printed.split() == ["MemoryError", "True"]
