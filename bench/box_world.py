"""The benchmark table the runner and the sweep benchmarks drive on: a
300 x 200 cm box with one thick wall, a floor line and three sensors.
Format it with the world's name and the start's x and heading."""

BOX_WORLD = """\
name = "{name}"
table = [300.0, 200.0]
start = [{x}, 100.0, {heading}]
[[walls]]
x1 = 150.0
y1 = 40.0
x2 = 150.0
y2 = 160.0
width = 4.0
[[lines]]
x1 = 20.0
y1 = 100.0
x2 = 280.0
y2 = 100.0
width = 3.0
[[sensors]]
kind = "line"
port = 0
mount_x = 10.0
mount_y = 2.0
[[sensors]]
kind = "line"
port = 1
mount_x = 10.0
mount_y = -2.0
[[sensors]]
kind = "range"
port = 2
mount_x = 10.0
mount_y = 0.0
"""
