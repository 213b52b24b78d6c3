"""The run as the live view sees it while it goes.

A :class:`LiveRecord` looks at the world's tick record on a thread of its
own, up to 25 times a real second while a tab watches (less often when a
look, with the tabs' frames, takes long: the looks take at most about
:data:`SHARE` of the time, as a fast run waits while they go) and 4 times
while none does. A look reads every tick recorded since
the last look while there are few (a run in real time makes up to about a
thousand a second), and a hundred or so spread evenly up to the newest when
there are many (fast time): what the browser is shown is thinned, the
world's own record (trace, summary, pictures) is not touched. The world
picks the ticks itself, so a look costs about the same however many ticks
went by since the last one, and a run with the live view and no browser is
as fast as one without.

The ticks looked at are kept in a bounded :class:`TickList` (what a tab
opened late is shown first) and in a short queue the tabs' frames are taken
from; the record never waits for a tab. The view sends the tabs their
frames on the same thread, right after each look (``after_look``), so that
the tabs, however many, take the interpreter from the run once per look.
"""

from __future__ import annotations

import bisect
import collections
import copy
import itertools
import math
import threading
from collections.abc import Callable, Sequence
from typing import NamedTuple

from tarvik import _sim
from tarvik.sim import drawing
from tarvik.sim.fasttime import real_perf_counter
from tarvik.sim.record import Tick, tick_flags, ticks_numbered, ticks_since
from tarvik.sim.tickfeed import TickList, kept, kept_positions
from tarvik.sim.world import World

LOOK_EVERY = 0.04  # real s between two looks at the world's record while a tab watches,
LOOK_UNWATCHED = 0.25  # and while none does (each look takes the interpreter from the run a moment)
SHARE = 0.03  # of the real time, at most, that the looks take (with the tabs' frames): a look that takes long comes less often
FIRST_LOOK = 0.005  # real s after the start to the first look, doubled until it finds a tick
SAMPLE = 120  # a look reads every new tick while there are at most this many (a frame's twice), else this many evenly,
SAMPLE_UNWATCHED = 60  # or this many while no tab watches (what a tab opened late is shown first)
RECENT = 4096  # ticks (and contact marks) kept for the tabs' next frames
LOOKS = 64  # recent looks whose stretch of ticks a tab is sent as a frame of its own
FRAME_TICKS = 60  # ticks a frame sends evenly spread, at most, besides the moments it must not lose
TURN = 0.05  # rad: a robot touching a wall where it touched before, turned by less, touches it about there again
_EPSILON = _sim.TIME_TOLERANCE  # s; a tick ending this close to the end of the run belongs to it


class Mark(NamedTuple):
    """A wall-contact mark of the live view: the tick it comes from and its SVG."""

    index: int
    svg: str


