"""Desktop simulation of the robot's hardware.

Build a :class:`World`, :func:`attach` it, and the unchanged robot program
drives it through ``tarvik.hal``. With :func:`use_manual_clock` and
:func:`advance`, simulated time runs instantly and repeatably.

:func:`live` shows the run in the browser as it goes: ``view = sim.live()``
after :func:`attach` serves the replay page, following the run, at
``view.url`` (``http://127.0.0.1:PORT/``, on 127.0.0.1 only; ``port=N``
for a fixed port); ``view.close()`` ends it and the open pages keep the
whole run to replay.
"""

import sys

from tarvik import (
    _sim,
    hal,  # noqa: F401  (the hardware layer loads first)
)
from tarvik._sim import (
    add_level_pattern,
    advance,
    attached,
    clear_levels,
    detach,
    enable_logging,
    is_real_time,
    motor_register,
    now,
    path,
    piece_zone_times,
    pieces,
    pose,
    real_time,
    seed_noise,
    servo_register,
    set_analog,
    set_bemf_disabled,
    set_default_level,
    set_digital,
    set_file_level,
    set_pose,
    set_read_quantum,
    set_stepping,
    shutdown_logging,
    use_manual_clock,
    use_steady_clock,
    wheel_angles,
    wheel_speeds,
    yaw_rate,
    zone_times,
)
from tarvik.sim.world import World, Zone


def attach(world: World, stepping: bool = True) -> None:
    """Builds the simulated world from ``world`` and hands it to the mock hardware.

    Replaces any attached world, sets the odometry origin to the start pose
    and the last step time to the clock's current reading. A description
    that is not valid raises ValueError naming the field, and the world
    attached before stays attached; so does a robot that would start with
    its footprint in a wall or across the table's border (``start``, see
    :class:`World`). A value most likely in the wrong unit (a heading in
    degrees, a wheel radius in cm, ...) is told on standard error, one line
    each, and attached as it is.
    """
    import copy

    global _attached_world
    if not isinstance(world, World):
        raise TypeError(f"attach() needs a tarvik.sim.World, got {type(world).__name__}")
    description = world.as_dict()
    _sim.attach(description, bool(stepping))
    where = f"world {world.name}" if world.name else "world"
    for warning in _sim.unit_warnings(description):
        print(f"tarvik.sim: {where}: warning: {warning}", file=sys.stderr, flush=True)
    # The pictures draw the world as it was attached, whatever happens to
    # the description afterwards.
    _attached_world = copy.deepcopy(world)


_attached_world: World | None = None


def __getattr__(name: str):
    # The world-file reader is loaded when first asked for: a program
    # that builds its World in code never needs it.
    if name == "load_world":
        from tarvik.sim.worldfile import load_world

        globals()["load_world"] = load_world
        return load_world
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), "load_world"})


def _recorded_run():
    from tarvik.sim import record

    if _attached_world is None:
        raise RuntimeError("no run recorded: attach a World first")
    return _attached_world, record.ticks_since(0)


def svg(path, title: str | None = None) -> None:
    """Writes a still SVG picture of the run recorded since the last :func:`attach`.

    Table, walls, lines, the driven path, start and final footprint, sensors
    and a centimetre scale bar; see :func:`tarvik.sim.picture.write_svg`.
    RuntimeError if no world was attached in this process."""
    from tarvik.sim.picture import write_svg

    write_svg(path, *_recorded_run(), title=title)


def replay_html(path, title: str | None = None) -> None:
    """Writes the self-contained replay page of the run recorded since the last
    :func:`attach` (open it in any browser; see :func:`tarvik.sim.replay.write_html`).
    RuntimeError if no world was attached in this process."""
    from tarvik.sim.replay import write_html

    write_html(path, *_recorded_run(), title=title)


def live(port: int = 0, title: str | None = None):
    """Shows the run of the attached world live in the browser, from now on.

    Returns a :class:`tarvik.sim.liveview.LiveView`: its ``url``
    (``http://127.0.0.1:PORT/``; ``port`` 0 takes a free one) serves the
    replay page following the run as it goes, in as many tabs as you like.
    ``close()`` ends it: the open tabs get the whole run and replay it. The
    server listens on 127.0.0.1 only; OSError if the port is in use.
    RuntimeError if no world is attached."""
    from tarvik.sim.liveview import live as _live

    return _live(port, title)


def replay_view():
    """The run recorded since the last :func:`attach` as a :class:`tarvik.sim.replay.Replay`:
    shown inline in Jupyter, ``.save(path)`` writes the page."""
    from tarvik.sim.replay import Replay

    return Replay(*_recorded_run())


__all__ = [
    "World",
    "Zone",
    "add_level_pattern",
    "advance",
    "attach",
    "attached",
    "clear_levels",
    "detach",
    "enable_logging",
    "is_real_time",
    "live",
    "load_world",
    "motor_register",
    "now",
    "path",
    "piece_zone_times",
    "pieces",
    "pose",
    "real_time",
    "replay_view",
    "replay_html",
    "seed_noise",
    "servo_register",
    "set_analog",
    "set_bemf_disabled",
    "set_default_level",
    "set_digital",
    "set_file_level",
    "set_pose",
    "set_read_quantum",
    "set_stepping",
    "shutdown_logging",
    "svg",
    "use_manual_clock",
    "use_steady_clock",
    "wheel_angles",
    "wheel_speeds",
    "yaw_rate",
    "zone_times",
]
