"""A long run's progress on a terminal: once a run has gone on for
:data:`AFTER` real seconds, a line on standard error shows the simulated
time (of the duration, with a bar, where the run has one) and how much
faster than real time it goes, until the run ends. Nothing when standard
error is not a terminal (a log, a pipe, a sweep's run)."""

from __future__ import annotations

import os
import sys
import threading

from tarvik.sim.fasttime import real_perf_counter

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, TextIO

AFTER = 2.0  # real s a run goes on before its progress is shown
_EVERY = 0.2  # real s between two redraws


class RunProgress:
    """Called with the clock reading, from any thread, as often as the run likes."""

    def __init__(self, start: float, duration: float | None, stream: TextIO | None = None) -> None:
        self._stream = sys.stderr if stream is None else stream
        self._start, self._duration = start, duration
        try:
            self._shown = self._stream.isatty()
        except (AttributeError, ValueError):
            self._shown = False
        self._real_start = real_perf_counter()
        self._drawn = self._real_start + AFTER - _EVERY  # the real time of the last redraw
        self._bar: Any = None
        self._lock = threading.Lock()
        self._tqdm: Any = None
        if self._shown:
            # Imported before the run: tqdm takes the time module's clock at
            # its import, which must be the real one, not fast time's.
            from tqdm import tqdm

            self._tqdm = tqdm

    def __call__(self, now: float) -> None:
        if not self._shown or real_perf_counter() - self._drawn < _EVERY:
            return
        if not self._lock.acquire(blocking=False):
            return  # another thread redraws
        try:
            if self._shown:
                self._draw(now)
        finally:
            self._lock.release()

    def _draw(self, now: float) -> None:
        self._drawn = clock = real_perf_counter()
        real = clock - self._real_start
        simulated = max(now - self._start, 0.0)
        if self._bar is None:
            self._bar = self._tqdm(
                total=self._duration,
                desc="simulated",
                unit="s",
                file=self._stream,
                **self._width(),
                leave=False,
                initial=simulated,
                bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.1f}/{total:.1f} s{postfix}"
                if self._duration is not None
                else "{desc}: {n:.1f} s{postfix}",
            )
        if self._duration is not None:
            simulated = min(simulated, self._duration)
        self._bar.n = simulated
        self._bar.set_postfix_str(f"{simulated / real:.0f}x real time", refresh=False)
        self._bar.refresh()

    def _width(self) -> dict[str, Any]:
        """Follow the terminal's size where it tells one, else 80 x 24 (tqdm
        hides a bar on a terminal of no rows)."""
        try:
            size = os.get_terminal_size(self._stream.fileno())
        except (AttributeError, OSError, ValueError):
            size = os.terminal_size((0, 0))
        return {"dynamic_ncols": True} if size.columns > 0 and size.lines > 0 else {"ncols": 80, "nrows": 24}

    def close(self) -> None:
        """Clears the line (before the summary is printed); nothing is shown after."""
        with self._lock:
            self._shown = False
            if self._bar is not None:
                self._bar.close()
                self._bar = None
