"""Writes the table of each scenario's options in docs/options.md from the builders themselves.

Run it with a Python that has the package installed, after changing a builder:

    .venv/bin/python scripts/gen_options.py          # rewrites docs/options.md
    .venv/bin/python scripts/gen_options.py --check  # exits 1 when docs/options.md is stale

What the builders record or show is derived, by the package's own veltro.seller_sprite.api._options,
which the tool's `SCENARIO --help` reads too: the keys each one reads, the payload fields a key
feeds, their type after conversion and their default. What the builder does with an odd value
cannot be probed in general, so that column is kept by hand below, one entry per key read.
"""

import argparse
import pathlib
import sys

from veltro.seller_sprite.api import _options
from veltro.seller_sprite.api.scenarios import BUILDERS

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "options.md"
BEGIN = "<!-- options:begin (written by scripts/gen_options.py; edit the script, not this table) -->"
END = "<!-- options:end -->"

# The conversions the builders apply, named once above the tables and by name in them.
RULES = {
    "number": (
        "converted with `int()`: `\"12\"` → 12, `2.9` → 2, no bounds; a value `int()` refuses "
        "(None, `\"abc\"`, `\"3.5\"`, a list) gives the default; an infinite float raises "
        "`OverflowError`, as `int()` does"
    ),
    "list": (
        "a list keeps its items' stripped texts; anything else is split on commas and each "
        "piece stripped (`\"a, b,,c \"` → `['a', 'b', 'c']`; a tuple too, as its printed "
        "text); empty items are dropped; a falsy value gives `[]`"
    ),
    "yes/no": (
        "True for `True` and the texts `1`, `true`, `yes`, `y` in any case; anything else "
        "(`\"on\"`, `2`, `\" yes\"`) is False; None gives the default"
    ),
    "direction": (
        "descending (True) unless the value is `False` or the text `false` in any case "
        "(`\"asc\"` and `0` sort descending)"
    ),
    "as given": "the caller's own object, unconverted; a falsy value gives the default",
    "optional": "copied as given when truthy, after the fixed fields; otherwise left out",
    "station": (
        "a station code in any case, upper-cased (`us` → `'US'`), not checked against the "
        "known ones (`xx` → `'XX'`, `4` → `'4'`)"
    ),
    "month name": (
        "`2026-03` or `202603` → `'bsr_sales_monthly_202603'` (every dash dropped); `nearly`, "
        "`latest30`, `last30` → `'bsr_sales_nearly'`; a text starting `bsr_sales_` is kept; "
        "any other text is prefixed the same way, unchecked"
    ),
    "history date": (
        "`2026-03`, `202603` or `bsr_sales_monthly_202603` → `'202603'`; `nearly`, "
        "`latest30`, `last30`, `bsr_sales_nearly` or a falsy value → `''` (the latest "
        "period); any other text is kept without its dashes, unchecked"
    ),
}


def rule(name, more=""):
    assert name in RULES, name
    return f"*{name}*" + (f"; {more}" if more else "")


def alt(first):
    return f"read only when `{first}` is falsy; as `{first}`"


NUMBER, LIST, YES_NO, DIRECTION = rule("number"), rule("list"), rule("yes/no"), rule("direction")
AS_GIVEN, OPTIONAL, STATION = rule("as given"), rule("optional"), rule("station")
PAGE = rule("number", "the int `0` is falsy and falls through, the text `\"0\"` gives 0")
MONTH_NAME = rule("month name", "unused when `monthName` is given")
MONTH_NAME_GIVEN = "a truthy value is stored as given and wins over `month` and `period`"
HISTORY_DATE = rule("history date")


