"""The command-line tool `python -m veltro.seller_sprite.api`, run as a real process."""

import importlib.metadata
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from veltro.seller_sprite.api import payloads as mod
from veltro.seller_sprite.api.__main__ import main

# Importing the tool's module is starting the tool, and it takes over Ctrl-C: the test run
# gets Python's own handling back (the tool leaves an ignored SIGINT as it is).
if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

TOOL = [sys.executable, "-m", "veltro.seller_sprite.api"]
SCRIPT = pathlib.Path(sys.executable).with_name("veltro-payload")
WEB = "https://www.sellersprite.com"
BUILDERS = {
    "competitor-lookup": "make_competitor_payload",
    "product-research": "make_product_research_payload",
    "keyword-miner": "make_keyword_miner_payload",
    "keyword-reverse": "make_keyword_reverse_payload",
}


def run(*args, stdin=b"", env=None, command=TOOL):
    return subprocess.run(
        [*command, *map(str, args)],
        input=stdin,
        capture_output=True,
        timeout=60,
        env=None if env is None else {**os.environ, **env},
    )


def expected_output(scenario, options):
    payload = getattr(mod, BUILDERS[scenario])(options)
    result = {"payload": payload, "referer": mod.build_referer(payload, scenario)}
    return json.dumps(result, ensure_ascii=False, indent=2) + "\n"


def succeeded(proc):
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stderr == b""
    return proc.stdout.decode("utf-8")


def payload_of(proc):
    return json.loads(succeeded(proc))["payload"]


def one_line_error(proc):
    """The tool's refusal: status 2, nothing on stdout, one line on stderr, no traceback."""
    assert proc.returncode == 2, (proc.stdout, proc.stderr)
    assert proc.stdout == b""
    err = proc.stderr.decode("utf-8")
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert "Traceback" not in err
    assert "error: " in err
    return err


@pytest.mark.parametrize("scenario", BUILDERS)
def test_each_scenario_prints_payload_and_referer(scenario):
    assert succeeded(run(scenario)) == expected_output(scenario, {})


def test_options_shape_the_payload_and_its_referer():
    args = [
        "competitor-lookup",
        "market=us",
        "asins=B07YRMT36L,B0BX8P6F7W",
        "page=2",
        "keyword=usb light",
    ]
    out = succeeded(run(*args))
    assert out == expected_output(
        "competitor-lookup",
        {"market": "us", "asins": "B07YRMT36L,B0BX8P6F7W", "page": 2, "keyword": "usb light"},
    )
    result = json.loads(out)
    assert list(result) == ["payload", "referer"]
    assert result["payload"]["market"] == "US" and result["payload"]["page"] == 2
    assert result["payload"]["asins"] == ["B07YRMT36L", "B0BX8P6F7W"]
    assert result["referer"].startswith(WEB + "/v3/competitor-lookup?market=US&")
    assert "keyword=usb+light" in result["referer"]


@pytest.mark.parametrize(
    "text, value",
    [
        ("2", 2),
        ("1.5", 1.5),
        ("true", True),
        ('"2"', "2"),
        ('["a", 1]', ["a", 1]),
        ('{"k": null}', {"k": None}),
        ("usb light", "usb light"),
        ("a=b", "a=b"),
        ("[1,", "[1,"),
        ("'x'", "'x'"),
        ("中文", "中文"),
        # Not JSON, or not representable in JSON output: kept as text.
        ("NaN", "NaN"),
        ("-Infinity", "-Infinity"),
        ("1e400", "1e400"),
        # Falsy values fall through to the builder's default.
        ("", "flashlight"),
        ("0", "flashlight"),
        ("null", "flashlight"),
    ],
)
def test_value_is_json_when_it_parses_and_text_otherwise(text, value):
    payload = payload_of(run("keyword-miner", f"keyword={text}"))
    assert payload["keyword"] == value
    assert type(payload["keyword"]) is type(value)


def test_later_options_win():
    assert payload_of(run("keyword-miner", "keyword=a", "keyword=b"))["keyword"] == "b"


