"""Robot programs that the tests and the benchmarks run in a child interpreter."""

# On a 400 x 400 cm table with 996 short walls at fixed pseudo-random places
# (a clear square around the start), all four motors drive while the program
# sits in an advance of 1e7 s, after printing "ready". Expects `hal`, `sim`
# and a running `motor` on port 0 (or imports and makes them itself).
MAZE_ADVANCE = """
from tarvik import hal, sim
sim.enable_logging()
state = 12345
def uniform():
    global state
    state = (state * 1664525 + 1013904223) % 2**32
    return (state >> 8) / 16777216.0
world = sim.World(drive="mecanum", table=(400, 400), start=(200, 200, 0.0))
world.add_range_sensor(1, 10.0, 0.0)
while len(world.walls) < 996:
    x, y = 5 + 390 * uniform(), 5 + 390 * uniform()
    if 180 < x < 220 and 180 < y < 220:
        continue
    if uniform() < 0.5:
        world.add_wall(x, y, x + 6, y)
    else:
        world.add_wall(x, y, x, y + 6)
sim.use_manual_clock()
sim.attach(world)
motors = [hal.Motor(port) for port in range(4)]
for m in motors:
    m.set_speed(60)
print("ready", flush=True)
sim.advance(1e7)
"""
