"""Local K-line CSV folders: the ``localcsv`` channel.

Two layouts, told apart by the path (a path containing ``K_1D`` is daily)::

    <csv_path>/<ticker>/ohlcv.csv          daily bars, one row per day
    <csv_path>/<ticker>/<YYYYMMDD>.csv     intraday bars, one file per day

Each file has a ``date`` or ``datetime`` column and the vendor bar columns
``open``, ``high``, ``low``, ``close``, ``volume``, optionally ``turnover`` and a
trade count ``num_trds`` or ``num_ticks``. Intraday times are naive
exchange-local wall-clock times labelling the END of each bar.

A ticker is the name of one folder directly under ``csv_path``; nothing
outside ``csv_path`` is ever opened.
"""

from __future__ import annotations

import datetime as _dt
import errno
import io
import os
import re
from typing import Callable, Dict, List, Optional, Union

import numpy as np
import pandas as pd

from pelorin_data import _clockwork, coerce, fields
from pelorin_data.vendors import _csvread, _frames

BAR_CONVENTIONS = ("end", "start")
DAILY_LAYOUT_MARK = "K_1D"
DAILY_FILE = "ohlcv.csv"

_DAY_FILE = re.compile(r"(\d{8})\.csv")
_LAYOUT_FOLDER = re.compile(r"K_(\d+[A-Za-z]+)")
_DATE_ONLY = re.compile(r"\s*\d{4}-?\d{2}-?\d{2}\s*")
_BAR_LENGTH = re.compile(r"(\d*)\s*(S|SEC|T|M|MIN|H)")
_BAR_UNITS = {"S": "seconds", "SEC": "seconds", "T": "minutes", "M": "minutes", "MIN": "minutes", "H": "hours"}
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

    Files are read on up to ``max_workers`` threads (default: one per core).
    ``progress(done_files, total_files)``, when given, is called on the caller's
    thread before the first file is read and as files are done.
    """
    if bar_convention not in BAR_CONVENTIONS:
        raise ValueError(f"bar_convention must be one of {list(BAR_CONVENTIONS)}, got {bar_convention!r}")
    if freq is not None and not isinstance(freq, str):
        raise TypeError(f"freq must be str or None, got {type(freq).__name__}")
    tickers = _frames.as_name_list(tickers, "tickers")
    wanted = _frames.as_name_list(flds, "flds")
    # Refuses unsupported fields with the shared wording before any file is touched.
    coerce.map_px_fields_to_vendor(wanted, fields.invert_map(fields.FIELD_MAPS["localcsv"]))
    for ticker in tickers:
        _check_ticker(ticker)
    _csvread.check_progress(progress)
    workers = _csvread.check_workers(max_workers)

    root = os.fspath(csv_path)
    if not isinstance(root, str):
        raise TypeError(f"csv_path must be a str path, got {type(csv_path).__name__}")
    daily = DAILY_LAYOUT_MARK in root
    freq = _resolve_freq(freq, root, daily)
    if not os.path.isdir(root):
        raise FileNotFoundError(errno.ENOENT, "csv_path is not a folder", root)
    root_real = os.path.realpath(root)

    lo, hi, hi_inclusive = _bounds(start, end, daily)
    time_level = "DATE" if daily else "DATETIME"
    bar_length = _bar_length(freq) if (not daily and bar_convention == "start") else None
    utc = output_tz == "UTC" and not daily

    schema = _schema(wanted, daily)
    files = {}
    for ticker in tickers:
        folder = _ticker_folder(root, root_real, ticker)
        files[ticker] = [_daily_file(folder, ticker)] if daily else _day_files(folder, lo, hi)
    read = _read_all(files, schema, root_real, lo, hi, daily, progress, workers)

    bars_by_ticker = {}
    zones = {}
    for ticker in tickers:
        bars = read[ticker]
        # The range is read on the files' own wall-clock labels, offsets or not.
        labels = bars.index if bars.index.tz is None else bars.index.tz_localize(None)
        keep = (labels >= lo) & ((labels <= hi) if hi_inclusive else (labels < hi))
        bars = bars[keep].reindex(columns=wanted)
        zone = _clockwork.lookup_ticker_exchange_tz(ticker, exchange_tz, bars.index)
        zones[ticker] = zone
        if daily:
            _frames.check_unique_labels(bars, ticker)
        else:
            bars = _intraday_labels(bars, ticker, zone, output_tz, bar_length)
        bars.index.name = time_level
        bars_by_ticker[ticker] = bars

    meta = dict(
        freq=freq,
        output_tz="UTC" if utc else None,
        exchange_tz=_clockwork.summarize_exchange_tz_meta(zones),
    )
    if return_ohlcv:
        long = _frames.long_frame(bars_by_ticker, wanted, time_level.lower())
        long = coerce.px_to_ohlcv_columns(long, _LONG_EXTRA)
        return coerce.coerce_historical_ohlcv(long, frame_schema="ohlcv_long", **meta)
    wide = _frames.wide_frame(bars_by_ticker, wanted, time_level)
    return coerce.coerce_historical_ohlcv(wide, frame_schema="ohlcv_wide", **meta)


# -- paths -------------------------------------------------------------------------------------------------------------


def _check_ticker(ticker: str) -> None:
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


def _inside(root_real: str, path: str) -> str:
    """The resolved path, refused when a link leads it out of csv_path."""
    real = os.path.realpath(path)
    if os.path.commonpath([root_real, real]) != root_real:
        raise ValueError(f"{path} resolves outside csv_path; refusing to read it")
    return real


def _ticker_folder(root: str, root_real: str, ticker: str) -> str:
    folder = os.path.join(root, ticker)
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, f"No folder for ticker `{ticker}` in csv_path", folder)
    return _inside(root_real, folder)


# -- reading -----------------------------------------------------------------------------------------------------------


_DAILY_TIME_COLUMNS = ("date", "datetime")
_INTRADAY_TIME_COLUMNS = ("datetime", "date")


def _schema(wanted: List[str], daily: bool) -> _csvread.Schema:
    """The time column and the file columns that can end up in one of the ``wanted`` fields."""
    keep = set(wanted)
    columns = [vendor for vendor, px in fields.VENDOR_BAR_TO_PX.items() if px in keep] + list(wanted)
    return _csvread.Schema(
        time_columns=_DAILY_TIME_COLUMNS if daily else _INTRADAY_TIME_COLUMNS,
        columns=tuple(dict.fromkeys(columns)),
    )


def _daily_file(folder: str, ticker: str) -> str:
    path = os.path.join(folder, DAILY_FILE)
    if not os.path.isfile(path):
        raise FileNotFoundError(errno.ENOENT, f"No {DAILY_FILE} for ticker `{ticker}`", path)
    return path


def _day_files(folder: str, lo, hi) -> List[str]:
    """The day files of a folder that can hold bars inside [lo, hi], in name (date) order."""
    # One spare day on each side: a bar ending at midnight, or an evening session filed
    # under the next trading day, still lands inside [start, end].
    first = (lo.normalize() - pd.Timedelta(days=1)).date()
    last = (hi.normalize() + pd.Timedelta(days=1)).date()
    paths = []
    for name in sorted(os.listdir(folder)):
        match = _DAY_FILE.fullmatch(name)
        if not match:
            continue
        try:
            day = _dt.datetime.strptime(match.group(1), "%Y%m%d").date()
        except ValueError:
            continue
        path = os.path.join(folder, name)
        if first <= day <= last and os.path.isfile(path):
            paths.append(path)
    return paths


def _open(root_real: str, path: str) -> int:
    return os.open(_inside(root_real, path), os.O_RDONLY | getattr(os, "O_BINARY", 0))


def _read_all(files, schema, root_real, lo, hi, daily, progress, workers) -> Dict[str, pd.DataFrame]:
    """Every ticker's bars from its files, read on ``workers`` threads, with canonical column names."""
    tickers = list(files)
    if daily:
        tasks = [(t, files[t]) for t in tickers]
    else:
        size = _csvread.files_per_read(sum(len(f) for f in files.values()), workers)
        tasks = [(t, files[t][k:k + size]) for t in tickers for k in range(0, len(files[t]), size)]
    if daily:
        first, last = lo.normalize(), hi.normalize()
        jobs = [lambda t=t, paths=paths: _read_daily(root_real, paths[0], t, schema, first, last) for t, paths in tasks]
    else:
        jobs = [lambda t=t, paths=paths: _read_intraday(root_real, paths, t, schema) for t, paths in tasks]
    results = _csvread.run_tasks(jobs, [len(paths) for _, paths in tasks], progress=progress, workers=workers)
    pieces: Dict[str, list] = {t: [] for t in tickers}
    for (ticker, _), frames in zip(tasks, results):
        pieces[ticker].extend(frames)
    out = {}
    for ticker in tickers:
        frames = pieces[ticker]
        if not frames:
            out[ticker] = pd.DataFrame(index=pd.DatetimeIndex([]))
        else:
            # File order, not sorted: a daylight-saving hour that repeats is told apart by its order.
            out[ticker] = frames[0] if len(frames) == 1 else pd.concat(frames)
    return out