def test_input_file_with_options_on_top(tmp_path):
    source = tmp_path / "options.json"
    source.write_text('{"keyword": "from file", "page": 3, "market": "uk"}', encoding="utf-8")
    for args in (
        ["keyword-miner", "--input", source, "keyword=cli"],
        ["keyword-miner", "keyword=cli", "--input", source],
    ):
        out = succeeded(run(*args))
        assert out == expected_output(
            "keyword-miner", {"keyword": "cli", "page": 3, "market": "uk"}
        )


def test_input_from_standard_input():
    stdin = json.dumps({"asin": "B0 X", "badges": ["ac", "b"], "market": "fr"}).encode()
    result = json.loads(
        succeeded(run("keyword-reverse", "--input", "-", "month=202601", stdin=stdin))
    )
    assert (
        result["referer"]
        == WEB + "/v3/keyword-reverse/?q=B0+X&marketId=5&date=202601&badges=ac%2Cb"
    )


def test_input_file_may_start_with_a_byte_order_mark(tmp_path):
    source = tmp_path / "bom.json"
    source.write_bytes(b"\xef\xbb\xbf" + '{"keyword": "é"}'.encode())
    assert payload_of(run("keyword-miner", "--input", source))["keyword"] == "é"


def test_output_is_utf8_whatever_the_locale():
    proc = run(
        "product-research",
        "keyword=中文",
        env={"LC_ALL": "C", "LANG": "C", "PYTHONIOENCODING": "ascii"},
    )
    assert proc.returncode == 0
    assert '"keyword": "中文"'.encode() in proc.stdout
    assert b"\\u" not in proc.stdout


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(flag):
    out = succeeded(run(flag))
    for text in [*BUILDERS, "KEY=VALUE", "--input", "--strict", "--version", "JSON", "example"]:
        assert text in out
    assert "competitor-lookup market=us" in out


@pytest.mark.parametrize("args", [[], ["--strict"], ["--input", "-"]])
def test_no_scenario_prints_the_usage_and_points_to_help(args):
    proc = run(*args)
    assert proc.returncode == 2 and proc.stdout == b""
    lines = proc.stderr.decode().splitlines()
    assert lines[0] == (
        "usage: python -m veltro.seller_sprite.api SCENARIO [--input FILE] [--strict] "
        "[KEY=VALUE ...]"
    )
    assert lines[-1] == (
        "python -m veltro.seller_sprite.api: error: no SCENARIO given; "
        "try 'python -m veltro.seller_sprite.api --help'"
    )