# What each builder does with odd values of each key it reads; keep one entry per key of
# the builder's input_keys (a test checks this).
NOTES = {
    "competitor-lookup": {
        "market": STATION,
        "site": alt("market"),
        "month": MONTH_NAME,
        "period": alt("month"),
        "monthName": MONTH_NAME_GIVEN,
        "asins": LIST,
        "page": PAGE,
        "startPage": alt("page"),
        "node": LIST,
        "nodeIdPaths": alt("node"),
        "size": NUMBER,
        "pageSize": alt("size"),
        "orderField": AS_GIVEN,
        "orderDesc": DIRECTION,
        "lowPrice": AS_GIVEN,
        "keyword": OPTIONAL,
        "brand": OPTIONAL,
        "sellerName": OPTIONAL,
    },
    "product-research": {
        "month": MONTH_NAME,
        "period": alt("month"),
        "market": STATION,
        "site": alt("market"),
        "page": PAGE,
        "startPage": alt("page"),
        "size": NUMBER,
        "pageSize": alt("size"),
        "monthName": MONTH_NAME_GIVEN,
        "selectType": "stored as text (`3` → `'3'`); a falsy value gives the default",
        "filterSub": YES_NO,
        "weightUnit": AS_GIVEN,
        "orderField": AS_GIVEN,
        "orderDesc": DIRECTION,
        "productTags": LIST,
        "node": LIST,
        "nodeIdPaths": alt("node"),
        "sellerTypes": LIST,
        "eligibility": LIST,
        "pkgDimensionTypeList": LIST,
        "sellerNationList": LIST,
        "smallAndLight": AS_GIVEN,
        "lowPrice": AS_GIVEN,
        "keyword": OPTIONAL,
        "includeBrands": OPTIONAL,
        "excludeBrands": OPTIONAL,
        "includeSellers": OPTIONAL,
        "excludeSellers": OPTIONAL,
    },
    "keyword-miner": {
        "historyDate": HISTORY_DATE,
        "month": alt("historyDate"),
        "monthName": alt("month"),
        "keyword": AS_GIVEN,
        "q": alt("keyword"),
        "marketId": (
            rule("number", "a truthy value wins over `market` and `site`; not checked (`99` → 99)")
        ),
        "market": (
            "station code in any case → its market id (`us` → 1); an unknown code gives 6, "
            "unless `int()` takes it (`\"5\"` → 5)"
        ),
        "site": alt("market"),
        "pageNum": PAGE,
        "page": alt("pageNum"),
        "startPage": alt("page"),
        "pageSize": NUMBER,
        "size": alt("pageSize"),
        "orderBy": NUMBER,
        "desc": DIRECTION,
        "filterRootWord": (
            rule("number", "any value but None wins over `rootWord` and `filterRootWordEnabled`")
        ),
        "rootWord": rule("yes/no", "when `filterRootWord` is None, True sets it to 1"),
        "filterRootWordEnabled": "as `rootWord`, read only when `rootWord` is not true",
        "matchType": NUMBER,
        "amazonChoice": YES_NO,
        "keywordBidMatchType": AS_GIVEN,
        "includeHighFrequency": rule("yes/no", "`\"\"` gives False"),
        "groupNum": NUMBER,
    },
    "keyword-reverse": {
        "limit": NUMBER,
        "size": alt("limit"),
        "pageSize": alt("size"),
        "page": PAGE + "; (page − 1) × limit is the default `skip`",
        "pageNum": alt("page"),
        "startPage": alt("pageNum"),
        "skip": (
            "converted with `int()`, `0` included; a value it refuses (None, `\"N\"`) gives "
            "(page − 1) × limit"
        ),
        "historyDate": HISTORY_DATE,
        "month": alt("historyDate"),
        "monthName": alt("month"),
        "marketId": (
            "used when `market` and `site` are falsy: a known market id → its station code "
            "(`3` → `'UK'`); another number → its text (`2` → `'2'`); a value `int()` "
            "refuses → `'JP'`"
        ),
        "market": STATION,
        "site": alt("market"),
        "asin": AS_GIVEN,
        "q": alt("asin"),
        "badges": LIST,
        "conversionKeywordTypes": LIST,
        "trafficKeywordTypes": LIST,
        "order": NUMBER,
        "desc": DIRECTION,
        "exactly": YES_NO,
        "ac": rule("yes/no", "a truthy `ac` wins even when it is not a true word (`\"N\"` → False)"),
        "amazonChoice": alt("ac"),
        "keywordBidMatchType": AS_GIVEN,
        "filterDeletedKeywords": YES_NO,
        "includeHighFrequency": rule("yes/no", "`\"\"` gives False"),
        "groupNum": NUMBER,
    },
}


def render():
    lines = [BEGIN, "", "The conversions the tables name:", ""]
    lines += [f"- *{name}*: {text}." for name, text in RULES.items()]
    lines.append("")
    for scenario, builder in BUILDERS.items():
        rows, default = _options.options(scenario), _options.default_fields(scenario)
        lines += [
            f"### Options of `{scenario}` (`{builder.__name__}`)",
            "",
            "| option | payload field | type | default | conversion |",
            "|---|---|---|---|---|",
        ]
        fed_any = set()
        for key, fed, types, defaults in rows:
            fed_any.update(fed)
            shown = [d if d == "absent" else f"`{d}`" for d in defaults]
            lines.append(
                f"| `{key}` | {', '.join(f'`{f}`' for f in fed)} | {', '.join(types)} "
                f"| {', '.join(shown)} | {NOTES[scenario][key]} |"
            )
        fixed = [f"`{f}` `{v!r}`" for f, v in default.items() if f not in fed_any]
        if fixed:
            lines += ["", "Always: " + ", ".join(fixed) + "."]
        lines.append("")
    lines.append(END)
    return "\n".join(lines)


def current_section(text):
    start, end = text.index(BEGIN), text.index(END) + len(END)
    return text[start:end]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 if docs/options.md is stale")
    args = parser.parse_args()
    text = DOC.read_text(encoding="utf-8")
    old, new = current_section(text), render()
    if args.check:
        if old != new:
            print(f"docs/{DOC.name}: the options table is stale; run {sys.argv[0]}", file=sys.stderr)
            return 1
        return 0
    DOC.write_text(text.replace(old, new), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
