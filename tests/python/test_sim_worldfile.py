"""tarvik.sim.load_world: TOML world files into World descriptions."""

import json
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest
from runner_support import WORLDS, run_sim, write_program

from tarvik import sim

EXAMPLE_WORLDS = Path(__file__).resolve().parents[2] / "examples" / "worlds"

FULL = """
name = "arena"
drive = "mecanum"
wheel_ports = [3, 2, 1, 0]
wheel_inverted = [false, true, false, true]
wheel_radius = 0.04
track_width = 0.2
wheel_base = 0.18
max_wheel_speed = 12
motor_time_constant = 0.05
ticks_to_rad = 0.001
bemf_to_ticks_per_sec = 2.0
viscous_damping = 0.5
coulomb_friction = 0.25
bemf_noise = 1.5
footprint = [18, 22]
pose_offset = [1.0, -2.0]
table = [300, 200]
start = [50, 60, 1.5]
seed = 77

[[walls]]
x1 = 100
y1 = 0
x2 = 100
y2 = 50
width = 2

[[walls]]
x1 = 0
y1 = 0
x2 = 10
y2 = 10

[[lines]]
x1 = 10
y1 = 20
x2 = 30
y2 = 20

[[sensors]]
kind = "range"
port = 5
mount_x = 9
mount_y = 1
angle = 0.5
max_range = 60
name = "front"

[[sensors]]
kind = "line"
port = 0
mount_x = 8
mount_y = -1
"""


def write(tmp_path, text, name="world.toml"):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_every_key_reaches_the_world(tmp_path):
    world = sim.load_world(write(tmp_path, FULL))
    assert world.name == "arena" and world.drive == "mecanum"
    assert world.wheel_ports == (3, 2, 1, 0)
    assert world.wheel_inverted == (False, True, False, True)
    assert (world.wheel_radius, world.track_width, world.wheel_base) == (0.04, 0.2, 0.18)
    assert (world.max_wheel_speed, world.motor_time_constant, world.ticks_to_rad) == (12, 0.05, 0.001)
    assert (world.bemf_to_ticks_per_sec, world.viscous_damping, world.coulomb_friction) == (2.0, 0.5, 0.25)
    assert world.bemf_noise == 1.5
    assert (world.footprint, world.pose_offset, world.table) == ((18, 22), (1.0, -2.0), (300, 200))
    assert (world.start, world.seed) == ((50, 60, 1.5), 77)
    assert world.walls == [(100, 0, 100, 50, 2), (0, 0, 10, 10, 0.0)]
    assert world.lines == [(10, 20, 30, 20, 1.0)]
    assert world.sensors == [
        {"kind": "range", "port": 5, "mount_x": 9, "mount_y": 1, "angle": 0.5, "max_range": 60, "name": "front"},
        {"kind": "line", "port": 0, "mount_x": 8, "mount_y": -1, "angle": 0.0, "max_range": 0.0, "name": ""},
    ]
    assert not sim.attached()  # loading attaches nothing


def test_an_empty_file_is_the_default_world(tmp_path):
    world = sim.load_world(write(tmp_path, ""))
    default = sim.World()
    assert world.as_dict() == default.as_dict()


def test_inline_tables_work_like_arrays_of_tables(tmp_path):
    world = sim.load_world(write(tmp_path, "lines = [ { x1 = 0, y1 = 0, x2 = 5, y2 = 0, width = 3 } ]\n"))
    assert world.lines == [(0, 0, 5, 0, 3)]


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLE_WORLDS.glob("*.toml")))
def test_example_worlds_load_and_attach(name, manual_world):
    world = sim.load_world(EXAMPLE_WORLDS / name)
    sim.attach(world)
    assert sim.pose() == pytest.approx(world.start, abs=1e-4)


