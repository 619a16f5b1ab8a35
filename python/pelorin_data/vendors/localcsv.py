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
"""

from __future__ import annotations

import datetime as _dt
import difflib
import errno
import io
import os
import re
import stat
from typing import Callable, Dict, List, NamedTuple, Optional, Union

import numpy as np
import pandas as pd

from pelorin_data import _clockwork, coerce, fields
from pelorin_data.vendors import _csvread, _frames, _inputs

BAR_CONVENTIONS = ("end", "start")
DAILY_LAYOUT_MARK = "K_1D"
DAILY_FILE = "ohlcv.csv"
TIME_FORMS = (
    "YYYY-MM-DD, YYYYMMDD or YYYY-MM-DD HH:MM[:SS[.fraction]] (a T or a blank between date and time), "
    "optionally followed by a UTC offset such as +08:00, -0500 or Z"
)

_DAY_FILE = re.compile(r"(\d{8})\.csv")
_LAYOUT_FOLDER = re.compile(r"K_(\d+[A-Za-z]+)")
_BAR_LENGTH = re.compile(r"(\d*)\s*(S|SEC|T|M|MIN|H)")
_BAR_UNITS = {"S": "seconds", "SEC": "seconds", "T": "minutes", "M": "minutes", "MIN": "minutes", "H": "hours"}
# Lower-case names for the long frame: the trade count goes back to its vendor spelling.
_LONG_EXTRA = {fields.NUM_TRDS: "num_trds"}
_TIME_TEXT = re.compile(
    r"(?P<wall>[0-9]{8}|[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]{1,9})?)?)?)"
    r"(?P<offset>Z|[+-][0-9]{2}:?[0-9]{2})?"
)
_WALL_FORMATS = {8: "%Y%m%d", 10: "%Y-%m-%d", 16: "%Y-%m-%d{sep}%H:%M", 19: "%Y-%m-%d{sep}%H:%M:%S"}
# The last day whose following midnight pandas can still hold.
_LAST_WHOLE_DAY = pd.Timestamp.max.normalize() - pd.Timedelta(days=1)
_SNIFF_BYTES = 4096
_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NONBLOCK", 0)

# Where a descriptor really is: /proc on Linux, fcntl(F_GETPATH) on macOS.
_PROC_FD = os.path.isdir("/proc/self/fd")
try:
    import fcntl as _fcntl

    _F_GETPATH = getattr(_fcntl, "F_GETPATH", None)
except ImportError:  # pragma: no cover - Windows
    _fcntl = None
    _F_GETPATH = None

try:  # pandas reports a wall-clock hour it cannot place with pytz's errors while pytz backs it
    import pytz as _pytz

    _PLACEMENT_ERRORS: tuple = (ValueError, _pytz.InvalidTimeError)
except ImportError:  # pragma: no cover - pandas without pytz raises ValueError
    _PLACEMENT_ERRORS = (ValueError,)


class _FileBars(NamedTuple):
    """Bars as read: indexed by their written wall-clock labels, with each row's UTC offset when the
    file wrote one (minutes east of UTC; NaN for a naive row), else None."""

    bars: pd.DataFrame
    offsets: Optional[np.ndarray]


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
    if bar_convention not in BAR_CONVENTIONS:
        raise ValueError(f"bar_convention must be one of {list(BAR_CONVENTIONS)}, got {bar_convention!r}")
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
        _check_ticker(ticker)
        _check_given_zone(ticker, exchange_tz)
    _csvread.check_progress(progress)
    workers = _csvread.check_workers(max_workers)

    root = _root(csv_path)
    daily = DAILY_LAYOUT_MARK in root
    freq = _resolve_freq(freq, root, daily)
    lo, hi, hi_inclusive = _bounds(start, end, daily)
    if not os.path.isdir(root):
        raise FileNotFoundError(errno.ENOENT, "csv_path is not a folder", root)
    root_real = os.path.realpath(root)
    time_level = "DATE" if daily else "DATETIME"
    bar_length = _bar_length(freq) if (not daily and bar_convention == "start") else None
    utc = output_tz == "UTC" and not daily

    # Extract: every ticker's files, each opened inside csv_path and checked as it is read.
    paths = {}
    for ticker in tickers:
        folder = _ticker_folder(root, root_real, ticker)
        paths[ticker] = [_daily_path(folder, ticker)] if daily else _day_files(folder, lo, hi)
    reads = _read_all(paths, root_real, wanted, daily, lo, hi, progress, workers)

    bars_by_ticker = {}
    zones = {}
    for ticker in tickers:
        read = reads.pop(ticker)
        # Frame: range, zone and labels, once per ticker on the joined rows.
        bars, offsets = _in_range(read, daily, lo, hi, hi_inclusive)
        # Daily dates carry no zone of their own: only intraday offsets can name one.
        zone = _ticker_zone(ticker, exchange_tz, None if daily else (offsets if len(bars) else read.offsets))
        bars = bars.reindex(columns=wanted)
        if daily:
            _frames.check_unique_labels(bars, ticker)
        else:
            bars.index = _intraday_labels(bars.index, offsets, ticker, zone, output_tz, bar_length)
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


# -- query -------------------------------------------------------------------------------------------------------------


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


def _check_given_zone(ticker: str, exchange_tz) -> None:
    """A zone the caller named for this ticker must be an IANA zone, whatever the output zone."""
    given = exchange_tz.get(ticker) if isinstance(exchange_tz, dict) else exchange_tz
    if given is None or given == "":
        return
    if not isinstance(given, str):
        raise TypeError(f"exchange_tz for ticker {ticker!r} must be a zone name (str), got {type(given).__name__}")
    _inputs.check_zone(given, ticker)


def _root(csv_path) -> str:
    if not isinstance(csv_path, (str, os.PathLike)):
        raise TypeError(f"csv_path must be a str path, got {type(csv_path).__name__}")
    root = os.fspath(csv_path)
    if not isinstance(root, str):
        raise TypeError(f"csv_path must be a str path, got {type(root).__name__}")
    return os.path.expanduser(root)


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
    """Lower bound, upper bound and whether the upper bound is inclusive, clamped to what pandas can hold."""
    lo = _inputs.as_timestamp(start, "start")
    hi = _inputs.as_timestamp(end, "end")
    if daily:
        lo, hi = lo.normalize(), hi.normalize()
        if lo > hi:
            raise ValueError(f"start {start!r} is after end {end!r}")
        return _clamp(lo), _clamp(hi), True
    if _inputs.is_date_only(end):
        # A bare date as the end means the whole of that day.
        if lo.normalize() > hi:
            raise ValueError(f"start {start!r} is after end {end!r}")
        if hi > _LAST_WHOLE_DAY:
            return _clamp(lo), pd.Timestamp.max, True
        return _clamp(lo), _clamp(hi + pd.Timedelta(days=1)), False
    if lo > hi:
        raise ValueError(f"start {start!r} is after end {end!r}")
    return _clamp(lo), _clamp(hi), True


def _clamp(stamp: pd.Timestamp) -> pd.Timestamp:
    """A bound beyond pandas' nanosecond range (0001-01-01, 9999-12-31) becomes that range's edge."""
    return min(max(stamp, pd.Timestamp.min), pd.Timestamp.max).as_unit("ns")


# -- paths -------------------------------------------------------------------------------------------------------------


def _inside(root_real: str, real: str) -> bool:
    return os.path.commonpath([root_real, real]) == root_real


def _outside_error(path: str) -> ValueError:
    return ValueError(f"{path!r} resolves outside csv_path; refusing to read it")


def _ticker_folder(root: str, root_real: str, ticker: str) -> str:
    folder = os.path.join(root, ticker)
    if not os.path.isdir(folder):
        raise FileNotFoundError(
            errno.ENOENT, f"No folder for ticker {ticker!r} in csv_path{_near(root, ticker)}", folder
        )
    real = os.path.realpath(folder)
    if not _inside(root_real, real):
        raise _outside_error(folder)
    return real


def _near(root: str, ticker: str) -> str:
    """A hint for a ticker without a folder: a few close folder names, else how many folders there are."""
    try:
        with os.scandir(root) as entries:
            names = [e.name for e in entries if e.is_dir()]
    except OSError:
        return ""
    close = difflib.get_close_matches(ticker, names, n=3)
    if close:
        return f" (close names: {', '.join(repr(n) for n in close)})"
    return f" (it holds {len(names)} ticker folder{'' if len(names) == 1 else 's'})"


def _daily_path(folder: str, ticker: str) -> str:
    path = os.path.join(folder, DAILY_FILE)
    if not os.path.isfile(path):
        raise FileNotFoundError(errno.ENOENT, f"No {DAILY_FILE} for ticker {ticker!r}", path)
    return path


def _day_files(folder: str, lo: pd.Timestamp, hi: pd.Timestamp):
    """The day files that can hold bars in [lo, hi], in day order."""
    # One spare day on each side: a bar ending at midnight, or an evening session filed
    # under the next trading day, still lands inside [start, end].
    first = lo.date() - _dt.timedelta(days=1)
    last = hi.date() + _dt.timedelta(days=1)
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


def _descriptor_path(fd: int) -> Optional[str]:
    """Where an open descriptor really is, from the kernel; None where it cannot be asked."""
    try:
        if _PROC_FD:
            return os.readlink(f"/proc/self/fd/{fd}")
        if _F_GETPATH is not None:
            return os.fsdecode(_fcntl.fcntl(fd, _F_GETPATH, bytes(1024)).rstrip(b"\x00"))
    except OSError:
        pass
    return None


def _open_inside(path: str, root_real: str):
    """A binary file object for ``path``, refused unless the opened file lies inside csv_path.

    The check is made on the descriptor after opening, and the data is read from
    that same descriptor: swapping a link between the check and the read cannot
    lead the read elsewhere.
    """
    fd = os.open(path, _OPEN_FLAGS)
    try:
        where = _descriptor_path(fd)
        if where is not None:
            if not _inside(root_real, where):
                raise _outside_error(path)
        else:
            # No way to ask where the descriptor is: the resolved path must name the very file opened.
            real = os.path.realpath(path)
            if not _inside(root_real, real) or not os.path.samestat(os.fstat(fd), os.stat(real)):
                raise _outside_error(path)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path!r} is not a regular file")
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


# -- reading -----------------------------------------------------------------------------------------------------------


_DAILY_TIME_COLUMNS = ("date", "datetime")
_INTRADAY_TIME_COLUMNS = ("datetime", "date")


def _read_all(paths, root_real: str, wanted, daily: bool, lo, hi, progress, workers: int) -> Dict[str, _FileBars]:
    """Every ticker's bars from its files, read on ``workers`` threads, joined in file order.

    Day files are read in groups (each group joined into one parse where the
    files allow it); a daily file is read block by block, keeping only the days
    in [lo, hi]. Progress counts files.
    """
    schema = _csvread.Schema(
        time_columns=_DAILY_TIME_COLUMNS if daily else _INTRADAY_TIME_COLUMNS,
        columns=tuple(vendor for vendor, px in fields.VENDOR_BAR_TO_PX.items() if px in wanted),
    )
    tickers = list(paths)
    if daily:
        tasks = [(t, paths[t]) for t in tickers]
        jobs = [lambda t=t, p=p: [_read_daily(p[0], root_real, t, wanted, schema, lo, hi)] for t, p in tasks]
    else:
        size = _csvread.files_per_read(sum(len(p) for p in paths.values()), workers)
        tasks = [(t, paths[t][k:k + size]) for t in tickers for k in range(0, len(paths[t]), size)]
        jobs = [lambda t=t, p=p: _read_day_files(p, root_real, t, wanted, schema) for t, p in tasks]
    results = _csvread.run_tasks(jobs, [len(p) for _, p in tasks], progress=progress, workers=workers)
    parts: Dict[str, list] = {t: [] for t in tickers}
    for (ticker, _), read in zip(tasks, results):
        parts[ticker].extend(read)
    del results
    return {t: _join(parts.pop(t)) for t in tickers}


def _read_day_files(paths: List[str], root_real: str, ticker: str, wanted, schema) -> List[_FileBars]:
    """The bars of consecutive day files; files of one plain layout are parsed together."""
    blobs = []
    for path in paths:
        with _open_inside(path, root_real) as handle:
            blobs.append(handle.read())
    out = []
    for part in _csvread.read_files(blobs, schema):
        if part.frame is not None:
            out.append(_FileBars(_bar_columns(part.frame, wanted, ""), None))
            continue
        for k in range(part.first, part.first + part.count):
            handle = io.BufferedReader(io.BytesIO(blobs[k]))
            out.append(_bars_from(handle, paths[k], ticker, _INTRADAY_TIME_COLUMNS, wanted))
    return out


def _read_daily(path: str, root_real: str, ticker: str, wanted, schema, lo, hi) -> _FileBars:
    """A daily file's bars; only the days in [lo, hi] are kept as the file is read."""
    with _open_inside(path, root_real) as handle:
        part = _csvread.read_blocks(
            handle.fileno(), schema, lambda times: _in_days(times.normalize(), lo, hi)
        )
        if part is not None:
            return _FileBars(_bar_columns(part.frame, wanted, ""), None)
        handle.seek(0)
        return _bars_from(handle, path, ticker, _DAILY_TIME_COLUMNS, wanted)


