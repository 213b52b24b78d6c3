"""Plain records: a class of annotated fields with the ``__init__``,
``__repr__`` and ``__eq__`` (and, frozen, the ``__hash__`` and the refusal
to change) that ``dataclasses.dataclass`` gives it.

The modules a run loads use this instead of ``dataclasses``, which imports
``inspect`` (and through it ``ast``, ``dis``, ``tokenize``...), a large share
of a run's start-up. Fields are the class's own annotations, in order; a
class attribute of the same name is the field's default.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class FrozenRecordError(AttributeError):
    """A field of a frozen record was assigned or deleted."""


def plain_record[T](cls: type[T] | None = None, /, *, frozen: bool = False):
    """``@plain_record`` or ``@plain_record(frozen=True)`` on a class of annotated fields."""

    def make(cls: type[T]) -> type[T]:
        names = tuple(cls.__dict__.get("__annotations__", {}))
        defaults = {name: cls.__dict__[name] for name in names if name in cls.__dict__}
        seen_default = False
        params = []
        for name in names:
            if name in defaults:
                seen_default = True
                params.append(f"{name}=_defaults[{name!r}]")
            elif seen_default:
                raise TypeError(f"field {name!r} without a default follows one with a default")
            else:
                params.append(name)
        assign = "object.__setattr__(self, {0!r}, {0})" if frozen else "self.{0} = {0}"
        body = "\n".join(f"    {assign.format(name)}" for name in names) or "    pass"
        source = f"def __init__(self, {', '.join(params)}):\n{body}\n" if params else f"def __init__(self):\n{body}\n"
        namespace: dict[str, Any] = {"_defaults": defaults}
        exec(source, namespace)  # the source is made here, of the class's own field names
        init = namespace["__init__"]
        init.__qualname__ = f"{cls.__qualname__}.__init__"
        cls.__init__ = init

        def __repr__(self) -> str:
            fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in names)
            return f"{type(self).__qualname__}({fields})"

        def __eq__(self, other: object) -> bool:
            if other.__class__ is not self.__class__:
                return NotImplemented
            return all(getattr(self, name) == getattr(other, name) for name in names)

        cls.__repr__ = __repr__
        cls.__eq__ = __eq__
        cls.__record_fields__ = names
        if frozen:

            def __setattr__(self, name: str, value: object) -> None:
                raise FrozenRecordError(f"cannot assign to field {name!r}")

            def __delattr__(self, name: str) -> None:
                raise FrozenRecordError(f"cannot delete field {name!r}")

            def __hash__(self) -> int:
                return hash(tuple(getattr(self, name) for name in names))

            cls.__setattr__ = __setattr__
            cls.__delattr__ = __delattr__
            cls.__hash__ = __hash__
        else:
            cls.__hash__ = None  # mutable and compared by value, as a dataclass
        return cls

    return make if cls is None else make(cls)


def replaced[T](record: T, **changes: Any) -> T:
    """A copy of ``record`` with ``changes`` to its fields (``dataclasses.replace``)."""
    values = {name: getattr(record, name) for name in type(record).__record_fields__}
    unknown = changes.keys() - values.keys()
    if unknown:
        raise TypeError(f"{type(record).__qualname__} has no field {min(unknown)!r}")
    values.update(changes)
    return type(record)(**values)
