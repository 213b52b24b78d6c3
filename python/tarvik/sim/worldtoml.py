"""The TOML text of a world file, read within bounds.

:func:`read` gives what ``tomllib.loads`` gives, or raises :class:`TomlFault`
(a ValueError) naming the line and, where there is one, the key path. It
takes time in proportion to the text, whatever the text holds:

- The plain shape world files have (single keys with numbers, booleans and
  one-line strings, arrays of them or of flat inline tables, ``[[walls]]``
  headers, comments) is read here directly, several times faster than
  tomllib on a table of many walls. A date or time given to a key is
  refused at once: no world file has one.
- Anything else is scanned first for what would make tomllib or the checks
  after it slow, deep or wrong: arrays and inline tables nested more than
  ``MAX_NESTING`` deep (tomllib recurses), dotted keys and ``[name]``
  tables (tomllib takes time in the square of a dotted key's length; a
  world file has neither), arrays of more than ``MAX_VALUES`` values that
  are not tables and inline tables of more than ``MAX_VALUES`` keys (no
  field of a world takes more than four), integers beyond TOML's 64-bit range
  (Python will not even print one of more than 4,300 digits), names that no
  world file has and entries that lack a key every entry has. Then tomllib
  reads it.
"""

from __future__ import annotations

import difflib
import re
import tomllib
from dataclasses import dataclass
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
    data = _Plain(text, schema).read()
    if data is not None:
        return data
    _Scan(text, schema).run()
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise TomlFault(f"not valid TOML: {error}") from None
    except (RecursionError, ValueError) as error:  # the scan keeps tomllib clear of both
        raise TomlFault(f"not valid TOML: {type(error).__name__}: {str(error)[:200]}") from None


def did_you_mean(key: str, known) -> str:
    """" (did you mean 'x'?)" for a key close to one of ``known``, else ""."""
    if len(key) > 64:
        return ""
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
# A value: numbers as TOML writes them, without underscores, integers of at
# most 18 digits (well inside 64 bits); strings without escapes or control
# characters (TOML allows a tab); booleans. Anything else goes to tomllib.
_NOT_AFTER = r"(?![0-9A-Za-z_.:+-])"
_DIGITS = r"[0-9](?:_?[0-9])*"
_INT = (rf"[+-]?(?:0|[1-9](?:_?[0-9]){{0,17}}){_NOT_AFTER}")
# Hexadecimal, octal and binary integers of at most 60 bits.
_RADIX = (rf"0x[0-9A-Fa-f](?:_?[0-9A-Fa-f]){{0,14}}{_NOT_AFTER}|0o[0-7](?:_?[0-7]){{0,19}}{_NOT_AFTER}"
          rf"|0b[01](?:_?[01]){{0,59}}{_NOT_AFTER}")
_FLOAT = (rf"[+-]?(?:0|[1-9](?:_?[0-9]){{0,17}})(?:\.{_DIGITS}(?:[eE][+-]?{_DIGITS})?|[eE][+-]?{_DIGITS}){_NOT_AFTER}"
          rf"|[+-]?(?:inf|nan){_NOT_AFTER}")
_ESCAPE = r"\\(?:[btnfr\"\\]|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8})"
_PLAIN_STRING = (rf"\"(?:[^\"\\\x00-\x08\x0a-\x1f\x7f]|{_ESCAPE})*\""
                 r"|'[^'\x00-\x08\x0a-\x1f\x7f]*'")
_BOOL = r"(?:true|false)(?![A-Za-z0-9_-])"
_SCALAR = rf"{_INT}|{_RADIX}|{_FLOAT}|{_PLAIN_STRING}|{_BOOL}"
_VALUE = rf"(?P<i>{_INT})|(?P<r>{_RADIX})|(?P<f>{_FLOAT})|(?P<s>{_PLAIN_STRING})|(?P<b>{_BOOL})"
# The start of a date or a time, which no world file has.
_P_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{2}:[0-9]{2}")
_P_ESCAPE = re.compile(_ESCAPE)
_ESCAPED = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r", '"': '"', "\\": "\\"}
_WS = r"[ \t]*"
_COMMENT = r"#[^\x00-\x08\x0a-\x1f\x7f]*"
_END = rf"{_WS}(?:{_COMMENT})?(?:\r?\n|\Z)"

