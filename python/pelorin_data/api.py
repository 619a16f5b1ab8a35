"""Vendor layer: the per-channel api objects behind ``run_operation``.

``load_api(source)`` returns the object whose callables carry the catalog's
operation ``function`` names for one channel. A channel is only served when its
vendor package is importable and its adapter ships with this release of
pelorin-data; otherwise ``load_api`` raises ImportError saying what to install.
It never hands back a placeholder that would pretend to fetch data.
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional

__all__ = ["load_api"]


@dataclass(frozen=True)
class _Requirement:
    """The third-party package a channel's adapter is built on."""

    module: str  # import name
    how: str  # the sentence telling how to get it


def _pip(command: str) -> str:
    return f"Install with: {command}"


_BQUANT = "It is provided inside Bloomberg BQuant; run there."

# One entry per channel of the catalog. None: nothing is checked up front
# (localcsv needs only pandas; bqia's package is named by its adapter).
_REQUIREMENTS: Dict[str, Optional[_Requirement]] = {
    "yahoo": _Requirement("yfinance", _pip("pip install pelorin-data[yahoo]  or  pip install yfinance")),
    "localcsv": None,
    "bql": _Requirement("bql", _BQUANT),
    "blpapi": _Requirement(
        "xbbg",
        _pip(
            "pip install xbbg  and  pip install --index-url="
            "https://blpapi.bloomberg.com/repository/releases/python/simple/ blpapi"
        ),
    ),
    "bqia": None,
    "xtdata": _Requirement("xtquant", _pip("pip install xtquant")),
    "qmt": _Requirement("redis", _pip("pip install pelorin-data[qmt]  or  pip install redis")),
    "tushare": _Requirement("tushare", _pip("pip install tushare")),
    "futu": _Requirement("futu", _pip("pip install pelorin-data[futu]  or  pip install futu-api")),
    "s3": _Requirement("boto3", _pip("pip install boto3")),
}

# Channel key -> factory of its api object. Filled in as adapters are written;
# a channel missing here cannot be loaded, whatever is installed.
_ADAPTERS: Dict[str, Callable[[], Any]] = {}


def _unknown_channel(source: str) -> ValueError:
    known = ", ".join(sorted(_REQUIREMENTS))
    return ValueError(f"Unknown channel `{source}`. Known: {known}")


def _require(source: str, req: _Requirement) -> None:
    try:
        importlib.import_module(req.module)
    except ImportError as exc:
        raise ImportError(
            f"{req.module} is required for source={source!r}. {req.how}",
            name=req.module,
        ) from exc


def load_api(source: str) -> Any:
    """Return the api object of channel ``source`` (its callables are named by the
    catalog's ``OperationSpec.function``).

    Raises TypeError when ``source`` is not a str, ValueError for a channel the
    catalog does not know and ImportError when the channel's vendor package or
    adapter is not available.
    """
    if type(source) is not str:
        raise TypeError(f"Argument 'source' has incorrect type (expected str, got {type(source).__name__})")
    if source not in _REQUIREMENTS:
        raise _unknown_channel(source)
    req = _REQUIREMENTS[source]
    if req is not None:
        _require(source, req)
    factory = _ADAPTERS.get(source)
    if factory is None:
        raise ImportError(
            f"The pelorin-data adapter for source={source!r} is not available in this release. "
            "Install a pelorin-data release that provides it: pip install -U pelorin-data"
        )
    return factory()
