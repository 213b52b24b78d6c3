"""Desktop simulation of the robot's hardware.

Build a :class:`World`, :func:`attach` it, and the unchanged robot program
drives it through ``tarvik.hal``. With :func:`use_manual_clock` and
:func:`advance`, simulated time runs instantly and repeatably.
"""

from tarvik import hal  # noqa: F401  (the hardware layer loads first)
from tarvik import _sim
from tarvik._sim import (
    add_level_pattern,
    advance,
    is_real_time,
    attached,
    clear_levels,
    detach,
    enable_logging,
    motor_register,
    now,
    path,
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
)
from tarvik.sim.world import World
from tarvik.sim.worldfile import load_world


def attach(world: World, stepping: bool = True) -> None:
    """Builds the simulated world from ``world`` and hands it to the mock hardware.

    Replaces any attached world, sets the odometry origin to the start pose
    and the last step time to the clock's current reading. A description
    that is not valid raises ValueError naming the field, and the world
    attached before stays attached.
    """
    if not isinstance(world, World):
        raise TypeError(f"attach() needs a tarvik.sim.World, got {type(world).__name__}")
    _sim.attach(world.as_dict(), bool(stepping))


__all__ = [
    "World",
    "add_level_pattern",
    "advance",
    "attach",
    "attached",
    "clear_levels",
    "detach",
    "enable_logging",
    "is_real_time",
    "load_world",
    "motor_register",
    "now",
    "path",
    "pose",
    "real_time",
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
    "use_manual_clock",
    "use_steady_clock",
    "wheel_angles",
    "wheel_speeds",
    "yaw_rate",
]