def _finish(frame: pd.DataFrame) -> pd.DataFrame:
    bars = coerce.rename_vendor_bars_to_px(frame)
    # A file carrying both num_ticks and num_trds: the first one is the trade count.
    if bars.columns.duplicated().any():
        bars = bars.loc[:, ~bars.columns.duplicated()]
    return bars


def _bars_from_bytes(path: str, data: bytes, ticker: str, time_columns) -> pd.DataFrame:
    """Bars of one file, indexed by their parsed times, with canonical column names."""
    raw = pd.read_csv(io.BytesIO(data), dtype={"date": str, "datetime": str})
    column = next((c for c in time_columns if c in raw.columns), None)
    if column is None:
        raise ValueError(f"{path} (ticker `{ticker}`) has no `date` or `datetime` column")
    try:
        times = pd.DatetimeIndex(pd.to_datetime(raw[column]))
    except (ValueError, TypeError) as exc:
        raise ValueError(f"{path} (ticker `{ticker}`): cannot read the `{column}` column as times: {exc}") from exc
    bars = coerce.rename_vendor_bars_to_px(raw.drop(columns=[column]))
    # A file carrying both num_ticks and num_trds: the first one is the trade count.
    bars = bars.loc[:, ~bars.columns.duplicated()]
    bars.index = times
    return bars


