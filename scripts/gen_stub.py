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
typed by a private Protocol that has their call and that attribute.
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
    # the way inspect would print it.
    return value if isinstance(value, str) else inspect.formatannotation(value)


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


def _builder_protocol(name: str, call: str) -> str:
    # Properties, as the module's attributes are read-only. A function in a stub
    # gives its name attributes to type checkers; the Protocol keeps them.
    return "\n".join(
        [
            f"class {name}(Protocol):",
            f"    def __call__{call}: ...",
            "    @property",
            "    def input_keys(self) -> tuple[str, ...]: ...",
            "    @property",
            "    def __name__(self) -> str: ...",
            "    @property",
            "    def __qualname__(self) -> str: ...",
        ]
    )


def render(module: types.ModuleType) -> str:
    """The stub text for `module`, from its namespace in load order.

    Use a freshly imported module: deleting and restoring an attribute (as tests
    do) moves it to the end of the namespace.
    """
    imports: list[str] = []
    functions: list[str] = []
    # One Protocol per distinct builder signature, in order of first use.
    protocols: dict[str, str] = {}
    builders: list[tuple[str, str, str | None]] = []  # name, call, docstring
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
        signature = inspect.signature(value)
        if _is_builder(f"{module.__name__}.{name}", value):
            call = _signature(signature, method=True)
            protocols.setdefault(call, "")
            builders.append((name, call, value.__doc__))
            continue
        head = f"def {name}{_signature(signature)}:"
        doc = _docstring(value.__doc__, "    ")
        functions.append(f"{head}\n{doc}" if doc else f"{head} ...")

    # Named after the builders; numbered only if their signatures ever differ.
    for i, call in enumerate(protocols):
        protocols[call] = "_PayloadBuilder" + (str(i + 1) if len(protocols) > 1 else "")
    declarations: list[str] = []
    for name, call, doc in builders:
        # A string after an attribute is its docstring to editors; type checkers ignore it.
        text = _docstring(doc, "")
        declarations.append(f"{name}: {protocols[call]}" + (f"\n{text}" if text else ""))

    lines: list[str] = []
    module_doc = _docstring(module.__doc__, "")
    if module_doc:
        lines += [module_doc, ""]
    lines += [
        "# Generated from the built module by scripts/gen_stub.py; do not edit by hand.",
        "",
        *(["from typing import Protocol"] if protocols else []),
        *imports,
        "",
    ]
    for call, protocol in protocols.items():
        lines += ["", _builder_protocol(protocol, call)]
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
