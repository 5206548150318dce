"""Command-line tool: build one scenario's request payload and Referer, print them as JSON.

    python -m veltro.seller_sprite.api SCENARIO [--input FILE] [--strict] [KEY=VALUE ...]
    python -m veltro.seller_sprite.api [SCENARIO] --help

Installed as the ``veltro-payload`` console script as well. Importing this module is starting
the tool: it takes over Ctrl-C (SIGINT) for the rest of the process.
"""

# First of all, before the imports below: Ctrl-C ends the tool with status 130 and no
# traceback at any moment from here on. os._exit, not a KeyboardInterrupt, which would be
# reported wherever it landed (inside an import, a write, a builder). _signal is the C
# module behind signal, which imports enum first and would leave that time uncovered.
import _signal  # type: ignore[import-not-found]  # typeshed has no stub for it
import os


def _interrupted(signum: int, frame: object) -> None:
    os._exit(130)


# An inherited "ignore" (a background job's) stays as it is.
if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
    _signal.signal(_signal.SIGINT, _interrupted)

import argparse
import json
import math
import sys
from typing import Any, NoReturn, Sequence

from . import _DISTRIBUTION, payloads
from .scenarios import BUILDERS, Scenario, closest_scenario, ignored_keys, is_scenario

# Exit status for every input the tool refuses (argparse uses the same one).
USAGE_ERROR = 2
# Exit status when the output cannot be written.
OUTPUT_ERROR = 1
# How deep arrays and objects may nest in an option's value. Options need two or three
# levels. Far deeper ones are refused, the same way from --input as from KEY=VALUE, before
# a parser, a builder or the printing of the output fails on them at a depth that differs
# from one Python version to the next.
MAX_NESTING = 100  # --help states it too
# Exit status after Ctrl-C, as a shell reports a command that SIGINT ended (_interrupted's).
INTERRUPTED = 130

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

An option the scenario never reads (a misspelt key, say) gets a warning on
standard error naming the closest key the scenario knows; with --strict it is
refused instead. SCENARIO --help lists the keys that SCENARIO reads.

Refused input (a missing or unknown SCENARIO, malformed KEY=VALUE, unreadable
FILE, JSON that is not an object, a value with arrays or objects nested more
than 100 levels deep) gets a one-line message on standard error (after the
usage when SCENARIO is missing) and exit status 2.
Output that cannot be written gets one too, with exit status 1; a reader that
stops early (| head) ends the tool quietly with status 1, and Ctrl-C with
status 130."""

_USAGE = """\
%(prog)s SCENARIO [--input FILE] [--strict] [KEY=VALUE ...]
       %(prog)s [SCENARIO] --help
       %(prog)s --version"""

_EPILOG = """\
examples:
  %(prog)s competitor-lookup market=us asins=B07YRMT36L,B0BX8P6F7W page=2
  %(prog)s keyword-miner --help
  %(prog)s keyword-reverse asin=B07YRMT36L market=JP badges='["ac"]'
  echo '{"keyword": "flashlight", "page": 3}' | %(prog)s product-research --input - market=jp"""


class _UsageError(Exception):
    """Input the tool refuses; its text is the one-line message."""


class _OutputError(Exception):
    """Standard output cannot be written; its text is the one-line message."""


class _Exit(Exception):
    """argparse finished early (for --help), with this exit status."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class _Parser(argparse.ArgumentParser):
    # Set by --help, which the tool answers once the scenario is known (see _HelpAction).
    help_requested = False

    # argparse would print the usage block and exit the process; the tool
    # reports one line instead, and main() returns a status rather than exiting.
    def error(self, message: str) -> NoReturn:
        raise _UsageError(message)

    def exit(self, status: int = 0, message: str | None = None) -> NoReturn:
        if message:
            _say(message.rstrip("\n"))
        raise _Exit(status)

    # argparse ignores a failed write of --help or --version; the tool reports it.
    def _print_message(self, message: str, file: Any = None) -> None:
        if message:
            if file is None or file is sys.stdout:
                _write(message)
            else:
                _say(message.rstrip("\n"))


def _terminal_columns() -> int:
    """shutil.get_terminal_size().columns, without importing shutil."""
    try:
        columns = int(os.environ.get("COLUMNS", ""))
    except ValueError:
        columns = 0
    if columns <= 0:
        stdout = sys.__stdout__
        try:
            columns = os.get_terminal_size(stdout.fileno()).columns if stdout else 0
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _HelpFormatter(argparse.RawDescriptionHelpFormatter):
    # argparse makes a formatter for each argument added and asks shutil for the terminal's
    # width each time; shutil, with the archive modules it imports, would take about as long
    # as all the rest the tool does on its common path. The same width, as argparse takes it.
    def __init__(self, prog: str) -> None:
        super().__init__(prog, width=_terminal_columns() - 2)


