"""The four scenarios, the payload builder of each, and checks that catch a caller's slips.

    from veltro.seller_sprite.api import payloads
    from veltro.seller_sprite.api.scenarios import BUILDERS, ignored_keys, is_scenario

    name = settings["scenario"]  # a str from a file or a command line
    if not is_scenario(name):
        raise SystemExit(f"unknown scenario {name!r}")
    for key, closest in ignored_keys(name, options).items():
        print(f"warning: option {key!r} is ignored; closest known key: {closest!r}")
    payload = BUILDERS[name](options)
    referer = payloads.build_referer(payload, name)

None of this changes what the payloads module does: `build_referer` still takes any str
(a name it does not know gets a competitor-lookup address) and a builder still ignores the
keys it does not read. These tell such slips apart before a request goes out; type checkers
do the same for the scenario names written in code.
"""

import sys
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Final, Literal, Protocol, TypeVar

from . import payloads

if sys.version_info >= (3, 13):
    from typing import TypeIs
elif TYPE_CHECKING:
    from typing_extensions import TypeIs

__all__ = [
    "BUILDERS",
    "PayloadBuilder",
    "Scenario",
    "closest_scenario",
    "ignored_keys",
    "is_scenario",
]

Scenario = Literal["competitor-lookup", "product-research", "keyword-miner", "keyword-reverse"]
"""A scenario name, as `build_referer` and `BUILDERS` take it."""


class PayloadBuilder(Protocol):
    """A payload builder of the payloads module: options in, a new request body out."""

    def __call__(self, input_data: dict[str, Any]) -> dict[str, Any]: ...

    @property
    def input_keys(self) -> tuple[str, ...]:
        """The option keys the builder reads, in the order it first reads them."""
        ...

    # Plain annotations: a property named __qualname__ in a class body is refused at run time.
    __name__: str
    __qualname__: str


# In the order of Scenario. The builders are looked up by these names (see _Builders).
_BUILDER_NAMES: Final[dict[Scenario, str]] = {
    "competitor-lookup": "make_competitor_payload",
    "product-research": "make_product_research_payload",
    "keyword-miner": "make_keyword_miner_payload",
    "keyword-reverse": "make_keyword_reverse_payload",
}


class _Builders(Mapping[Scenario, PayloadBuilder]):
    # Each builder is looked up on the payloads module when it is asked for, as the module's
    # own functions look up one another: a rebinding there is seen here from then on.
    def __getitem__(self, scenario: Scenario) -> PayloadBuilder:
        builder: PayloadBuilder = getattr(payloads, _BUILDER_NAMES[scenario])
        return builder

    def __iter__(self) -> Iterator[Scenario]:
        return iter(_BUILDER_NAMES)

    def __len__(self) -> int:
        return len(_BUILDER_NAMES)

    def __repr__(self) -> str:
        return f"<payload builders of {', '.join(_BUILDER_NAMES)}>"


BUILDERS: Final[Mapping[Scenario, PayloadBuilder]] = _Builders()
"""Scenario name -> its payload builder in the payloads module, in the order of `Scenario`."""


# Text: typing has TypeIs from 3.13 on, and this module imports no more than the tool needs.
def is_scenario(value: object) -> "TypeIs[Scenario]":
    """Whether `value` is one of the four scenario names (exactly a str, as `build_referer`
    takes it). A str that passes is a `Scenario` to type checkers."""
    return type(value) is str and value in _BUILDER_NAMES


def _closest(word: str, known: Iterable[str]) -> str | None:
    known = list(known)
    folded = word.casefold()
    for candidate in known:
        if candidate.casefold() == folded:
            return candidate
    import difflib  # only for a misspelt word: it takes longer to import than the tool runs

    close = difflib.get_close_matches(word, known, n=1)
    return close[0] if close else None


def closest_scenario(text: str) -> Scenario | None:
    """The scenario name closest to `text` (one that differs only in letter case first, then
    the most alike by `difflib.get_close_matches`), or None when none is close."""
    found = _closest(text, _BUILDER_NAMES)
    return found if is_scenario(found) else None


_Key = TypeVar("_Key")


def ignored_keys(scenario: Scenario, options: Mapping[_Key, object]) -> dict[_Key, str | None]:
    """The keys of `options` that the scenario's builder never reads, in the order of
    `options`, each with the closest key that it does read (None when none is close).

    A builder ignores such a key without a word, so that a misspelt one leaves its field
    at the default: `ignored_keys("competitor-lookup", {"markt": "us"})` is
    `{"markt": "market"}`. A key that is not a str is never read and has no closest key.
    An unknown scenario raises ValueError. A builder that has been replaced by one without
    `input_keys` has no keys to tell, and the answer is `{}`.
    """
    if not is_scenario(scenario):
        close = closest_scenario(scenario) if isinstance(scenario, str) else None
        hint = f"; did you mean {close!r}?" if close else ""
        raise ValueError(f"unknown scenario {scenario!r}{hint}")
    known: tuple[str, ...] | None = getattr(BUILDERS[scenario], "input_keys", None)
    if not known:
        return {}
    return {
        key: _closest(key, known) if isinstance(key, str) else None
        for key in options
        if key not in known
    }