@pytest.mark.parametrize("scenario", BUILDERS)
def test_scenario_help_lists_each_key_it_reads_on_a_line_of_its_own(scenario):
    out = succeeded(run(scenario, "--help"))
    keys = getattr(mod, BUILDERS[scenario]).input_keys
    # The key column: the lines between the table's header and the blank line after it.
    table = out.split("\n  KEY ", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
    assert [line.split()[0] for line in table] == list(keys)
    assert BUILDERS[scenario] in out and "--strict" in out


@pytest.mark.parametrize(
    "scenario, key, shown",
    [
        ("competitor-lookup", "site", "market str 'DE'"),
        ("competitor-lookup", "keyword", "keyword as given absent"),
        ("product-research", "productTags", "productTags list[str] []"),
        ("keyword-miner", "marketId", "market int 6"),
        ("keyword-miner", "desc", "desc bool True"),
        # One key that feeds two fields.
        ("keyword-reverse", "page", "skip, page int, int 0, 1"),
    ],
)
def test_scenario_help_gives_the_field_type_and_default_of_a_key(scenario, key, shown):
    out = succeeded(run(scenario, "--help"))
    (line,) = [line for line in out.splitlines() if line.split()[:1] == [key]]
    assert " ".join(line.split()[1:]) == shown


@pytest.mark.parametrize(
    "args",
    [
        ["--help", "keyword-miner"],
        ["keyword-miner", "page=2", "-h"],
        ["keyword-miner", "--help", "--version"],
    ],
)
def test_help_after_a_scenario_is_that_scenario_s(args):
    assert succeeded(run(*args)) == succeeded(run("keyword-miner", "--help"))


@pytest.mark.parametrize(
    "args", [["--bogus", "--help"], ["keyword-miner", "--help", "--input"], ["-h", "--version"]]
)
def test_help_wins_over_a_malformed_command_line(args):
    assert succeeded(run(*args)) == succeeded(run("--help"))


def _file(tmp_path, content):
    path = tmp_path / "options.json"
    path.write_bytes(content)
    return path


def _case(name, make_args, fragments, stdin=b""):
    return pytest.param(make_args, stdin, fragments, id=name)


@pytest.mark.parametrize(
    "make_args, stdin, fragments",
    [
        _case(
            "unknown scenario",
            lambda p: ["bogus"],
            ["unknown scenario 'bogus'; choose one of: ", *BUILDERS],
        ),
        _case(
            "scenario case",
            lambda p: ["Keyword-Miner", "a=1"],
            ["unknown scenario 'Keyword-Miner'; did you mean 'keyword-miner'?", *BUILDERS],
        ),
        _case(
            "underscore for dash",
            lambda p: ["keyword_reverse"],
            ["unknown scenario 'keyword_reverse'; did you mean 'keyword-reverse'?"],
        ),
        _case(
            "scenario cut short",
            lambda p: ["competitor"],
            ["did you mean 'competitor-lookup'?"],
        ),
        _case("empty scenario", lambda p: [""], ["unknown scenario ''; choose one of: "]),
        _case(
            "help for an unknown scenario",
            lambda p: ["keyword-minor", "--help"],
            ["unknown scenario 'keyword-minor'; did you mean 'keyword-miner'?"],
        ),
        _case(
            "no equals",
            lambda p: ["keyword-miner", "keyword"],
            ["malformed option 'keyword'", "KEY=VALUE"],
        ),
        _case("empty key", lambda p: ["keyword-miner", "a=1", "=5"], ["malformed option '=5'"]),
        _case("unknown flag", lambda p: ["keyword-miner", "--bogus"], ["--bogus"]),
        _case("input without file", lambda p: ["keyword-miner", "--input"], ["--input"]),
        _case(
            "missing file",
            lambda p: ["keyword-miner", "--input", p / "gone.json"],
            ["cannot read", "gone.json"],
        ),
        _case("directory", lambda p: ["keyword-miner", "--input", p], ["cannot read"]),
        _case(
            "array",
            lambda p: ["keyword-miner", "--input", _file(p, b"[1]")],
            ["options.json", "JSON object", "array"],
        ),
        _case(
            "string",
            lambda p: ["keyword-miner", "--input", _file(p, b'"text"')],
            ["JSON object", "string"],
        ),
        _case(
            "bad JSON",
            lambda p: ["keyword-miner", "--input", _file(p, b"{oops")],
            ["options.json", "not valid JSON"],
        ),
        _case(
            "empty file", lambda p: ["keyword-miner", "--input", _file(p, b"")], ["not valid JSON"]
        ),
        _case(
            "NaN",
            lambda p: ["keyword-miner", "--input", _file(p, b'{"a": NaN}')],
            ["not valid JSON"],
        ),
        _case(
            "not UTF-8",
            lambda p: ["keyword-miner", "--input", _file(p, b'{"a": "\xff"}')],
            ["not UTF-8"],
        ),
        _case(
            "stdin null",
            lambda p: ["keyword-miner", "--input", "-"],
            ["standard input", "JSON object"],
            b"null",
        ),
        _case(
            "stdin bad JSON",
            lambda p: ["keyword-miner", "--input", "-"],
            ["standard input", "not valid JSON"],
            b"{",
        ),
    ],
)
def test_refused_input(tmp_path, make_args, stdin, fragments):
    err = one_line_error(run(*make_args(tmp_path), stdin=stdin))
    for fragment in fragments:
        assert fragment in err


def test_deeply_nested_input_is_refused_without_a_traceback(tmp_path):
    source = _file(tmp_path, b"[" * 100_000 + b"]" * 100_000)
    assert "not valid JSON" in one_line_error(run("keyword-miner", "--input", source))


def _nested(depth, shape="arrays", refused=False):
    value = "[" * depth + "]" * depth if shape == "arrays" else '{"k": ' * depth + "1" + "}" * depth
    return pytest.param(value, refused, id=f"{depth} {shape}")


@pytest.mark.parametrize("way", ["KEY=VALUE", "--input"])
@pytest.mark.parametrize(
    "value, refused",
    [
        _nested(1),
        _nested(99),
        _nested(100),
        _nested(100, "objects"),
        _nested(101, refused=True),
        _nested(101, "objects", refused=True),
        pytest.param("[" * 50 + '{"k": ' * 51 + "1" + "}" * 51 + "]" * 50, True, id="101 mixed"),
        # Where the printing of the output on 3.12, then json's own parser, failed.
        _nested(1_000, refused=True),
        _nested(1_999, refused=True),
        _nested(60_000, refused=True),
    ],
)
def test_nested_json_has_one_limit_whichever_way_it_comes_in(tmp_path, way, value, refused):
    if way == "KEY=VALUE":
        args = [f"keyword={value}"]
    else:
        args = ["--input", _file(tmp_path, f'{{"keyword": {value}}}'.encode())]
    proc = run("keyword-miner", *args)
    if not refused:
        assert succeeded(proc) == expected_output("keyword-miner", {"keyword": json.loads(value)})
        return
    err = one_line_error(proc)
    assert "nested more than 100 levels deep" in err
    assert "Recursion" not in err
    if way == "KEY=VALUE":
        assert "option 'keyword'" in err


def test_text_that_only_looks_like_nested_json_stays_text():
    assert payload_of(run("keyword-miner", "keyword=" + "[" * 150))["keyword"] == "[" * 150


def _imported(code, tmp_path):
    """The modules that the Python code `code` imports, beyond the interpreter's start-up."""
    proc = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", code],
        capture_output=True,
        timeout=60,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    lines = proc.stderr.decode().splitlines()
    return {line.rpartition("|")[2].strip() for line in lines if line.startswith("import time:")}


@pytest.mark.parametrize(
    "args",
    [
        ["keyword-miner"],
        ["competitor-lookup", "market=us", "asins=B07YRMT36L,B0BX8P6F7W", "page=2"],
        ["keyword-reverse", "--input", "options.json", "month=202601"],
    ],
)
def test_common_path_imports_no_more_than_the_module_json_and_argparse(tmp_path, args):
    # Rarely used paths (--version, the misspelt-key hint) import what they need themselves.
    (tmp_path / "options.json").write_text('{"asin": "B07YRMT36L", "badges": ["ac"]}')
    # What argparse imports as it builds a parser and parses (shutil, locale) counts as its own.
    baseline = _imported(
        "import veltro.seller_sprite.api.payloads, json, argparse\n"
        "parser = argparse.ArgumentParser()\n"
        "parser.add_argument('x')\n"
        "parser.parse_intermixed_args(['y'])",
        tmp_path,
    )
    tool = _imported(
        f"from veltro.seller_sprite.api.__main__ import main; assert main({args!r}) == 0",
        tmp_path,
    )
    assert tool - baseline == {
        "veltro.seller_sprite.api.__main__",
        "veltro.seller_sprite.api.scenarios",
    }


def test_version():
    version = importlib.metadata.version("veltro-seller-sprite-payloads")
    assert succeeded(run("--version")) == f"python -m veltro.seller_sprite.api {version}\n"


@pytest.mark.parametrize(
    "scenario, args, warnings",
    [
        ("competitor-lookup", ["markt=us"], ["'markt' is not read by competitor-lookup and is "
                                             "ignored; did you mean 'market'?"]),
        # Read by another scenario only.
        ("competitor-lookup", ["asin=B0"], ["'asin' is not read by competitor-lookup and is "
                                            "ignored; did you mean 'asins'?"]),
        ("keyword-miner", ["Q=lamp"], ["'Q' is not read by keyword-miner and is ignored; "
                                       "did you mean 'q'?"]),
        ("keyword-reverse", ["zzz=1", "asin=B0", "pag=2"], [
            "'zzz' is not read by keyword-reverse and is ignored\n",
            "'pag' is not read by keyword-reverse and is ignored; did you mean 'page'?",
        ]),
    ],
)  # fmt: skip
def test_option_the_scenario_never_reads_is_named(tmp_path, scenario, args, warnings):
    options = dict(arg.split("=") for arg in args)
    for given in (args, ["--input", _file(tmp_path, json.dumps(options).encode())]):
        proc = run(scenario, *given)
        assert proc.returncode == 0
        # The payload is what the builder makes of the options: the unknown key is ignored.
        assert proc.stdout.decode() == expected_output(scenario, options)
        err = proc.stderr.decode()
        assert err.count("\n") == len(warnings) and err.count(": warning: option ") == len(warnings)
        for warning in warnings:
            assert warning in err


def test_strict_refuses_each_option_the_scenario_never_reads():
    assert "did you mean 'market'?" in one_line_error(run("competitor-lookup", "--strict", "markt=us"))
    proc = run("keyword-miner", "pag=2", "--strict", "keyword=lamp", "zzz=1")
    assert proc.returncode == 2 and proc.stdout == b""
    assert proc.stderr.decode().splitlines() == [
        "python -m veltro.seller_sprite.api: error: option 'pag' is not read by keyword-miner; "
        "did you mean 'page'?",
        "python -m veltro.seller_sprite.api: error: option 'zzz' is not read by keyword-miner",
    ]
    assert succeeded(run("keyword-miner", "--strict", "keyword=lamp"))


def run_redirected(redirection, *args):
    """The tool run by a shell with `redirection` applied to it, as a user would type it."""
    return run(*args, command=["sh", "-c", f'"$@" {redirection}', "sh", *TOOL])


@pytest.mark.parametrize(
    "redirection, args, status, message",
    [
        (">/dev/full", ["keyword-miner"], 1, "cannot write the output: No space left on device"),
        (">/dev/full", ["--help"], 1, "cannot write the output: No space left on device"),
        (">/dev/full", ["keyword-miner", "--help"], 1, "cannot write the output: No space left on device"),
        (">&-", ["keyword-miner"], 1, "cannot write the output: standard output is closed"),
        (">&-", ["--version"], 1, "cannot write the output: standard output is closed"),
        ("<&-", ["keyword-miner", "--input", "-"], 2, "cannot read standard input: it is closed"),
    ],
)
def test_input_and_output_failures_are_one_line(redirection, args, status, message):
    if redirection == ">/dev/full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    proc = run_redirected(redirection, *args)
    assert proc.returncode == status
    assert proc.stderr.decode() == f"python -m veltro.seller_sprite.api: error: {message}\n"


def test_closed_pipe_downstream_is_a_quiet_exit():
    # The reading end is gone before the tool starts, as when `| head` has already exited.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run(
            [*TOOL, "keyword-miner"], stdout=write_end, stderr=subprocess.PIPE, timeout=60
        )
    finally:
        os.close(write_end)
    assert proc.returncode == 1
    assert proc.stderr == b""


