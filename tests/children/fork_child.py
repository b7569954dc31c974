"""Child process: solves in a parent that has run a team of threads, then again after a fork.

Run as  python fork_child.py METHOD [ORDER [BEFORE [IN_CHILD]]]  with METHOD one of
  os_fork     os.fork(), the child solves
  grandchild  os.fork() twice, the grandchild solves
  pool        a multiprocessing.Pool of the fork start method, a worker solves
  executor    a concurrent.futures.ProcessPoolExecutor of the fork context, a worker solves
and ORDER  empty-first  (the default: a call with 0 rows is the child's first) or  many-first.
BEFORE is what the parent does before it forks, steps joined by "+": "factor_qr" or
"gram_updates" (a 0-row and a many-row call of that method, on a team of 4 threads forced
with threadpoolctl, so that the threads exist when it forks), "import_gram" (imports the
Gram-space module without calling it) or "nothing"; the default is factor_qr. IN_CHILD names
the methods that each forked process calls, in that order, joined by "+"; the default is
factor_qr.

Each forked process (for grandchild: the child, which solves before it forks again, and the
grandchild) then makes, for each method of IN_CHILD, its 0-row and many-row calls in ORDER.
The parent solves each method of IN_CHILD that BEFORE did not call once the forked processes
are done. Prints JSON: the parent's team (the threads its calls before the fork added, its
own included), its bytes for each method and input, and a list with one report per forked
process: its OpenMP runtime, the thread count that threadpoolctl reports there, how many
threads its calls added and its results' shapes and bytes (hex), keyed "method/input".
Exits 0 when every forked process's results have exactly the parent's bytes, 1 otherwise.
Needs numpy, threadpoolctl and tamso only.
"""

import concurrent.futures
import json
import multiprocessing
import os
import sys
import traceback
import warnings

import numpy as np
import threadpoolctl

from tamso.solvers import solve_nonneg_qp_batch

PARENT_TEAM = 4
K = 12
ORDERS = {"empty-first": ("empty", "many"), "many-first": ("many", "empty")}
METHODS = ("factor_qr", "gram_updates")


def make_inputs():
    rng = np.random.default_rng(20261218)
    A = rng.standard_normal((2 * K, K))
    H = A.T @ A / (2 * K)
    C = rng.standard_normal((3000, K))
    return {"H": H, "empty": C[:0], "many": C}


INPUTS = make_inputs()


def thread_count():
    return len(os.listdir("/proc/self/task"))


def solve(method, name):
    return solve_nonneg_qp_batch(INPUTS["H"], INPUTS[name], method=method)


def solve_in_order(methods, order):
    """Each method's calls on the inputs in the given order, keyed "method/input"."""
    return {f"{m}/{name}": solve(m, name) for m in methods for name in ORDERS[order]}


def openmp_info():
    (openmp,) = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "openmp"]
    return openmp


def solve_in_forked_process(methods, order):
    """The forked process's part: its first calls, in the given order, and what they did."""
    before = thread_count()
    results = solve_in_order(methods, order)
    openmp = openmp_info()
    return {
        "runtime": openmp["prefix"],
        "reported": openmp["num_threads"],
        "threads_added": thread_count() - before,
        "shapes": {name: list(x.shape) for name, x in results.items()},
        "bytes": {name: x.tobytes().hex() for name, x in results.items()},
    }


def report_through_pipe(work):
    """Runs work() in this forked process, sends its JSON report up a pipe and exits."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 0
        try:
            message = json.dumps(work())
        except BaseException:
            message, status = json.dumps({"error": traceback.format_exc()}), 1
        with os.fdopen(write_end, "w") as out:
            out.write(message)
        os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as received:
        message = received.read()
    _, status = os.waitpid(pid, 0)
    if not message:
        # It died before it could report, by a signal or a runtime's abort.
        code = os.waitstatus_to_exitcode(status)
        return {"error": f"forked process {pid} ended with exit code {code} and no report"}
    return json.loads(message)


def child_then_grandchild(methods, order):
    """The child solves, then forks the grandchild, which solves too: one report each."""
    child = solve_in_forked_process(methods, order)
    return [child, report_through_pipe(lambda: solve_in_forked_process(methods, order))]


def in_forked_processes(method, methods, order):
    """The reports of the forked processes, in the order they were made."""
    if method == "os_fork":
        return [report_through_pipe(lambda: solve_in_forked_process(methods, order))]
    if method == "grandchild":
        reports = report_through_pipe(lambda: child_then_grandchild(methods, order))
        return reports if isinstance(reports, list) else [reports]
    context = multiprocessing.get_context("fork")
    if method == "pool":
        with context.Pool(2) as pool:
            return [pool.apply(solve_in_forked_process, (methods, order))]
    if method == "executor":
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
            return [executor.submit(solve_in_forked_process, methods, order).result()]
    raise SystemExit(f"unknown method {method!r}; use os_fork, grandchild, pool or executor")


def steps(text, allowed):
    """The "+"-joined steps of an argument, each checked against the allowed ones."""
    chosen = [] if text == "nothing" else text.split("+")
    for step in chosen:
        if step not in allowed:
            raise SystemExit(f"unknown step {step!r}; use {', '.join(allowed)} or nothing")
    return chosen


def before_the_fork(chosen):
    """The parent's steps before it forks; returns the results of its calls."""
    results = {}
    with threadpoolctl.threadpool_limits(PARENT_TEAM, user_api="openmp"):
        for step in chosen:
            if step == "import_gram":
                import tamso._tamso_gram  # noqa: F401
            else:
                results.update(solve_in_order([step], "many-first"))
    return results


def main(method, order="empty-first", before="factor_qr", in_child="factor_qr"):
    if order not in ORDERS:
        raise SystemExit(f"unknown order {order!r}; use {' or '.join(ORDERS)}")
    parent_steps = steps(before, (*METHODS, "import_gram"))
    methods = steps(in_child, METHODS)
    # Forking a process that has threads is exactly what this checks.
    warnings.filterwarnings(
        "ignore", message=r".*use of fork\(\) may lead to deadlocks", category=DeprecationWarning
    )
    threads_before = thread_count()
    parent = before_the_fork(parent_steps)
    team = thread_count() - threads_before + 1
    forked = in_forked_processes(method, methods, order)
    with threadpoolctl.threadpool_limits(PARENT_TEAM, user_api="openmp"):
        parent.update(solve_in_order([m for m in methods if m not in parent_steps], order))
    report = {
        "method": method,
        "order": order,
        "parent": {"team": team, "bytes": {key: x.tobytes().hex() for key, x in parent.items()}},
        "forked": forked,
    }
    print(json.dumps(report))
    if any(step in METHODS for step in parent_steps) and team < 2:
        print("the parent's calls had no team of threads to lose", file=sys.stderr)
        return 1
    expected_shapes = {
        f"{m}/{name}": [INPUTS[name].shape[0], K] for m in methods for name in ("empty", "many")
    }
    for generation, forked in enumerate(report["forked"], 1):
        if "error" in forked:
            print(f"forked process {generation}: {forked['error']}", file=sys.stderr)
            return 1
        expected_bytes = {key: report["parent"]["bytes"][key] for key in expected_shapes}
        if forked["shapes"] != expected_shapes or forked["bytes"] != expected_bytes:
            print(f"forked process {generation}: results differ from the parent's", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