def _in_days(days: pd.DatetimeIndex, lo, hi) -> np.ndarray:
    return np.asarray((days >= lo) & (days <= hi), dtype=bool)


def _bars_from(handle, path: str, ticker: str, time_columns, wanted) -> _FileBars:
    """The bars of one file, read from ``handle``, with errors that name the file."""
    where = f"File {path!r} (ticker {ticker!r})"
    raw = _read_csv(handle, where)
    column = next((c for c in time_columns if c in raw.columns), None)
    if column is None:
        raise ValueError(f"{where} has no 'date' or 'datetime' column")
    labels, offsets = _parse_times(raw[column], where, column)
    bars = _bar_columns(raw, wanted, where)
    bars.index = labels
    return _FileBars(bars, offsets)


def _read_csv(handle, where: str) -> pd.DataFrame:
    if b"\x00" in handle.peek(_SNIFF_BYTES)[:_SNIFF_BYTES]:
        # The CSV reader stops at a NUL without a word: UTF-16 text without its mark reads as one column.
        raise ValueError(f"{where} is not UTF-8 text: it holds NUL bytes (UTF-16, or a binary file?)")
    try:
        return pd.read_csv(handle, dtype={"date": str, "datetime": str}, encoding="utf-8")
    except pd.errors.EmptyDataError:
        raise ValueError(
            f"{where} is empty: expected a header row such as 'datetime,open,high,low,close,volume'"
        ) from None
    except UnicodeDecodeError as exc:
        raise ValueError(f"{where} is not UTF-8 text (bad byte at offset {exc.start}); save it as UTF-8 CSV") from exc
    except pd.errors.ParserError as exc:
        raise ValueError(f"{where} is not a readable CSV file: {exc}") from exc


