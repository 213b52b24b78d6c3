"""Watching a run in the browser while it goes: the live view.

``python -m tarvik.sim PROGRAM --world W.toml --live`` serves the run's
replay page from a small web server of its own on 127.0.0.1 and prints its
address on standard error before the program starts. The page shows the
table, walls, floor lines and zones at once; the robot, its path, range
rays, line sensors' spots, wall contacts and the read-outs follow the run,
pushed to the page as server-sent events at most :data:`FRAMES_PER_SECOND`
times a second. When the run ends the page becomes the finished run's
replay page, with its usual controls.

From Python or a notebook, :func:`live` follows the attached world::

    from tarvik import sim
    sim.attach(world)
    view = sim.live()      # a LiveView; port=0 takes a free port
    print(view.url)        # http://127.0.0.1:PORT/, open it in a browser
    ...                    # drive the robot: the page follows
    view.close()           # the page gets the whole run and replays it

The server's threads keep to the real clock: in fast time the time
module's clocks and sleep are the run's (a clock read there moves the
simulated clock on), so they never call them, and a run watched by tabs is
the same, tick for tick, as one that is not.

The run never waits for a browser: the record is looked at a few dozen
times a second on a thread of its own (:mod:`tarvik.sim.liverecord`), and
right after each look that thread sends every tab its frames (each frame is
made once, for every tab that follows) with writes that never wait and keep
the interpreter's lock (:mod:`tarvik.sim.nowait`): a fast run computes on
the interpreter's lock all the time, and each time another thread takes it
the run stands still for a while, so the tabs take it once a look, however
many they are. A tab that cannot keep up misses frames, never the run's
ticks; each tab's own thread only waits, and sends it the finished page.
Several tabs may watch at once; one opened late first gets what was looked
at so far (thinned evenly on a long run), then follows.

Safe by default: the server listens on 127.0.0.1 only, answers only
requests addressed to 127.0.0.1 or localhost on its port, by one Host header (a page elsewhere
cannot reach it by renaming itself), serves the page and its events and
nothing else (no files), and the page loads nothing from anywhere.
"""

from __future__ import annotations

import collections
import contextlib
import gc
import math
import os
import socket
import socketserver
import sys
import threading
from collections.abc import Sequence
from datetime import UTC, datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from tarvik.sim import drawing, jsontext, nowait, replay
from tarvik.sim.fasttime import real_perf_counter
from tarvik.sim.liverecord import LiveRecord, thin_frame
from tarvik.sim.record import Tick
from tarvik.sim.world import World

HOST = "127.0.0.1"
FRAMES_PER_SECOND = 25  # most frames a tab is sent a second
KEEP_ALIVE = 10.0  # real s without news before a tab is sent a comment, to find closed tabs
SEND_TIMEOUT = 10.0  # real s a tab may take to take a frame before it is dropped
SEND_BUFFER = 256 * 1024  # bytes the system holds for a tab that does not take them
STUCK = 0.5  # real s in one write after which a tab is not waited for at the end
END_WAIT = 3.0  # real s the end waits for the tabs to take the finished page
FRAMES_KEPT = 128  # frames made, kept for the tabs that have yet to be sent them
BACKLOG = 1024  # connections the system holds until the server takes them: a few hundred tabs opened at once

_CSP = (
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'"
)


