"""The bars that the package draws on stderr: the rows done of
``solve_nonneg_qp_batch(..., progress=True)`` and the iterations of ``nmf(..., verbose=True)``."""

import sys
import time
from collections.abc import Callable
from types import TracebackType
from typing import Self, TextIO

#: Why a Dask array of rows (``name``: C, or least squares' B) takes no bar: its blocks are
#: solved when it is computed, elsewhere.
DASK_PROGRESS = (
    "progress=True is not taken with a Dask {name}, whose blocks are solved when it is "
    "computed: "
    "use Dask's progress bars, dask.diagnostics.ProgressBar or distributed.progress"
)


class RedrawnLine:
    """One line on a stream, redrawn in place with a carriage return.

    Drawn only once ``delay`` seconds have passed since it was made, and redrawn at most every
    ``interval`` seconds, but always when it is the last. The last line ends with a newline; so
    does the line of a run that ends early (leaving the ``with`` block by an exception), so that
    what is written next starts on a line of its own.
    """

    delay = 0.5
    interval = 0.1

    def __init__(
        self, stream: TextIO | None = None, clock: Callable[[], float] = time.monotonic
    ) -> None:
        self._stream = sys.stderr if stream is None else stream
        self._clock = clock
        self._started = clock()
        self._drawn_at: float | None = None
        self._width = 0

    def elapsed(self) -> float:
        return self._clock() - self._started

    def draw(self, line: Callable[[], str], last: bool) -> None:
        """Draws line() if it is due; line is called only then."""
        now = self._clock()
        if now - self._started < self.delay:
            return
        if not last and self._drawn_at is not None and now - self._drawn_at < self.interval:
            return
        self._drawn_at = now
        text = line()
        # Spaces wipe what is left of a longer line drawn before.
        padding = " " * (self._width - len(text))
        self._width = len(text)
        self._stream.write(f"\r{text}{padding}" + ("\n" if last else ""))
        self._stream.flush()
        if last:
            self._width = 0

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if self._width:
            self._stream.write("\n")
            self._stream.flush()


class RowsProgressBar(RedrawnLine):
    """A callable ``bar(rows_done, n_rows)`` for the rows of one call:

        solving rows: 61,234/200,000 (30%), 45,678 rows/s

    A call that ends within ``delay`` writes nothing.
    """

    def __call__(self, rows_done: int, n_rows: int) -> None:
        def line() -> str:
            percent = 100 * rows_done // n_rows if n_rows else 100
            rate = rows_done / max(self.elapsed(), 1e-9)
            return f"solving rows: {rows_done:,}/{n_rows:,} ({percent}%), {rate:,.0f} rows/s"

        self.draw(line, rows_done >= n_rows)


class IterationsProgressBar(RedrawnLine):
    """A callable ``bar(iteration, max_iter, error, last)`` for the iterations of an NMF:

        NMF: iteration 57/200, relative error 0.326417, 0.6 s

    Drawn from the start: it is asked for.
    """

    delay = 0.0

    def __call__(self, iteration: int, max_iter: int, error: float, last: bool) -> None:
        self.draw(
            lambda: (
                f"NMF: iteration {iteration}/{max_iter}, relative error {error:.6g}, "
                f"{self.elapsed():.1f} s"
            ),
            last,
        )
