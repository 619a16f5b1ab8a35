"""The vendor layer: per-channel api objects, the bundled sample data and the ``PelorinData`` facade.

``load_api(source)`` is what ``pelorin_data.capabilities.run_operation`` calls
to reach a channel; each working channel is a module of
``pelorin_data.vendors`` whose callables carry the catalog's ``function``
names. Vendor packages are imported only when their channel is loaded.
"""

from __future__ import annotations

import importlib
import os
from typing import Any, Dict, List, Optional

# Channels with a working adapter: channel key -> module.
_CHANNEL_MODULES = {
    "localcsv": "pelorin_data.vendors.localcsv",
    "qmt": "pelorin_data.vendors.qmt",
}

_SAMPLE_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_data")


def load_api(source: str):
    """The api object (a module) of channel ``source``; ImportError when the channel cannot be loaded here."""
    module = _CHANNEL_MODULES.get(source)
    if module is None:
        raise ImportError(f"Channel `{source}` has no vendor adapter in this installation of pelorin-data.")
    return importlib.import_module(module)


def sample_data_path() -> str:
    """Folder of the bundled synthetic sample data (``K_1D`` daily and ``K_1M`` intraday trees)."""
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
        if not isinstance(source, str):
            raise TypeError(f"source must be str, got {type(source).__name__}")
        caps = _capabilities()
        channel = caps.CHANNEL_CAPABILITIES.get(source)
        op = None
        if channel is not None:
            op = next((o for o in channel.operations if o.convenience == method), None)
        if op is None:
            raise NotImplementedError(caps.unsupported_operation_message(source, method))
        return caps.run_operation(source, op.name, params)
