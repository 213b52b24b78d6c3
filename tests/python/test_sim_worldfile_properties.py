"""tarvik.sim.load_world on generated documents: nothing but a World or a
ValueError that starts with the file's name comes out, whatever the file
holds; the quick reading of plain files gives what tomllib gives, and no
text is read otherwise than tomllib reads it."""

import contextlib
import json
import math
import re
import tempfile
import tomllib
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvik import sim
from tarvik.sim import worldtoml

SETTINGS = settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large]
)


class Raw(str):
    """TOML text written as it is: huge integers, odd numbers, dates."""


# --- writing generated structures as TOML --------------------------------------


def toml_key(key) -> str:
    if isinstance(key, tuple):  # a dotted key
        return ".".join(toml_key(part) for part in key)
    return key if re.fullmatch(r"[A-Za-z0-9_-]+", key) else json.dumps(key, ensure_ascii=False)


def toml_value(value) -> str:
    if isinstance(value, Raw):
        return str(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    if isinstance(value, str):
        if "'" not in value and not re.search(r"[\x00-\x08\x0a-\x1f\x7f]", value):
            return f"'{value}'"
        return json.dumps(value, ensure_ascii=False).replace("\x7f", "\\u007f")
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(item) for item in value) + "]"
    return "{" + ", ".join(f"{toml_key(k)} = {toml_value(v)}" for k, v in value.items()) + "}"


def toml_document(top: dict, tables: list[tuple[str, dict]]) -> str:
    lines = [f"{toml_key(key)} = {toml_value(value)}" for key, value in top.items()]
    for name, entry in tables:
        lines.append(f"[[{name}]]")
        lines += [f"{toml_key(key)} = {toml_value(value)}" for key, value in entry.items()]
    return "\n".join(lines) + "\n"


# --- what goes into the documents ----------------------------------------------

WORLD_KEYS = sorted(set(sim.World().as_dict()) | {"drive"})
LISTS = ["lines", "sensors", "walls", "zones"]
ENTRY_KEYS = ["x1", "y1", "x2", "y2", "width", "kind", "port", "mount_x", "mount_y", "angle", "max_range", "name"]


# Long texts are made from short recipes, so that hypothesis does not show
# them whole.
def long(recipe: tuple[str, int, str]) -> str:
    head, count, tail = recipe
    return head[:-1] + head[-1] * count + tail


odd_text = (
    st.text(st.characters(codec="utf-8"), max_size=12)
    | st.sampled_from(
        ["", "range", "line", "differential", "mecanum", "é", "\U0001f600", "a\nb", "\\", '"', "'", "\x7f"]
    )
    | st.just(("x", 300, "")).map(long)
)
huge_numbers = st.builds(
    Raw,
    st.sampled_from(
        [
            ("9", 5000, ""),
            ("-1", 4301, ""),
            ("0xf", 100, ""),
            ("0o7", 25, ""),
            ("0b1", 70, ""),
            ("10", 19, ""),
            ("1_000_000", 1, ""),
            ("1e999", 1, ""),
            ("-1e-999", 1, ""),
            ("1979-05-27", 1, ""),
            ("07:32:00", 1, ""),
            ("1979-05-27T07:32:00Z", 1, ""),
            ("9223372036854775807", 1, ""),
            ("-9223372036854775808", 1, ""),
            ("9223372036854775808", 1, ""),
            ("+inf", 1, ""),
            ("-nan", 1, ""),
            ("0.1e-3", 1, ""),
        ]
    ).map(long),
)
scalars = (
    st.integers(-(2**70), 2**70)
    | st.floats(allow_nan=True, allow_infinity=True, width=32)
    | st.floats()
    | st.booleans()
    | odd_text
    | huge_numbers
    | st.sampled_from([0, 1, 5, 6, -1, 80.0, 1e39])
)
keys = st.sampled_from(WORLD_KEYS + ENTRY_KEYS) | st.text(st.characters(codec="utf-8"), min_size=1, max_size=8)
dotted = st.lists(keys, min_size=2, max_size=12).map(tuple)