class LiveView:
    """A run shown live in the browser, at :attr:`url`.

    Made with the world the run is attached with; listens at once on
    127.0.0.1 (``port`` 0: a free port the system picks), so a port in use
    raises OSError before anything runs. :meth:`begin` starts following the
    run, :meth:`finish` ends it (the tabs get the finished run's page),
    :meth:`close` stops the server. It follows the world attached when it
    begins; after another ``attach``, close it and make a new one.
    """

    def __init__(self, world: World, *, port: int = 0, title: str | None = None, match=None) -> None:
        self.world = world
        self.title = title
        self._geometry = drawing.Geometry(world)
        self._frame = _frame(world, self._geometry)
        # In a match: its shared file and the other robots, each (number in
        # the match, name, world), drawn where they stood at each look, and
        # each one's track so far (times from the run's start, poses).
        self._match = match
        self._tracks: list[dict] = [] if match is None else [{"t": [], "x": [], "y": [], "h": []} for _ in match[1]]
        self.record = LiveRecord(self._geometry, self._frame, after_look=self._send_frames)
        self.run_token = os.urandom(12).hex()  # names this run's events
        self._server = _Server((HOST, port), _Handler)
        self._server.view = self
        self.port = self._server.server_address[1]
        self.url = f"http://{HOST}:{self.port}/"
        self._hosts = {f"{HOST}:{self.port}", f"localhost:{self.port}"}
        self._streams: dict[_Tab, float | None] = {}  # each tab's events: real s what it is sent began to wait
        self._streams_changed = threading.Condition()
        # What the tabs are sent is made once for all of them: the frame of
        # each stretch of ticks, the page of the run so far, the finished page.
        self._making = threading.Lock()
        self._frames: collections.OrderedDict[tuple[int, int], bytes] = collections.OrderedDict()
        self._page: tuple[int, bytes] | None = None  # the newest tick looked at, the page of the run up to it
        self._page_made = threading.Condition()  # guards _page and _page_making
        self._page_making = False  # a tab's thread makes the page; the tabs that come meanwhile take it
        self._end_event = b""
        self._serving: threading.Thread | None = None
        self._finished = False
        self._over = False  # the tabs are sent the finished page by their own threads

    # --- the run's side -----------------------------------------------------------

    def begin(self, start: float | None = None, until: float = math.inf) -> None:
        """Starts serving and following the run that started at clock reading
        ``start`` (None: worked out from its first tick, as the replay page
        does) and ends at ``until`` (later ticks are not its own)."""
        self.record.start = start
        self.record.until = until
        self.record.begin()
        self._serving = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.2}, name="tarvik-sim-live-server", daemon=True
        )
        self._serving.start()

    def end_at(self, until: float) -> None:
        """The run ended at clock reading ``until``: later ticks are not its own."""
        self.record.until = until

    def finish(self, ticks: Sequence[Tick] | None = None, *, keep: bool = False) -> None:
        """Ends the run: the tabs get the finished run's page (of ``ticks``,
        or of what the record holds), with up to :data:`END_WAIT` s to take
        it, and the server stops unless ``keep``."""
        if self._finished:
            return
        self._finished = True
        self.record.stop()
        with self._streams_changed:
            watched = bool(self._streams)
        page = b""
        if watched or keep:
            with _collector_paused():
                page = self._end_page(ticks).encode("utf-8")
        self.record.end(page)
        self._hand_back()
        self._wait_for_tabs()
        if not keep:
            self._stop_serving(wait=False)

    def _end_page(self, ticks: Sequence[Tick] | None) -> str:
        """The finished run's page: of ``ticks``, or of the world's record
        (the most recent ticks) and before it what the live view saw."""
        shown = None
        if ticks is None:
            ticks, oldest = self.record.whole_run()
            if oldest > 0:  # the record no longer holds the run's first ticks
                shown = (
                    self.record.newest + 1,
                    f"the last {self.record.newest + 1 - oldest:,} thinned evenly, keeping the start of every "
                    "wall contact and every zone entry and exit, and before them those the live view "
                    "looked at",
                )
        return replay.html_text(
            self.world, ticks, self.title, start=self.record.start, at_end=True, shown=shown, others=self._others()
        )

    def _others(self) -> tuple[str, list] | None:
        """The other robots of a match for a page, as seen so far."""
        if self._match is None:
            return None
        from tarvik.sim.matchreplay import others_of

        runs = [(self.world.name or "", self.world, [])] + [(name, world, []) for _k, name, world in self._match[1]]
        svg, data = others_of(self._frame, runs)
        for entry, track in zip(data, self._tracks, strict=True):
            entry.update({key: list(values) for key, values in track.items()})
        return svg, data

    def _others_now(self, time: float) -> list[list[float]] | None:
        """Where the other robots of a match stand now, noted at ``time``."""
        if self._match is None or (self._tracks and self._tracks[0]["t"] and time <= self._tracks[0]["t"][-1]):
            return None  # not a match, or a frame of ticks before the newest look (a tab opened late)
        from tarvik import _sim

        try:
            poses = _sim.match_poses(self._match[0])
        except RuntimeError:
            return None  # the match is over
        now = []
        for (k, _name, _world), track in zip(self._match[1], self._tracks, strict=True):
            x, y, h = (round(v, 5) for v in poses[k])
            for key, value in zip(("t", "x", "y", "h"), (round(time, 4), x, y, h)):
                track[key].append(value)
            now.append([x, y, h])
        return now

    def _wait_for_tabs(self) -> None:
        deadline = real_perf_counter() + END_WAIT
        with self._streams_changed:
            while real_perf_counter() < deadline and any(
                since is None or real_perf_counter() - since < STUCK for since in self._streams.values()
            ):
                self._streams_changed.wait(0.05)

    def close(self) -> None:
        """Ends the run if it goes on, and stops the server."""
        self.finish()
        self._stop_serving(wait=True)

    def _stop_serving(self, wait: bool) -> None:
        """Stops the server; without ``wait`` it stops within a moment, on
        its own thread (the process may end meanwhile)."""
        serving, self._serving = self._serving, None
        if serving is None:
            self._server.server_close()
        elif wait:
            self._server.shutdown()
            self._server.server_close()
        else:
            threading.Thread(target=self._stop_server, name="tarvik-sim-live-stop", daemon=True).start()

    def _stop_server(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def serve_until_interrupted(self) -> None:
        """Serves the finished run until Ctrl-C (or SIGTERM), then stops the server."""
        from tarvik.sim.signals import SignalTaker

        stop = threading.Event()
        taker = SignalTaker(lambda _signum: stop.set(), None)
        try:
            while not stop.wait(1.0):
                pass
        finally:
            taker.close()
            self.close()

    def __enter__(self) -> LiveView:
        return self

    def __exit__(self, *_exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"LiveView({self.url!r})"

    def _repr_html_(self) -> str:
        return f'<a href="{self.url}" target="_blank" rel="noopener">live view of the run: {self.url}</a>'

    # --- the tabs' side -----------------------------------------------------------

    def allows(self, host: str | None) -> bool:
        """Whether a request addressed to ``host`` (its Host header) is for this server."""
        return host in self._hosts

    def page(self) -> bytes:
        """The page a tab opens: the run so far, following it, or the finished run's."""
        if self.record.ended:
            return self.record.end_page
        with self._page_made:
            if self._page_making:
                # Made for a tab that came a moment before: the same for this
                # one (the frames bring it up to date), not made once more.
                self._page_made.wait_for(lambda: not self._page_making)
                if self._page is not None:
                    return self._page[1]
            newest = self.record.newest
            if self._page is not None and self._page[0] == newest:
                return self._page[1]
            self._page_making = True
        page = None
        try:
            ticks = self.record.snapshot()
            live = {"events": "/events", "run": self.run_token}
            page = replay.html_text(
                self.world,
                ticks,
                self.title,
                start=self.record.start,
                at_end=True,
                frame=self._frame,
                live=live,
                others=self._others(),
            ).encode("utf-8")
            return page
        finally:
            with self._page_made:
                if page is not None:
                    self._page = newest, page
                self._page_making = False
                self._page_made.notify_all()

    def stream(self, connection: socket.socket, after: int) -> None:
        """Sends a tab, on ``connection``, the run's ticks after tick
        ``after`` as they come, at most :data:`FRAMES_PER_SECOND` frames a
        second, then the finished run's page; returns when the run has ended
        or the tab is gone.

        While the run goes on, the record's thread sends every tab its
        frames, after each look, without waiting for any (see
        :meth:`_send_frames`); the tab's own thread only waits, and takes the
        tab back for the finished page, or when it is gone."""
        tab = _Tab(connection, after)
        connection.setblocking(False)  # for the record's thread
        with self._streams_changed:
            self._streams[tab] = None
            self.record.watchers = len(self._streams)
            over, first = self._over, len(self._streams) == 1
        if over:  # the finished page, at once
            tab.rest = self._end()
            tab.handed_back.set()
        elif first:  # the record is looked at seldom while nobody watches: now, and from now on often
            self.record.hurry()
        try:
            tab.handed_back.wait()
            if tab.rest:
                connection.settimeout(SEND_TIMEOUT)
                self._send(tab, tab.rest)
        except OSError:
            pass  # the tab is gone, or took too long
        finally:
            with self._streams_changed:
                del self._streams[tab]
                self.record.watchers = len(self._streams)
                self._streams_changed.notify_all()

    def _send_frames(self) -> None:
        """Sends the tabs what they have to be sent (on the record's thread,
        after every look): each the frames of the stretches looked at since
        its last one, at most :data:`FRAMES_PER_SECOND` a second, and what
        it did not take of them before; a comment after :data:`KEEP_ALIVE`
        s without news, to find closed tabs. No write waits: a tab that does
        not take what it is sent gets no more frames until it has taken
        them (it then gets every stretch it missed that is still held), and
        is dropped once they have waited :data:`SEND_TIMEOUT` s."""
        now = real_perf_counter()
        with self._streams_changed:
            tabs = [tab for tab in self._streams if not tab.handed_back.is_set()]
        if not tabs:
            return
        writable = nowait.ready([tab.connection for tab in tabs])
        news: dict[int, tuple[int, bytes] | None] = {}  # tabs that follow have been sent the same: made once for them
        for tab in tabs:
            try:
                if tab.sent == len(tab.unsent):
                    if tab.after not in news:
                        stretches = self.record.frames_after(tab.after)
                        news[tab.after] = (
                            (stretches[-1][1], b"".join(self._frame_of(*stretch) for stretch in stretches))
                            if stretches
                            else None
                        )
                    frames = news[tab.after]
                    if frames is not None and now - tab.framed >= 1.0 / FRAMES_PER_SECOND:
                        (tab.after, tab.unsent), tab.framed = frames, now
                    elif now - tab.written >= KEEP_ALIVE:
                        tab.unsent = b": still running\n\n"
                    else:
                        continue
                    tab.sent = 0
                    with self._streams_changed:
                        self._streams[tab] = now
                if tab.connection.fileno() in writable:
                    tab.sent += nowait.send(tab.connection, tab.unsent, tab.sent)
                if tab.sent < len(tab.unsent):
                    with self._streams_changed:
                        waited = now - self._streams[tab]
                    if waited > SEND_TIMEOUT:
                        raise TimeoutError
                    continue
                tab.written = now
                with self._streams_changed:
                    self._streams[tab] = None
            except OSError:  # gone, or too slow: its thread lets it go
                tab.unsent, tab.sent = b"", 0
                tab.handed_back.set()

    def _hand_back(self) -> None:
        """The run is over: every tab's own thread sends it what it has yet
        to take and the finished page (no tab comes after this)."""
        with self._streams_changed:
            self._over = True
            tabs = [tab for tab in self._streams if not tab.handed_back.is_set()]
        end = self._end()
        for tab in tabs:
            tab.rest = tab.unsent[tab.sent :] + end
            tab.handed_back.set()

    def _frame_of(self, after: int, upto: int) -> bytes:
        """The event of the ticks numbered after ``after`` up to ``upto``
        (empty if the queue no longer holds them), made once."""
        with self._making:
            event = self._frames.get((after, upto))
            if event is None:
                ticks, marks = self.record.frame(after, upto)
                event = b""
                if ticks:
                    ticks = thin_frame(ticks, marks)
                    # The record knows its start once it has ticks.
                    data = replay.live_ticks(self.world, self._geometry, ticks, marks, self.record.start)
                    others = self._others_now(ticks[-1].time - self.record.start)
                    if others is not None:
                        data["others"] = others
                    # The id comes back as Last-Event-ID if the browser has to connect again.
                    event = _event("ticks", data, ticks[-1].index)
                self._frames[after, upto] = event
                if len(self._frames) > FRAMES_KEPT:
                    self._frames.popitem(last=False)
            return event

    def _end(self) -> bytes:
        """The event of the finished run's page, made once."""
        with self._making:
            if not self._end_event:
                self._end_event = _event("end", {"page": self.record.end_page.decode("utf-8")})
            return self._end_event

    def _send(self, tab: _Tab, data: bytes) -> None:
        """Writes ``data`` to a tab on its own thread, waiting for it
        (:data:`SEND_TIMEOUT` s at most). While it waits, its entry in
        :attr:`_streams` is when the write began (or, for what the record's
        thread could not send it, when that began to wait)."""
        with self._streams_changed:
            if self._streams.get(tab) is None:
                self._streams[tab] = real_perf_counter()
        tab.connection.sendall(data)
        with self._streams_changed:
            if tab in self._streams:
                self._streams[tab] = None
            self._streams_changed.notify_all()


def live(port: int = 0, title: str | None = None) -> LiveView:
    """Shows the run of the attached world live in the browser, at the
    returned view's ``url``, from now until its ``close()`` (see the module's
    description). After another ``attach``, close it and call this again."""
    from tarvik import sim

    world = sim._attached_world
    if world is None or not sim.attached():
        raise RuntimeError("no world attached: attach a World first")
    view = LiveView(world, port=port, title=title)
    view.begin()
    return view


def _frame(world: World, geometry: drawing.Geometry) -> drawing.Frame:
    """The part of the table a live page draws: all of it, with what the
    robot reaches from its start."""
    start = drawing.start_pose(world)
    ends = [geometry.range_ray(s, start)[1] for s in drawing.sensors(world) if s["kind"] == "range"]
    return drawing.frame_for(geometry, [], ends)


@contextlib.contextmanager
def _collector_paused():
    """The finished page is made of some hundred thousand small objects that
    all live until it is done: the cycle collector, which would go through
    the whole heap again and again meanwhile (a third of the time), waits."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


class _Tab:
    """A tab following the run: where it is, what waits to be sent to it."""

    def __init__(self, connection: socket.socket, after: int) -> None:
        self.connection = connection
        self.after = after  # the newest tick it has been sent
        self.unsent = b""  # what the record's thread sends it,
        self.sent = 0  # of which it has taken this many bytes
        self.framed = -math.inf  # real s of its last frame
        self.written = real_perf_counter()  # real s it last took all it was sent
        self.rest: bytes | None = None  # what its own thread sends it once handed back (None: nothing, it is gone)
        self.handed_back = threading.Event()  # its own thread takes it over


def _event(name: str, data: dict, ident: int | None = None) -> bytes:
    payload = jsontext.dumps(data)
    head = f"event: {name}\n" if ident is None else f"event: {name}\nid: {ident}\n"
    return f"{head}data: {payload}\n\n".encode()


class _Server(ThreadingHTTPServer):
    daemon_threads = True  # a tab that never reads does not hold the process
    request_queue_size = BACKLOG
    view: LiveView

    def server_bind(self) -> None:
        # Without the host name look-up of HTTPServer: nothing leaves the machine.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address) -> None:
        # A tab closed, killed or gone quiet midway is no news for the run's
        # standard error; anything else is reported as usual.
        if not isinstance(sys.exception(), ConnectionError | TimeoutError):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    server_version = "tarvik-live"
    sys_version = ""

    def do_GET(self) -> None:
        view = self.server.view
        hosts = self.headers.get_all("Host", [])
        if len(hosts) > 1:
            # Which of them a proxy on the way went by, nobody knows.
            self._refuse(400, "more than one Host header")
            return
        if not view.allows(hosts[0] if hosts else None):
            self._refuse(403, f"this server answers only at {view.url}")
            return
        url = urlsplit(self.path)
        if url.path == "/":
            self._send_page(view.page())
        elif url.path == "/events":
            self._send_events(view, parse_qs(url.query))
        else:
            self._refuse(404, "not found")

    def _send_page(self, body: bytes) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self._common_headers()
        self.end_headers()
        self.wfile.write(body)

    def _send_events(self, view: LiveView, query: dict[str, list[str]]) -> None:
        if query.get("run") != [view.run_token]:
            # Another run's page (or none): 204 tells it to stop asking.
            self.send_response(204)
            self._common_headers()
            self.end_headers()
            return
        try:
            after = int(query.get("after", ["-1"])[0])
            # A tab that connects again has had the ticks up to its last event's.
            after = max(after, int(self.headers.get("Last-Event-ID") or -1))
        except ValueError:
            self._refuse(400, "after: not a tick number")
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self._common_headers()
        self.end_headers()
        self.connection.settimeout(SEND_TIMEOUT)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
        view.stream(self.connection, after)

    def _common_headers(self) -> None:
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Security-Policy", _CSP)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")

    def _refuse(self, code: int, words: str) -> None:
        body = (words + "\n").encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self._common_headers()
        self.end_headers()
        self.wfile.write(body)

    def date_time_string(self, timestamp: float | None = None) -> str:
        # The wall clock itself: time.time is the run's own in fast time.
        return super().date_time_string(datetime.now(UTC).timestamp() if timestamp is None else timestamp)

    def log_message(self, format: str, *args) -> None:  # noqa: A002 (the base class's name)
        pass  # the run's standard error is the program's and the summary's
