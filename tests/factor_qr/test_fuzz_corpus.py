"""Replays the fuzzer's saved inputs, the crashes it found among them, as ordinary tests."""

from pathlib import Path

import pytest
from boundary_contract import call_and_check
from decode_call import decode_call

CORPUS = sorted((Path(__file__).parent / "fuzz" / "corpus").iterdir())


@pytest.mark.parametrize("path", CORPUS, ids=[path.name[:16] for path in CORPUS])
def test_a_saved_fuzz_input_meets_the_contract(path):
    call_and_check(*decode_call(path.read_bytes()))