def nested(depth: int):
    """Arrays and inline tables nested up to ``depth`` deep."""
    return st.recursive(
        scalars,
        lambda inner: st.lists(inner, max_size=5) | st.dictionaries(keys, inner, max_size=4),
        max_leaves=depth * 3,
    )


values = (
    nested(4)
    | st.integers(1, 40).map(lambda n: Raw("[" * n + "]" * n))
    | st.integers(1, 40).map(lambda n: Raw("{a = " * n + "1" + "}" * n))
)
entries = (
    st.dictionaries(keys | dotted, values, max_size=7)
    | st.fixed_dictionaries({"x1": scalars, "y1": scalars, "x2": scalars, "y2": scalars}, optional={"width": scalars})
    | st.fixed_dictionaries(
        {"kind": values, "port": scalars, "mount_x": scalars, "mount_y": scalars},
        optional={"angle": scalars, "max_range": scalars, "name": values},
    )
)
documents = st.builds(
    toml_document,
    st.dictionaries(keys | dotted, values, max_size=6),
    st.lists(st.tuples(st.sampled_from(LISTS), entries), max_size=6),
)

# Raw text: pieces of TOML, hostile and plain, in any order.
pieces = st.sampled_from(
    [
        ("[[walls]]\n", 1, ""),
        ("[walls]\n", 1, ""),
        ("x1 = 0\n", 1, ""),
        ("y2 = 1\n", 1, ""),
        ("table = [200, 100]\n", 1, ""),
        ("start = [1, 1, 0]\n", 1, ""),
        ("[", 600, ""),
        ("]", 600, ""),
        ("{", 1, ""),
        ("}", 1, ""),
        ("a.", 300, "a = 1\n"),
        ("seed = 9", 4400, "\n"),
        ('"""', 1, ""),
        ("'''", 1, ""),
        ("# comment\n", 1, ""),
        ("\r\n", 1, ""),
        ("\r", 1, ""),
        ("=", 1, ""),
        (",", 1, ""),
        ("\\", 1, ""),
        ("walls = [{x1 = 0, y1 = 0, x2 = 1, y2 = 1}]\n", 1, ""),
        ("\x00", 1, ""),
        ("kind = ['range']\n", 1, ""),
        ("[[sensors]]\n", 1, ""),
        ('name = "\\u00e9"\n', 1, ""),
        ("nan", 1, ""),
        ("inf", 1, ""),
        ("0x", 1, ""),
        ("1979-05-27 07:32:00\n", 1, ""),
    ]
).map(long) | st.text(max_size=20)
raw_texts = st.lists(pieces, max_size=30).map("".join)


def load(text: str, folder: Path):
    path = folder / "generated.toml"
    path.write_text(text, encoding="utf-8", newline="")
    try:
        return sim.load_world(path)
    except ValueError as error:
        assert str(error).startswith(f"{path}: "), str(error)[:300]
        return None


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory() as name:
        yield Path(name)


@SETTINGS
@given(text=documents)
def test_generated_documents_load_or_name_the_file(folder, text):
    world = load(text, folder)
    assert world is None or isinstance(world, sim.World)


@SETTINGS
@given(text=raw_texts)
def test_any_text_loads_or_names_the_file(folder, text):
    world = load(text, folder)
    assert world is None or isinstance(world, sim.World)


