"""The Gram-space method's module, called directly: its checks, its per-row statuses, its
results against independent optimality conditions, and its behaviour across threads, signals
and memory limits."""

import ast
import enum
import json
import os
import re
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from boundary_contract import unaligned
from child_process import run_child
from qp_problems import gram_kkt_violation

import tamso
import tamso._tamso_gram as gram
import tamso.solvers
from tamso._tamso_gram import RowPath, RowStatus
from tamso._tamso_gram import batched_solve_nonneg_qp_gram as solve_gram
from tamso.testing import MESSAGES, random_pd, rank_deficient, shifted_matrix, unmixing

TESTS_DIR = Path(__file__).parent


# Where the fast method converges the status is CONVERGED; a row that reaches its cap has the
# fallback's result, which must be as good.
SOLVED = {RowStatus.CONVERGED, RowStatus.CAP_FALLBACK}
# On a nearly singular H the fast method's result may also fail the certificate.
SOLVED_OR_CHECKED = SOLVED | {RowStatus.CHECK_FALLBACK}

H_SHAPE, C_SHAPE, X0_SHAPE = MESSAGES["H_SHAPE"], MESSAGES["C_SHAPE"], MESSAGES["X0_SHAPE"]
NOT_PSD = MESSAGES["GRAM_NOT_PSD"]

JITTER = 1e-10
TOL = 1e-10


def solve(H, C, X0=None, jitter=JITTER, max_iter=100, tol=TOL):
    return solve_gram(H, C, X0, jitter, max_iter, tol)


def exactly(message):
    return f"^{re.escape(message)}$"


def result_bytes(result):
    return [part.tobytes() for part in result]


def zero_variable(H, C, j):
    """H with a zero row and column j; C's column j as it was."""
    H = H.copy()
    H[j, :] = H[:, j] = 0.0
    return H, C


# --- checks and their order ---------------------------------------------------------------

GOOD_H, GOOD_C = np.array([[2.0, 0.5], [0.5, 1.0]]), np.ones((3, 2))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        pytest.param((np.ones(3), np.ones((1, 3, 1)), np.ones(2)), ValueError, H_SHAPE, id="H-1-D"),
        pytest.param((np.ones((2, 3)), GOOD_C, None), ValueError, H_SHAPE, id="H-2x3"),
        pytest.param((np.ones((2, 2, 2)), GOOD_C, None), ValueError, H_SHAPE, id="H-3-D"),
        pytest.param((np.ones((0, 1)), GOOD_C, None), ValueError, H_SHAPE, id="H-0x1"),
        # The factorisation runs before C and X0 are examined.
        pytest.param((-GOOD_H, np.ones(5), np.ones(1)), RuntimeError, NOT_PSD, id="H-negative"),
        pytest.param(
            (np.diag([1.0, np.nan]), GOOD_C, None), RuntimeError, NOT_PSD, id="H-nan-diag"
        ),
        pytest.param(
            (np.diag([1.0, np.inf]), GOOD_C, None), RuntimeError, NOT_PSD, id="H-inf-diag"
        ),
        pytest.param(
            (np.array([[1.0, np.nan], [np.nan, 1.0]]), GOOD_C, None),
            RuntimeError,
            NOT_PSD,
            id="H-nan-off-diagonal",
        ),
        pytest.param(
            (np.array([[1.0, 0.5], [0.5, 0.0]]), GOOD_C, None),
            RuntimeError,
            NOT_PSD,
            id="zero-diag-with-coupling",
        ),
        pytest.param(
            (np.array([[1.0, 2.0], [2.0, 1.0]]), GOOD_C, None),
            RuntimeError,
            NOT_PSD,
            id="indefinite",
        ),
        pytest.param((GOOD_H, np.ones((3, 3)), None), ValueError, C_SHAPE, id="C-K+1-columns"),
        pytest.param((GOOD_H, np.ones(2), None), ValueError, C_SHAPE, id="C-1-D"),
        pytest.param((GOOD_H, np.ones((3, 3)), np.ones(1)), ValueError, C_SHAPE, id="C-before-X0"),
        pytest.param((GOOD_H, GOOD_C, np.ones((2, 2))), ValueError, X0_SHAPE, id="X0-rows"),
        pytest.param((GOOD_H, GOOD_C, np.ones((3, 1))), ValueError, X0_SHAPE, id="X0-columns"),
        pytest.param((GOOD_H, GOOD_C, np.ones(6)), ValueError, X0_SHAPE, id="X0-1-D"),
        pytest.param((GOOD_H, GOOD_C, np.ones((3, 2, 1))), ValueError, X0_SHAPE, id="X0-3-D"),
    ],
)
def test_each_check_raises_its_message_in_order(arguments, error, message):
    with pytest.raises(error, match=exactly(message)):
        solve(*arguments)