# (file text, words the message must hold besides the file name)
MALFORMED = [
    ("name = ", ["not valid TOML"]),
    ("table = [1, 2", ["not valid TOML"]),
    ("[[walls]\nx1 = 1", ["not valid TOML"]),
    ("wheel_radiuss = 0.03", ["wheel_radiuss", "wheel_radius"]),
    ("colour = 'red'", ["colour"]),
    ("drive = 'tank'", ["drive"]),
    ("drive = 3", ["drive"]),
    ("wheel_radius = '0.03'", ["wheel_radius"]),
    ("wheel_radius = true", ["wheel_radius"]),
    ("wheel_radius = nan", ["wheel_radius"]),
    ("track_width = inf", ["track_width"]),
    ("max_wheel_speed = -inf", ["max_wheel_speed"]),
    ("wheel_radius = 1e39", ["wheel_radius"]),  # not finite in single precision
    ("name = 5", ["name"]),
    ("table = [100]", ["table"]),
    ("start = [1, 2, 3, 4]", ["start"]),
    ("footprint = 15", ["footprint"]),
    ("pose_offset = ['a', 0]", ["pose_offset"]),
    ("wheel_ports = [0, 4]", ["wheel_ports"]),
    ("wheel_ports = [0, 1, 2, 3]", ["wheel_ports"]),  # four ports for two wheels
    ("wheel_ports = [0.0, 1]", ["wheel_ports"]),
    ("drive = 'mecanum'\nwheel_inverted = [false, false]", ["wheel_inverted"]),
    ("seed = -1", ["seed"]),
    ("seed = 1.5", ["seed"]),
    ("table = [100, 100]\nstart = [150, 50, 0]", ["start"]),
    ("walls = 3", ["walls", "[[walls]]"]),
    ("walls = [[1, 2, 3, 4, 5]]", ["walls", "[[walls]]"]),
    ("[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1", ["walls[0]", "y2"]),
    ("[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\nthickness = 2", ["walls[0]", "thickness"]),
    ("[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\nwidth = -2", ["walls[0]", "width"]),
    ("[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\n[[walls]]\nx1 = nan\ny1 = 0\nx2 = 1\ny2 = 1", ["walls[1]", "x1"]),
    ("[[lines]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = '1'", ["lines[0]", "y2"]),
    ("[[sensors]]\nport = 0\nmount_x = 0\nmount_y = 0", ["sensors[0].kind"]),
    ("[[sensors]]\nkind = 'sonar'\nport = 0\nmount_x = 0\nmount_y = 0", ["sensors[0].kind", "sonar"]),
    ("[[sensors]]\nkind = 'line'\nport = 6\nmount_x = 0\nmount_y = 0", ["sensors[0]", "port"]),
    ("[[sensors]]\nkind = 'line'\nport = -1\nmount_x = 0\nmount_y = 0", ["sensors[0]", "port"]),
    ("[[sensors]]\nkind = 'line'\nport = 0\nmount_x = 0", ["sensors[0]", "mount_y"]),
    ("[[sensors]]\nkind = 'line'\nport = 0\nmount_x = 0\nmount_y = 0\nmax_range = 50", ["sensors[0]", "max_range"]),
    ("[[sensors]]\nkind = 'range'\nport = 0\nmount_x = 0\nmount_y = 0\nmax_range = 0", ["sensors[0]", "max_range"]),
    ("[[sensors]]\nkind = 'range'\nport = 0\nmount_x = 0\nmount_y = inf", ["sensors[0]", "mount_y"]),
    ("[[sensors]]\nkind = 'range'\nport = 0\nmount_x = 0\nmount_y = 0\nname = 3", ["sensors[0]", "name"]),
    (
        "[[sensors]]\nkind = 'range'\nport = 1\nmount_x = 0\nmount_y = 0\n"
        "[[sensors]]\nkind = 'line'\nport = 1\nmount_x = 0\nmount_y = 0",
        ["sensors[1]", "port 1"],
    ),
    (
        "[[sensors]]\nkind = 'line'\nport = 2\nmount_x = 0\nmount_y = 0\n"
        "[[sensors]]\nkind = 'line'\nport = 2\nmount_x = 5\nmount_y = 0",
        ["sensors[1]", "different analog port", "port 2"],
    ),
    # Text that tomllib reads but no world file needs, refused with its line
    # before the reading or the checks go deep, slow or wrong.
    ("table = " + "[" * 497 + "]" * 497, ["table[0]", "nested more than 16 deep", "line 1"]),
    ("name = " + "{ a = " * 300 + "1" + " }" * 300, ["name.a.a", "nested more than 16 deep"]),
    ("[[sensors]]\nkind = ['range']\nport = 0\nmount_x = 0\nmount_y = 0", ["sensors[0].kind", "['range']"]),
    ("[[sensors]]\nkind = { a = 1 }\nport = 0\nmount_x = 0\nmount_y = 0", ["sensors[0].kind", "{'a': 1}"]),
    ("seed = " + "9" * 5000, ["seed", "5000 digits", "64-bit", "line 1"]),
    ("[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = -1" + "0" * 4400, ["walls[0].y2", "64-bit", "line 5"]),
    ("seed = 0x" + "f" * 40, ["seed", "64-bit"]),
    ("table = [1, 1" + ", 1" * 100 + "]", ["table", "more than 64 values"]),
    ("table" + ".a" * 20000 + " = 1", ["table", "dotted key", "line 1"]),
    ("\n[table" + ".a" * 20000 + "]", ["table", "dotted key", "line 2"]),
    ("a.b.c = 1\n" * 2000, ["unknown key 'a'", "line 1"]),
    ("name = 'a'\n" + "seed.b.c = 1\n" * 2000, ["seed", "dotted key", "line 2"]),
    ("[table]\nx = 1", ["table", "takes a value", "line 1"]),
    ("name = {" + ", ".join(f"k{i} = 1" for i in range(100)) + "}", ["name", "more than 64 keys"]),
    ("[[walls]]\nx1 = 1979-05-27", ["walls[0]: x1", "date or time", "line 2"]),
    ("name = '''a'''\nseed = 1979-05-27", ["seed: a date or time", "line 2"]),
    ("[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 9223372036854775808", ["walls[0].y2", "19 digits", "64-bit", "line 5"]),
    (
        "[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\n\n[[lines]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\nwidht = 2",
        ["lines[0]: unknown key 'widht'", "did you mean 'width'", "line 12"],
    ),
    (
        "[[lines]]\nx1 = 0\ny1 = 0\n[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1",
        ["lines[0]", "missing key 'x2'", "line 1"],
    ),
    ("[[table]]\nx = 1", ["table", "takes a value", "line 1"]),
    ('[[walls]]\n"\\u0061" = 1', ["walls[0]", "unknown key 'a'", "line 2"]),
    ("walls = [{}, {}]", ["walls[0]", "missing key 'x1'", "line 1"]),
    (
        "[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\n[[walls]]\nx1 = 0\n[[walls]]",
        ["walls[1]", "missing key 'x2'", "line 6"],
    ),
    ("x" * 100_000 + " = 1", ["unknown key 'xxxxxxxx", "line 1"]),
    ("[[walls]]\nx1.a = 0\ny1 = 0\nx2 = 1\ny2 = 1", ["walls[0].x1", "dotted key", "line 2"]),
    ("[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\n[[walls]]\nz.a = 0", ["walls[1]", "unknown key 'z'", "line 7"]),
    ("lines = [{x1 = 0, y1 = 0, x2 = 1, y2 = 1}, {x1 = 0, y1 = 0, x2 = 1, y2 = 1, w = 2}]", ["lines[1]", "'w'"]),
    ("[sensors]\nkind = 'line'", ["sensors", "[[sensors]]"]),
    ("name = 'a'\nname = 'b'", ["not valid TOML", "Cannot overwrite a value"]),
    (
        "walls = [\n  {x1 = 0, y1 = 0, x2 = 1, y2 = 1},\n  {x1 = 0, y1 = 0, x2 = 1, y2 = 1\n]",
        ["not valid TOML", "line 3"],
    ),
    # What TOML 1.1 adds, which tomllib refuses; a float beyond double range, read as infinity.
    ('name = "caf\\e"', ["not valid TOML", "line 1"]),
    ('name = "caf\\xe9"', ["not valid TOML", "line 1"]),
    ("walls = [{x1 = 0, y1 = 0,\n  x2 = 1, y2 = 1}]", ["not valid TOML", "line 1"]),
    ("walls = [{x1 = 0, y1 = 0, x2 = 1, y2 = 1,}]", ["not valid TOML", "line 1"]),
    ("\ufeffname = 'a'", ["not valid TOML", "line 1"]),
    ("wheel_radius = 1e999", ["wheel_radius"]),
]