def _many_asins(tmp_path):
    """Options whose output is far larger than a pipe holds (about 1.2 MB)."""
    return _file(tmp_path, json.dumps({"asins": [f"B{i:09d}" for i in range(30_000)]}).encode())


@pytest.mark.parametrize("entry", ["python -m", "console script"])
@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
def test_reader_that_stops_early_is_a_quiet_exit_1(tmp_path, entry, unbuffered):
    # As `| head -c 10`: the pipe takes part of the output, then its reader is gone.
    proc = subprocess.Popen(
        [*_entry(entry), "competitor-lookup", "--input", _many_asins(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={**os.environ, "PYTHONUNBUFFERED": "1" if unbuffered else ""},
    )
    head = proc.stdout.read(10)
    proc.stdout.close()
    err = proc.stderr.read()
    proc.wait(timeout=60)
    assert head == b'{\n  "paylo'
    # No message, no traceback, no "Exception ignored" from a flush at exit.
    assert (proc.returncode, err) == (1, b"")


def test_output_to_a_non_blocking_pipe_is_written_in_full(tmp_path):
    import fcntl
    import termios

    options = _many_asins(tmp_path)
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)  # the tool's standard output shares the flag
    try:
        proc = subprocess.Popen(
            [*TOOL, "competitor-lookup", "--input", options],
            stdout=write_end,
            stderr=subprocess.PIPE,
        )
    finally:
        os.close(write_end)
    with open(read_end, "rb") as reader:
        # Read nothing until the pipe is full, so that the tool's next write would block.
        deadline = time.monotonic() + 60
        waiting = bytearray(4)
        while proc.poll() is None and time.monotonic() < deadline:
            fcntl.ioctl(reader.fileno(), termios.FIONREAD, waiting)
            if int.from_bytes(waiting, sys.byteorder) >= 65536:
                break
            time.sleep(0.01)
        out = reader.read()
    err = proc.stderr.read()
    proc.wait(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert out.decode() == expected_output("competitor-lookup", json.loads(options.read_text()))


def _wait_until_blocked(proc, call, deadline):
    """Waits until the tool blocks in the kernel's `call` (pipe_read, pipe_write), as a
    person pressing Ctrl-C would. Python acts on a signal between bytecodes or when it
    interrupts a system call: one that lands after the tool's open() returns and before
    its read() blocks only marks itself, and the read then waits for good."""
    wchan = pathlib.Path(f"/proc/{proc.pid}/wchan")
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            where = wchan.read_text()
        except OSError:
            break
        if call in where:
            return
        if where in ("", "0"):  # the kernel does not say: give the tool time to get there
            time.sleep(0.5)
            return
        time.sleep(0.01)


def test_ctrl_c_while_waiting_for_input_is_a_quiet_exit_130(tmp_path):
    fifo = tmp_path / "options"
    os.mkfifo(fifo)
    proc = subprocess.Popen(
        [*TOOL, "keyword-miner", "--input", fifo],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        # A test runner started in the background passes SIGINT on ignored, and Python
        # then leaves it ignored; a terminal's Ctrl-C reaches a tool that has it set.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    # Opening the FIFO for writing succeeds once the tool is opening it to read, that is,
    # once it waits for input.
    deadline = time.monotonic() + 60
    while True:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.01)
    try:
        _wait_until_blocked(proc, "pipe_read", deadline)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        os.close(writer)
    assert (proc.returncode, out, err) == (130, b"", b"")


def _ctrl_c(command, wait):
    """Starts the tool, calls `wait(proc)`, sends SIGINT; returns (status, stdout, stderr)."""
    proc = subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        # A test runner started in the background passes SIGINT on ignored, and Python
        # then leaves it ignored; a terminal's Ctrl-C reaches a tool that has it set.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    wait(proc)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err


# From the very start of the process (which is the interpreter's start-up) to past its end.
CTRL_C_DELAYS = [0, 0.002, 0.005, 0.008, 0.011, 0.014, 0.018, 0.022, 0.027, 0.033, 0.04,
                 0.05, 0.06, 0.075, 0.09, 0.11, 0.15, 0.25]  # fmt: skip


@pytest.mark.parametrize("entry", ["python -m", "console script"])
def test_ctrl_c_at_any_moment_is_a_quiet_exit_130(entry):
    command = [*_entry(entry), "keyword-miner"]
    for delay in CTRL_C_DELAYS:
        status, out, err = _ctrl_c(command, lambda proc: time.sleep(delay))
        if status == 0:  # it had finished, or the interpreter's start-up went on (below)
            assert out.decode() == expected_output("keyword-miner", {}), delay
        if (status, err) in ((0, b""), (130, b"")):
            continue
        # Before the tool's first statement, in the interpreter's start-up, Python acts on
        # its own: it dies of the signal, reports that it could not start, or reports the
        # interruption and goes on. None of that comes from the tool.
        assert status in (-signal.SIGINT, 1, 0), (delay, status, err)
        assert b"api/__main__.py" not in err, (delay, err)


def test_ctrl_c_while_a_reader_holds_up_the_output_is_a_quiet_exit_130(tmp_path):
    # The pipe is full and its reader reads nothing: the tool waits inside its write.
    command = [*TOOL, "competitor-lookup", "--input", _many_asins(tmp_path)]
    deadline = time.monotonic() + 60
    status, out, err = _ctrl_c(
        command, lambda proc: _wait_until_blocked(proc, "pipe_write", deadline)
    )
    assert (status, err) == (130, b"")
    # It stopped there, and did not write on as it exited.
    assert len(out) < len(expected_output("competitor-lookup", json.loads(command[-1].read_text())))


def test_ctrl_c_that_the_parent_ignores_stays_ignored():
    # As for a job that a shell starts in the background.
    proc = subprocess.Popen(
        [*TOOL, "keyword-miner"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
    )
    while proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        time.sleep(0.002)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert out.decode() == expected_output("keyword-miner", {})


def _entry(name):
    """The command that runs the tool: "python -m" or the installed "console script"."""
    if name == "python -m":
        return TOOL
    if not SCRIPT.exists():
        pytest.skip("the package is not installed with its console script")
    return [str(SCRIPT)]


def test_console_script_runs_the_same_tool():
    assert succeeded(run("keyword-miner", "page=2", command=_entry("console script"))) == succeeded(
        run("keyword-miner", "page=2")
    )


def _failing_builder(input_data):
    raise TypeError("bad\nvalue")


class TestMainInProcess:
    """main() is the console script's entry: it returns the status instead of exiting."""

    def test_returns_zero_and_prints(self, capsys):
        assert main(["keyword-miner", "keyword=lamp"]) == 0
        out, err = capsys.readouterr()
        assert out == expected_output("keyword-miner", {"keyword": "lamp"}) and err == ""

    def test_help_returns_zero(self, capsys):
        assert main(["--help"]) == 0
        assert "KEY=VALUE" in capsys.readouterr().out

    def test_version_without_installed_metadata(self, capsys, monkeypatch):
        def not_found(name):
            raise importlib.metadata.PackageNotFoundError(name)

        monkeypatch.setattr(importlib.metadata, "version", not_found)
        assert main(["--version"]) == 0
        assert capsys.readouterr().out.endswith(" (version unknown)\n")

    def test_a_stand_in_builder_has_no_keys_to_warn_about(self, capsys, monkeypatch):
        monkeypatch.setattr(mod, "make_keyword_miner_payload", lambda data: {})
        assert main(["keyword-miner", "anything=1"]) == 0
        assert capsys.readouterr().err == ""

    def test_a_stand_in_builder_has_no_keys_to_list(self, capsys, monkeypatch):
        monkeypatch.setattr(mod, "make_keyword_miner_payload", lambda data: {})
        assert main(["keyword-miner", "--help"]) == 0
        assert "  KEY " in capsys.readouterr().out

    def test_usage_error_returns_two(self, capsys):
        assert main(["nope"]) == 2
        out, err = capsys.readouterr()
        assert out == "" and "unknown scenario 'nope'" in err

    @pytest.mark.parametrize(
        "builder, detail",
        [
            # A builder that fails, and one whose payload cannot be written as JSON.
            (_failing_builder, "TypeError: bad value"),
            (
                lambda data: {"x": object()},
                "TypeError: Object of type object is not JSON serializable",
            ),
        ],
    )
    def test_a_payload_that_cannot_be_built_is_a_one_line_error(
        self, capsys, monkeypatch, builder, detail
    ):
        monkeypatch.setattr(mod, "make_keyword_miner_payload", builder)
        assert main(["keyword-miner"]) == 2
        out, err = capsys.readouterr()
        assert out == ""
        assert err.count("\n") == 1 and "cannot build the keyword-miner request" in err
        assert detail in err