@pytest.mark.parametrize(
    "H, jitter",
    [
        (np.eye(3), -1.5),
        (np.eye(2), -np.inf),
        (np.eye(2), np.inf),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), 0.5),  # scaled eigenvalues 3 and -1
    ],
    ids=["jitter-below-minus-one", "jitter-minus-inf", "jitter-inf", "eigenvalue-minus-1-shifted"],
)
def test_a_jitter_that_leaves_no_positive_definite_matrix_is_refused(H, jitter):
    with pytest.raises(RuntimeError, match=exactly(NOT_PSD)):
        solve(H, np.ones((1, len(H))), jitter=jitter)


@pytest.mark.parametrize(
    "arguments",
    [
        pytest.param((np.eye(2), "abc", None, 0.0, 1, 0.0), id="string-C"),
        pytest.param((np.eye(2), np.ones((1, 2)), "abc", 0.0, 1, 0.0), id="string-X0"),
        pytest.param((np.eye(2), np.ones((1, 2)), None, 0.0, 1.5, 0.0), id="float-max_iter"),
        pytest.param((np.eye(2), np.ones((1, 2)), None, 0.0, 2**31, 0.0), id="max_iter-2**31"),
        pytest.param((np.eye(2), np.ones((1, 2)), None, "0", 1, 0.0), id="string-jitter"),
        pytest.param((np.eye(2), np.ones((1, 2)), None, 0.0, 1), id="no-tol"),
        pytest.param((np.eye(2), np.ones((1, 2))), id="no-defaults"),
        # Conversion comes before every check: H's shape is wrong too.
        pytest.param((np.ones(3), "abc", None, np.nan, 1, 0.0), id="conversion-first"),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(arguments):
    with pytest.raises(TypeError, match=r"^batched_solve_nonneg_qp_gram\(\): incompatible"):
        solve_gram(*arguments)


def test_only_the_upper_triangle_of_H_is_read(rng):
    H, C = random_pd(rng, 7, 30)
    garbage = H + np.tril(rng.standard_normal(H.shape) * 100.0, -1)
    assert result_bytes(solve(garbage, C)) == result_bytes(solve(H, C))
    # A zero diagonal entry with a non-zero entry below it is not seen either.
    H_zero, _ = zero_variable(H, C, 3)
    H_zero_garbage = H_zero.copy()
    H_zero_garbage[5, 3] = 1.0
    assert result_bytes(solve(H_zero_garbage, C)) == result_bytes(solve(H_zero, C))


# --- shapes and small cases ---------------------------------------------------------------


@pytest.mark.parametrize("n_rows, K", [(0, 3), (4, 0), (0, 0), (1, 1), (5, 2)])
def test_outputs_are_fresh_arrays_of_the_documented_types(n_rows, K):
    H = np.eye(K) * 2.0
    C = np.ones((n_rows, K))
    X, iterations, status, path = solve(H, C, jitter=0.0)
    assert (X.shape, X.dtype) == ((n_rows, K), np.float64)
    assert (iterations.shape, iterations.dtype) == ((n_rows,), np.int32)
    assert (status.shape, status.dtype) == ((n_rows,), np.int8)
    assert (path.shape, path.dtype) == ((n_rows,), np.int8)
    for array in (X, iterations, status, path):
        assert array.flags.c_contiguous and array.flags.owndata and array.base is None
    assert not np.shares_memory(X, C)
    # 2 * 2 x = 1, to the rounding of the scaling there and back.
    np.testing.assert_allclose(X, np.full((n_rows, K), 0.25), rtol=1e-15)
    assert set(status) <= SOLVED
    if K == 0:
        # Nothing to solve: no step of the fast method.
        assert set(status) <= {RowStatus.CONVERGED} and not iterations.any()


def test_one_variable_has_its_closed_form(rng):
    h = 3.7
    c = np.array([[2.0], [-1.0], [0.0], [1e-300], [5e300]])
    X, _, status, _ = solve(np.array([[h]]), c, jitter=0.01)
    np.testing.assert_allclose(X, np.maximum(c, 0.0) / (2.0 * h * 1.01), rtol=1e-14)
    assert set(status) <= SOLVED


def test_two_variables_match_the_enumerated_minimum(rng):
    H = np.array([[2.0, -0.7], [-0.7, 1.5]])
    C = rng.standard_normal((200, 2)) * 4.0
    X, _, status, _ = solve(H, C, jitter=0.0)
    # Every support {}, {0}, {1}, {0, 1}: the feasible stationary point of least objective.
    candidates = [np.zeros_like(C)]
    for j in (0, 1):
        single = np.zeros_like(C)
        single[:, j] = np.maximum(C[:, j] / (2.0 * H[j, j]), 0.0)
        candidates.append(single)
    both = np.linalg.solve(2.0 * H, C.T).T
    candidates.append(np.where((both >= 0).all(axis=1)[:, None], both, 0.0))
    objective = [np.einsum("ij,jk,ik->i", x, H, x) - (C * x).sum(axis=1) for x in candidates]
    best = np.choose(np.argmin(objective, axis=0)[:, None], candidates)
    np.testing.assert_allclose(X, best, rtol=1e-12, atol=1e-14)
    assert set(status) <= SOLVED


# --- rows that are not ordinary -----------------------------------------------------------


@pytest.mark.parametrize(
    "where",
    ["C-nan", "C-inf", "C-minus-inf", "X0-nan", "X0-inf"],
)
def test_a_non_finite_row_is_nan_and_leaves_its_neighbours_alone(rng, where):
    H, C = unmixing(rng, 12, 40)
    X0 = np.abs(rng.standard_normal(C.shape))
    bad = [0, 17, 39]
    value = {"nan": np.nan, "inf": np.inf, "minus-inf": -np.inf}[where.split("-", 1)[1]]
    C_bad, X0_bad = C.copy(), X0.copy()
    (C_bad if where.startswith("C") else X0_bad)[bad, 5] = value
    X, iterations, status, path = solve(H, C_bad, X0_bad)
    assert np.isnan(X[bad]).all()
    assert (status[bad] == RowStatus.NON_FINITE).all() and (iterations[bad] == 0).all()
    assert (path[bad] == RowPath.NONE).all()
    good = np.setdiff1d(np.arange(len(C)), bad)
    expected = solve(H, C[good], X0[good])
    assert (expected[3] == RowPath.WARM).all()
    kept = (X[good], iterations[good], status[good], path[good])
    assert result_bytes(kept) == result_bytes(expected)


# Warm rows whose start is positive on the zero variable too: the start must leave it out.
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_a_variable_with_a_zero_diagonal_is_zero_or_unbounded(rng, warm):
    H, C = random_pd(rng, 6, 60)
    H, C = zero_variable(H, C, 2)
    C[:20, 2] = -np.abs(C[:20, 2])
    C[20:40, 2] = 0.0
    C[40:, 2] = np.abs(C[40:, 2]) + 0.1
    X, _, status, _ = solve(H, C, np.ones_like(C) if warm else None)
    np.testing.assert_array_equal(X[:40, 2], 0.0)
    assert set(status[:40]) <= SOLVED
    np.testing.assert_array_equal(X[40:, 2], np.inf)
    assert (status[40:] == RowStatus.UNBOUNDED).all()
    # The other variables are the solution of the problem without the zero variable.
    others = [0, 1, 3, 4, 5]
    H_others, C_others = H[np.ix_(others, others)], C[:, others]
    X_reduced, *_ = solve(H_others, C_others)
    np.testing.assert_allclose(X[:, others], X_reduced, rtol=1e-12, atol=1e-14)
    assert gram_kkt_violation(H_others, C_others, X[:, others], JITTER).max() < 1e-12


def test_an_all_zero_H_gives_zeros_and_infinities():
    C = np.array([[1.0, -1.0, 0.0], [-2.0, 0.0, -3.0], [0.0, 0.0, 0.0]])
    X, iterations, status, _ = solve(np.zeros((3, 3)), C)
    np.testing.assert_array_equal(X, np.where(C > 0, np.inf, 0.0))
    np.testing.assert_array_equal(
        status, [RowStatus.UNBOUNDED, RowStatus.CONVERGED, RowStatus.CONVERGED]
    )
    np.testing.assert_array_equal(iterations, 0)


def test_a_zero_row_of_C_is_zero_without_a_step(rng):
    H, C = random_pd(rng, 5, 4)
    C[1] = 0.0
    X, iterations, status, _ = solve(H, C, max_iter=0)
    np.testing.assert_array_equal(X[1], 0.0)
    assert (status[1], iterations[1]) == (RowStatus.CONVERGED, 0)


# --- optimality, the fallback and the units -----------------------------------------------


def badly_scaled(rng, K, n_rows):
    """A well-conditioned problem in variables whose units span sixteen decades."""
    H, C = random_pd(rng, K, n_rows)
    d = 10.0 ** rng.uniform(-8, 8, K)
    return d[:, None] * H * d, C * d


PROBLEMS = {
    "random-pd-K20": (lambda rng: random_pd(rng, 20, 300), SOLVED, 1e-12),
    "unmixing-K50": (lambda rng: unmixing(rng, 50, 200), SOLVED, 1e-12),
    "rank-deficient-K30": (
        lambda rng: rank_deficient(rng, 30, 200, rank=10),
        SOLVED_OR_CHECKED,
        1e-8,
    ),
    "badly-scaled-K15": (lambda rng: badly_scaled(rng, 15, 200), SOLVED, 1e-12),
}


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_every_row_meets_the_optimality_conditions(rng, name):
    make, allowed, bound = PROBLEMS[name]
    H, C = make(rng)
    X, _, status, _ = solve(H, C)
    assert set(status) <= allowed
    assert gram_kkt_violation(H, C, X, JITTER).max() <= bound


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_max_iter_zero_caps_the_fallback_too(rng, name):
    make, _, bound = PROBLEMS[name]
    H, C = make(rng)
    X, iterations, status, _ = solve(H, C, max_iter=0)
    # A row that needs no step at all (x = 0 is optimal) converges within any cap.
    assert (status == RowStatus.CAP_FALLBACK).any() and set(status) <= {
        RowStatus.CAP_FALLBACK,
        RowStatus.CONVERGED,
    }
    assert (iterations == 0).all()
    converged = status == RowStatus.CONVERGED
    assert gram_kkt_violation(H, C[converged], X[converged], JITTER).max(initial=0) <= bound
    # The fallback has no outer iteration either: zeros, as the default method gives with
    # max_outer_iter=0.
    assert (X[~converged] == 0).all()


def test_a_warm_start_changes_the_path_not_the_solution(rng):
    H, C = unmixing(rng, 30, 200)
    X, *_ = solve(H, C)
    for X0 in (X, np.ones_like(C), np.zeros_like(C), -np.ones_like(C)):
        X_warm, _, status, _ = solve(H, C, X0)
        assert set(status) <= SOLVED
        np.testing.assert_allclose(X_warm, X, rtol=1e-10, atol=1e-12 * np.abs(X).max())


@pytest.fixture(scope="module")
def unscaled():
    rng = np.random.default_rng(77)
    problems = [random_pd(rng, 12, 100), unmixing(rng, 25, 100)]
    return [(H, C, solve(H, C)) for H, C in problems]


@pytest.mark.parametrize("k", [-150, -100, -10, 0, 10, 100, 150], ids=lambda k: f"10^{k}")
def test_the_units_of_H_and_C_do_not_matter(unscaled, k):
    factor = 10.0**k
    for H, C, (X, _, status, _) in unscaled:
        X_scaled, _, status_scaled, _ = solve(H * factor, C * factor)
        assert set(status_scaled) == {RowStatus.CONVERGED}
        np.testing.assert_array_equal(status_scaled, status)
        np.testing.assert_array_equal(X_scaled > 0, X > 0)
        # Relative to each row's largest entry: the scaling there and back rounds, and an
        # ill-conditioned H magnifies that in the small entries.
        row_size = np.abs(X).max(axis=1, keepdims=True)
        assert (np.abs(X_scaled - X) <= 1e-12 * row_size).all()


def test_the_jitter_is_relative_to_the_diagonal(rng):
    # Rescaling a variable rescales its solution by the inverse, jitter included.
    H, C = random_pd(rng, 8, 50)
    d = 10.0 ** rng.uniform(-5, 5, 8)
    X, *_ = solve(H, C, jitter=0.3)
    X_scaled, *_ = solve(d[:, None] * H * d, C * d, jitter=0.3)
    np.testing.assert_allclose(X_scaled * d, X, rtol=1e-11)
    assert gram_kkt_violation(H, C, X, 0.3).max() < 1e-12
    # A shift by jitter I instead would give other solutions here.
    A = shifted_matrix(H, 0.3, relative_jitter=True)
    assert not np.allclose(A, H + 0.3 * np.eye(8))


# --- storage ------------------------------------------------------------------------------


def test_a_conforming_C_is_read_in_place_and_left_untouched(rng):
    H, C = unmixing(rng, 16, 2**15)
    X0 = np.abs(C)
    before = C.copy(), X0.copy()
    tracemalloc.start()
    try:
        X, iterations, status, path = solve(H, C, X0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # NumPy reports its arrays' storage to tracemalloc: the outputs, and no copy of C or X0.
    outputs = X.nbytes + iterations.nbytes + status.nbytes + path.nbytes
    assert outputs <= peak < outputs + C.nbytes // 4
    assert not np.shares_memory(X, C) and not np.shares_memory(X, X0)
    np.testing.assert_array_equal(C, before[0])
    np.testing.assert_array_equal(X0, before[1])


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(unaligned, id="unaligned"),
        pytest.param(np.asfortranarray, id="column-major"),
        pytest.param(lambda a: a.tolist(), id="nested-lists"),
        pytest.param(lambda a: np.repeat(a, 2, axis=1)[:, ::2], id="strided-view"),
    ],
)
def test_arrays_that_need_conversion_give_the_same_bits(rng, convert):
    H, C = random_pd(rng, 9, 50)
    X0 = np.abs(rng.standard_normal(C.shape))
    expected = result_bytes(solve(H, C, X0))
    assert result_bytes(solve(convert(H), convert(C), convert(X0))) == expected


# --- threads, signals, memory -------------------------------------------------------------


def child_environment(threads):
    """This environment with a team size, and the tests' folder on the path for the children's
    imports; a package path set for the tests stays in front of the installed package."""
    path = os.pathsep.join(filter(None, [str(TESTS_DIR), os.environ.get("PYTHONPATH")]))
    return dict(os.environ, OMP_DYNAMIC="false", OMP_NUM_THREADS=str(threads), PYTHONPATH=path)


def run_thread_count_child(out_file, threads):
    return json.loads(
        run_child("gram_thread_count_child.py", out_file, env=child_environment(threads))
    )


@pytest.fixture(scope="module")
def one_thread_gram_bytes(tmp_path_factory):
    out = tmp_path_factory.mktemp("gram-one-thread") / "out.bin"
    observed = run_thread_count_child(out, 1)
    assert observed["workers"] == [0, 0]
    busy = observed["busy_helpers"]
    # threadpoolctl's limit of 2 sets the calling thread's limit: it may raise it.
    assert busy["small"] == busy["large"] == busy["limit-1"] == 0 and busy["limit-2"] <= 1
    return out.read_bytes()


# Counts the helpers that ran: threads the kernel has not yet run would be missed.
@pytest.mark.alone
@pytest.mark.parametrize("threads", [2, 3, 8], ids=lambda t: f"threads={t}")
def test_every_row_has_the_same_bits_whatever_the_thread_count(
    tmp_path, one_thread_gram_bytes, threads
):
    observed = run_thread_count_child(tmp_path / "out.bin", threads)
    # A call of three rows is worth no helper: it runs on the calling thread alone, starting
    # no thread and, once the helpers exist, waking none. The large calls use the whole team,
    # within threadpoolctl's limit when one is set.
    assert observed["workers"] == [0, threads - 1]
    busy = observed["busy_helpers"]
    assert busy["small"] == 0
    assert 1 <= busy["large"] <= threads - 1
    assert busy["limit-2"] <= 1 and busy["limit-1"] == 0
    assert len(one_thread_gram_bytes) > 0
    assert (tmp_path / "out.bin").read_bytes() == one_thread_gram_bytes


@pytest.mark.alone
@pytest.mark.parametrize(
    "scenario, threads",
    [
        ("many-rows", 1),
        ("many-rows", 4),
        ("many-rows-with-progress", 4),
        ("one-long-row", 1),
        ("calling-thread-waits", 4),
        ("every-thread-in-a-long-row", 4),
    ],
    ids=lambda value: f"threads={value}" if isinstance(value, int) else value,
)
def test_sigint_interrupts_a_long_call_promptly_and_the_next_call_works(scenario, threads):
    observed = json.loads(
        run_child("gram_interrupt_child.py", scenario, env=child_environment(threads))
    )
    assert observed["raised"] == "KeyboardInterrupt", observed
    # A bound on correctness, not speed: without the checks inside the rows and the fallback
    # the call would run on for seconds before the interpreter saw the signal.
    assert observed["delay"] < 1.0, observed
    assert observed["next_call_correct"], observed


REFCOUNT_CALLS = {
    "in-place": lambda H, C, X0: solve(H, C, X0),
    "converted": lambda H, C, X0: solve(H.tolist(), np.asfortranarray(C), X0.astype(np.float32)),
    "not-PSD": lambda H, C, X0: solve(-H, C, X0),
    "X0-shape": lambda H, C, X0: solve(H, C, X0[:1]),
    "nan-jitter": lambda H, C, X0: solve(H, C, X0, jitter=np.nan),
}


@pytest.mark.parametrize("name", sorted(REFCOUNT_CALLS))
def test_a_call_leaves_the_reference_counts_of_its_arguments_alone(rng, name):
    H, C = random_pd(rng, 4, 10)
    X0 = np.ones_like(C)
    arguments = [H, C, X0]
    call = REFCOUNT_CALLS[name]

    def call_once():
        try:
            call(H, C, X0)
        except (ValueError, RuntimeError):
            pass

    call_once()  # a first call may create lasting objects of its own, such as caches
    before = [sys.getrefcount(a) for a in arguments]
    call_once()
    assert [sys.getrefcount(a) for a in arguments] == before


# --- the module's definition --------------------------------------------------------------


SOLVERS = {"batched_solve_nonneg_qp_gram", "batched_solve_nonneg_qp_gram_sum_to_one"}
PRODUCTS = {"row_block_times", "row_block_cross", "row_block_inner", "row_block_residual_norms"}
FUNCTIONS = SOLVERS | PRODUCTS | {"needed_ridge"}
# What the package reads from the module: its keyword defaults, which are the native function's,
# and the call frames' messages.
PACKAGE_FACTS = {"DEFAULT_JITTER", "DEFAULT_MAX_OUTER_ITER", "DEFAULT_TOL", "MESSAGES"}


def test_the_module_has_its_solvers_products_statuses_paths_and_the_packages_facts():
    assert gram.__doc__ == "Native (C++) Gram-space method for tamso.solvers.solve_nonneg_qp_batch"
    public = {name for name in dir(gram) if not name.startswith("_")}
    assert public == FUNCTIONS | {"RowStatus", "RowPath"} | PACKAGE_FACTS


@pytest.mark.parametrize("enum_type", [RowStatus, RowPath], ids=lambda e: e.__name__)
def test_the_statuses_and_paths_are_the_modules_enums_and_each_is_documented(enum_type):
    assert issubclass(enum_type, enum.IntEnum)
    assert getattr(tamso.solvers, enum_type.__name__) is enum_type
    for member in enum_type:
        assert f"\n{member.name}: " in enum_type.__doc__


def test_what_the_row_loop_writes_is_read_back_as_members():
    # Non-finite, unbounded and solved rows; a zero row, which needs no active set.
    H = np.diag([1.0, 0.0])
    C = np.array([[1.0, -1.0], [np.nan, 0.0], [1.0, 1.0], [0.0, -1.0]])
    _, _, status, path = solve(H, C)
    assert [RowStatus(s) for s in status] == [
        RowStatus.CONVERGED,
        RowStatus.NON_FINITE,
        RowStatus.UNBOUNDED,
        RowStatus.CONVERGED,
    ]
    NONE, UNCONSTRAINED = RowPath.NONE, RowPath.PRIMAL_FROM_UNCONSTRAINED
    assert [RowPath(p) for p in path] == [UNCONSTRAINED, NONE, UNCONSTRAINED, NONE]


def test_the_stub_matches_the_modules_own_signatures_and_docstrings():
    path = Path(tamso.__file__).parent / "_tamso_gram.pyi"
    tree = ast.parse(path.read_text())
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert {function.name for function in functions} == FUNCTIONS
    for function in functions:
        args = function.args
        parameters = [f"{a.arg}: {ast.unparse(a.annotation)}" for a in args.args]
        # Only the solvers' keyword-only progress has a default.
        assert not args.defaults
        assert bool(args.kwonlyargs) == (function.name in SOLVERS)
        if args.kwonlyargs:
            parameters.append("*")
        parameters += [
            f"{a.arg}: {ast.unparse(a.annotation)} = {ast.unparse(default)}"
            for a, default in zip(args.kwonlyargs, args.kw_defaults, strict=True)
        ]
        parameters = ", ".join(parameters)
        signature, _, doc = getattr(gram, function.name).__doc__.partition("\n")
        assert f"{function.name}({parameters}) -> {ast.unparse(function.returns)}" == signature
        assert ast.get_docstring(function) == doc.strip()
    assert ast.get_docstring(tree) == gram.__doc__
