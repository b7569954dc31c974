"""Progress of the Gram-space method: the native functions' progress callable, the package's
bar on stderr (progress=True), and the bar itself on a clock of its own."""

import io
import re
import time

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from tamso._progress_bar import RowsProgressBar
from tamso._tamso_gram import batched_solve_nonneg_qp_gram as solve_gram
from tamso._tamso_gram import batched_solve_nonneg_qp_gram_sum_to_one as solve_sum_to_one
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import unmixing

JITTER = TOL = 1e-10
# The package's default cap, max(200, 3 K), for the K of the long call.
LONG_K = 150
LONG_CAP = 3 * LONG_K
# Long enough for many polls of the calling thread, every 25 ms.
LONG_CALL_SECONDS = 1.0
THREADS = 2

BAR_LINE = re.compile(r"solving rows: ([\d,]+)/([\d,]+) \((\d+)%\), [\d,]+ rows/s *")


def result_bytes(result):
    return [part.tobytes() for part in result]


def two_threads():
    return threadpool_limits(THREADS, user_api="openmp")


class Recorder:
    """A progress callable that keeps its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, rows_done, n_rows):
        self.calls.append((rows_done, n_rows))


@pytest.fixture(scope="module")
def long_call():
    """H and C for a call on two threads of about LONG_CALL_SECONDS here (as many rows as the
    rate of a short call gives), and the bytes of its result without progress."""
    H, C = unmixing(np.random.default_rng(11), LONG_K, 400)
    with two_threads():
        started = time.perf_counter()
        solve_gram(H, C, None, JITTER, LONG_CAP, TOL)
        per_row = (time.perf_counter() - started) / len(C)
        n_rows = int(np.clip(LONG_CALL_SECONDS / per_row, 2 * len(C), 50_000))
        C = np.ascontiguousarray(np.resize(C, (n_rows, LONG_K)))
        expected = result_bytes(solve_gram(H, C, None, JITTER, LONG_CAP, TOL))
    return H, C, expected


@pytest.fixture
def short_call(rng):
    H, C = unmixing(rng, 12, 30)
    return H, C, result_bytes(solve_gram(H, C, None, JITTER, 100, TOL))


# --- the native functions' progress callable ------------------------------------------------


@pytest.mark.alone
def test_progress_sees_the_rows_done_rise_to_all_of_them_with_the_same_bits(long_call):
    H, C, expected = long_call
    progress = Recorder()
    with two_threads():
        result = solve_gram(H, C, None, JITTER, LONG_CAP, TOL, progress=progress)
    assert result_bytes(result) == expected
    done = [rows_done for rows_done, _ in progress.calls]
    assert {n_rows for _, n_rows in progress.calls} == {len(C)}
    assert done == sorted(done) and done[-1] == len(C)
    # Called while the rows were being solved, with a count between none and all.
    assert any(0 < rows_done < len(C) for rows_done in done[:-1]), done


@pytest.mark.parametrize("solve", [solve_gram, solve_sum_to_one], ids=["plain", "sum-to-one"])
@pytest.mark.parametrize("n_rows", [0, 1, 40])
def test_a_call_ends_with_every_row_done_and_the_same_bits(rng, solve, n_rows):
    H, C = unmixing(rng, 9, n_rows)
    expected = result_bytes(solve(H, C, None, JITTER, 100, TOL))
    progress = Recorder()
    result = solve(H, C, None, JITTER, 100, TOL, progress=progress)
    assert result_bytes(result) == expected
    assert progress.calls and progress.calls[-1] == (n_rows, n_rows)
    assert [done for done, _ in progress.calls] == sorted(done for done, _ in progress.calls)


class Halt(Exception):
    """Raised by a progress callable that wants the call to stop."""


@pytest.mark.parametrize("exception", [Halt, KeyboardInterrupt])
@pytest.mark.parametrize("when", ["while-solving", "at-the-end"])
def test_what_progress_raises_ends_the_call_and_the_next_call_works(
    long_call, short_call, when, exception
):
    H, C, _ = long_call if when == "while-solving" else short_call
    raised = exception("stop here")
    progress = Recorder()

    def halt(rows_done, n_rows):
        progress(rows_done, n_rows)
        if when == "while-solving" or rows_done == n_rows:
            raise raised

    with two_threads(), pytest.raises(exception) as caught:
        solve_gram(H, C, None, JITTER, LONG_CAP, TOL, progress=halt)
    assert caught.value is raised
    if when == "while-solving":
        # Raised at its first call, before the rows were done, and not called again.
        assert len(progress.calls) == 1 and progress.calls[0][0] < len(C)
    else:
        assert progress.calls[-1] == (len(C), len(C))
    H_short, C_short, expected = short_call
    after = Recorder()
    assert result_bytes(solve_gram(H_short, C_short, None, JITTER, 100, TOL)) == expected
    assert result_bytes(solve_gram(H_short, C_short, None, JITTER, 100, TOL, progress=after))
    assert after.calls[-1] == (len(C_short), len(C_short))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda H, C: solve_gram(H, C, None, 0.0, 1, 0.0, progress=5), id="integer"),
        pytest.param(lambda H, C: solve_gram(H, C, None, 0.0, 1, 0.0, print), id="positional"),
    ],
)
def test_progress_is_a_keyword_taking_a_callable(call):
    with pytest.raises(TypeError, match=r"^batched_solve_nonneg_qp_gram\(\): incompatible"):
        call(np.eye(2), np.ones((1, 2)))


# --- the package's bar ----------------------------------------------------------------------


def bar_lines(written):
    """The lines that the bar drew, each redraw parsed: (rows done, rows, percent)."""
    assert written.startswith("\r") and written.endswith("\n") and written.count("\n") == 1
    drawn = []
    for line in written[1:-1].split("\r"):
        match = BAR_LINE.fullmatch(line)
        assert match, line
        drawn.append(tuple(int(group.replace(",", "")) for group in match.groups()))
    return drawn


@pytest.mark.alone
def test_progress_true_draws_a_bar_of_the_rows_done_on_a_long_call(long_call, capsys, monkeypatch):
    H, C, expected = long_call
    # Drawn from the first poll on, however fast this machine solves the rows; the delay has
    # tests of its own, on the bar's own clock.
    monkeypatch.setattr(RowsProgressBar, "delay", 0.0)
    with two_threads():
        X, info = solve_nonneg_qp_batch(
            H, C, JITTER, method="gram_updates", return_info=True, progress=True
        )
    assert result_bytes((X, info.iterations, info.status, info.path)) == expected
    written = capsys.readouterr()
    assert written.out == ""
    drawn = bar_lines(written.err)
    n_rows = len(C)
    assert drawn[0][0] < n_rows and drawn[-1] == (n_rows, n_rows, 100)
    assert all(
        total == n_rows and percent == 100 * done // n_rows for done, total, percent in drawn
    )
    assert [done for done, _, _ in drawn] == sorted(done for done, _, _ in drawn)


@pytest.mark.parametrize("sum_to_one", [False, True], ids=["plain", "sum-to-one"])
@pytest.mark.parametrize("rows", [slice(None), 3], ids=["2-D", "1-D"])
def test_progress_true_on_a_short_call_writes_nothing_and_keeps_the_bits(
    rng, capsys, sum_to_one, rows
):
    H, C = unmixing(rng, 8, 50)
    options = {"method": "gram_updates", "return_info": True, "sum_to_one": sum_to_one}
    expected = solve_nonneg_qp_batch(H, C[rows], **options)
    result = solve_nonneg_qp_batch(H, C[rows], **options, progress=True)
    assert result_bytes((result[0], *result[1][:3])) == result_bytes(
        (expected[0], *expected[1][:3])
    )
    assert result[1].ridge == expected[1].ridge
    assert capsys.readouterr() == ("", "")


DASK_MESSAGE = (
    "progress=True is not taken with a Dask C, whose blocks are solved when it is computed: "
    "use Dask's progress bars, dask.diagnostics.ProgressBar or distributed.progress"
)
FACTOR_QR_MESSAGE = "progress is only taken by method='gram_updates'"


@pytest.mark.parametrize(
    "method, dask_C, message",
    [
        ("factor_qr", False, FACTOR_QR_MESSAGE),
        ("factor_qr", True, FACTOR_QR_MESSAGE),
        ("gram_updates", True, DASK_MESSAGE),
    ],
    ids=["factor-qr", "factor-qr-dask", "gram-updates-dask"],
)
def test_progress_true_is_refused_where_no_bar_can_follow_the_rows(method, dask_C, message):
    C = np.ones((4, 2))
    if dask_C:
        C = pytest.importorskip("dask.array").from_array(C, chunks=2)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        solve_nonneg_qp_batch(np.eye(2), C, method=method, progress=True)
    # With the other keyword checks: after conversion, before any shape is looked at.
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        solve_nonneg_qp_batch(np.eye(3), C, method=method, progress=True)
    with pytest.raises(TypeError, match=r"^H cannot be converted"):
        solve_nonneg_qp_batch("not a matrix", C, method=method, progress=True)


# --- the bar on a clock of its own ----------------------------------------------------------


class Clock:
    """A clock read by the bar, set by the test: seconds after a start of 100."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now

    def at(self, seconds):
        self.now = 100.0 + seconds