def _parse_times(values: pd.Series, where: str, column: str):
    """Wall-clock labels and per-row UTC offsets, parsed with the one form the file's first row uses."""
    if not len(values):
        return pd.DatetimeIndex([]), None
    text = values.str.strip()
    first = text.iloc[0]
    match = _TIME_TEXT.fullmatch(first) if isinstance(first, str) else None
    if match is None:
        raise _bad_time(where, column, 0, values.iloc[0], "")
    wall = match["wall"]
    form = _WALL_FORMATS.get(len(wall), "%Y-%m-%d{sep}%H:%M:%S.%f").format(sep=wall[10:11])
    if match["offset"] is None:
        labels = pd.to_datetime(text, format=form, errors="coerce")
        offsets = None
        bad = labels.isna().to_numpy()
    else:
        parts = text.str.extract("^" + _TIME_TEXT.pattern + "$")
        labels = pd.to_datetime(parts["wall"], format=form, errors="coerce")
        offsets = _offset_minutes(parts["offset"])
        bad = labels.isna().to_numpy() | np.isnan(offsets)
    if bad.any():
        row = int(np.argmax(bad))
        raise _bad_time(where, column, row, values.iloc[row], f", not in the form of its first row {first!r}")
    return pd.DatetimeIndex(labels), offsets


