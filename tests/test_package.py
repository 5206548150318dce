"""The package around the native module: its table of scenarios, the checks it gives a caller,
and its name and version as pip knows them."""

import importlib.metadata
import typing

import pytest

import veltro.seller_sprite.api
from veltro.seller_sprite.api import payloads
from veltro.seller_sprite.api.scenarios import (
    BUILDERS,
    Scenario,
    closest_scenario,
    ignored_keys,
    is_scenario,
)

DISTRIBUTION = "veltro-seller-sprite-payloads"
NAMES = ["competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"]


def test_table_and_literal_name_the_same_scenarios_in_order():
    assert list(typing.get_args(Scenario)) == list(BUILDERS) == NAMES
    assert [BUILDERS[name].__name__ for name in NAMES] == [
        "make_competitor_payload",
        "make_product_research_payload",
        "make_keyword_miner_payload",
        "make_keyword_reverse_payload",
    ]


def test_table_sees_a_rebinding_on_the_module(monkeypatch):
    def stand_in(input_data):
        return {"stand": "in"}

    monkeypatch.setattr(payloads, "make_keyword_miner_payload", stand_in)
    assert BUILDERS["keyword-miner"] is stand_in
    assert BUILDERS.get("keyword_miner") is None


class _Str(str):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        *[(name, True) for name in NAMES],
        ("keyword_reverse", False),
        ("Keyword-Miner", False),
        ("competitor", False),
        ("", False),
        (" keyword-miner", False),
        # build_referer takes exactly a str: a subclass raises TypeError there.
        (_Str("keyword-miner"), False),
        (None, False),
        (["keyword-miner"], False),
    ],
)
def test_is_scenario(value, expected):
    assert is_scenario(value) is expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("keyword_reverse", "keyword-reverse"),
        ("KEYWORD-MINER", "keyword-miner"),
        ("competitor", "competitor-lookup"),
        ("product-reserch", "product-research"),
        ("", None),
        ("bogus", None),
    ],
)
def test_closest_scenario(text, expected):
    assert closest_scenario(text) == expected


@pytest.mark.parametrize(
    "scenario, options, expected",
    [
        ("competitor-lookup", {"market": "us", "asins": "B0"}, {}),
        ("competitor-lookup", {}, {}),
        ("competitor-lookup", {"markt": "us", "page": 2}, {"markt": "market"}),
        # Read by another scenario only.
        ("competitor-lookup", {"asin": "B0"}, {"asin": "asins"}),
        # Letter case first, before any closer spelling.
        ("keyword-miner", {"Q": "lamp", "PAGESIZE": 5}, {"Q": "q", "PAGESIZE": "pageSize"}),
        ("keyword-reverse", {"zzz": 1, "pag": 2}, {"zzz": None, "pag": "page"}),
        # Builders read str keys only.
        ("keyword-reverse", {1: "a", ("asin",): "b"}, {1: None, ("asin",): None}),
    ],
)
def test_ignored_keys_are_those_the_builder_never_reads(scenario, options, expected):
    found = ignored_keys(scenario, options)
    assert found == expected and list(found) == list(expected)
    # As the builder sees them: dropping the ignored keys changes no field of the payload.
    kept = {key: value for key, value in options.items() if key not in found}
    assert BUILDERS[scenario](kept) == BUILDERS[scenario](options)


def test_ignored_keys_of_a_stand_in_builder_are_not_known(monkeypatch):
    monkeypatch.setattr(payloads, "make_keyword_miner_payload", lambda input_data: {})
    assert ignored_keys("keyword-miner", {"anything": 1}) == {}


@pytest.mark.parametrize(
    "scenario, message",
    [
        ("keyword_miner", "unknown scenario 'keyword_miner'; did you mean 'keyword-miner'?"),
        ("bogus", "unknown scenario 'bogus'"),
        (None, "unknown scenario None"),
    ],
)
def test_ignored_keys_refuses_an_unknown_scenario(scenario, message):
    with pytest.raises(ValueError) as caught:
        ignored_keys(scenario, {})
    assert str(caught.value) == message


def test_version_is_the_installed_distribution_s():
    assert veltro.seller_sprite.api.__version__ == importlib.metadata.version(DISTRIBUTION)
    with pytest.raises(AttributeError):
        veltro.seller_sprite.api.__release__


def test_metadata_names_its_documents_and_license():
    metadata = importlib.metadata.metadata(DISTRIBUTION)
    urls = dict(entry.split(", ", 1) for entry in metadata.get_all("Project-URL"))
    assert {"Homepage", "Documentation", "Changelog"} <= set(urls)
    assert urls["Changelog"].endswith("/CHANGELOG.md")
    assert metadata["License"] == "Proprietary"
    # The description is the README.
    assert metadata["Description"].startswith("# veltro.seller_sprite.api.payloads")
