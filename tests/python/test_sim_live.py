"""The live view's server: what it serves, to whom, and that the run never waits for it."""

from __future__ import annotations

import http.client
import json
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest
from runner_support import open_world, page_data, read_trace, run_sim, summary, write_program

from tarvik import hal, sim
from tarvik.sim import liveview, record
from tarvik.sim.liverecord import FRAME_TICKS, SAMPLE_UNWATCHED, Mark, thin_frame
from tarvik.sim.liveview import END_WAIT, LiveView
from tarvik.sim.tickfeed import kept


def get(port: int, path: str = "/", host: str | tuple[str, ...] | None = None) -> tuple[int, dict, bytes]:
    """GET ``path`` with the Host header ``host`` (a tuple: one header each, in order; None: none)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.putrequest("GET", path, skip_host=True)
        for name in (host,) if isinstance(host, str) else host or ():
            connection.putheader("Host", name)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


class Events:
    """A tab's events, read on a thread of its own: (name, data) pairs as they come."""

    def __init__(self, port: int, run: str, after: int, last_event: int | None = None) -> None:
        self.events: list[tuple[str, dict]] = []
        self.ended = threading.Event()
        self._connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Host": f"127.0.0.1:{port}"}
        if last_event is not None:  # as a browser connecting again sends it
            headers["Last-Event-ID"] = str(last_event)
        self._connection.request("GET", f"/events?run={run}&after={after}", headers=headers)
        self.response = self._connection.getresponse()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            self._read_events()
        except (OSError, ValueError, AttributeError):
            pass  # closed by the test
        self.ended.set()

    def _read_events(self) -> None:
        name, data = None, None
        for raw in self.response:
            line = raw.decode("utf-8").rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                data = json.loads(line[6:])
            elif not line and name is not None:
                self.events.append((name, data))
                if name == "end":
                    break
                name = None

    def ticks(self) -> list[dict]:
        """Every tick sent, as {index, t, x, y, h}."""
        rows = []
        for name, data in list(self.events):
            if name == "ticks":
                rows += [
                    dict(zip(("index", "t", "x", "y", "h"), values))
                    for values in zip(data["index"], data["t"], data["x"], data["y"], data["h"])
                ]
        return rows

    def close(self) -> None:
        self._connection.close()


def arena() -> sim.World:
    world = sim.World(name="live arena", table=(300.0, 200.0), start=(40.0, 100.0, 0.0))
    world.add_wall(200, 50, 200, 150, width=4.0)
    world.add_range_sensor(1, 10.0, 0.0, name="front")
    world.add_zone("goal", 150, 80, 190, 120)
    return world


@pytest.fixture
def view(manual_world):
    """A live view of a robot driving at the wall (manual clock): (view, motors)."""
    sim.attach(arena())
    view = sim.live()
    motors = hal.Motor(0), hal.Motor(1)
    for motor in motors:
        motor.set_speed(50)
    yield view
    view.close()


def wait_until(condition, timeout: float = 20.0) -> None:
    done = threading.Event()
    for _ in range(int(timeout / 0.02)):
        if condition():
            return
        done.wait(0.02)
    raise AssertionError("the condition did not come true in time")


def test_tabs_follow_the_run_and_one_opened_late_catches_up(view):
    port = view.port
    status, _headers, body = get(port, host=f"127.0.0.1:{port}")
    assert status == 200
    first_page = page_data(body.decode())
    early = Events(port, first_page["live"]["run"], first_page["live"]["after"])
    sim.advance(3.0)
    wait_until(lambda: early.ticks() and early.ticks()[-1]["index"] == record.ticks_since(0)[-1].index)

    # A tab opened now is given the run so far in its page, then follows.
    _status, _headers, body = get(port, host=f"localhost:{port}")
    late_page = page_data(body.decode())
    assert late_page["index"][-1] == record.ticks_since(0)[-1].index
    assert late_page["atEnd"] and late_page["index"] == list(range(len(late_page["index"])))
    late = Events(port, late_page["live"]["run"], late_page["live"]["after"])
    sim.advance(2.0)
    recorded = record.ticks_since(0)
    for tab in (early, late):
        wait_until(lambda tab=tab: tab.ticks() and tab.ticks()[-1]["index"] == recorded[-1].index)
        for row in tab.ticks():  # every tick sent is the record's own
            tick = recorded[row["index"]]
            assert (row["x"], row["y"], row["h"]) == pytest.approx((tick.x, tick.y, tick.heading), abs=1e-3)
            assert row["t"] == pytest.approx(tick.time, abs=1e-4)  # the manual clock started at 0
    assert late.ticks()[0]["index"] > late_page["live"]["after"]  # nothing sent twice

    view.close()
    for tab in (early, late):
        assert tab.ended.wait(10)
        name, data = tab.events[-1]
        assert name == "end"
        final = page_data(data["page"])  # the finished run's replay page: every tick, no live part
        assert final["index"] == [t.index for t in recorded] and "live" not in final and final["atEnd"]
        tab.close()