def _version() -> str:
    # Only --version needs it, and it takes longer to import than the rest of the tool.
    import importlib.metadata

    try:
        return importlib.metadata.version(_DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return "(version unknown)"


class _VersionAction(argparse.Action):
    # Like argparse's "version" action, but the installed version is only looked up
    # when it is asked for.
    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        if getattr(parser, "help_requested", False):
            return  # an earlier --help wins, as it did when argparse answered it at once
        parser._print_message(f"{parser.prog} {_version()}\n", sys.stdout)
        parser.exit()


class _HelpAction(argparse.Action):
    # Noted rather than answered at once, as argparse's own would: which help to show depends
    # on the scenario, and argparse reads the positional arguments after the options.
    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show this help (after a SCENARIO: the keys it reads) and exit",
        )

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        setattr(parser, "help_requested", True)


def _prog() -> str:
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    if not name or name in ("__main__.py", "-c", "-m"):
        return "python -m veltro.seller_sprite.api"
    return name


def _parser(prog: str) -> _Parser:
    parser = _Parser(
        prog=prog,
        usage=_USAGE,
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=_HelpFormatter,
        add_help=False,
    )
    # Optional to argparse, so that the tool says itself what is missing (see _run).
    parser.add_argument(
        "scenario", metavar="SCENARIO", nargs="?", help="one of: " + ", ".join(BUILDERS)
    )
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
    parser.add_argument(
        "--strict",
        action="store_true",
        help="refuse an option the scenario never reads (exit status 2) instead of warning",
    )
    parser.add_argument("-h", "--help", action=_HelpAction)
    parser.add_argument("--version", action=_VersionAction)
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


def _nested_too_deeply(values: list[Any], text: str | bytes) -> bool:
    """Whether arrays and objects nest more than MAX_NESTING levels in one of ``values``, parsed
    from ``text``."""
    brackets = (
        text.count("[") + text.count("{")
        if isinstance(text, str)
        else text.count(b"[") + text.count(b"{")
    )
    if brackets <= MAX_NESTING:
        return False  # the walk below is left out for nearly every input
    # One level at a time, not recursively: a value may be deeper than Python's recursion.
    containers = [value for value in values if isinstance(value, (list, dict))]
    for _ in range(MAX_NESTING):
        inner: list[Any] = []
        for container in containers:
            items = container.values() if isinstance(container, dict) else container
            inner.extend(item for item in items if isinstance(item, (list, dict)))
        if not inner:
            return False
        containers = inner
    return bool(containers)


def _too_deep(what: str) -> str:
    return f"{what} is nested more than {MAX_NESTING} levels deep"


def _value(key: str, text: str) -> Any:
    try:
        value = _loads(text)
    except ValueError:
        return text
    except RecursionError:  # nested too deeply for json's parser, far more than we take
        raise _UsageError(_too_deep(f"option {key!r}")) from None
    if _nested_too_deeply([value], text):
        raise _UsageError(_too_deep(f"option {key!r}"))
    return value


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
            if sys.stdin is None:
                raise _UsageError("cannot read standard input: it is closed")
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
    except RecursionError:  # nested too deeply for json's parser, far more than we take
        raise _UsageError(f"{name} is not valid JSON: {_too_deep('it')}") from None
    if not isinstance(options, dict):
        raise _UsageError(f"{name} must hold a JSON object of options, not {_type_word(options)}")
    # The same limit as for a KEY=VALUE: on each option's value, not counting the object.
    if _nested_too_deeply(list(options.values()), data):
        for key, value in options.items():
            if _nested_too_deeply([value], data):
                raise _UsageError(_too_deep(f"option {key!r} in {name}"))
    return options


def _apply(options: dict[str, Any], pairs: Sequence[str]) -> None:
    for pair in pairs:
        key, sep, text = pair.partition("=")
        if not sep or not key:
            raise _UsageError(f"malformed option {pair!r}: expected KEY=VALUE")
        options[key] = _value(key, text)


def _unread_message(scenario: str, key: str, close: str | None, ignored: bool) -> str:
    message = f"option {key!r} is not read by {scenario}"
    if ignored:
        message += " and is ignored"
    if close is not None:
        message += f"; did you mean {close!r}?"
    return message


def _build(scenario: Scenario, builder: Any, options: dict[str, Any]) -> str:
    try:
        payload = builder(options)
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
    if sys.stdout is None:
        raise _OutputError("cannot write the output: standard output is closed")
    sys.stdout.flush()  # anything written through it before goes out first
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):
        fd = -1
    # The output is UTF-8 whatever the locale says, as JSON text should be.
    if fd >= 0:
        _write_all(fd, text.encode("utf-8"))
        return
    # Not a file (output kept in memory): through its own layers, which take it all.
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:
        sys.stdout.write(text)
    else:
        buffer.write(text.encode("utf-8"))
    sys.stdout.flush()