def _bad_time(where: str, column: str, row: int, value, unlike: str) -> ValueError:
    return ValueError(
        f"{where}: column {column!r} data row {row + 1} holds {value!r}{unlike}; "
        f"times are written {TIME_FORMS}, one form throughout a file"
    )


def _offset_minutes(text: pd.Series) -> np.ndarray:
    """Minutes east of UTC for offsets written Z, +HH:MM or +HHMM; NaN where absent or impossible."""
    compact = text.str.replace(":", "", regex=False)
    sign = np.where(compact.str[0] == "-", -1.0, 1.0)
    hours = pd.to_numeric(compact.str[1:3], errors="coerce").to_numpy(dtype=float)
    minutes = pd.to_numeric(compact.str[3:5], errors="coerce").to_numpy(dtype=float)
    total = sign * (hours * 60 + minutes)
    total[(hours > 23) | (minutes > 59)] = np.nan
    total[(compact == "Z").to_numpy()] = 0.0
    return total


def _bar_columns(raw: pd.DataFrame, wanted, where: str) -> pd.DataFrame:
    """The requested bar columns, canonical names, each holding numbers only."""
    chosen = {}
    for name in raw.columns:
        field = fields.VENDOR_BAR_TO_PX.get(name)
        # A file carrying both num_ticks and num_trds: the first one is the trade count.
        if field in wanted and field not in chosen:
            chosen[field] = name
    picked = pd.DataFrame({name: _numbers(raw[name], where, name) for name in chosen.values()}, index=raw.index)
    return coerce.rename_vendor_bars_to_px(picked)