def _read_intraday(root_real: str, paths: List[str], ticker: str, schema) -> List[pd.DataFrame]:
    blobs = []
    for path in paths:
        fd = _open(root_real, path)
        try:
            blobs.append(_csvread.read_fd(fd))
        finally:
            os.close(fd)
    frames = []
    for part in _csvread.read_files(blobs, schema):
        if part.frame is not None:
            frames.append(_finish(part.frame))
            continue
        for k in range(part.first, part.first + part.count):
            frames.append(_bars_from_bytes(paths[k], blobs[k], ticker, _INTRADAY_TIME_COLUMNS))
    return frames


def _read_daily(root_real: str, path: str, ticker: str, schema, first, last) -> List[pd.DataFrame]:
    fd = _open(root_real, path)
    try:
        part = _csvread.read_blocks(fd, schema, lambda times: _in_days(times.normalize(), first, last))
        if part is not None:
            bars = _finish(part.frame)
            bars.index = bars.index.normalize()
            return [bars]
        os.lseek(fd, 0, os.SEEK_SET)
        data = _csvread.read_fd(fd)
    finally:
        os.close(fd)
    bars = _bars_from_bytes(path, data, ticker, _DAILY_TIME_COLUMNS)
    days = bars.index
    if days.tz is not None:
        days = days.tz_localize(None)
    bars.index = days.normalize()
    return [bars]


def _in_days(days: pd.DatetimeIndex, first, last) -> np.ndarray:
    return np.asarray((days >= first) & (days <= last))


# -- times -------------------------------------------------------------------------------------------------------------


def _resolve_freq(freq: Optional[str], root: str, daily: bool) -> str:
    if daily:
        if freq is not None and _clockwork.is_intraday_freq(freq):
            raise ValueError(f"csv_path {root!r} holds daily bars ({DAILY_LAYOUT_MARK}); freq {freq!r} is intraday")
        return freq or "1D"
    if freq is None:
        for part in reversed(os.path.normpath(root).split(os.sep)):
            match = _LAYOUT_FOLDER.fullmatch(part)
            if match:
                freq = match.group(1).upper()
                break
        else:
            raise ValueError(
                f"freq is required for intraday csv_path {root!r} (no K_<freq> folder such as K_1M in the path)"
            )
    if not _clockwork.is_intraday_freq(freq):
        raise ValueError(
            f"csv_path {root!r} holds per-day intraday files (no {DAILY_LAYOUT_MARK} in the path); "
            f"freq {freq!r} is daily"
        )
    return freq


def _bar_length(freq: str) -> pd.Timedelta:
    match = _BAR_LENGTH.fullmatch(freq.strip().upper())
    if not match:
        raise ValueError(f"Cannot tell the bar length of freq {freq!r} for bar_convention='start'")
    count = int(match.group(1) or 1)
    return pd.Timedelta(**{_BAR_UNITS[match.group(2)]: count})


def _bounds(start, end, daily: bool):
    """Lower bound, upper bound and whether the upper bound is inclusive."""
    lo = pd.Timestamp(start)
    hi = pd.Timestamp(end)
    if daily:
        return lo.normalize(), hi.normalize(), True
    # A bare date as the end means the whole of that day.
    if (isinstance(end, str) and _DATE_ONLY.fullmatch(end)) or type(end) is _dt.date:
        return lo, hi.normalize() + pd.Timedelta(days=1), False
    return lo, hi, True


def _intraday_labels(bars: pd.DataFrame, ticker: str, zone, output_tz, bar_length) -> pd.DataFrame:
    """Bar labels in the requested zone and convention, still one per row and in row order."""
    if output_tz == "UTC" and bars.index.tz is None and not zone:
        raise ValueError(
            f"exchange_tz is required for output_tz='UTC' when timestamps are naive: no zone known for ticker "
            f"`{ticker}`; pass exchange_tz='Area/City' or {{'{ticker}': 'Area/City'}}"
        )
    if output_tz == "UTC" or bars.index.tz is not None:
        # The level's values, processed as the index level of a (ID, DATETIME) frame would be.
        labels = pd.DatetimeIndex(
            _clockwork.process_intraday_timestamps(bars.index, exchange_tz=zone, output_tz=output_tz)
        )
    else:
        labels = bars.index  # naive exchange-local times stay as they are
    if bar_length is not None:
        labels = labels - bar_length
    out = bars.copy(deep=False)
    out.index = labels
    hint = (
        ""
        if output_tz == "UTC"
        else " (a daylight-saving hour repeats in exchange-local time: ask for output_tz='UTC')"
    )
    _frames.check_unique_labels(out, ticker, hint)
    return out