# One statement with the blank and comment lines before it: a [[name]]
# header, a key with a value, or a key and the "[" of an array.
_P_STATEMENT = re.compile(
    rf"(?:{_WS}(?:{_COMMENT})?\r?\n)*{_WS}"
    rf"(?:\[\[{_WS}(?P<h>{_BARE}){_WS}\]\]{_END}"
    rf"|(?P<k>{_BARE}){_WS}={_WS}(?:(?:{_VALUE}){_END}|(?P<a>\[)))")
_P_DATED = re.compile(rf"(?:{_WS}(?:{_COMMENT})?\r?\n)*{_WS}(?P<k>{_BARE}){_WS}={_WS}(?:{_P_DATE.pattern})")
_P_TAIL = re.compile(rf"(?:{_WS}(?:{_COMMENT})?\r?\n)*{_WS}(?:{_COMMENT})?\Z")
_P_SCALAR = re.compile(_VALUE)
_P_END = re.compile(_END)
_P_INLINE = re.compile(rf"\{{{_WS}(?:{_BARE}{_WS}={_WS}(?:{_SCALAR})(?:{_WS},{_WS}{_BARE}{_WS}={_WS}(?:{_SCALAR}))*)?{_WS}\}}")
_P_PAIR = re.compile(rf"({_BARE}){_WS}={_WS}(?:{_VALUE})")
# Inside an array: blanks, comments and line breaks.
_P_ARRAY_SKIP = re.compile(rf"(?:[ \t\n]|\r\n|{_COMMENT})*")


def _unescaped(match: re.Match) -> str:
    escape = match[0]
    if escape[1] in "uU":
        code = int(escape[2:], 16)
        if 0xD800 <= code <= 0xDFFF or code > 0x10FFFF:
            raise _NotPlain
        return chr(code)
    return _ESCAPED[escape[1]]


class _NotPlain(Exception):
    """The text leaves the plain shape here."""


def _scalar(match: re.Match) -> Any:
    """The value of a match of _VALUE."""
    if (text := match["i"]) is not None:
        return int(text.replace("_", ""))
    if (text := match["f"]) is not None:
        return float(text.replace("_", ""))
    if (text := match["s"]) is not None:
        if text[0] == '"' and "\\" in text:
            return _P_ESCAPE.sub(_unescaped, text[1:-1])
        return text[1:-1]
    if (text := match["r"]) is not None:
        return int(text.replace("_", ""), 0)
    return match["b"] == "true"


