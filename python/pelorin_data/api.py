"""Vendor layer: the per-channel api objects behind ``run_operation``, the bundled
sample data and the ``PelorinData`` facade.

``load_api(source)`` returns the object whose callables carry the catalog's
operation ``function`` names for one channel. A channel is only served when its
vendor package is importable and its adapter ships with this release of
pelorin-data; otherwise ``load_api`` raises ImportError saying what to install.
It never hands back a placeholder that would pretend to fetch data. The working
adapters are the modules of ``pelorin_data.vendors``.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
from typing import Any, Callable, Dict, List, Optional

from pelorin_data.vendors.registry import CHANNELS, Channel, packages

__all__ = ["PelorinData", "channel_status", "channel_statuses", "load_api", "sample_data_path"]


def _adapter_factory(module: str) -> Callable[[], Any]:
    return lambda: importlib.import_module(module)


# Channel key -> factory of its api object. A channel missing here cannot be
# loaded, whatever is installed.
_ADAPTERS: Dict[str, Callable[[], Any]] = {
    source: _adapter_factory(record.adapter) for source, record in CHANNELS.items() if record.adapter
}

_NO_ADAPTER = "no adapter in this release"
_NEW_RELEASE = "Install a pelorin-data release that provides it: pip install -U pelorin-data"

_SAMPLE_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_data")


def _unknown_channel(source: str) -> ValueError:
    known = ", ".join(sorted(CHANNELS))
    return ValueError(f"Unknown channel `{source}`. Known: {known}")


def _require(source: str, record: Channel) -> None:
    for package in packages(source):
        try:
            importlib.import_module(package)
        except (ImportError, SystemExit) as exc:  # futu-api exits the process when one of its dependencies is missing
            raise ImportError(f"{package} is required for source={source!r}. {record.install}", name=package) from exc


def load_api(source: str) -> Any:
    """Return the api object of channel ``source`` (its callables are named by the
    catalog's ``OperationSpec.function``).

    Raises TypeError when ``source`` is not a str, ValueError for a channel the
    catalog does not know and ImportError when this release has no adapter for
    the channel (said first, whatever is installed) or its vendor package is missing.
    """
    if type(source) is not str:
        raise TypeError(f"Argument 'source' has incorrect type (expected str, got {type(source).__name__})")
    if source not in CHANNELS:
        raise _unknown_channel(source)
    record = CHANNELS[source]
    factory = _ADAPTERS.get(source)
    # Said first: installing the vendor package would not help a channel this release does not serve.
    if factory is None:
        raise ImportError(
            f"The pelorin-data adapter for source={source!r} is not available in this release. {_NEW_RELEASE}"
        )
    _require(source, record)
    return factory()


def _installed(module: str) -> bool:
    """True when ``module`` can be imported, found without importing it (vendor packages are slow to load).

    A module already imported counts as installed; one blocked in ``sys.modules`` (None) does not.
    """
    if module in sys.modules:
        return sys.modules[module] is not None
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


def channel_status(source: str) -> Dict[str, Any]:
    """Whether channel ``source`` can run here, and if not, why and what to install.

    Returns ``{"source", "runnable", "reason", "install"}``: ``reason`` and
    ``install`` are None for a runnable channel. A channel without an adapter in
    this release is reported as such whatever is installed; otherwise a missing
    vendor package is named with the command that installs it. The vendor
    package is looked up, not imported, so this is cheap; ``load_api`` is the
    call that imports it. Raises TypeError and ValueError as ``load_api`` does.
    """
    if type(source) is not str:
        raise TypeError(f"Argument 'source' has incorrect type (expected str, got {type(source).__name__})")
    if source not in CHANNELS:
        raise _unknown_channel(source)
    status: Dict[str, Any] = {"source": source, "runnable": True, "reason": None, "install": None}
    record = CHANNELS[source]
    if source not in _ADAPTERS:
        status.update(runnable=False, reason=_NO_ADAPTER, install=_NEW_RELEASE)
    else:
        missing = [package for package in packages(source) if not _installed(package)]
        if missing:
            status.update(runnable=False, reason=f"{', '.join(missing)} is not installed", install=record.install)
    return status


def channel_statuses() -> List[Dict[str, Any]]:
    """``channel_status`` of every channel, in catalog order."""
    from pelorin_data.capabilities import CHANNEL_CAPABILITIES

    return [channel_status(source) for source in CHANNEL_CAPABILITIES]


def takes_progress(source: str, operation: str) -> bool:
    """True when the channel's function behind ``operation`` accepts a ``progress(done, total)`` callback.

    Loads the channel's adapter (``load_api``) and raises as it does.
    """
    import inspect

    from pelorin_data.capabilities import get_operation

    function = getattr(load_api(source), get_operation(source, operation).function, None)
    if not callable(function):
        return False
    try:
        return "progress" in inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False


def sample_data_path() -> str:
    """Folder of the bundled synthetic sample data (a daily and a one-minute tree in localcsv's layout)."""
    return _SAMPLE_DATA


def _capabilities():
    from pelorin_data import capabilities

    return capabilities


class PelorinData:
    """One entry point to every channel: unified methods, native operations and the catalog.

    The unified methods take ``source`` first and forward to the channel's
    operation that backs them (its catalog ``convenience``); keyword arguments
    are passed through as that operation's parameters.
    """

    def get_data(self, source: str, tickers, flds, **params):
        return self._unified(source, "get_data", tickers=tickers, flds=flds, **params)

    def get_historical_data(self, source: str, tickers, flds, start, end, **params):
        return self._unified(source, "get_historical_data", tickers=tickers, flds=flds, start=start, end=end, **params)

    def get_datasets(self, source: str, tickers, datasets, start=None, end=None, **params):
        # start/end are optional on some channels: left out when not given, so the
        # channel's own default (or its missing-parameter report) applies.
        dates = {k: v for k, v in (("start", start), ("end", end)) if v is not None}
        return self._unified(source, "get_datasets", tickers=tickers, datasets=datasets, **dates, **params)

    def get_mem_weights(self, source: str, index, start, end, **params):
        return self._unified(source, "get_mem_weights", index=index, start=start, end=end, **params)

    def run_query(self, source: str, query, **params):
        return self._unified(source, "run_query", query=query, **params)

    def run_operation(self, source: str, operation: str, params: Optional[Dict[str, Any]] = None):
        return _capabilities().run_operation(source, operation, params)

    def list_channels(self) -> List[Dict[str, Any]]:
        return _capabilities().list_channels()

    def describe_channel(self, source: str) -> Dict[str, Any]:
        return _capabilities().describe_channel(source)

    def _unified(self, source: str, method: str, **params):
        if type(source) is not str:
            raise TypeError(f"Argument 'source' has incorrect type (expected str, got {type(source).__name__})")
        caps = _capabilities()
        channel = caps.CHANNEL_CAPABILITIES.get(source)
        op = None
        if channel is not None:
            op = next((o for o in channel.operations if o.convenience == method), None)
        if op is None:
            raise NotImplementedError(caps.unsupported_operation_message(source, method))
        return caps.run_operation(source, op.name, params)
