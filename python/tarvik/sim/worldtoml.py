"""The TOML text of a world file, read within bounds.

:func:`read` gives what ``tomllib.loads`` gives, or raises :class:`TomlFault`
(a ValueError) naming the line and, where there is one, the key path. It
takes time in proportion to the text, whatever the text holds. The text is
read by a TOML library; before that, it is checked in one pass for what
would make the library or the checks after it slow, deep or wrong:

- Arrays and inline tables nested more than ``MAX_NESTING`` deep (tomllib
  recurses), dotted keys and ``[name]`` tables (tomllib takes time in the
  square of a dotted key's length; a world file has neither), arrays of
  more than ``MAX_VALUES`` values that are not tables and inline tables of
  more than ``MAX_VALUES`` keys (no field of a world takes more than four),
  integers beyond TOML's 64-bit range (Python will not even print one of
  more than 4,300 digits), a date or time given to a key (no world file
  has one), names that no world file has and entries that lack a key every
  entry has.
- The shape world files have (single keys with numbers, booleans and
  one-line strings, arrays of them or of flat inline tables, ``[[name]]``
  headers, comments) is told by one regular expression, which holds none
  of the above but names; such text is read by rtoml, several times faster
  than tomllib, a piece at a time (so that its memory stays within a small
  multiple of the text's), and its names are checked on what rtoml gives
  (the scan below finds the line of a fault). rtoml also reads what TOML 1.1 adds
  (new escapes, inline tables over several lines, times without seconds),
  which tomllib refuses: that shape leaves all of it out.
- Any other text is scanned key by key, then read by tomllib, which also
  says where text that is not TOML goes wrong.
"""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

MAX_NESTING = 16
MAX_VALUES = 64
_INT64 = range(-(2**63), 2**63)


class TomlFault(ValueError):
    """Text that is not TOML, or TOML no world file has, with its line."""


@dataclass(frozen=True)
class Schema:
    """The names a world file may use: its top-level keys, the keys of an
    entry of each array of tables (``walls``, ``sensors``, ...) and those
    every such entry must have."""

    keys: frozenset[str]
    entries: dict[str, frozenset[str]]
    required: dict[str, frozenset[str]]

    def missing(self, name: str, entry) -> str | None:
        """The first key, in order, that an entry of ``name`` lacks."""
        lacking = self.required[name] - set(entry)
        return min(lacking) if lacking else None


def read(text: str, schema: Schema) -> dict[str, Any]:
    """The TOML document in ``text``; TomlFault if it is not TOML, or breaks
    one of the bounds above, or uses a name that ``schema`` does not have
    (only where the name is written plainly; the checks of the world find
    the rest)."""
    data = None
    if _plain_shape().fullmatch(text):
        data = _read_plain(text)  # None for a repeated key, say: tomllib says so, after the scan
        if data is not None and _names_fit(data, schema):
            return data
    _Scan(text, schema).run()
    if data is not None:
        return data  # the names the scan lets pass are left to the checks of the world
    import tomllib

    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise TomlFault(f"not valid TOML: {error}") from None
    except (RecursionError, ValueError) as error:  # the scan keeps tomllib clear of both
        raise TomlFault(f"not valid TOML: {type(error).__name__}: {str(error)[:200]}") from None


def did_you_mean(key: str, known) -> str:
    """ " (did you mean 'x'?)" for a key close to one of ``known``, else ""."""
    if len(key) > 64:
        return ""
    import difflib

    close = difflib.get_close_matches(key, sorted(known), n=1)
    return f" (did you mean {close[0]!r}?)" if close else ""


def shown(text: str, limit: int = 40) -> str:
    """``text`` quoted, cut short when long."""
    return repr(text) if len(text) <= limit else repr(text[:limit]) + "..."


def _cut(text: str, limit: int = 16) -> str:
    return text if len(text) <= limit else text[:limit] + "..."


def _line(text: str, pos: int) -> int:
    return text.count("\n", 0, pos) + 1


# --- the plain shape ----------------------------------------------------------

_BARE = r"[A-Za-z0-9_-]+"
_ESCAPE = r"\\(?:[btnfr\"\\]|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8})"  # TOML 1.0's