def test_a_tab_that_connects_again_gets_only_what_came_after_its_last_event(view):
    sim.advance(2.0)
    newest = record.ticks_since(0)[-1].index
    wait_until(lambda: view.record.newest == newest)
    again = Events(view.port, view.run_token, -1, last_event=newest - 5)
    wait_until(lambda: again.ticks())
    assert [row["index"] for row in again.ticks()] == list(range(newest - 4, newest + 1))
    again.close()


def test_a_long_stretch_is_looked_at_through_ticks_spread_over_all_of_it(view):
    """A fast run makes thousands of ticks between two looks: what is looked
    at is spread evenly over them, not just the newest, so the path a tab
    draws meanwhile follows the robot's."""
    before = record.ticks_since(0)[-1].index if record.ticks_since(0) else -1
    sim.advance(1000.0)  # 20,000 ticks
    newest = record.ticks_since(0)[-1].index
    view.record.hurry()
    wait_until(lambda: view.record.newest == newest)
    seen = [before] + [t.index for t in view.record.snapshot() if t.index > before]
    assert seen[-1] == newest
    spacing = -(-(newest - before) // (SAMPLE_UNWATCHED - 1)) + 1  # no tab watches
    assert max(b - a for a, b in zip(seen, seen[1:])) <= spacing


def test_the_finished_page_of_a_run_longer_than_the_record_keeps_what_a_picture_keeps(view):
    """The world's record holds the newest 100,000 ticks: the finished page
    has those of them a picture keeps, and before them the ticks the live
    view looked at, each with its own numbers."""
    sim.advance(100.0)  # 2,000 ticks, looked at
    newest = record.ticks_since(0)[-1].index
    view.record.hurry()
    wait_until(lambda: view.record.newest == newest)
    sim.advance(5500.0)  # 110,000 ticks more: the record no longer holds the first ones
    view.finish(keep=True)
    recorded = record.ticks_since(0)
    looked = [t for t in view.record.snapshot() if t.index < recorded[0].index]
    expected = kept(looked + recorded)
    assert looked and 0 < recorded[0].index and len(expected) < len(recorded)
    text = view.page().decode()
    data = page_data(text)
    assert data["index"] == [t.index for t in expected]
    assert data["x"] == [round(t.x, 3) for t in expected] and data["c"] == [
        i for i, t in enumerate(expected) if t.contact
    ]
    assert f"of {recorded[-1].index + 1:,} ticks shown: the last {len(recorded):,} thinned evenly" in text


def stuck_tab(port: int) -> tuple[socket.socket, str]:
    """A tab that asks for the run's events and never reads them (a small
    receive buffer, so the server's writes soon stop going through); and the
    run's token."""
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    stuck.connect(("127.0.0.1", port))
    _status, _headers, body = get(port, host=f"127.0.0.1:{port}")
    run = page_data(body.decode())["live"]["run"]
    stuck.sendall(f"GET /events?run={run}&after=-1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return stuck, run


def test_a_tab_that_never_reads_holds_up_neither_the_run_nor_the_others(view):
    port = view.port
    stuck, run = stuck_tab(port)
    reading = Events(port, run, -1)
    for _ in range(60):  # megabytes of frames: far more than the stuck tab's buffers hold
        sim.advance(5.0)
        newest = record.ticks_since(0)[-1].index
        wait_until(lambda newest=newest: reading.ticks() and reading.ticks()[-1]["index"] == newest)
    assert len(record.ticks_since(0)) == 6000  # the record has every tick
    # The stuck tab's frame has been waiting to be taken for a while.
    assert any(since is not None and time.monotonic() - since > 0.1 for since in view._streams.values())

    closing = threading.Thread(target=view.close)
    closing.start()
    closing.join(END_WAIT + 10)
    assert not closing.is_alive()
    assert reading.ended.wait(10) and reading.events[-1][0] == "end"
    stuck.close()
    reading.close()


def test_a_frozen_tab_is_dropped_and_the_others_go_on(view, monkeypatch):
    """A tab that stops taking its frames (a frozen or suspended browser)
    is let go once a write has waited for it too long: its thread ends and
    the run no longer counts it as watching."""
    monkeypatch.setattr(liveview, "SEND_TIMEOUT", 1.0)
    stuck, run = stuck_tab(view.port)
    reading = Events(view.port, run, -1)
    wait_until(lambda: len(view._streams) == 2)
    for _ in range(60):  # far more than the frozen tab's buffers hold
        sim.advance(5.0)
        newest = record.ticks_since(0)[-1].index
        wait_until(lambda newest=newest: reading.ticks() and reading.ticks()[-1]["index"] == newest)
        if len(view._streams) == 1:
            break
    wait_until(lambda: len(view._streams) == 1)
    assert view.record.watchers == 1
    sim.advance(5.0)  # the tab that reads still follows
    newest = record.ticks_since(0)[-1].index
    wait_until(lambda: reading.ticks() and reading.ticks()[-1]["index"] == newest)
    stuck.close()
    reading.close()


def test_a_tab_is_sent_every_zone_entry_and_exit_however_many_ticks_its_frame_thins(manual_world):
    """Frames spanning many ticks are thinned, but every tick where the
    robot enters or leaves a zone comes with them, with the zones it is in."""
    world = arena()
    for k in range(12):  # narrow strips across the robot's way: entries and exits all along it
        world.add_zone(f"strip-{k}", 60 + 10 * k, 0, 63 + 10 * k, 200)
    sim.attach(world)
    motors = hal.Motor(0), hal.Motor(1)
    for motor in motors:
        motor.set_speed(50)
    with sim.live() as view:
        _status, _headers, body = get(view.port, host=f"127.0.0.1:{view.port}")
        tab = Events(view.port, view.run_token, page_data(body.decode())["live"]["after"])
        wait_until(lambda: view.record.watchers == 1)
        for _ in range(12):
            sim.advance(5.0)  # 100 ticks: all of them looked at, then thinned to a frame
            newest = record.ticks_since(0)[-1].index
            wait_until(lambda newest=newest: tab.ticks() and tab.ticks()[-1]["index"] == newest)
        recorded = record.ticks_since(0)
        changes = [b for a, b in zip(recorded, recorded[1:]) if a.zones != b.zones]
        assert len(changes) > 20 and len(tab.ticks()) < len(recorded)  # many moments; the frames were thinned
        sent = {}
        for name, data in tab.events:
            if name == "ticks":
                sent.update(zip(data["index"], data["zin"]))
        for tick in changes:
            assert sent[tick.index] == [k for k in range(len(world.zones)) if tick.zones >> k & 1]
        tab.close()


def abort(connection: socket.socket) -> None:
    """Closes ``connection`` with a reset, as a tab's browser killed or its network gone does."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def handlers() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name.endswith("(process_request_thread)")]


@pytest.mark.parametrize(
    "request_",
    [
        "GET / HTTP/1.1\r\nHo",  # cut off in its headers
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",  # gone before its page
        "GET /events?run={run}&after=-1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
    ],
)
def test_a_tab_that_goes_away_midway_leaves_the_run_s_output_alone(view, capfd, request_):
    """The run's standard error is the program's: a connection the other
    end aborted is no news for it (and an unread pipe there would hold the
    server's threads)."""
    capfd.readouterr()
    for _ in range(20):
        tab = socket.create_connection(("127.0.0.1", view.port))
        tab.sendall(request_.format(port=view.port, run=view.run_token).encode())
        abort(tab)
    sim.advance(1.0)
    wait_until(lambda: not handlers())
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_two_hundred_tabs_opened_at_once_are_each_answered(manual_world):
    """Tabs that come all at once while the server is busy wait in its
    queue of connections instead of being turned away."""
    world = arena()
    sim.attach(world)
    with LiveView(world) as view:  # listening; it answers once it begins
        tabs = [socket.socket() for _ in range(200)]
        for tab in tabs:
            tab.setblocking(False)
            tab.connect_ex(("127.0.0.1", view.port))
        waiting, deadline = set(tabs), time.monotonic() + 20  # only to fail rather than hang
        while waiting and time.monotonic() < deadline:
            _readable, connected, _failed = select.select([], list(waiting), [], 0.2)
            waiting -= set(connected)
        assert not waiting, f"{len(waiting)} of 200 tabs were not let in"
        for tab in tabs:
            assert tab.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
            tab.setblocking(True)
            tab.settimeout(30)
            tab.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n\r\n".encode())
        view.begin()
        for tab in tabs:
            with tab, tab.makefile("rb") as answer:
                assert answer.readline().startswith(b"HTTP/1.0 200 ")


@pytest.mark.parametrize(
    ("path", "host", "expected"),
    [
        ("/", "127.0.0.1:{port}", 200),
        ("/", "localhost:{port}", 200),
        ("/", "evil.example:{port}", 403),  # a page elsewhere whose name was pointed at 127.0.0.1
        ("/", "127.0.0.1:1", 403),
        ("/", None, 403),
        ("/events?run={run}&after=-1", "attacker.test", 403),
        ("/index.html", "127.0.0.1:{port}", 404),
        ("/../../etc/passwd", "127.0.0.1:{port}", 404),
        ("/events?run=another-run&after=-1", "127.0.0.1:{port}", 204),  # a page of an earlier run stops asking
        ("/events?run={run}&after=x", "127.0.0.1:{port}", 400),
        # Two Host headers: which one a proxy or cache on the way took is anyone's guess.
        ("/", ("127.0.0.1:{port}", "evil.example"), 400),
        ("/", ("evil.example", "127.0.0.1:{port}"), 400),
        ("/", ("127.0.0.1:{port}", "127.0.0.1:{port}"), 400),
        ("/events?run={run}&after=-1", ("localhost:{port}", "attacker.test"), 400),
    ],
)
def test_the_server_answers_only_its_own_address_and_paths(view, path, host, expected):
    run = view.run_token
    hosts = (host,) if isinstance(host, str) else host or ()
    status, headers, body = get(view.port, path.format(run=run), tuple(h.format(port=view.port) for h in hosts))
    assert status == expected
    assert headers["Cache-Control"] == "no-store"
    if expected == 200:
        page = body.decode()
        assert "default-src 'none'" in headers["Content-Security-Policy"]
        assert not re.search(r"https?://|src=|href=\"(?!data:)", page)  # nothing to load from anywhere


def test_the_server_listens_on_the_loopback_address_only(view):
    assert view._server.socket.getsockname()[0] == "127.0.0.1"
    assert view.url == f"http://127.0.0.1:{view.port}/"


def test_live_needs_an_attached_world(manual_world):
    sim.detach()
    with pytest.raises(RuntimeError, match="attach"):
        sim.live()


PROGRAM = """
import pathlib, sys, time
pathlib.Path(sys.argv[1]).write_text("ran")
from tarvik import hal
hal.Motor(0).set_speed(40)
hal.Motor(1).set_speed(40)
time.sleep(float(sys.argv[2]))
sys.exit(int(sys.argv[3]))
"""


BUSY_PROGRAM = """
import time
from tarvik import hal
hal.Motor(0).set_speed(40)
hal.Motor(1).set_speed(-40)
front = hal.AnalogSensor(2)
while True:
    front.read()
    time.sleep(0.001)
"""


def test_a_port_in_use_stops_the_run_before_the_program_starts(tmp_path):
    program = write_program(tmp_path, PROGRAM)
    marker = tmp_path / "ran.txt"
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run_sim(
            program, "--world", open_world(tmp_path), "--fast", "--live", "--port", port, "--", marker, "1", "0"
        )
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        f"python -m tarvik.sim: --live: cannot listen on 127.0.0.1:{port}: Address already in use"
    ]
    assert not marker.exists()


@pytest.mark.parametrize("flag", [["--port", "8000"], ["--live-keep"]])
def test_the_live_options_go_with_live(tmp_path, flag):
    done = run_sim(tmp_path / "robot.py", "--world", tmp_path / "w.toml", *flag)
    assert done.returncode == 2 and "goes with --live" in done.stderr


def start_runner(*args) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-m", "tarvik.sim", *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def live_port(runner: subprocess.Popen) -> int:
    """The port of the address the runner prints first."""
    line = runner.stderr.readline()
    found = re.fullmatch(r"python -m tarvik\.sim: live view at http://127\.0\.0\.1:(\d+)/\n", line)
    assert found, line
    return int(found[1])


def test_the_address_comes_before_the_program_and_the_server_ends_with_the_run(tmp_path):
    program = write_program(tmp_path, PROGRAM)
    marker = tmp_path / "ran.txt"
    runner = start_runner(
        program, "--world", open_world(tmp_path), "--live", "--duration", "30", "--", marker, "2", "0"
    )
    port = live_port(runner)
    status, _headers, body = get(port, host=f"127.0.0.1:{port}")
    assert status == 200 and 'data-live="starting"' in body.decode()
    _out, err = runner.communicate(timeout=60)
    assert runner.returncode == 0, err
    assert marker.read_text() == "ran"
    with pytest.raises(OSError):
        get(port, host=f"127.0.0.1:{port}")


def test_a_tab_that_never_reads_does_not_hold_up_a_real_time_run(tmp_path):
    """The run ends at its duration with every tick in its trace; the
    process ends although the tab never takes what it was sent."""
    program = write_program(tmp_path, BUSY_PROGRAM)  # a tick a millisecond: megabytes of frames
    trace = tmp_path / "run.csv"
    runner = start_runner(program, "--world", open_world(tmp_path), "--live", "--duration", "3", "--trace", trace)
    port = live_port(runner)
    stuck, _run = stuck_tab(port)
    _out, err = runner.communicate(timeout=60)
    stuck.close()
    assert runner.returncode == 0, err
    result = summary(err)
    assert result.simulated == pytest.approx(3.0)
    assert len(read_trace(trace)) == result.ticks


def test_tabs_watching_a_fast_run_change_nothing_in_it(tmp_path):
    """Same seed, same run, byte for byte, whether tabs watch it or not:
    the server's threads never touch the clocks fast time replaces."""
    program = write_program(tmp_path, BUSY_PROGRAM)
    world = open_world(tmp_path)
    args = [program, "--world", world, "--fast", "--duration", "600", "--seed", "7"]
    alone = run_sim(*args, "--trace", tmp_path / "alone.csv")
    assert alone.returncode == 0, alone.stderr
    runner = start_runner(*args, "--trace", tmp_path / "watched.csv", "--live")
    port = live_port(runner)
    tabs = []
    while runner.poll() is None and len(tabs) < 3:  # tabs come and go while it runs
        try:
            _status, _headers, body = get(port, host=f"127.0.0.1:{port}")
        except OSError:
            break  # the run is over
        live_part = page_data(body.decode()).get("live")
        if live_part is None:
            break
        tabs.append(Events(port, live_part["run"], live_part["after"]))
        if len(tabs) == 2:
            tabs[0].close()  # closed while the run goes on
    _out, err = runner.communicate(timeout=120)
    assert runner.returncode == 0, err
    assert tabs and any(name == "ticks" for tab in tabs for name, _data in tab.events)
    assert (tmp_path / "watched.csv").read_bytes() == (tmp_path / "alone.csv").read_bytes()
    for tab in tabs:
        tab.close()


@pytest.mark.parametrize("status", [0, 3])
def test_live_keep_serves_the_finished_run_until_ctrl_c(tmp_path, status):
    program = write_program(tmp_path, PROGRAM)
    runner = start_runner(
        program,
        "--world",
        open_world(tmp_path),
        "--fast",
        "--live",
        "--live-keep",
        "--",
        tmp_path / "ran.txt",
        "2",
        status,
    )
    port = live_port(runner)
    lines = []
    while not lines or "until Ctrl-C" not in lines[-1]:
        line = runner.stderr.readline()
        assert line, "".join(lines)
        lines.append(line)
    for _ in range(2):  # as often as it is asked
        code, _headers, body = get(port, host=f"127.0.0.1:{port}")
        final = page_data(body.decode())
        assert code == 200 and "live" not in final and final["t"][-1] == pytest.approx(2.0, abs=1e-3)
    assert runner.poll() is None
    runner.send_signal(signal.SIGINT)
    runner.communicate(timeout=30)
    assert runner.returncode == status


def test_a_frame_of_many_ticks_keeps_what_a_picture_keeps_and_the_ticks_of_its_marks():
    motors, sensors = ((2, 200), (2, 200), (0, 0), (0, 0)), (None,) * 6

    def tick(index: int) -> record.Tick:
        touching = 100 <= index < 140 or 700 <= index < 705
        return record.Tick(
            index,
            0.001 * index,
            float(index),
            50.0,
            0.0,
            (5.0, 5.0),
            motors,
            sensors,
            touching,
            int(400 <= index < 450),
        )

    ticks = [tick(i) for i in range(1000)]  # a fast run's thousand ticks in one frame
    marks = [Mark(123, "<g/>"), Mark(702, "<g/>")]
    frame = [t.index for t in thin_frame(ticks, marks)]
    assert frame == sorted(set(frame)) and len(frame) <= 3 * FRAME_TICKS
    assert {0, 999, 100, 700, 400, 450, 123, 702} <= set(frame)  # ends, touches, the zone's entry and exit, marks
    assert max(b - a for a, b in zip(frame, frame[1:])) <= -(-len(ticks) // FRAME_TICKS) * 2
    few = ticks[:FRAME_TICKS]
    assert thin_frame(few, marks) == few
