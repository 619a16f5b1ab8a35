"""Local K-line CSV folders: the ``localcsv`` channel.

Two layouts, told apart by the path (a path containing ``K_1D`` is daily)::

    <csv_path>/<ticker>/ohlcv.csv          daily bars, one row per day
    <csv_path>/<ticker>/<YYYYMMDD>.csv     intraday bars, one file per day

Each file is UTF-8 text with a ``date`` or ``datetime`` column and the vendor bar
columns ``open``, ``high``, ``low``, ``close``, ``volume``, optionally ``turnover``
and a trade count ``num_trds`` or ``num_ticks``. Intraday times are exchange-local
wall-clock times labelling the END of each bar, naive or with a UTC offset.

A ticker is the name of one folder directly under ``csv_path``; nothing
outside ``csv_path`` is ever read.

The package reads top to bottom as the call does: ``query`` checks the
parameters, ``layout`` finds and opens the files, ``read`` and ``csvread`` parse
them (``parse`` is the exact per-file reader whose rules are the rule), ``times``
places the bar labels.
"""

from __future__ import annotations

import errno
import os
from typing import Callable, Dict, Optional, Union

import pandas as pd

from pelorin_data import _clockwork, coerce, fields
from pelorin_data.vendors import _frames, _inputs
from pelorin_data.vendors.localcsv import csvread, layout, query, read, times
from pelorin_data.vendors.localcsv.layout import DAILY_FILE, DAILY_LAYOUT_MARK
from pelorin_data.vendors.localcsv.parse import TIME_FORMS
from pelorin_data.vendors.localcsv.query import BAR_CONVENTIONS

__all__ = ["BAR_CONVENTIONS", "DAILY_FILE", "DAILY_LAYOUT_MARK", "TIME_FORMS", "get_historical_data"]

# Lower-case names for the long frame: the trade count goes back to its vendor spelling.
_LONG_EXTRA = {fields.NUM_TRDS: "num_trds"}


def get_historical_data(
    tickers,
    flds,
    start,
    end,
    csv_path,
    bar_convention: str = "end",
    return_ohlcv: bool = False,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
    exchange_tz: Optional[Union[str, Dict[str, str]]] = None,
    *,
    progress: Optional[Callable[[int, int], object]] = None,
    max_workers: Optional[int] = None,
) -> pd.DataFrame:
    """Daily or intraday bars from local CSV folders as a (FLDS, DATE|DATETIME) x ticker frame.

    ``bar_convention`` "end" keeps the files' bar-end labels, "start" moves each
    intraday label back by one bar. ``output_tz="UTC"`` converts intraday times
    from each ticker's exchange zone (``exchange_tz``: one zone, a
    ``{ticker: zone}`` dict, else guessed from the ticker). ``return_ohlcv=True``
    returns one row per ticker and time with lower-case OHLCV columns instead.

    Files are read on up to ``max_workers`` threads (default: one per core, at most 4).
    ``progress(done_files, total_files)``, when given, is called on the caller's
    thread before the first file is read and again as files are done.
    """
    # Query: every parameter is checked before any file is opened.
    if bar_convention not in query.BAR_CONVENTIONS:
        raise ValueError(f"bar_convention must be one of {list(query.BAR_CONVENTIONS)}, got {bar_convention!r}")
    if freq is not None and not isinstance(freq, str):
        raise TypeError(f"freq must be str or None, got {type(freq).__name__}")
    return_ohlcv = _inputs.as_bool(return_ohlcv, "return_ohlcv")
    output_tz = _inputs.as_output_tz(output_tz)
    exchange_tz = _inputs.as_exchange_tz(exchange_tz)
    tickers = _frames.as_name_list(tickers, "tickers")
    wanted = _frames.as_name_list(flds, "flds", vocabulary=True)
    # Refuses unsupported fields with the shared wording before any file is touched.
    coerce.map_px_fields_to_vendor(wanted, fields.invert_map(fields.FIELD_MAPS["localcsv"]))
    for ticker in tickers:
        query.check_ticker(ticker)
        query.check_given_zone(ticker, exchange_tz)
    csvread.check_progress(progress)
    workers = csvread.check_workers(max_workers)

    root = query.root_path(csv_path)
    daily = layout.is_daily(root)
    freq = layout.resolve_freq(freq, root, daily)
    lo, hi, hi_inclusive = query.bounds(start, end, daily)
    if not os.path.isdir(root):
        raise FileNotFoundError(errno.ENOENT, "csv_path is not a folder", root)
    root_real = os.path.realpath(root)
    time_level = "DATE" if daily else "DATETIME"
    bar_length = query.bar_length(freq) if (not daily and bar_convention == "start") else None
    utc = output_tz == "UTC" and not daily

    # Extract: every ticker's files, each opened inside csv_path and checked as it is read.
    paths = {}
    for ticker in tickers:
        folder = layout.ticker_folder(root, root_real, ticker)
        paths[ticker] = [layout.daily_path(folder, ticker)] if daily else layout.day_files(folder, lo, hi)
    reads = read.read_all(paths, root_real, wanted, daily, lo, hi, progress, workers)

    bars_by_ticker = {}
    zones = {}
    for ticker in tickers:
        got = reads.pop(ticker)
        # Frame: range, zone and labels, once per ticker on the joined rows.
        bars, offsets = times.in_range(got, daily, lo, hi, hi_inclusive)
        # Daily dates carry no zone of their own: only intraday offsets can name one.
        zone = times.ticker_zone(ticker, exchange_tz, None if daily else (offsets if len(bars) else got.offsets))
        bars = bars.reindex(columns=wanted)
        if daily:
            _frames.check_unique_labels(bars, ticker)
        else:
            bars.index = times.intraday_labels(bars.index, offsets, ticker, zone, output_tz, bar_length)
            hint = "" if utc else " (a daylight-saving hour repeats in exchange-local time: ask for output_tz='UTC')"
            _frames.check_unique_labels(bars, ticker, hint)
        bars.index.name = time_level
        bars_by_ticker[ticker] = bars
        zones[ticker] = zone

    meta = dict(
        freq=freq,
        output_tz="UTC" if utc else None,
        exchange_tz=_clockwork.summarize_exchange_tz_meta(zones),
    )
    if return_ohlcv:
        long = _frames.long_frame(bars_by_ticker, wanted, time_level.lower())
        long = coerce.px_to_ohlcv_columns(long, _LONG_EXTRA)
        return coerce.coerce_historical_ohlcv(long, frame_schema="ohlcv_long", **meta)
    wide = _frames.wide_frame(bars_by_ticker, wanted, time_level, consume=True)
    return coerce.coerce_historical_ohlcv(wide, frame_schema="ohlcv_wide", **meta)