def same(a, b) -> bool:
    """Equal, with NaN equal to NaN and ints apart from floats."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


plain_scalars = (
    st.integers(-(10**17), 10**17)
    | st.floats()
    | st.booleans()
    | st.text(st.characters(codec="utf-8"), max_size=10)
    | st.sampled_from(
        [
            "1_000",
            "-1_2_3",
            "0x1F",
            "0xdead_beef",
            "0o17",
            "0b1_0_1",
            "1_0.5_5e1_0",
            "+0.0",
            "-0",
            "1e-9",
            "6.626e-34",
            "+inf",
            "-nan",
        ]
    ).map(Raw)
)
plain_values = (
    plain_scalars
    | st.lists(plain_scalars, max_size=6)
    | st.lists(st.dictionaries(st.sampled_from(ENTRY_KEYS), plain_scalars, max_size=5), max_size=4)
)
plain_documents = st.builds(
    toml_document,
    st.dictionaries(st.sampled_from(WORLD_KEYS), plain_values, max_size=6),
    st.lists(
        st.tuples(st.sampled_from(LISTS), st.dictionaries(st.sampled_from(ENTRY_KEYS), plain_values, max_size=5)),
        max_size=5,
    ),
)


# Names are not what the readings below are about: every generated one is known.
EVERY_NAME = worldtoml.Schema(
    keys=frozenset(WORLD_KEYS),
    entries={name: frozenset(ENTRY_KEYS) for name in LISTS},
    required={name: frozenset() for name in LISTS},
)


# rtoml reads a long text a piece at a time; pieces of a few characters
# make the short texts here take every way of cutting and joining them.
pieces_of = st.sampled_from([worldtoml._PIECE, 1, 30])


@contextlib.contextmanager
def read_in_pieces_of(size: int):
    whole, worldtoml._PIECE = worldtoml._PIECE, size
    try:
        yield
    finally:
        worldtoml._PIECE = whole


@SETTINGS
@given(
    text=plain_documents,
    layout=st.sampled_from(["as written", "crlf", "spaced", "commented", "a table a line"]),
    piece=pieces_of,
)
def test_the_quick_reading_gives_what_tomllib_gives(text, layout, piece):
    with read_in_pieces_of(piece):
        quick_reading_gives_what_tomllib_gives(text, layout)


def quick_reading_gives_what_tomllib_gives(text, layout):
    if layout == "crlf":
        text = text.replace("\n", "\r\n")
    elif layout == "spaced":
        text = re.sub(r"(?m)^(\S)", r"  \1", text).replace(" = ", "\t=  ")
    elif layout == "commented":
        text = "# a world\n\n" + text.replace("\n", "  # note\n")
    elif layout == "a table a line":
        text = text.replace("}, {", "},\n  {")
    try:
        expected = tomllib.loads(text)
    except tomllib.TOMLDecodeError:
        with pytest.raises(worldtoml.TomlFault, match="^not valid TOML"):  # tomllib says what is wrong
            worldtoml.read(text, EVERY_NAME)
        return
    assert worldtoml._plain_shape().fullmatch(text), text  # the plain shape is read without tomllib
    assert same(worldtoml.read(text, EVERY_NAME), expected), text


# What rtoml reads and tomllib refuses (TOML 1.1's additions, a byte-order
# mark), and a float that rtoml refuses and tomllib reads as infinity.
newer_pieces = st.sampled_from(
    [
        'name = "\\e"\n',
        'name = "\\x41"\n',
        "walls = [{x1 = 0,\n y1 = 0, x2 = 1, y2 = 1}]\n",
        "name = {a = 1,}\n",
        "\ufeff",
        "seed = 07:32\n",
        "name = 1979-05-27T07:32Z\n",
        "\u00e9 = 1\n",
        "wheel_radius = 1e999\n",
        "walls = [{x1 = 0, y1 = 0, x2 = 1, y2 = 1,}]\n",
        "y1 = 1\n",
        "walls = []\n",
    ]
)


@SETTINGS
@given(text=st.lists(pieces | newer_pieces, max_size=30).map("".join), piece=pieces_of)
def test_what_is_read_is_what_tomllib_reads(text, piece):
    try:
        with read_in_pieces_of(piece):
            read = worldtoml.read(text, EVERY_NAME)
    except worldtoml.TomlFault:
        return  # refused: the tests above say it names the file
    assert same(read, tomllib.loads(text)), text