class _Plain:
    """Reads the plain shape of world files; ``read`` gives None as soon as
    the text leaves it (tomllib then reads it), TomlFault for a name the
    schema does not have."""

    def __init__(self, text: str, schema: Schema) -> None:
        self.text = text
        self.schema = schema

    def read(self) -> dict[str, Any] | None:
        try:
            return self._document()
        except _NotPlain:
            return None

    def _document(self) -> dict[str, Any]:
        text = self.text
        statement = _P_STATEMENT.match
        root: dict[str, Any] = {}
        headed: set[str] = set()  # arrays of tables made by [[name]] headers
        table = root
        allowed = self.schema.keys
        where = ""
        entry_name = ""  # of the [[name]] entry at hand, and where it starts
        entry_pos = 0
        pos = 0
        while True:
            match = statement(text, pos)
            end = match is None and _P_TAIL.match(text, pos) is not None
            if end or (match is not None and match["h"] is not None):
                # the entry at hand ends
                if entry_name and (missing := self.schema.missing(entry_name, table)):
                    raise TomlFault(f"{where}missing key {missing!r} (line {_line(text, entry_pos)})")
            if end:
                return root
            if match is None:
                self._not_plain(pos, where, allowed)
            key = match["k"]
            if key is None:
                name = match["h"]
                entries = self.schema.entries.get(name)
                if entries is None:
                    raise _NotPlain
                if name in root:
                    if name not in headed:
                        raise _NotPlain
                else:
                    root[name] = []
                    headed.add(name)
                table = {}
                root[name].append(table)
                allowed = entries
                where = f"{name}[{len(root[name]) - 1}]: "
                entry_name = name
                entry_pos = match.start("h")
                pos = match.end()
                continue
            if key in table:
                raise _NotPlain
            if key not in allowed:
                raise TomlFault(f"{where}unknown key {shown(key)}{did_you_mean(key, allowed)} "
                                f"(line {_line(text, match.start('k'))})")
            if match["a"] is None:
                table[key] = _scalar(match)
                pos = match.end()
                continue
            entry_keys = key if table is root and key in self.schema.entries else None
            table[key], pos = self._array(match.end(), entry_keys)
            end = _P_END.match(text, pos)
            if end is None:
                raise _NotPlain
            pos = end.end()

    def _not_plain(self, pos: int, where: str, allowed) -> None:
        """Raises TomlFault for a date or time given to a key (no world file
        has one), else _NotPlain."""
        match = _P_DATED.match(self.text, pos)
        if match is not None and match["k"] in allowed:
            raise TomlFault(f"{where}{match['k']}: a date or time, where a world file has numbers or text "
                            f"(line {_line(self.text, match.start('k'))})")
        raise _NotPlain

    def _array(self, pos: int, entries: str | None) -> tuple[list, int]:
        """The array whose "[" is just before ``pos``: scalars, or flat
        inline tables, which are entries of ``entries`` (such as "walls")
        unless that is None."""
        text = self.text
        items: list[Any] = []
        values = 0
        entry_keys = self.schema.entries[entries] if entries is not None else None
        while True:
            pos = _P_ARRAY_SKIP.match(text, pos).end()
            if text.startswith("]", pos):
                return items, pos + 1
            if text.startswith("{", pos):
                match = _P_INLINE.match(text, pos)
                if match is None:
                    raise _NotPlain
                entry: dict[str, Any] = {}
                for pair in _P_PAIR.finditer(match[0]):
                    key = pair[1]
                    if key in entry:
                        raise _NotPlain
                    if entry_keys is not None and key not in entry_keys:
                        raise TomlFault(
                            f"{entries}[{len(items)}]: unknown key {shown(key)}{did_you_mean(key, entry_keys)} "
                            f"(line {_line(text, pos)})")
                    entry[key] = _scalar(pair)
                if entries is not None and (missing := self.schema.missing(entries, entry)):
                    raise TomlFault(f"{entries}[{len(items)}]: missing key {missing!r} (line {_line(text, pos)})")
                items.append(entry)
            else:
                match = _P_SCALAR.match(text, pos)
                if match is None:
                    raise _NotPlain
                values += 1
                if values > MAX_VALUES:
                    raise _NotPlain  # the scan says where
                items.append(_scalar(match))
            pos = _P_ARRAY_SKIP.match(text, match.end()).end()
            if text.startswith(",", pos):
                pos += 1
            elif not text.startswith("]", pos):
                raise _NotPlain


# --- the scan of any other text -----------------------------------------------

# Strings, the way TOML ends them: a basic string's escapes, up to two more
# quotes at the end of a multi-line one.
_S_BASIC = re.compile(r'"[^"\\\n]*(?:\\.[^"\\\n]*)*"')
_S_LITERAL = re.compile(r"'[^'\n]*'")
_S_ML_BASIC = re.compile(r'"""[^"\\]*(?:(?:\\[\s\S]|"(?!""))[^"\\]*)*"""(?:"{1,2})?')
_S_ML_LITERAL = re.compile(r"'''[\s\S]*?'''(?:'{1,2})?")
_S_SKIP = re.compile(r"[ \t]*(?:#[^\n]*)?")
_S_BLANK = re.compile(r"[ \t]*")
_S_ARRAY_SKIP = re.compile(r"(?:[ \t\n\r]|#[^\n]*)*")
_S_LINES = re.compile(r"(?:[ \t\r\n]|#[^\n]*)*")
_S_BARE = re.compile(_BARE)
# A value that is not a string, array or table: a number, a boolean, a date
# or time (whose date and time may stand apart, as two of these).
_S_WORD = re.compile(r"[^ \t\r\n,\]\}#\[\{\"'=]+")
_S_DECIMAL = re.compile(r"[+-]?[0-9_]+")
_S_RADIX = re.compile(r"0([xob])([0-9A-Fa-f_]+)")
_RADIX_BITS = {"x": 4, "o": 3, "b": 1}


