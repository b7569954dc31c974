"""Child process: a Gram-space call whose progress callback forks at its first report, while
the call's helper threads hold rows.

Run as  python fork_in_progress_child.py VARIANT  with VARIANT plain or sum_to_one. Both
processes return from the callback into the call. Prints JSON: the parent's outcome of the
call ("finished" with the SHA-256 of X's bytes, or "raised" with the exception's type and
message), and the forked process's report, sent up a pipe: its outcome of that same call and
the SHA-256 of a second call that it makes afterwards.
"""

import hashlib
import json
import os
import sys
import traceback
import warnings

import numpy as np

import tamso._tamso_gram as gram

K = 30
ROWS = 200_000


def make_inputs():
    rng = np.random.default_rng(20261219)
    A = rng.standard_normal((2 * K, K))
    return A.T @ A / (2 * K), rng.standard_normal((ROWS, K))


def solve(variant, H, C, progress=None):
    function = {
        "plain": gram.batched_solve_nonneg_qp_gram,
        "sum_to_one": gram.batched_solve_nonneg_qp_gram_sum_to_one,
    }[variant]
    return function(H, C, None, 1e-10, 100, 1e-10, progress=progress)[0]


def digest(X):
    return hashlib.sha256(X.tobytes()).hexdigest()


def outcome(call):
    try:
        return {"finished": digest(call())}
    except Exception as error:
        return {"raised": [type(error).__name__, str(error)]}


def main(variant):
    # Forking a process that has threads is exactly what this checks.
    warnings.filterwarnings("ignore", message=r".*fork\(\)", category=DeprecationWarning)
    H, C = make_inputs()
    read_end, write_end = os.pipe()
    forked = []

    def fork_once(rows_done, n_rows):
        if not forked:
            forked.append(os.fork())

    result = outcome(lambda: solve(variant, H, C, fork_once))
    if forked[0] == 0:
        status = 0
        try:
            report = {"call": result, "again": digest(solve(variant, H, C))}
        except BaseException:
            report, status = {"error": traceback.format_exc()}, 1
        with os.fdopen(write_end, "w") as out:
            out.write(json.dumps(report))
        os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as received:
        message = received.read()
    _, status = os.waitpid(forked[0], 0)
    child = json.loads(message) if message else {"error": f"status {status}, no report"}
    print(json.dumps({"parent": result, "child": child}))


if __name__ == "__main__":
    main(*sys.argv[1:])