def _numbers(column: pd.Series, where: str, name: str) -> pd.Series:
    if pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
        return column
    numbers = pd.to_numeric(column, errors="coerce") if not pd.api.types.is_bool_dtype(column) else None
    bad = column.notna().to_numpy() if numbers is None else (column.notna() & numbers.isna()).to_numpy()
    if bad.any():
        row = int(np.argmax(bad))
        raise ValueError(
            f"{where}: column {name!r} data row {row + 1} holds {column.iloc[row]!r}, not a number "
            "(plain numbers such as 1234.5: no thousands separators, units or words)"
        )
    return numbers


def _join(parts) -> _FileBars:
    """The files' bars in file order: a daylight-saving hour that repeats is told apart by its order."""
    parts = [p for p in parts if len(p.bars)]
    if not parts:
        return _FileBars(pd.DataFrame(index=pd.DatetimeIndex([])), None)
    bars = pd.concat([p.bars for p in parts]) if len(parts) > 1 else parts[0].bars
    if all(p.offsets is None for p in parts):
        return _FileBars(bars, None)
    offsets = np.concatenate([np.full(len(p.bars), np.nan) if p.offsets is None else p.offsets for p in parts])
    return _FileBars(bars, offsets)


# -- times -------------------------------------------------------------------------------------------------------------


def _in_range(read: _FileBars, daily: bool, lo, hi, hi_inclusive: bool):
    """The rows whose wall-clock labels (dates for daily files) fall in the range, offsets or not."""
    labels = read.bars.index
    if daily:
        labels = labels.normalize()
    keep = np.asarray((labels >= lo) & ((labels <= hi) if hi_inclusive else (labels < hi)), dtype=bool)
    bars = read.bars[keep]
    bars.index = labels[keep]
    return bars, (None if read.offsets is None else read.offsets[keep])


def _ticker_zone(ticker: str, exchange_tz, offsets: Optional[np.ndarray]) -> Optional[str]:
    """The ticker's zone: the caller's, else the files' one offset when every row wrote the same one, else the guess."""
    stamps = pd.DatetimeIndex([])
    if offsets is not None and len(offsets) and not np.isnan(offsets).any():
        distinct = np.unique(offsets)
        if len(distinct) == 1:
            stamps = pd.DatetimeIndex([], tz=_dt.timezone(_dt.timedelta(minutes=float(distinct[0]))))
    return _clockwork.lookup_ticker_exchange_tz(ticker, exchange_tz, stamps)


def _intraday_labels(wall: pd.DatetimeIndex, offsets, ticker: str, zone, output_tz, bar_length) -> pd.DatetimeIndex:
    """Bar labels in the requested zone and convention, one per row and in row order.

    Exchange-local output is the wall clock the files wrote. UTC output takes a
    row's own offset when it has one, else places the naive time in the
    ticker's zone, so offset files and naive files of the same bars agree.
    """
    labels = wall
    if output_tz == "UTC":
        naive = np.ones(len(wall), dtype=bool) if offsets is None else np.isnan(offsets)
        utc = wall.to_numpy().copy()
        if not naive.all():
            utc[~naive] = (wall[~naive] - pd.to_timedelta(offsets[~naive], unit="m")).to_numpy()
        if naive.any():
            if not zone:
                raise ValueError(
                    f"exchange_tz is required for output_tz='UTC' when timestamps are naive: no zone known for "
                    f"ticker {ticker!r}; pass exchange_tz='Area/City' or {{{ticker!r}: 'Area/City'}}"
                )
            try:
                placed = _clockwork.process_intraday_timestamps(wall[naive], exchange_tz=zone, output_tz="UTC")
            except _PLACEMENT_ERRORS as exc:
                raise ValueError(
                    f"Ticker {ticker!r}: cannot place its times in {zone!r} for UTC output: {exc}"
                ) from exc
            utc[naive] = placed.to_numpy()
        labels = pd.DatetimeIndex(utc)
    if bar_length is not None:
        labels = labels - bar_length
    return labels
