import json
import os
import sys

import fork_in_progress_child
import pytest
from child_process import CHILDREN_DIR, run_in_own_session
from fork_child import INPUTS, PARENT_TEAM, K

import tamso._tamso_native as native
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import MESSAGES

FORK_CHILD = CHILDREN_DIR / "fork_child.py"
# The forked processes' default team, set apart from the parent's forced one.
CHILD_TEAM = 3
# Far above the second or so that a run takes; a hang is what it catches.
TIMEOUT_SECONDS = 90


def run_fork_child(method, order, before="factor_qr", in_child="factor_qr"):
    """Runs fork_child.py in a session of its own, so that a hang kills only that session."""
    env = dict(os.environ, OMP_NUM_THREADS=str(CHILD_TEAM), OMP_DYNAMIC="false")
    command = [sys.executable, FORK_CHILD, method, order, before, in_child]
    return json.loads(run_in_own_session(command, env=env, timeout=TIMEOUT_SECONDS))


@pytest.mark.parametrize("order", ["empty-first", "many-first"])
@pytest.mark.parametrize("method", ["os_fork", "grandchild", "pool", "executor"])
def test_a_process_forked_after_a_team_solves_the_parents_bits(method, order):
    report = run_fork_child(method, order)
    parent = report["parent"]
    # The parent's runtime held a pool of workers when it forked.
    assert parent["team"] == PARENT_TEAM
    # The parent's own results are this module's results for those inputs.
    solve = native.batched_solve_nonneg_qp
    assert parent["bytes"] == {
        f"factor_qr/{name}": solve(INPUTS["H"], INPUTS[name]).tobytes().hex()
        for name in ("empty", "many")
    }
    assert len(report["forked"]) == (2 if method == "grandchild" else 1)
    for forked in report["forked"]:
        assert forked["shapes"] == {
            f"factor_qr/{name}": [len(INPUTS[name]), K] for name in ("empty", "many")
        }
        assert forked["bytes"] == parent["bytes"]
        assert forked["reported"] == CHILD_TEAM
        if forked["runtime"] == "libgomp":
            # GNU's pool did not survive the fork: the calls ran on the calling thread alone.
            assert forked["threads_added"] == 0
        else:
            # LLVM's runtime (or Intel's, built from it) starts afresh: the full team.
            assert forked["runtime"] in ("libomp", "libiomp")
            assert forked["threads_added"] == CHILD_TEAM - 1


def expected_hex(method):
    return {
        f"{method}/{name}": solve_nonneg_qp_batch(INPUTS["H"], INPUTS[name], method=method)
        .tobytes()
        .hex()
        for name in ("empty", "many")
    }


# What the parent did before it forked (each module used or not, the Gram-space one possibly
# imported only), and which methods each forked process then calls, in that order: every
# module first loaded in the child, and every module whose threads the parent had.
@pytest.mark.parametrize(
    "before, in_child",
    [
        ("factor_qr", "gram_updates+factor_qr"),
        ("factor_qr", "factor_qr+gram_updates"),
        ("factor_qr+import_gram", "gram_updates"),
        ("gram_updates", "gram_updates+factor_qr"),
        ("gram_updates", "factor_qr+gram_updates"),
        ("gram_updates+factor_qr", "gram_updates+factor_qr"),
        ("factor_qr+gram_updates", "factor_qr+gram_updates"),
        ("nothing", "gram_updates+factor_qr"),
        ("nothing", "factor_qr+gram_updates"),
    ],
)
@pytest.mark.parametrize("method", ["os_fork", "grandchild", "pool"])
def test_every_call_in_a_forked_process_finishes_with_the_parents_bits(method, before, in_child):
    report = run_fork_child(method, "many-first", before, in_child)
    called = {step for step in before.split("+") if step in ("factor_qr", "gram_updates")}
    in_forked = {}
    for method_name in in_child.split("+"):
        in_forked.update(expected_hex(method_name))
    everywhere = dict(in_forked)
    for method_name in called:
        everywhere.update(expected_hex(method_name))
    # The parent's calls, before the fork or after it, give this process's bits.
    assert report["parent"]["bytes"] == everywhere
    if called:
        assert report["parent"]["team"] >= PARENT_TEAM
    assert len(report["forked"]) == (2 if method == "grandchild" else 1)
    for forked in report["forked"]:
        assert "error" not in forked, forked.get("error")
        assert forked["bytes"] == in_forked


FORK_IN_PROGRESS_CHILD = CHILDREN_DIR / "fork_in_progress_child.py"


# A progress callback that forks while the call's helpers hold rows; both processes return from
# it into the call. The parent finishes it. The child finishes it where it had no helpers (one
# thread) and otherwise raises, since rows were the helpers', and either way it then solves a
# second call in full. Every result is this process's bits: they do not depend on the threads.
@pytest.mark.parametrize("variant", ["plain", "sum_to_one"])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_fork_inside_a_progress_callback_leaves_neither_process_waiting(variant, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
    command = [sys.executable, FORK_IN_PROGRESS_CHILD, variant]
    report = json.loads(run_in_own_session(command, env=env, timeout=TIMEOUT_SECONDS))
    expected = fork_in_progress_child.digest(
        fork_in_progress_child.solve(variant, *fork_in_progress_child.make_inputs())
    )
    assert report["parent"] == {"finished": expected}
    child = report["child"]
    assert child.get("again") == expected, child
    if threads == 1:
        assert child["call"] == {"finished": expected}
    else:
        assert child["call"] == {"raised": ["RuntimeError", MESSAGES["FORKED_DURING_CALL"]]}
