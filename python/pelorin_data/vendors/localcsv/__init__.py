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

from pelorin_data import coerce, fields
from pelorin_data.vendors import _history, _inputs, _pool
from pelorin_data.vendors.localcsv import csvread, layout, query, read, times
from pelorin_data.vendors.localcsv.layout import DAILY_FILE, DAILY_LAYOUT_MARK
from pelorin_data.vendors.localcsv.parse import TIME_FORMS
from pelorin_data.vendors.localcsv.query import BAR_CONVENTIONS

__all__ = ["BAR_CONVENTIONS", "DAILY_FILE", "DAILY_LAYOUT_MARK", "TIME_FORMS", "get_historical_data"]

SOURCE = "localcsv"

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
    A ticker whose files hold no bar in the range (a range over a weekend or
    holiday included) raises one ValueError naming every such ticker.

    Files are read on up to ``max_workers`` threads (default: one per core, at most 8 with
    the compiled reader, else 4).
    ``progress(done_files, total_files)``, when given, is called on the caller's
    thread before the first file is read and again as files are done.
    """
    # Query: every parameter is checked before any file is opened.
    if bar_convention not in query.BAR_CONVENTIONS:
        raise ValueError(f"bar_convention must be one of {list(query.BAR_CONVENTIONS)}, got {bar_convention!r}")
    return_ohlcv = _inputs.as_bool(return_ohlcv, "return_ohlcv")
    exchange_tz = _inputs.as_exchange_tz(exchange_tz)
    _pool.check_progress(progress, "files")
    workers = _pool.check_workers(max_workers, 0)  # 0: not named, the layout's default below
    root = query.root_path(csv_path)
    daily = layout.is_daily(root)
    workers = workers or csvread.default_workers(compiled=read.COMPILED)
    history = _history.query(
        SOURCE,
        tickers,
        flds,
        start,
        end,
        freq,
        output_tz,
        resolve_freq=lambda given: (daily, layout.resolve_freq(given, root, daily)),
        vocabulary=True,
        check_ticker=query.check_ticker,
    )
    # Refuses unsupported fields with the shared wording before any file is touched.
    coerce.map_px_fields_to_vendor(history.fields, fields.invert_map(fields.FIELD_MAPS[SOURCE]))
    for ticker in history.tickers:
        query.check_given_zone(ticker, exchange_tz)
    if not os.path.isdir(root):
        raise FileNotFoundError(errno.ENOENT, "csv_path is not a folder", root)
    root_real = os.path.realpath(root)
    bar_length = query.bar_length(history.freq) if (not daily and bar_convention == "start") else None
    lo, hi = history.lo, history.hi

    # Extract: every ticker's files, each opened inside csv_path and checked as it is read.
    paths = {}
    for ticker in history.tickers:
        folder = layout.ticker_folder(root, root_real, ticker)
        # The last time in range: an end given as a bare date is the midnight after it, excluded.
        paths[ticker] = [layout.daily_path(folder, ticker)] if daily else layout.day_files(folder, lo, history.last)
    reads = read.read_all(paths, root_real, history.fields, daily, lo, hi, progress, workers, wide=not return_ohlcv)

    bars = {}
    for ticker in history.tickers:
        got = reads.pop(ticker)
        # Range, zone and labels, once per ticker on the joined rows.
        frame, offsets, column = times.in_range(got, daily, lo, hi, history.hi_inclusive)
        # Daily dates carry no zone of their own: only intraday offsets can name one.
        zone = times.ticker_zone(ticker, exchange_tz, None if daily else (offsets if len(frame) else got.offsets))
        if not daily:
            frame.index = times.intraday_labels(frame.index, offsets, ticker, zone, history.output_tz, bar_length)
        bars[ticker] = _history.Bars(frame, zone, column=column)
    del reads
    # Frame: the long form renames the columns to lower case, the trade count to its vendor spelling.
    long_columns = (lambda long: coerce.px_to_ohlcv_columns(long, _LONG_EXTRA)) if return_ohlcv else None
    return _history.finish(history, bars, long_columns=long_columns)