class _Stop(Exception):
    """The text stops being TOML here: tomllib says how."""


class _Scan:
    """One pass over the text for the bounds above, the key path of each
    value at hand. Text that is not TOML ends the scan quietly; tomllib reads
    up to there and reports it."""

    def __init__(self, text: str, schema: Schema) -> None:
        self.text = text
        self.schema = schema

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
            pos = _S_LINES.match(text, pos).end()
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
                key_path = ".".join(filter(None, [path, name or "?"]))
                entries = name if path == "" and name in self.schema.entries else None
                pos = self._value(pos + 1, key_path, entries)
            pos = _S_SKIP.match(text, pos).end()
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
        pos = _S_BLANK.match(text, pos).end()
        char = text[pos]
        if char == '"':
            match = _S_BASIC.match(text, pos)
            if match is None:
                raise _Stop
            inner = match[0][1:-1]
            name = inner
            if "\\" in inner:
                try:
                    name = _P_ESCAPE.sub(_unescaped, inner)
                except _NotPlain:
                    name = None
                if "\\" in _P_ESCAPE.sub("", inner):
                    name = None  # an escape TOML does not have: tomllib says so
        elif char == "'":
            match = _S_LITERAL.match(text, pos)
            if match is None:
                raise _Stop
            name = match[0][1:-1]
        else:
            match = _S_BARE.match(text, pos)
            if match is None:
                raise _Stop
            name = match[0]
        pos = _S_BLANK.match(text, match.end()).end()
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
            pos = (_S_ARRAY_SKIP if here is not None and here[0] == "[" else _S_BLANK).match(text, pos).end()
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
                            raise self.fault(pos, here[1], f"an array of more than {MAX_VALUES} values "
                                                           "that are not tables")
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
                    pos = _S_BLANK.match(text, pos + 1).end()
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
                pos = (_S_ARRAY_SKIP if here[0] == "[" else _S_BLANK).match(text, pos).end()
                if text.startswith(",", pos):
                    pos += 1
                    if here[0] == "[":
                        pos = _S_ARRAY_SKIP.match(text, pos).end()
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
            pattern = _S_ML_BASIC if text.startswith('"""', pos) else _S_BASIC
        elif char == "'":
            pattern = _S_ML_LITERAL if text.startswith("'''", pos) else _S_LITERAL
        else:
            match = _S_WORD.match(text, pos)
            if match is None:
                raise _Stop
            self._integer(pos, path, match[0])
            pos = match.end()
            # the time of a date and time written with a space between
            if text.startswith(" ", pos) and (word := _S_WORD.match(text, pos + 1)) and ":" in word[0]:
                pos = word.end()
            return pos
        match = pattern.match(text, pos)
        if match is None:
            raise _Stop
        return match.end()

    def _integer(self, pos: int, path: str, word: str) -> None:
        """TomlFault if ``word`` is an integer outside TOML's 64-bit range."""
        if _S_DECIMAL.fullmatch(word):
            digits = word.lstrip("+-").replace("_", "")
            if digits and (len(digits) > 19 or int(word.replace("_", "")) not in _INT64):
                raise self.fault(pos, path, f"integer of {len(digits)} digits {shown(word, 24)} lies outside "
                                            "TOML's 64-bit range")
            return
        match = _S_RADIX.fullmatch(word)
        if match:
            digits = match[2].replace("_", "").lstrip("0")
            if len(digits) * _RADIX_BITS[match[1]] > 63 and int(digits, 2 ** _RADIX_BITS[match[1]]) not in _INT64:
                raise self.fault(pos, path, f"integer {shown(word, 24)} lies outside TOML's 64-bit range")
