"""Writes the type stub of the native payload module from the module itself.

    python scripts/gen_stub.py            # rewrite src/veltro/seller_sprite/api/payloads.pyi
    python scripts/gen_stub.py --check    # exit 1 if the committed stub is out of date
    python scripts/gen_stub.py --stdout   # print the stub instead

Run it with an interpreter that has the built package installed. Every
signature, annotation, default and docstring is read from the imported
module's own function objects, so the stub cannot say something the module
does not; tests/test_stub.py checks that the committed file is current and
runs mypy's stubtest against it.

A payload builder carries `input_keys`, a tuple of the option keys it reads,
which a `def` in a stub cannot declare: the builders become module attributes
typed by the Protocol `PayloadBuilder` of the package's `scenarios` module, whose
call must be the builders' own. A few annotations say more in the stub than the
module's own text does (_REFINED); each is checked against that text, so that a
change in the module cannot go unnoticed under a stricter stub.
"""

from __future__ import annotations

import argparse
import difflib
import importlib
import inspect
import pathlib
import sys
import types
import typing
import urllib.parse

MODULE = "veltro.seller_sprite.api.payloads"
STUB = pathlib.Path(__file__).resolve().parent.parent / "src/veltro/seller_sprite/api/payloads.pyi"

# Names the module binds at load from the standard library, re-exported by the
# stub in the explicit `import X as X` form so that `from payloads import Any` type-checks.
_REEXPORTS = {
    "Any": ("typing", typing.Any),
    "urlencode": ("urllib.parse", urllib.parse.urlencode),
}

# Stricter types for type checkers than the module's annotations, which the module must
# keep as they are: (function, parameter or "return") -> (the module's text, the stub's).
_REFINED = {
    # A typo of a scenario is a competitor-lookup Referer at run time; checkers flag it.
    ("build_referer", "scenario"): ("str", "Scenario"),
    # market_id returns an int for a known station code, and its argument unchanged
    # otherwise ("xx" gives "xx"): int or whatever went in, not int or anything.
    ("market_id", "value"): ("Any", "_T"),
    ("market_id", "return"): ("int | Any", "int | _T"),
}
# What the refined annotations need, in the stub's import block.
_REFINED_IMPORTS = ["from typing import TypeVar"]
_REFINED_DECLARATIONS = ['_T = TypeVar("_T")']

# The Protocol that types the builders (see the docstring), from the package.
_PROTOCOL = ("veltro.seller_sprite.api.scenarios", "PayloadBuilder")

# Defaults that read the same as Python source; anything else becomes `...`.
_LITERAL_DEFAULTS = (bool, int, float, str, type(None))


def _docstring(doc: str | None, indent: str) -> str | None:
    if doc is None:
        return None
    if '"""' in doc or "\\" in doc or doc.endswith('"'):
        return indent + repr(doc)
    return f'{indent}"""{doc}"""'


def _annotation(value: object) -> str:
    # The module stores annotations as source text; anything else is spelled
    # the way inspect would print it, `Any` without its module as in that text.
    if isinstance(value, str):
        return value
    return inspect.formatannotation(value).replace("typing.Any", "Any")


def _refine(function: str, sig: inspect.Signature) -> inspect.Signature:
    def refined(where: str, annotation: object) -> object:
        if (function, where) not in _REFINED:
            return annotation
        module_text, stub_text = _REFINED[(function, where)]
        if annotation != module_text:
            raise SystemExit(
                f"{MODULE}.{function}: the annotation of {where} is {annotation!r}, not "
                f"{module_text!r}; review its refinement in scripts/gen_stub.py"
            )
        return stub_text

    params = [
        p.replace(annotation=refined(p.name, p.annotation)) for p in sig.parameters.values()
    ]
    return sig.replace(
        parameters=params, return_annotation=refined("return", sig.return_annotation)
    )


def _default(value: object) -> str:
    return repr(value) if type(value) in _LITERAL_DEFAULTS else "..."


def _parameter(param: inspect.Parameter) -> str:
    text = param.name
    if param.kind is inspect.Parameter.VAR_POSITIONAL:
        text = "*" + text
    elif param.kind is inspect.Parameter.VAR_KEYWORD:
        text = "**" + text
    if param.annotation is not inspect.Parameter.empty:
        text += ": " + _annotation(param.annotation)
        if param.default is not inspect.Parameter.empty:
            text += " = " + _default(param.default)
    elif param.default is not inspect.Parameter.empty:
        text += "=" + _default(param.default)
    return text