@functools.cache
def _plain_shape() -> re.Pattern[str]:
    """The shape of plain world files: lines of a ``[[name]]`` header or a
    bare key and its value, blank lines and comments. A value is a number
    as TOML writes it (an integer of at most 18 digits, a hexadecimal, octal
    or binary one of at most 60 bits), a boolean, a one-line string with
    TOML 1.0's escapes, an array of at most MAX_VALUES of these or of any
    number of flat inline tables, or a flat inline table of at most
    MAX_VALUES keys. Made on the first read, not at import."""
    digits = r"[0-9](?:_?[0-9])*+"
    integer = r"[+-]?+(?:0|[1-9](?:_?[0-9]){0,17})"
    radix = r"0(?:x[0-9A-Fa-f](?:_?[0-9A-Fa-f]){0,14}|o[0-7](?:_?[0-7]){0,19}|b[01](?:_?[01]){0,59})"
    number = rf"{radix}|{integer}(?:\.{digits})?(?:[eE][+-]?{digits})?|[+-]?(?:inf|nan)"
    string = rf"\"(?:[^\"\\\x00-\x08\x0a-\x1f\x7f]|{_ESCAPE})*+\"|'[^'\x00-\x08\x0a-\x1f\x7f]*+'"
    # What may follow a scalar (blanks, a comment, the end of a line, ",",
    # "]" or "}") cannot go on a number, so a date such as 1979-05-27 is no
    # number followed by more.
    scalar = rf"(?>{number}|true|false|{string})"
    blank = r"[ \t]*+"
    comment = r"#[^\x00-\x08\x0a-\x1f\x7f]*+"
    skip = rf"(?:[ \t\n]|\r\n|{comment})*+"  # inside an array
    key = f"{_BARE}+"
    # Each item of a table or an array followed by a comma or by the end
    # (an array may end on a comma, a table may not), so that each is
    # written once and the pattern stays quick to compile.
    table = (
        rf"\{{{blank}(?:{key}{blank}={blank}{scalar}{blank}(?:,{blank}(?=[A-Za-z0-9_-])|(?=\}})))"
        rf"{{0,{MAX_VALUES}}}+\}}"
    )
    array = (
        rf"\[{skip}(?:(?:{scalar}{skip}(?:,{skip}|(?=\]))){{0,{MAX_VALUES}}}+"
        rf"|(?:{table}{skip}(?:,{skip}|(?=\])))*+)\]"
    )
    line = (
        rf"{blank}(?:\[\[{blank}{key}{blank}\]\]|{key}{blank}={blank}(?:{scalar}|{array}|{table}))?"
        rf"{blank}(?:{comment})?(?:\r?\n|\Z)"
    )
    return re.compile(rf"(?:{line})*+")


# rtoml takes some 50 bytes for every line and every token of the text it
# reads. Plain text goes to it a piece of about _PIECE characters at a
# time, without its blank and comment lines, which hold nothing. A piece
# ends before a key's line, after the first [[name]] before a [[name]]
# only (an entry is never cut), or inside a long array of inline tables
# after a line that ends with "}," (each such table is on one line): the
# array is closed there and opened again in the next piece.
_PIECE = 1 << 16
_HEADER = re.compile(r"^[ \t]*\[\[", re.M)
_KEY_LINE = re.compile(rf"^[ \t]*({_BARE})[ \t]*=[ \t]*(\[?)", re.M)
_TABLE_END = re.compile(r"^[^#\n]*\},(?=\r?\n)", re.M)
_NOTHING = re.compile(r"^(?:[ \t]*+(?:#[^\n]*+)?\r?\n)++", re.M)


def _read_plain(text: str) -> dict[str, Any] | None:
    """What rtoml reads in plain text; None where it refuses a piece or
    the pieces do not join (a key given twice, a [[name]] for a key
    given a value)."""
    import rtoml

    first = _HEADER.search(text)
    tables_at = first.start() if first else len(text)
    data: dict[str, Any] = {}
    tables: set[str] = set()  # the keys of [[name]] tables
    start = 0
    opened = None  # the key of an array cut at the end of the last piece
    while start < len(text):
        end, cut = len(text), None
        if start + _PIECE < len(text):
            boundary = (_KEY_LINE if start < tables_at else _HEADER).search(text, start + _PIECE)
            end = boundary.start() if boundary else end
        if start < tables_at:
            end = min(end, tables_at)
            if end - start > 2 * _PIECE:
                cut = _array_cut(text, start, end, opened)
        piece = _NOTHING.sub("", text[start : cut[0] if cut else end])
        if opened is not None:
            piece = f"{opened} = [\n{piece}"
        try:
            part = rtoml.loads(piece + ("\n]\n" if cut else ""))
        except ValueError:
            return None
        for key, value in part.items():
            if start < tables_at:
                if key == opened:
                    data[key].extend(value)
                elif key in data:
                    return None
                else:
                    data[key] = value
            else:
                if key in data and key not in tables:
                    return None
                data.setdefault(key, []).extend(value)
                tables.add(key)
        start, opened = (cut[0], cut[1]) if cut else (end, None)
    return data


