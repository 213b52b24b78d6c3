"""A simulated robot explores a walled table.

The robot program below is ordinary tarvik.hal code: two drive motors, a
range sensor looking ahead, a line sensor looking down, and the IMU. The
demo describes a table for it, attaches it, and runs the program on the
manual clock, so ten simulated seconds take a fraction of a second and every
run is the same.
"""

from tarvik import hal, sim

STEP = 0.02  # seconds between two looks at the sensors


def build_world() -> sim.World:
    world = sim.World(
        drive="differential",
        wheel_ports=(0, 1),
        table=(200.0, 120.0),
        start=(30.0, 60.0, 0.0),
        name="demo table",
    )
    world.add_wall(150, 0, 150, 80, width=2.0)  # a wall across most of the table
    world.add_line(30, 60, 140, 60, width=2.0)  # a floor line under the start
    world.add_line_sensor(0, 10.0, 0.0, name="floor")
    world.add_range_sensor(1, 10.0, 0.0, max_range=80.0, name="front")
    return world


def robot_program(seconds: float) -> None:
    """Drive ahead; when the front sensor sees a wall close by, turn left a
    quarter turn, measured with the gyroscope."""
    left, right = hal.Motor(0), hal.Motor(1)
    front, floor = hal.AnalogSensor(1), hal.AnalogSensor(0)
    imu = hal.IMU()
    turned = None  # radians turned so far while turning, None while driving
    if floor.read() == 0:
        print(" 0.00 s  starting on the floor line")
    for step in range(round(seconds / STEP)):
        elapsed = step * STEP
        if turned is None:
            reading = front.read()
            if reading >= 600:
                print(f"{elapsed:5.2f} s  wall ahead (front sensor {reading}), turning left")
                turned = 0.0
        else:
            turned += imu.get_yaw_rate() * STEP
            if turned >= 1.5708:
                print(f"{elapsed:5.2f} s  turned {turned:.2f} rad, driving on")
                turned = None
        if turned is None:
            left.set_speed(60)
            right.set_speed(60)
        else:
            left.set_speed(-40)
            right.set_speed(40)
        sim.advance(STEP)  # on the robot this would be time.sleep(STEP)
    left.off()
    right.off()
    print(f"left wheel encoder: {left.get_position()} ticks")


def main() -> None:
    sim.use_manual_clock()
    sim.seed_noise(7)
    sim.attach(build_world())
    robot_program(seconds=10.0)
    x, y, heading = sim.pose()
    path = sim.path()
    driven = sum(((b[0] - a[0]) ** 2 + (b[1] - a[1]) ** 2) ** 0.5 for a, b in zip(path, path[1:]))
    print(f"simulated time {sim.now():.2f} s, {len(path)} ticks, driven {driven:.1f} cm")
    print(f"final pose x={x:.1f} cm y={y:.1f} cm heading={heading:+.2f} rad")


if __name__ == "__main__":
    main()