def _signature(sig: inspect.Signature, *, method: bool = False) -> str:
    # inspect.Signature would render the text itself, but it quotes string
    # annotations; build the parameter list the same way without quoting.
    parts: list[str] = ["self"] if method else []
    params = list(sig.parameters.values())
    star_done = any(p.kind is inspect.Parameter.VAR_POSITIONAL for p in params)
    for i, param in enumerate(params):
        if param.kind is inspect.Parameter.KEYWORD_ONLY and not star_done:
            parts.append("*")
            star_done = True
        parts.append(_parameter(param))
        if param.kind is inspect.Parameter.POSITIONAL_ONLY and (
            i + 1 == len(params) or params[i + 1].kind is not inspect.Parameter.POSITIONAL_ONLY
        ):
            parts.append("/")
    text = f"({', '.join(parts)})"
    if sig.return_annotation is not inspect.Signature.empty:
        text += " -> " + _annotation(sig.return_annotation)
    return text


def _is_builder(name: str, value: object) -> bool:
    """True if `value` is a payload builder: its `input_keys` is a tuple of str.

    The module's other functions have the attribute too, as None; the stub leaves
    it out for them.
    """
    keys = getattr(value, "input_keys", None)
    if keys is None:
        return False
    if type(keys) is not tuple or not all(type(key) is str for key in keys):
        raise SystemExit(f"{name}.input_keys is {keys!r}, not a tuple of str")
    return True


def _protocol_call() -> str:
    source, name = _PROTOCOL
    protocol = getattr(importlib.import_module(source), name)
    return _signature(inspect.signature(protocol.__call__))


def render(module: types.ModuleType) -> str:
    """The stub text for `module`, from its namespace in load order.

    Use a freshly imported module: deleting and restoring an attribute (as tests
    do) moves it to the end of the namespace.
    """
    imports: list[str] = []
    functions: list[str] = []
    public: list[str] = []
    builders: list[tuple[str, str | None]] = []  # name, docstring
    call = _protocol_call()
    for name, value in vars(module).items():
        if name.startswith("__") and name.endswith("__"):
            continue
        if name in _REEXPORTS:
            source, expected = _REEXPORTS[name]
            if value is not expected:
                raise SystemExit(f"{module.__name__}.{name} is not {source}.{name}")
            imports.append(f"from {source} import {name} as {name}")
            continue
        if not callable(value) or isinstance(value, type):
            raise SystemExit(
                f"{module.__name__}.{name} is neither a function nor a known re-export; "
                "teach scripts/gen_stub.py about it"
            )
        if not name.startswith("_"):
            public.append(name)
        signature = _refine(name, inspect.signature(value))
        if _is_builder(f"{module.__name__}.{name}", value):
            if _signature(signature, method=True) != call:
                raise SystemExit(
                    f"{module.__name__}.{name}{_signature(signature)} is not called as "
                    f"{'.'.join(_PROTOCOL)}{call}"
                )
            builders.append((name, value.__doc__))
            continue
        head = f"def {name}{_signature(signature)}:"
        doc = _docstring(value.__doc__, "    ")
        functions.append(f"{head}\n{doc}" if doc else f"{head} ...")

    declarations: list[str] = []
    for name, doc in builders:
        # A string after an attribute is its docstring to editors; type checkers ignore it.
        text = _docstring(doc, "")
        declarations.append(f"{name}: {_PROTOCOL[1]}" + (f"\n{text}" if text else ""))

    lines: list[str] = []
    module_doc = _docstring(module.__doc__, "")
    if module_doc:
        lines += [module_doc, ""]
    # Scenario and PayloadBuilder are names of the scenarios module, where they exist at run
    # time too; imported here without `as`, they are not attributes of this one.
    lines += [
        "# Generated from the built module by scripts/gen_stub.py; do not edit by hand.",
        "",
        *_REFINED_IMPORTS,
        *imports,
        "",
        "from .scenarios import PayloadBuilder, Scenario",
        "",
        "__all__ = [",
        *(f'    "{name}",' for name in public),
        "]",
        "",
        *_REFINED_DECLARATIONS,
    ]
    if declarations:
        lines.append("")
    for text in declarations:
        lines += ["", text]
    for text in functions:
        lines += ["", text]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="fail if the stub is out of date")
    mode.add_argument("--stdout", action="store_true", help="print the stub instead of writing it")
    args = parser.parse_args(argv)

    text = render(importlib.import_module(MODULE))
    if args.stdout:
        sys.stdout.write(text)
        return 0
    if args.check:
        current = STUB.read_text(encoding="utf-8") if STUB.exists() else ""
        if current != text:
            diff = difflib.unified_diff(
                current.splitlines(keepends=True),
                text.splitlines(keepends=True),
                "committed payloads.pyi",
                "from the built module",
            )
            sys.stderr.writelines(diff)
            print(f"{STUB} is out of date: run python scripts/gen_stub.py", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text, encoding="utf-8")
    print(f"wrote {STUB}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
