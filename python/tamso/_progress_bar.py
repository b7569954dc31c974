"""The bar of rows done that ``solve_nonneg_qp_batch(..., progress=True)`` draws on stderr."""

import sys
import time
from collections.abc import Callable
from types import TracebackType
from typing import TextIO

#: Why a Dask C takes no bar: its blocks are solved when it is computed, elsewhere.
DASK_PROGRESS = (
    "progress=True is not taken with a Dask C, whose blocks are solved when it is computed: "
    "use Dask's progress bars, dask.diagnostics.ProgressBar or distributed.progress"
)


class RowsProgressBar:
    """A callable ``bar(rows_done, n_rows)``, one line redrawn with a carriage return:

        solving rows: 61,234/200,000 (30%), 45,678 rows/s

    Drawn only once the call has run for ``delay`` seconds, so a call that ends sooner writes
    nothing, and redrawn at most every ``interval`` seconds. The last line, with every row
    done, ends with a newline; so does the line of a call that ends early (leaving the ``with``
    block by an exception), so that what is written next starts on a line of its own.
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

    def __call__(self, rows_done: int, n_rows: int) -> None:
        now = self._clock()
        elapsed = now - self._started
        finished = rows_done >= n_rows
        if elapsed < self.delay:
            return
        if not finished and self._drawn_at is not None and now - self._drawn_at < self.interval:
            return
        self._drawn_at = now
        percent = 100 * rows_done // n_rows if n_rows else 100
        rate = rows_done / elapsed
        line = f"solving rows: {rows_done:,}/{n_rows:,} ({percent}%), {rate:,.0f} rows/s"
        # Spaces wipe what is left of a longer line drawn before.
        padding = " " * (self._width - len(line))
        self._width = len(line)
        self._stream.write(f"\r{line}{padding}" + ("\n" if finished else ""))
        self._stream.flush()
        if finished:
            self._width = 0

    def __enter__(self) -> "RowsProgressBar":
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