def _array_cut(text: str, start: int, end: int, opened: str | None) -> tuple[int, str] | None:
    """Where a piece of text[start:end] may end inside the array of inline
    tables of its last key line before that (or of ``opened``, the array
    the piece goes on with, if it has none), and the key; None if nowhere."""
    found = _TABLE_END.search(text, start + _PIECE, end)
    if found is None:
        return None
    key = opened
    for line in _KEY_LINE.finditer(text, start, found.start()):
        key = line[1] if line[2] else None  # None: the line ends inside a value that is no array
    return None if key is None else (found.end(), key)


def _names_fit(data: dict[str, Any], schema: Schema) -> bool:
    """False if plain text read into ``data`` may have a name the scan
    refuses: a key no world file has, an array of tables under a key that
    takes none, an entry with a key its kind does not have or without one
    that every entry has."""
    for key, value in data.items():
        if key not in schema.keys:
            return False
        if type(value) is list and value and type(value[0]) is dict:
            allowed = schema.entries.get(key)
            if allowed is None:
                return False
            required = schema.required[key]
            for entry in value:
                names = entry.keys()
                if not (names <= allowed and required <= names):
                    return False
    return True


# --- the scan ----------------------------------------------------------------

_ESCAPED = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}


class _NoName(Exception):
    """An escape that gives no character (a surrogate, say)."""


def _unescaped(match: re.Match) -> str:
    escape = match[0]
    if escape[1] in "uU":
        code = int(escape[2:], 16)
        if 0xD800 <= code <= 0xDFFF or code > 0x10FFFF:
            raise _NoName
        return chr(code)
    return _ESCAPED[escape[1]]


_RADIX_BITS = {"x": 4, "o": 3, "b": 1}


class _Stop(Exception):
    """The text stops being TOML here: tomllib says how."""


