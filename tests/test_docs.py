"""The documents say what the installed package does: their examples run and show their
results, and the table of options is the one the builders' own records give."""

import importlib.util
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
GEN_OPTIONS = ROOT / "scripts" / "gen_options.py"
# The documents whose Python examples run: code blocks, and interactive ones.
WITH_EXAMPLES = ["README.md", "docs/types.md"]
WITH_INTERACTIVE_EXAMPLES = [*WITH_EXAMPLES, "docs/options.md"]


def _blocks(language, document="README.md"):
    text = (ROOT / document).read_text(encoding="utf-8")
    return re.findall(rf"^```{language}\n(.*?)^```$", text, flags=re.S | re.M)


def _run(*args):
    # A fresh interpreter: other tests rebind the module's names in this one.
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, timeout=120, cwd=ROOT
    )


def test_options_table_is_what_the_generator_writes_now():
    proc = _run(str(GEN_OPTIONS), "--check")
    assert proc.returncode == 0, proc.stderr


def _gen_options():
    found = importlib.util.spec_from_file_location("gen_options", GEN_OPTIONS)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("scenario", ["competitor-lookup", "product-research",
                                      "keyword-miner", "keyword-reverse"])
def test_hand_kept_notes_cover_exactly_the_keys_the_builder_reads(scenario):
    gen = _gen_options()
    keys = gen.BUILDERS[scenario].input_keys
    notes = gen.NOTES[scenario]
    assert sorted(set(keys) - set(notes)) == [], "keys read with no note"
    assert sorted(set(notes) - set(keys)) == [], "notes on keys never read"


def _shown(comment):
    # A result as the README shows it, "..." standing for what it leaves out.
    return re.compile(".*".join(re.escape(part) for part in comment.split("...")), re.S)


@pytest.mark.parametrize("document", WITH_EXAMPLES)
def test_python_examples_run_and_show_their_results(document):
    script = ["import re, sys"]
    code = [b for b in _blocks("python", document) if not b.startswith(">>> ")]
    assert code
    for number, block in enumerate(code):
        # Each block runs on its own; the comment under a `payload =`, `referer =` or
        # `ignored =` statement shows the value it binds (a referer as text, others as repr).
        script.append(f"ns = {{}}\nexec({block!r}, ns)")
        for name, comment in re.findall(r"^(payload|referer|ignored) = (?:.*\n)*?((?:# .*\n)+)",
                                        block, flags=re.M):
            shown = " ".join(line[2:].strip() for line in comment.splitlines())
            value = f"ns[{name!r}]" if name == "referer" else f"repr(ns[{name!r}])"
            script.append(
                f"assert re.fullmatch({_shown(shown).pattern!r}, {value}, re.S), "
                f"({number}, {name!r}, {value})"
            )
    assert any(line.startswith("assert") for line in script), "no result shown"
    proc = _run("-c", "\n".join(script))
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("document", WITH_INTERACTIVE_EXAMPLES)
def test_interactive_examples_give_what_they_show(document):
    examples = "\n".join(b for b in _blocks("python", document) if b.startswith(">>> "))
    script = (
        "import doctest, sys\n"
        f"test = doctest.DocTestParser().get_doctest({examples!r}, {{}}, {document!r}, "
        f"{document!r}, 0)\n"
        "runner = doctest.DocTestRunner()\n"
        "runner.run(test)\n"
        "sys.exit(1 if runner.failures or not runner.tries else 0)\n"
    )
    proc = _run("-c", script)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_tool_example_prints_what_the_readme_shows():
    (block,) = [b for b in _blocks("console") if b.startswith("$ veltro-payload ")]
    command, expected = block.split("\n", 1)
    proc = _run("-m", "veltro.seller_sprite.api", *shlex.split(command)[2:])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == expected


# The documents that link to one another, by relative links.
LINKED = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md", "bench/README.md"] + sorted(
    str(path.relative_to(ROOT)) for path in (ROOT / "docs").glob("*.md")
)


def _anchors(path):
    # Headings as the Markdown renderers of code hosts turn them into anchors.
    headings = re.findall(r"^#+ (.*)$", path.read_text(encoding="utf-8"), flags=re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


@pytest.mark.parametrize("document", LINKED)
def test_relative_links_lead_to_documents_and_headings_that_exist(document):
    text = (ROOT / document).read_text(encoding="utf-8")
    prose = re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)
    prose = re.sub(r"`[^`\n]*`", "", prose)
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (ROOT / document).parent / path if path else ROOT / document
        if not linked.exists() or (anchor and anchor not in _anchors(linked)):
            broken.append(target)
    assert broken == []