def _write_all(fd: int, data: bytes) -> None:
    """All of ``data`` to ``fd``. A pipe takes as much as it has room for, and returns a short
    count rather than an error when its reader leaves in the meantime: only the next write
    reports that."""
    view = memoryview(data)
    while view:
        try:
            written = os.write(fd, view)
        except BlockingIOError:
            # Left non-blocking by whoever opened it: wait until it takes more.
            import select

            poll = select.poll()
            poll.register(fd, select.POLLOUT)
            poll.poll()
            continue
        if written == 0:
            raise _OutputError("cannot write the output: it takes no more")
        view = view[written:]


def _say(line: str) -> None:
    """One line on standard error; nothing if that cannot be written either."""
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


def _silence_stdout() -> None:
    # Output that could not be written stays in the buffer, and the interpreter would try
    # again at exit and report that failure too; from here on it goes to the null device.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (AttributeError, OSError, ValueError):
        pass


def _known_scenario(name: str) -> Scenario:
    if is_scenario(name):
        return name
    close = closest_scenario(name)
    hint = f"did you mean {close!r}? The scenarios" if close else "choose one of"
    raise _UsageError(f"unknown scenario {name!r}; {hint}: " + ", ".join(BUILDERS))


def _scenario_help(prog: str, scenario: Scenario) -> str:
    """The keys `scenario` reads, one a line, from the same source as the docs' tables."""
    from . import _options

    header = ("KEY", "PAYLOAD FIELD", "TYPE", "DEFAULT")
    rows = [
        (o.key, ", ".join(o.fields), ", ".join(o.types), ", ".join(o.defaults))
        for o in _options.options(scenario)
    ]
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(3)]
    lines = [
        f"usage: {prog} {scenario} [--input FILE] [--strict] [KEY=VALUE ...]",
        "",
        f"The keys that {scenario} reads ({BUILDERS[scenario].__name__}), in the order it",
        "reads them, with the payload field each one feeds, its type there and its default.",
        "Where several keys feed one field, the first whose value is truthy wins (the",
        "project's docs/options.md tells the few exceptions, and how each value is converted).",
        "",
    ]
    for row in [header, *rows]:
        lines.append("  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[3])
    lines += [
        "",
        "Any other key is ignored, with a warning (--strict refuses it).",
        f"How VALUEs are read, and the exit statuses: {prog} --help",
    ]
    return "\n".join(lines) + "\n"


def _run(prog: str, argv: Sequence[str] | None) -> int:
    parser = _parser(prog)
    try:
        try:
            args = parser.parse_intermixed_args(None if argv is None else list(argv))
        except _UsageError:
            if not parser.help_requested:
                raise
            parser.print_help()  # help wins over whatever else is wrong, as it did in argparse
            return 0
        if parser.help_requested:
            if args.scenario is None:
                parser.print_help()
            else:
                _write(_scenario_help(prog, _known_scenario(args.scenario)))
            return 0
        if args.scenario is None:
            _say(parser.format_usage().rstrip("\n"))
            raise _UsageError(f"no SCENARIO given; try '{prog} --help'")
        scenario = _known_scenario(args.scenario)
        options = _read_options(args.input) if args.input is not None else {}
        _apply(options, args.options)
        # Looked up on the module at call time, like the module's own functions do.
        builder = BUILDERS[scenario]
        unread = list(ignored_keys(scenario, options).items())
        if unread and args.strict:
            # One line per key, the last one as the refusal itself.
            for key, close in unread[:-1]:
                _say(f"{prog}: error: {_unread_message(scenario, key, close, False)}")
            raise _UsageError(_unread_message(scenario, *unread[-1], False))
        for key, close in unread:
            _say(f"{prog}: warning: {_unread_message(scenario, key, close, True)}")
        text = _build(scenario, builder, options)
    except _Exit as done:
        return done.status
    except _UsageError as exc:
        message = " ".join(str(exc).splitlines())
        _say(f"{prog}: error: {message}")
        return USAGE_ERROR
    _write(text + "\n")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the tool with ``argv`` (default: the process arguments); return the exit status."""
    status = _status(_prog(), argv)
    # The status is settled and the output written. A Ctrl-C while the interpreter exits
    # would interrupt nothing, and late in the exit it would end the process by the signal.
    if _signal.getsignal(_signal.SIGINT) is _interrupted:
        _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
    return status


def _status(prog: str, argv: Sequence[str] | None) -> int:
    try:
        status = _run(prog, argv)
        if sys.stdout is not None:
            sys.stdout.flush()  # a failure to write shows here, not at interpreter exit
        return status
    except KeyboardInterrupt:
        return INTERRUPTED
    except BrokenPipeError:
        # The reader went away (for example `| head`): a quiet exit, as Python's
        # documentation advises for SIGPIPE.
        _silence_stdout()
        return OUTPUT_ERROR
    except _OutputError as exc:
        _say(f"{prog}: error: {exc}")
        return OUTPUT_ERROR
    except OSError as exc:
        _say(f"{prog}: error: cannot write the output: {exc.strerror or exc}")
        _silence_stdout()
        return OUTPUT_ERROR


if __name__ == "__main__":
    sys.exit(main())
