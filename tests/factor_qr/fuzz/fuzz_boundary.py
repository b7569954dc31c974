"""Coverage-guided fuzzing of the call boundary with atheris.

    python tests/factor_qr/fuzz/fuzz_boundary.py CORPUS_DIR... -max_total_time=SECONDS
    (or bash scripts/fuzz.sh SECONDS)

Every input is decoded into one call whose outcome must meet the contract; a crash or a broken
contract stops the run and leaves the input in crash-*; add it to tests/factor_qr/fuzz/corpus
so that the replay test keeps it. Coverage comes from the Python side of the boundary: the
module is built by gcc, without libFuzzer's instrumentation.
"""

import os
import sys
import warnings

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "helpers"))

with atheris.instrument_imports(include=["decode_call", "boundary_contract", "tamso"]):
    from boundary_contract import call_and_check
    from decode_call import decode_call


def one_input(raw):
    call_and_check(*decode_call(raw))


if __name__ == "__main__":
    # As in the test suite: a warning is a failure.
    warnings.simplefilter("error")
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
