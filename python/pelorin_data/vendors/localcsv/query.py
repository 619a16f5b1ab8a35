"""localcsv's own parameter rules; the shared ones (tickers, fields, bounds, freq type) are the history pipeline's."""

from __future__ import annotations

import os
import re

import pandas as pd

from pelorin_data.vendors import _inputs, registry

BAR_CONVENTIONS = registry.choices("localcsv")["bar_convention"]

_BAR_LENGTH = re.compile(r"(\d*)\s*(S|SEC|T|M|MIN|H)")
_BAR_UNITS = {"S": "seconds", "SEC": "seconds", "T": "minutes", "M": "minutes", "MIN": "minutes", "H": "hours"}


def check_ticker(ticker: str) -> None:
    """A ticker names one folder: a single plain path component, nothing that walks elsewhere."""
    seps = {"/", "\\", os.sep} | ({os.altsep} if os.altsep else set())
    if (
        ticker in ("", ".", "..")
        or any(s in ticker for s in seps)
        or "\x00" in ticker
        or os.path.isabs(ticker)
        or os.path.splitdrive(ticker)[0]
    ):
        raise ValueError(
            f"Ticker {ticker!r} is not a plain folder name under csv_path "
            "(no path separators, '.', '..' or absolute paths)"
        )


def check_given_zone(ticker: str, exchange_tz) -> None:
    """A zone the caller named for this ticker must be an IANA zone, whatever the output zone."""
    given = exchange_tz.get(ticker) if isinstance(exchange_tz, dict) else exchange_tz
    if given is None or given == "":
        return
    if not isinstance(given, str):
        raise TypeError(f"exchange_tz for ticker {ticker!r} must be a zone name (str), got {type(given).__name__}")
    _inputs.check_zone(given, ticker)


def root_path(csv_path) -> str:
    if not isinstance(csv_path, (str, os.PathLike)):
        raise TypeError(f"csv_path must be a str path, got {type(csv_path).__name__}")
    root = os.fspath(csv_path)
    if not isinstance(root, str):
        raise TypeError(f"csv_path must be a str path, got {type(root).__name__}")
    return os.path.expanduser(root)


def bar_length(freq: str) -> pd.Timedelta:
    match = _BAR_LENGTH.fullmatch(freq.strip().upper())
    if not match:
        raise ValueError(f"Cannot tell the bar length of freq {freq!r} for bar_convention='start'")
    count = int(match.group(1) or 1)
    return pd.Timedelta(**{_BAR_UNITS[match.group(2)]: count})