@pytest.mark.parametrize("text, words", MALFORMED)
def test_malformed_files_name_the_file_and_the_key(tmp_path, text, words):
    path = write(tmp_path, text, name="broken.toml")
    with pytest.raises(ValueError) as caught:
        sim.load_world(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: ")
    for word in words:
        assert word in message
    assert not sim.attached()


# Integers just past the 64-bit range, each written as TOML allows, in each
# kind of place a number takes; those at its ends pass the reading.
BEYOND_64_BITS = [
    "9223372036854775808",
    "-9223372036854775809",
    "+9999999999999999999",
    "9_223_372_036_854_775_808",
    "0x8000000000000000",
    "0o1000000000000000000000",
    "0b1" + "0" * 63,
]
NUMBER_PLACES = [
    "wheel_radius = {}",
    "table = [{}, 100]",
    "[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = {}",
    "walls = [{{x1 = 0, y1 = 0, x2 = 1, y2 = {}}}]",
    "walls = [\n  {{x1 = 0, y1 = 0, x2 = 1, y2 = 1}},\n  {{x1 = 0, y1 = 0, x2 = 1, y2 = {}}},\n]",
]


@pytest.mark.parametrize("place", NUMBER_PLACES)
def test_integers_beyond_64_bits_are_refused_wherever_they_stand(tmp_path, place):
    for number in BEYOND_64_BITS:
        path = write(tmp_path, place.format(number))
        with pytest.raises(ValueError, match="64-bit range") as caught:
            sim.load_world(path)
        assert str(caught.value).startswith(f"{path}: "), number
    for number in ("9223372036854775807", "-9223372036854775808"):
        path = write(tmp_path, place.format(number))
        try:
            sim.load_world(path)
        except ValueError as error:
            assert "64-bit" not in str(error)  # the world's own check may refuse it


# A lone surrogate is no character: TOML refuses its escape, in a value or a
# key, on the quick reading (the plain shape) and on the scan (a quoted key
# sends the text there).
SCANNED = '"seed" = 0\n'


@pytest.mark.parametrize("scan", ["", SCANNED], ids=["plain", "scanned"])
@pytest.mark.parametrize(
    "text",
    [
        'name = "\\uD800"',
        'name = "caf\\uDFFF"',
        'name = "\\U0000DC00"',
        '[[sensors]]\nkind = "line"\nport = 0\nmount_x = 0\nmount_y = 0\nname = "a\\udbff"',
        '[[zones]]\nname = "\\ud83d"\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1',
        '"\\uD800" = 1',
        '[[walls]]\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1\n"x\\uDFFF" = 1',
    ],
)
def test_a_lone_surrogate_escape_is_not_valid_toml(tmp_path, text, scan):
    path = write(tmp_path, scan + text)
    with pytest.raises(ValueError, match="not valid TOML") as caught:
        sim.load_world(path)
    assert str(caught.value).startswith(f"{path}: ")


def test_a_run_in_a_world_with_a_lone_surrogate_ends_with_status_2(tmp_path):
    world = write(tmp_path, 'name = "robot \\uD800"\n')
    done = run_sim(write_program(tmp_path, "pass\n"), "--world", world, "--fast")
    assert done.returncode == 2, done.stderr
    assert str(world) in done.stderr and "Traceback" not in done.stderr


@pytest.mark.parametrize("scan", ["", SCANNED], ids=["plain", "scanned"])
def test_an_escaped_backslash_is_one_backslash(tmp_path, scan):
    path = write(tmp_path, scan + 'name = "a\\\\b\\\\\\\\c"\n[[zones]]\nname = "z\\\\"\nx1 = 0\ny1 = 0\nx2 = 1\ny2 = 1')
    with pytest.raises(ValueError, match=r"zones\[0\]") as caught:  # a backslash is no letter of a zone's name
        sim.load_world(path)
    assert "'z\\\\'" in str(caught.value)
    path = write(tmp_path, scan + 'name = "a\\\\b\\\\\\\\c"')
    assert sim.load_world(path).name == "a\\b\\\\c"
    for key in ('"x\\\\1"', '"x\\\\\\\\1"', '"\\\\u0061"'):
        path = write(tmp_path, scan + f"{key} = 1")
        with pytest.raises(ValueError, match="unknown key") as caught:
            sim.load_world(path)
        assert repr(json.loads(key)) in str(caught.value), key


# Entries that lack several keys that every entry has, in every form.
LACKING = {
    "walls table": "[[walls]]\nx1 = 0",
    "lines table with a quoted key": '[[lines]]\n"y1" = 0\nwidth = 1',
    "sensors before a quoted key": "[[sensors]]\nkind = 'line'\nport = 0\n[[walls]]\n\"x1\" = 0",
    "inline walls": "walls = [{x1 = 0, y1 = 0, x2 = 1, y2 = 1}, {y2 = 0}]",
    "range sensor": "[[sensors]]\nkind = 'range'\nangle = 0.5",
    "line sensor inline": "sensors = [{kind = 'line', name = 'a'}]",
    "zone": "[[zones]]\ny2 = 1",
    "empty zone inline": "zones = [{}]",
}
_NAME_THE_MISSING = """
import json, sys
from tarvik import sim
said = {}
for name, path in json.loads(sys.argv[1]).items():
    try:
        sim.load_world(path)
    except ValueError as error:
        said[name] = str(error)
print(json.dumps(said))
"""


def test_the_missing_key_named_is_the_same_under_every_hash_seed(tmp_path):
    paths = {name: str(write(tmp_path, text, name=f"{i}.toml")) for i, (name, text) in enumerate(LACKING.items())}
    said = []
    for seed in ("0", "1", "2", "3", "17", "1000", "123456", "4294967295"):
        done = subprocess.run(
            [sys.executable, "-c", _NAME_THE_MISSING, json.dumps(paths)],
            capture_output=True,
            text=True,
            timeout=60,
            env={**os.environ, "PYTHONHASHSEED": seed},
        )
        assert done.returncode == 0, done.stderr
        said.append(json.loads(done.stdout))
    assert said[0].keys() == LACKING.keys()
    assert all("missing key" in message for message in said[0].values()), said[0]
    assert all(messages == said[0] for messages in said[1:])


def test_text_that_is_not_utf8_is_a_value_error(tmp_path):
    path = tmp_path / "latin1.toml"
    path.write_bytes('name = "caf\xe9"\n'.encode("latin-1"))
    with pytest.raises(ValueError, match=f"^{path}: not UTF-8"):
        sim.load_world(path)


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        sim.load_world(tmp_path / "nowhere.toml")


def test_a_loaded_world_is_an_ordinary_world(tmp_path, manual_world):
    """What a file describes behaves as the same World built in Python."""
    world = sim.load_world(
        write(
            tmp_path,
            "table = [200, 100]\nstart = [50, 50, 0]\n"
            "[[sensors]]\nkind = 'range'\nport = 2\nmount_x = 10\nmount_y = 0\n",
        )
    )
    sim.attach(world)
    assert math.isclose(sim.pose()[0], 50.0)
    from tarvik import hal

    assert hal.AnalogSensor(2).read() == 275  # the border is 140 cm away, beyond the 80 cm range


def test_help_on_world_lists_every_field_and_every_public_function_is_documented():
    doc = sim.World.__doc__
    for field in sim.World().as_dict():
        if field not in ("walls", "lines", "sensors"):
            assert f"``{field}``" in doc, field
    for name in sim.__all__:
        lines = [line for line in (getattr(sim, name).__doc__ or "").splitlines() if line.strip()]
        assert [line for line in lines if not line.startswith(f"{name}(")], f"{name} has no docstring"


def test_values_in_a_likely_wrong_unit_are_told_and_run_all_the_same(tmp_path):
    # Degrees for radians, cm for m, m for cm: one line each on standard
    # error, naming the key and the unit probably meant; the run goes on.
    world = tmp_path / "units.toml"
    world.write_text(
        "table = [3.0, 200.0]\nstart = [1.0, 100.0, 90.0]\nwheel_radius = 3.0\nfootprint = [0.15, 0.2]\n"
        "[[sensors]]\nkind = 'range'\nport = 0\nmount_x = 0\nmount_y = 0\nangle = -90.0\n"
    )
    program = write_program(tmp_path, "import time\ntime.sleep(1.0)\nprint('ran')\n")
    done = run_sim(program, "--world", world, "--fast", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == "ran\n", done.stderr
    warnings = [line for line in done.stderr.splitlines() if "warning:" in line]
    expected = [
        ("start heading 90 rad", "degrees?"),
        ("angle (range sensor on port 0) -90 rad", "degrees?"),
        ("wheel_radius 3 m", "centimetres?"),
        ("footprint side 0.15 cm", "metres?"),
        ("footprint side 0.2 cm", "metres?"),
        ("table side 3 cm", "metres?"),
    ]
    assert len(warnings) == len(expected), done.stderr
    for line, pieces in zip(warnings, expected, strict=True):
        assert all(piece in line for piece in pieces), line
    clean = run_sim(program, "--world", WORLDS / "wall.toml", "--fast", cwd=tmp_path)
    assert clean.returncode == 0 and "warning" not in clean.stderr, clean.stderr
