"""Request building for the Seller Sprite web API.

`payloads` builds the requests; `scenarios` holds the table of the four scenarios and the
checks that catch a caller's slips; `python -m veltro.seller_sprite.api` is the tool.
"""

# The distribution that installs this package (pip install, pip show).
_DISTRIBUTION = "veltro-seller-sprite-payloads"


def __getattr__(name: str) -> str:
    # Read from the installed package's metadata only when asked for: importlib.metadata takes
    # longer to import than the command-line tool takes to run.
    if name == "__version__":
        from importlib.metadata import version

        value = version(_DISTRIBUTION)
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
