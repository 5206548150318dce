"""Each scenario's options as the builder itself shows them: the keys it reads, the payload
fields each feeds, their type and their default.

One source for the tool's `SCENARIO --help` and for the options tables of the docs
(scripts/gen_options.py). The keys are the builder's own record (`input_keys`, in the order
it first reads them); which fields a key feeds is probed: those that change when the key
alone is given one of a few probe values. Types and defaults come from the payload built
from `{}`.
"""

from __future__ import annotations

from typing import Any, NamedTuple

from .scenarios import BUILDERS, Scenario


class _Probe:
    """An object no conversion maps to itself: a field holding it took the value as given."""


_PROBE = _Probe()
# Each key is given each of these alone; a field that differs from the default payload's is
# one the key feeds.
PROBES = (_PROBE, 7, "7", True, False, "2025-01", "us", "a, b")


class Option(NamedTuple):
    key: str
    fields: list[str]  # the payload fields it feeds; `order.field` is one of a nested dict
    types: list[str]  # each field's type after conversion ("as given": the caller's object)
    defaults: list[str]  # each field's value built from {}, as Python text, or "absent"


def _fields(payload: dict[str, Any]) -> dict[str, Any]:
    # Top-level fields, and one level into nested dicts (order.field, order.desc).
    out = {}
    for key, value in payload.items():
        if type(value) is dict:
            for child, child_value in value.items():
                out[f"{key}.{child}"] = child_value
        else:
            out[key] = value
    return out


def _same(a: object, b: object) -> bool:
    return type(a) is type(b) and a == b


def _type_name(value: object) -> str:
    if value is _PROBE:
        return "as given"
    if type(value) is list:
        if not all(type(item) is str for item in value):
            raise ValueError(f"a list field holds more than str: {value!r}")
        return "list[str]"
    return type(value).__name__


def default_fields(scenario: Scenario) -> dict[str, Any]:
    """The fields of the payload built from `{}` (nested ones as `order.field`)."""
    return _fields(BUILDERS[scenario]({}))


def options(scenario: Scenario) -> list[Option]:
    """The options of `scenario`, in the order its builder first reads them."""
    builder = BUILDERS[scenario]
    default = default_fields(scenario)
    rows = []
    # A stand-in for a builder (a rebinding on the module) may keep no record of its keys.
    for key in getattr(builder, "input_keys", ()):
        fed: list[str] = []
        for probe in PROBES:
            got = _fields(builder({key: probe}))
            for name in list(default) + [n for n in got if n not in default]:
                if name not in fed and not (
                    name in default and name in got and _same(default[name], got[name])
                ):
                    fed.append(name)
        if not fed:
            raise ValueError(f"{scenario}: no probe value of {key!r} changes the payload")
        probed = _fields(builder({key: _PROBE}))
        types, defaults = [], []
        for name in fed:
            value = probed.get(name, default.get(name))
            if name not in probed and name not in default:
                value = _fields(builder({key: "a, b"}))[name]
            types.append(_type_name(value))
            defaults.append(repr(default[name]) if name in default else "absent")
        rows.append(Option(key, fed, types, defaults))
    return rows