class LiveRecord:
    """The ticks of the attached world's run that the live view has looked at.

    ``world`` is the attached world (or its :class:`~tarvik.sim.drawing.Geometry`), ``frame`` the part of the table the
    live page draws (the contact marks are drawn for it). ``until`` is the clock reading the run ends at (later ticks are not the
    run's own); ``start`` the reading the run started at (None: taken from
    the first tick looked at, as the replay page does). ``after_look`` is
    called on its thread after every look (whether it found ticks or not).
    Tabs read it with :meth:`snapshot`, :meth:`frames_after` and
    :meth:`frame`; :attr:`changed` (which guards it) is notified on every
    look that found ticks and at :meth:`end`.
    """

    def __init__(
        self,
        world: World | drawing.Geometry,
        frame: drawing.Frame,
        *,
        start: float | None = None,
        until: float = math.inf,
        after_look: Callable[[], None] | None = None,
    ) -> None:
        self._geometry = drawing.geometry_of(world)
        self._frame = frame
        self._spacing = drawing.mark_spacing(frame)
        self.start = start
        self.until = until
        self._next = 0  # number of the first tick not yet looked at
        self._last: Tick | None = None  # the newest tick read
        self._seen = TickList()
        self._recent: collections.deque[Tick] = collections.deque(maxlen=RECENT)
        self._marks: collections.deque[Mark] = collections.deque(maxlen=RECENT)
        self._looks: collections.deque[int] = collections.deque(maxlen=LOOKS)  # the newest tick of each look
        self._mark_cells: set[tuple[int, int]] = set()
        self._touch_poses: set[tuple[int, int, int]] = set()  # poses (cells of them) the marks were looked for at
        self.newest = -1  # number of the newest tick looked at
        self.ended = False
        self.end_page = b""  # the finished run's page, once ended
        self.changed = threading.Condition()
        self._after_look = after_look
        self._stop = False
        self._wake = threading.Event()  # set to look at once (or to stop)
        self.watchers = 0  # tabs following the run; set by the view
        self._thread: threading.Thread | None = None

    # --- the looking side ---------------------------------------------------------

    def begin(self) -> None:
        """Starts looking at the record, on a thread of its own."""
        self._thread = threading.Thread(target=self._run, name="tarvik-sim-live", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        pause = FIRST_LOOK  # soon while no tick was read, then at the pace of the tabs
        spent = 0.0  # real s a look takes, with the tabs' frames (smoothed)
        while True:
            # A fast run computes all the time: what a look takes, the run waits.
            regular = max(LOOK_EVERY, min(spent / SHARE, LOOK_UNWATCHED)) if self.watchers else LOOK_UNWATCHED
            self._wake.wait(min(pause, regular))
            pause = pause * 2 if self._last is None else regular
            self._wake.clear()
            if self._stop:
                return
            began = real_perf_counter()
            self.look()
            if self._after_look is not None:
                self._after_look()
            spent += (real_perf_counter() - began - spent) / 4

    def hurry(self) -> None:
        """Looks at the record now (a tab has come)."""
        self._wake.set()

    def stop(self) -> None:
        """Stops looking, after one last look at everything recorded."""
        self._stop = True
        self._wake.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self.look()

    def look(self) -> None:
        """Reads what was recorded since the last look (only the newest few
        ticks when many went by) and tells the tabs."""
        ticks = self._read_new()
        if not ticks:
            return
        if self.start is None:
            self.start = ticks[0].time - drawing.elapsed_times(ticks[:1])[0]
        self._last = ticks[-1]
        self._next = ticks[-1].index + 1
        if ticks[-1].time > self.until + _EPSILON:
            ticks = [t for t in ticks if t.time <= self.until + _EPSILON]
            if not ticks:
                return
        marks = self._marks_of(ticks)
        with self.changed:
            self._seen.add(ticks)
            self._recent.extend(ticks)
            self._marks.extend(marks)
            self.newest = ticks[-1].index
            self._looks.append(self.newest)
            self.changed.notify_all()

    def _read_new(self) -> list[Tick]:
        """The ticks recorded since the last look: every one while they are
        few, else :data:`SAMPLE` of them spread evenly up to the newest
        (:data:`SAMPLE_UNWATCHED` while no tab watches), so a look costs
        about the same however many ticks went by."""
        return ticks_since(self._next, SAMPLE if self.watchers else SAMPLE_UNWATCHED)

    def _marks_of(self, ticks: Sequence[Tick]) -> list[Mark]:
        """Marks of the wall contacts among ``ticks``, none within a mark's
        spacing of one already made. A fast run rubs the same walls again
        and again: a touch from about a pose already looked at (within half
        a mark's spacing, turned less than :data:`TURN`) makes no new mark
        and is not worked out again."""
        touching = []
        cell = self._spacing / 2
        for tick in ticks:
            if tick.contact:
                pose = (math.floor(tick.x / cell), math.floor(tick.y / cell), math.floor(tick.heading / TURN))
                if pose not in self._touch_poses:
                    self._touch_poses.add(pose)
                    touching.append(tick)
        if not touching:
            return []
        marks = []
        for position, x, y in drawing.contact_marks(self._geometry, touching, self._spacing):
            cell = (math.floor(x / self._spacing), math.floor(y / self._spacing))
            if any((cell[0] + dx, cell[1] + dy) in self._mark_cells for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
                continue
            self._mark_cells.add(cell)
            index = touching[position].index
            marks.append(Mark(index, drawing.contact_mark(self._frame, x, y, index, hidden=True)))
        return marks

    def end(self, page: bytes) -> None:
        """The run is over: ``page`` is its finished page, for every tab."""
        with self.changed:
            self.end_page = page
            self.ended = True
            self.changed.notify_all()

    # --- the tabs' side -----------------------------------------------------------

    def snapshot(self) -> list[Tick]:
        """The ticks looked at so far, thinned evenly where there are many
        (see :class:`TickList`), the newest always among them."""
        with self.changed:
            seen = copy.deepcopy(self._seen)  # copies a few buffers; unpacked outside the lock
        return seen.ticks()

    def frames_after(self, after: int) -> list[tuple[int, int]]:
        """The stretches ``(after, upto]`` of the ticks numbered after
        ``after`` that a tab is sent a frame of each: to the newest tick of
        the first look past ``after``, then look by look (every tab that
        follows gets the same stretches, so each frame is made once)."""
        with self.changed:
            ends = [newest for newest in self._looks if newest > after]
        return list(zip([after, *ends], ends))

    def frame(self, after: int, upto: int) -> tuple[list[Tick], list[Mark]]:
        """The ticks numbered after ``after`` up to ``upto`` still in the
        queue, and their marks."""
        with self.changed:
            ticks = _after(self._recent, after)
            marks = _after(self._marks, after)
        return [t for t in ticks if t.index <= upto], [m for m in marks if m.index <= upto]

    def whole_run(self) -> tuple[list[Tick], int]:
        """The run's ticks for its finished page: what the world's record
        still holds, with the ticks looked at before its oldest, thinned
        evenly where there are many; and the number of the oldest tick the
        record held. Call it after :meth:`stop`."""
        first, contact, times, zones = tick_flags(0)
        count = len(times)
        while count and times[count - 1] > self.until + _EPSILON:  # those after the run's end come last
            count -= 1
        oldest = first if count else math.inf
        before = [t for t in self.snapshot() if t.index < oldest] if oldest > 0 else []
        # Picked by their places, as a TickList given them all keeps them, without reading each.
        positions = kept_positions(
            [t.contact for t in before] + list(contact[:count]), [t.zones for t in before] + zones[:count]
        )
        split = bisect.bisect_left(positions, len(before))
        recorded = ticks_numbered([first + i - len(before) for i in positions[split:]])
        return [before[i] for i in positions[:split]] + recorded, min(oldest, self.newest + 1)


def _after(queue: collections.deque, after: int) -> list:
    """The entries of ``queue`` (in tick order) whose tick comes after ``after``."""
    newer = list(itertools.takewhile(lambda entry: entry.index > after, reversed(queue)))
    newer.reverse()
    return newer


def thin_frame(ticks: list[Tick], marks: Sequence[Mark], limit: int = FRAME_TICKS) -> list[Tick]:
    """The ticks of a tab's frame: those a picture keeps of ``ticks`` (see
    :func:`tarvik.sim.tickfeed.kept`: some ``limit`` evenly spread, the
    first and the newest, wall contacts and zone entries and exits), and
    those of the marks, which the tab draws at their ticks."""
    return kept(ticks, limit, also=(mark.index for mark in marks))