def bar_on_clock():
    clock, stream = Clock(), io.StringIO()
    return RowsProgressBar(stream, clock), clock, stream


def test_the_bar_waits_for_its_delay_then_redraws_at_most_every_interval():
    bar, clock, stream = bar_on_clock()
    clock.at(0.49)
    bar(10, 4000)
    assert stream.getvalue() == ""
    clock.at(0.5)
    bar(500, 4000)
    assert stream.getvalue() == "\rsolving rows: 500/4,000 (12%), 1,000 rows/s"
    clock.at(0.5625)
    bar(600, 4000)  # within the interval: not drawn
    clock.at(0.625)
    bar(1000, 4000)
    clock.at(1.0)
    bar(4000, 4000)
    assert stream.getvalue().split("\r")[1:] == [
        "solving rows: 500/4,000 (12%), 1,000 rows/s",
        "solving rows: 1,000/4,000 (25%), 1,600 rows/s",
        "solving rows: 4,000/4,000 (100%), 4,000 rows/s\n",
    ]


def test_the_last_rows_are_drawn_even_within_the_interval():
    bar, clock, stream = bar_on_clock()
    clock.at(1.0)
    bar(10, 20)
    clock.at(1.0625)
    bar(20, 20)
    assert stream.getvalue().split("\r")[1:] == [
        "solving rows: 10/20 (50%), 10 rows/s",
        "solving rows: 20/20 (100%), 19 rows/s\n",
    ]


def test_a_call_that_ends_before_the_delay_writes_nothing():
    bar, clock, stream = bar_on_clock()
    with bar:
        clock.at(0.25)
        bar(3, 7)
        clock.at(0.375)
        bar(7, 7)
    assert stream.getvalue() == ""


def test_a_shorter_line_wipes_the_end_of_the_longer_one():
    bar, clock, stream = bar_on_clock()
    clock.at(0.5)
    bar(100_000, 200_000)  # 200,000 rows/s
    clock.at(50.5)
    bar(100_001, 200_000)  # 1,980 rows/s: two characters shorter
    first, second = stream.getvalue().split("\r")[1:]
    assert second == "solving rows: 100,001/200,000 (50%), 1,980 rows/s  "
    assert len(second) == len(first)


@pytest.mark.parametrize("finished", [False, True], ids=["interrupted", "finished"])
def test_leaving_the_bar_ends_its_line_once(finished):
    bar, clock, stream = bar_on_clock()

    def interrupted_call():
        with bar:
            clock.at(1.0)
            bar(10, 20)
            if finished:
                bar(20, 20)
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        interrupted_call()
    assert stream.getvalue().endswith("\n") and stream.getvalue().count("\n") == 1
