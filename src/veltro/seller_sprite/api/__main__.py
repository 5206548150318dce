"""Command-line tool: build one scenario's request payload and Referer, print them as JSON.

    python -m veltro.seller_sprite.api SCENARIO [--input FILE] [KEY=VALUE ...]

Installed as the ``veltro-payload`` console script as well.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any, NoReturn, Sequence

from . import payloads

# Scenario name -> name of its payload builder in the native module. The builder
# is looked up on the module at call time, like the module's own functions do.
SCENARIOS = {
    "competitor-lookup": "make_competitor_payload",
    "product-research": "make_product_research_payload",
    "keyword-miner": "make_keyword_miner_payload",
    "keyword-reverse": "make_keyword_reverse_payload",
}

# Exit status for every input the tool refuses (argparse uses the same one).
USAGE_ERROR = 2

_DESCRIPTION = """\
Build the request payload of one Seller Sprite scenario from KEY=VALUE options
and print it, with the Referer address that goes with it, as one JSON object:

  {"payload": {...}, "referer": "https://www.sellersprite.com/v3/..."}

Scenarios: competitor-lookup, product-research, keyword-miner, keyword-reverse.

Each VALUE is read as JSON when it is valid JSON (page=2 is a number,
asins='["B07YRMT36L","B0BX8P6F7W"]' a list, exactly=true a boolean) and as
plain text otherwise (market=us, keyword=usb light). Quote a JSON string to
keep it text: keyword='"2"'. NaN and Infinity are not JSON and stay text.

--input FILE reads the options from a JSON object in FILE ("-" reads standard
input); KEY=VALUE options are applied on top of it.

Refused input (unknown scenario, malformed KEY=VALUE, unreadable FILE, JSON
that is not an object) gets a one-line message on standard error and exit
status 2."""

_EPILOG = """\
examples:
  %(prog)s competitor-lookup market=us asins=B07YRMT36L,B0BX8P6F7W page=2
  %(prog)s keyword-reverse asin=B07YRMT36L market=JP badges='["ac"]'
  echo '{"keyword": "flashlight", "page": 3}' | %(prog)s product-research --input - market=jp"""


class _UsageError(Exception):
    """Input the tool refuses; its text is the one-line message."""


class _Exit(Exception):
    """argparse finished early (for --help), with this exit status."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class _Parser(argparse.ArgumentParser):
    # argparse would print the usage block and exit the process; the tool
    # reports one line instead, and main() returns a status rather than exiting.
    def error(self, message: str) -> NoReturn:
        raise _UsageError(message)

    def exit(self, status: int = 0, message: str | None = None) -> NoReturn:
        if message:
            sys.stderr.write(message)
        raise _Exit(status)


def _prog() -> str:
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    if not name or name in ("__main__.py", "-c", "-m"):
        return "python -m veltro.seller_sprite.api"
    return name


def _parser(prog: str) -> _Parser:
    parser = _Parser(
        prog=prog,
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("scenario", metavar="SCENARIO", help="one of: " + ", ".join(SCENARIOS))
    parser.add_argument(
        "options",
        metavar="KEY=VALUE",
        nargs="*",
        default=[],
        help="one option of the scenario; VALUE is JSON when it parses, text otherwise",
    )
    parser.add_argument(
        "--input",
        metavar="FILE",
        help='read options from a JSON object in FILE ("-" for standard input)',
    )
    return parser


def _finite_float(text: str) -> float:
    # json accepts 1e400 as infinity, which could not be printed back as JSON.
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"number out of range: {text}")
    return value


def _reject_constant(name: str) -> NoReturn:
    raise ValueError(f"{name} is not JSON")


def _loads(text: str | bytes) -> Any:
    """Strict JSON: no NaN or Infinity, so whatever is read can be printed back."""
    return json.loads(text, parse_float=_finite_float, parse_constant=_reject_constant)


def _value(text: str) -> Any:
    try:
        return _loads(text)
    except (ValueError, RecursionError):
        return text


def _type_word(value: Any) -> str:
    if isinstance(value, list):
        return "an array"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    return "null"


def _read_options(source: str) -> dict[str, Any]:
    name = "standard input" if source == "-" else source
    try:
        if source == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(source, "rb") as handle:
                data = handle.read()
    except OSError as exc:
        raise _UsageError(f"cannot read {name}: {exc.strerror or exc}") from None
    try:
        options = _loads(data)
    except UnicodeDecodeError:
        raise _UsageError(f"{name} is not UTF-8 text") from None
    except ValueError as exc:
        raise _UsageError(f"{name} is not valid JSON: {exc}") from None
    except RecursionError:
        raise _UsageError(f"{name} is not valid JSON: nested too deeply") from None
    if not isinstance(options, dict):
        raise _UsageError(f"{name} must hold a JSON object of options, not {_type_word(options)}")
    return options


def _apply(options: dict[str, Any], pairs: Sequence[str]) -> None:
    for pair in pairs:
        key, sep, text = pair.partition("=")
        if not sep or not key:
            raise _UsageError(f"malformed option {pair!r}: expected KEY=VALUE")
        options[key] = _value(text)


def _build(scenario: str, options: dict[str, Any]) -> str:
    try:
        payload = getattr(payloads, SCENARIOS[scenario])(options)
        referer = payloads.build_referer(payload, scenario)
        return json.dumps(
            {"payload": payload, "referer": referer},
            ensure_ascii=False,
            indent=2,
            allow_nan=False,
        )
    except Exception as exc:  # one line, not a traceback, whatever the options held
        detail = f"{type(exc).__name__}: {exc}"
        raise _UsageError(f"cannot build the {scenario} request: {detail}") from None


def _write(text: str) -> None:
    # The output is UTF-8 whatever the locale says, as JSON text should be.
    sys.stdout.flush()
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:
        sys.stdout.write(text)
    else:
        buffer.write(text.encode("utf-8"))
    sys.stdout.flush()


def main(argv: Sequence[str] | None = None) -> int:
    """Run the tool with ``argv`` (default: the process arguments); return the exit status."""
    prog = _prog()
    try:
        args = _parser(prog).parse_intermixed_args(None if argv is None else list(argv))
        if args.scenario not in SCENARIOS:
            raise _UsageError(
                f"unknown scenario {args.scenario!r}; choose one of: " + ", ".join(SCENARIOS)
            )
        options = _read_options(args.input) if args.input is not None else {}
        _apply(options, args.options)
        text = _build(args.scenario, options)
    except _Exit as done:
        return done.status
    except _UsageError as exc:
        message = " ".join(str(exc).splitlines())
        sys.stderr.write(f"{prog}: error: {message}\n")
        return USAGE_ERROR
    try:
        _write(text + "\n")
    except BrokenPipeError:
        # The reader went away (for example `| head`); stay quiet about it,
        # including at interpreter exit, when stdout would be flushed again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