class _Scan:
    """One pass over the text for the bounds above, the key path of each
    value at hand. Text that is not TOML ends the scan quietly; tomllib reads
    up to there and reports it."""

    _P_ESCAPE: re.Pattern[str] | None = None

    def __init__(self, text: str, schema: Schema) -> None:
        self.text = text
        self.schema = schema
        if self._P_ESCAPE is None:
            self._compile_patterns()

    @classmethod
    def _compile_patterns(cls) -> None:
        """The scan's patterns, compiled for its first text: a plain world
        file, the usual kind, is read without a scan. The escape's comes
        last: it says the others are there."""
        # Strings, the way TOML ends them: a basic string's escapes, up to two more
        # quotes at the end of a multi-line one. Every repeat of more than one
        # character is possessive: a backtracking one keeps a record of each turn,
        # hundreds of bytes per blank line or escape.
        cls._S_BASIC = re.compile(r'"[^"\\\n]*+(?:\\.[^"\\\n]*+)*+"')
        cls._S_LITERAL = re.compile(r"'[^'\n]*'")
        cls._S_ML_BASIC = re.compile(r'"""[^"\\]*+(?:(?:\\[\s\S]|"(?!""))[^"\\]*+)*+"""(?:"{1,2})?')
        cls._S_ML_LITERAL = re.compile(r"'''[\s\S]*?'''(?:'{1,2})?")
        cls._S_SKIP = re.compile(r"[ \t]*(?:#[^\n]*)?")
        cls._S_BLANK = re.compile(r"[ \t]*")
        cls._S_ARRAY_SKIP = re.compile(r"(?:[ \t\n\r]|#[^\n]*+)*+")
        cls._S_LINES = re.compile(r"(?:[ \t\r\n]|#[^\n]*+)*+")
        cls._S_BARE = re.compile(_BARE)
        # A value that is not a string, array or table: a number, a boolean, a date
        # or time (whose date and time may stand apart, as two of these).
        cls._S_WORD = re.compile(r"[^ \t\r\n,\]\}#\[\{\"'=]+")
        cls._S_DECIMAL = re.compile(r"[+-]?[0-9_]+")
        cls._S_RADIX = re.compile(r"0([xob])([0-9A-Fa-f_]+)")
        # The start of a date or a time, which no world file has.
        cls._S_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{2}:[0-9]{2}")
        cls._P_ESCAPE = re.compile(_ESCAPE)

    def fault(self, pos: int, path: str, what: str) -> TomlFault:
        where = f"{path}: " if path else ""
        return TomlFault(f"{where}{what} (line {_line(self.text, pos)})")

    def run(self) -> None:
        try:
            self._document()
        except (_Stop, IndexError):
            pass

    def _document(self) -> None:
        text = self.text
        end = len(text)
        counts: dict[str, int] = {}
        allowed: frozenset[str] | None = self.schema.keys
        path = ""
        entry: tuple[str, int, set[str]] | None = None  # the [[name]] entry at hand: name, start, keys
        pos = 0
        while True:
            pos = self._S_LINES.match(text, pos).end()
            if pos >= end or text[pos] == "[":
                if entry is not None and (missing := self.schema.missing(entry[0], entry[2])):
                    raise self.fault(entry[1], path, f"missing key {missing!r}")
            if pos >= end:
                return
            if text[pos] == "[":
                double = text.startswith("[[", pos)
                name, pos = self._key(pos + (2 if double else 1), "", self.schema.keys)
                closing = "]]" if double else "]"
                if not text.startswith(closing, pos):
                    raise _Stop
                if name is not None and not (double and name in self.schema.entries):
                    if name in self.schema.entries:
                        what = f"must be an array of tables, written [[{name}]]"
                    else:
                        what = f"takes a value; a world file's tables are {', '.join(sorted(self.schema.entries))}"
                    raise self.fault(pos, name, what)
                if name is None:  # escapes that make no name: tomllib says what is wrong
                    path, allowed, entry = "?", None, None
                else:
                    counts[name] = counts.get(name, -1) + 1
                    path = f"{name}[{counts[name]}]"
                    allowed = self.schema.entries[name]
                    entry = (name, pos, set())
                pos += len(closing)
            else:
                name, pos = self._key(pos, path, allowed)
                if not text.startswith("=", pos):
                    raise _Stop
                if entry is not None and name is not None:
                    entry[2].add(name)
                pos = self._S_BLANK.match(text, pos + 1).end()
                if name is not None and self._S_DATE.match(text, pos):
                    raise self.fault(pos, path, f"{name}: a date or time, where a world file has numbers or text")
                key_path = ".".join(filter(None, [path, name or "?"]))
                entries = name if path == "" and name in self.schema.entries else None
                pos = self._value(pos, key_path, entries)
            pos = self._S_SKIP.match(text, pos).end()
            if pos < end and text[pos] not in "\r\n":
                raise _Stop

    def _check_name(self, pos: int, path: str, name: str | None, allowed) -> None:
        if allowed is not None and name is not None and name not in allowed:
            raise self.fault(pos, path, f"unknown key {shown(name)}{did_you_mean(name, allowed)}")

    def _key(self, pos: int, path: str, allowed=None) -> tuple[str | None, int]:
        """The key at ``pos`` (None for a quoted key whose escapes do not
        make a name) and where it ends; TomlFault for a name not in
        ``allowed`` (unless that is None). World files have no dotted keys."""
        text = self.text
        pos = self._S_BLANK.match(text, pos).end()
        char = text[pos]
        if char == '"':
            match = self._S_BASIC.match(text, pos)
            if match is None:
                raise _Stop
            inner = match[0][1:-1]
            name = inner
            if "\\" in inner:
                try:
                    name = self._P_ESCAPE.sub(_unescaped, inner)
                except _NoName:
                    name = None
                if "\\" in self._P_ESCAPE.sub("", inner):
                    name = None  # an escape TOML does not have: tomllib says so
        elif char == "'":
            match = self._S_LITERAL.match(text, pos)
            if match is None:
                raise _Stop
            name = match[0][1:-1]
        else:
            match = self._S_BARE.match(text, pos)
            if match is None:
                raise _Stop
            name = match[0]
        pos = self._S_BLANK.match(text, match.end()).end()
        self._check_name(pos, path, name, allowed)
        if text.startswith(".", pos):
            key = ".".join(filter(None, [path, _cut(name or "?")]))
            raise self.fault(pos, key, "a dotted key; a world file's keys are single names")
        return name, pos

    def _value(self, pos: int, path: str, entries: str | None) -> int:
        """Scans the value at ``pos`` (arrays and inline tables without
        recursion) and gives where it ends. ``entries``: the array of tables
        (such as "walls") whose inline tables this value holds, if any."""
        text = self.text
        # What holds the item at hand: [kind "[" or "{", path, items so far,
        # values that are not tables, for an entry: its list's name, the
        # keys it has and where it starts].
        stack: list[list[Any]] = []
        while True:
            # An item: the value itself, an array element, or a key and its
            # value in an inline table; or the end of an empty array or table.
            here = stack[-1] if stack else None
            pos = (self._S_ARRAY_SKIP if here is not None and here[0] == "[" else self._S_BLANK).match(text, pos).end()
            char = text[pos]
            if here is not None and char == "]}"[here[0] == "{"]:
                self._close(stack.pop(), path)
                pos += 1
            else:
                if here is None:
                    item_path = path
                elif here[0] == "[":
                    item_path = f"{here[1]}[{here[2]}]"
                    here[2] += 1
                    if char != "{":
                        here[3] += 1
                        if here[3] > MAX_VALUES:
                            raise self.fault(
                                pos, here[1], f"an array of more than {MAX_VALUES} values that are not tables"
                            )
                else:
                    names = self.schema.entries[here[4]] if here[4] is not None else None
                    name, pos = self._key(pos, here[1], names)
                    if not text.startswith("=", pos):
                        raise _Stop
                    here[2] += 1
                    if here[4] is not None:
                        if name is not None:
                            here[5].add(name)
                    elif here[2] > MAX_VALUES:
                        raise self.fault(pos, here[1], f"a table of more than {MAX_VALUES} keys")
                    item_path = f"{here[1]}.{name or '?'}"
                    pos = self._S_BLANK.match(text, pos + 1).end()
                    char = text[pos]
                if char in "[{":
                    if len(stack) == MAX_NESTING:
                        raise self.fault(pos, item_path, f"arrays and tables nested more than {MAX_NESTING} deep")
                    entry = entries if char == "{" and len(stack) == 1 and here[0] == "[" else None
                    stack.append([char, item_path, 0, 0, entry, set(), pos])
                    pos += 1
                    continue
                pos = self._scalar(pos, item_path)
            # After an item: the end of the value, or a comma or the end of
            # what holds it.
            while True:
                if not stack:
                    return pos
                here = stack[-1]
                pos = (self._S_ARRAY_SKIP if here[0] == "[" else self._S_BLANK).match(text, pos).end()
                if text.startswith(",", pos):
                    pos += 1
                    if here[0] == "[":
                        pos = self._S_ARRAY_SKIP.match(text, pos).end()
                        if text.startswith("]", pos):  # a trailing comma
                            self._close(stack.pop(), path)
                            pos += 1
                            continue
                    break
                if text.startswith("]}"[here[0] == "{"], pos):
                    self._close(stack.pop(), path)
                    pos += 1
                    continue
                raise _Stop

    def _close(self, frame: list[Any], path: str) -> None:
        """At the end of an inline table that is an entry: TomlFault if it
        lacks a key that every entry has."""
        if frame[4] is not None and (missing := self.schema.missing(frame[4], frame[5])):
            raise self.fault(frame[6], frame[1], f"missing key {missing!r}")

    def _scalar(self, pos: int, path: str) -> int:
        text = self.text
        char = text[pos]
        if char == '"':
            pattern = self._S_ML_BASIC if text.startswith('"""', pos) else self._S_BASIC
        elif char == "'":
            pattern = self._S_ML_LITERAL if text.startswith("'''", pos) else self._S_LITERAL
        else:
            match = self._S_WORD.match(text, pos)
            if match is None:
                raise _Stop
            self._integer(pos, path, match[0])
            pos = match.end()
            # the time of a date and time written with a space between
            if text.startswith(" ", pos) and (word := self._S_WORD.match(text, pos + 1)) and ":" in word[0]:
                pos = word.end()
            return pos
        match = pattern.match(text, pos)
        if match is None:
            raise _Stop
        return match.end()

    def _integer(self, pos: int, path: str, word: str) -> None:
        """TomlFault if ``word`` is an integer outside TOML's 64-bit range."""
        if self._S_DECIMAL.fullmatch(word):
            digits = word.lstrip("+-").replace("_", "")
            if digits and (len(digits) > 19 or int(word.replace("_", "")) not in _INT64):
                raise self.fault(
                    pos, path, f"integer of {len(digits)} digits {shown(word, 24)} lies outside TOML's 64-bit range"
                )
            return
        match = self._S_RADIX.fullmatch(word)
        if match:
            digits = match[2].replace("_", "").lstrip("0")
            if len(digits) * _RADIX_BITS[match[1]] > 63 and int(digits, 2 ** _RADIX_BITS[match[1]]) not in _INT64:
                raise self.fault(pos, path, f"integer {shown(word, 24)} lies outside TOML's 64-bit range")
