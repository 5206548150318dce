"""The command-line tool `python -m veltro.seller_sprite.api`, run as a real process."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from veltro.seller_sprite.api import payloads as mod
from veltro.seller_sprite.api.__main__ import main

TOOL = [sys.executable, "-m", "veltro.seller_sprite.api"]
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
    for text in [*BUILDERS, "KEY=VALUE", "--input", "JSON", "example"]:
        assert text in out
    assert "competitor-lookup market=us" in out


def _file(tmp_path, content):
    path = tmp_path / "options.json"
    path.write_bytes(content)
    return path


def _case(name, make_args, fragments, stdin=b""):
    return pytest.param(make_args, stdin, fragments, id=name)


@pytest.mark.parametrize(
    "make_args, stdin, fragments",
    [
        _case("unknown scenario", lambda p: ["bogus"], ["unknown scenario 'bogus'", *BUILDERS]),
        _case(
            "scenario case",
            lambda p: ["Keyword-Miner", "a=1"],
            ["unknown scenario 'Keyword-Miner'"],
        ),
        _case("no scenario", lambda p: [], ["SCENARIO"]),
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


def test_closed_output_is_not_a_traceback():
    proc = subprocess.Popen(
        [*TOOL, "keyword-miner"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    proc.stdout.close()  # as `| head` would, before the tool has written anything
    err = proc.stderr.read()
    proc.stderr.close()
    proc.wait(timeout=60)
    assert b"Traceback" not in err and b"Exception ignored" not in err


def test_console_script_runs_the_same_tool():
    script = pathlib.Path(sys.executable).with_name("veltro-payload")
    if not script.exists():
        pytest.skip("the package is not installed with its console script")
    assert succeeded(run("keyword-miner", "page=2", command=[script])) == succeeded(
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
