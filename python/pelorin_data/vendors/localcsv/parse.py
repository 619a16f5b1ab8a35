"""The exact reader of one localcsv file: its rules and messages are the rule for every read.

Each file is UTF-8 text with a ``date`` or ``datetime`` column and the vendor bar
columns ``open``, ``high``, ``low``, ``close``, ``volume``, optionally ``turnover``
and a trade count ``num_trds`` or ``num_ticks``. Times are written in one form
throughout a file, naive or with a UTC offset.

Column names are matched ignoring case and surrounding spaces (``Close`` and `` close``
are ``close``); a header holding two spellings of one name is refused, naming both.
"""

from __future__ import annotations

import csv
import datetime as _dt
import io
import re
from typing import NamedTuple, Optional

import numpy as np
import pandas as pd

from pelorin_data import coerce, fields
from pelorin_data.vendors.localcsv.csvread import EXACT_FLOATS, MAX_LINE_BYTES, BadBytes

TIME_FORMS = (
    "YYYY-MM-DD, YYYYMMDD or YYYY-MM-DD HH:MM[:SS[.fraction]] (a T or a blank between date and time), "
    "optionally followed by a UTC offset such as +08:00, -0500 or Z"
)
DAILY_TIME_COLUMNS = ("date", "datetime")
INTRADAY_TIME_COLUMNS = ("datetime", "date")

_TIME_TEXT = re.compile(
    r"(?P<wall>[0-9]{8}|[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]{1,9})?)?)?)"
    r"(?P<offset>Z|[+-][0-9]{2}:?[0-9]{2})?"
)
_WALL_FORMATS = {8: "%Y%m%d", 10: "%Y-%m-%d", 16: "%Y-%m-%d{sep}%H:%M", 19: "%Y-%m-%d{sep}%H:%M:%S"}
_SNIFF_BYTES = 4096
# The names a header may spell in another case or with spaces around them.
KNOWN_COLUMNS = tuple(dict.fromkeys(DAILY_TIME_COLUMNS + tuple(fields.VENDOR_BAR_TO_PX) + ("turnover",)))


class FileBars(NamedTuple):
    """Bars as read: indexed by their written wall-clock labels, with each row's UTC offset when the
    file wrote one (minutes east of UTC; NaN for a naive row), else None."""

    bars: pd.DataFrame
    offsets: Optional[np.ndarray]
    # Rows whose times are real but beyond what a nanosecond timestamp holds: labelled NaT, so they
    # fall outside every range; kept as (side, message) of the first such row before (-1) and after (+1)
    # the representable span, the error should the requested range reach past that edge.
    beyond: tuple = ()
    # (path, number of rows) of each file the rows came from, in row order; empty when not known.
    files: tuple = ()
    # The bars' values field after field in the requested order, as one array: the ticker's column of the
    # wide frame when its times are the frame's. A field of whole numbers may then be float64 in ``bars``.
    column: Optional[np.ndarray] = None
    # The times rise from row to row throughout (so no time is written twice, in one file or two).
    rising: bool = False
    # The labels are dates, each a midnight (the file's times are dates).
    dates: bool = False


def bars_from(handle, path: str, ticker: str, time_columns, wanted) -> FileBars:
    """The bars of one file, read from ``handle``, with errors that name the file."""
    where = where_of(path, ticker)
    names = _canonical_names(_header_names(handle, where), where)
    start = handle.tell()
    raw = _read_csv(handle, where, names)
    if not isinstance(raw.index, pd.RangeIndex):
        # pandas takes a first data row with one cell more than the header names for a row label.
        raise _ragged(where, _first_data_line(handle, start), len(raw.columns) + 1, len(raw.columns))
    short = _short_row(handle, start, len(raw.columns))
    if short is not None:
        # pandas fills a short row with gaps: the torn last line of a file being written would be a bar.
        raise _ragged(where, short[0], short[1], len(raw.columns))
    column = next((c for c in time_columns if c in raw.columns), None)
    if column is None:
        raise ValueError(f"{where} has no 'date' or 'datetime' column")
    labels, offsets, beyond = _parse_times(raw[column], where, column)
    bars = bar_columns(raw, wanted, where)
    bars.index = labels
    return FileBars(bars, offsets, beyond, ((path, len(bars)),))


def _ragged(where: str, line: int, cells: int, names: int) -> ValueError:
    why = "a row cut short: a file still being written?" if cells < names else "a comma at the end of the line?"
    return ValueError(
        f"{where} is not a readable CSV file: line {line} holds {cells} cell{'' if cells == 1 else 's'} where the "
        f"header names {names} ({why})"
    )


def _lines_of(handle, start: int):
    """The cells of the file's rows from ``start`` (the header) on, split as pandas' parser splits them (rows
    end at CR, LF or CRLF; quoted cells may hold them), as (line number, cells), read a line at a time.
    ``handle`` is left where it was."""
    position = handle.tell()
    handle.seek(start)
    text = io.TextIOWrapper(handle, encoding="utf-8-sig", newline="")
    try:
        rows = csv.reader(text)
        for row in rows:
            yield rows.line_num, row
    except (csv.Error, UnicodeDecodeError):
        return  # pandas read the file: the rows it took are what they are
    finally:
        text.detach()
        handle.seek(position)


def _first_data_line(handle, start: int) -> int:
    lines = (number for number, cells in _lines_of(handle, start) if cells)
    next(lines, None)
    return next(lines, 2)


def _short_row(handle, start: int, names: int):
    """(line number, cells) of the first row with fewer cells than the header's ``names``, or None.
    Blank lines and lines of blanks, which pandas skips, are no rows."""
    header = True
    for number, cells in _lines_of(handle, start):
        if not cells or (len(cells) == 1 and not cells[0].strip(" \t")):
            continue
        if header:
            header = False
        elif len(cells) < names:
            return number, len(cells)
    return None


def where_of(path: str, ticker: str) -> str:
    """How messages name a file."""
    return f"File {path!r} (ticker {ticker!r})"


def bad_bytes_error(where: str, exc: BadBytes) -> ValueError:
    """The message for bytes no bar file holds, found by a block reader."""
    if exc.kind == "nul":
        return _nul_error(where, f" from line {exc.line}")
    return line_too_long(where, exc.line)


def _nul_error(where: str, line: str = "") -> ValueError:
    return ValueError(f"{where} is not UTF-8 text: it holds NUL bytes{line} (UTF-16, or a binary file?)")


def _header_names(handle, where: str):
    """The names of the header line, read without moving ``handle``; None when the file has no line at all."""
    if b"\x00" in handle.peek(_SNIFF_BYTES)[:_SNIFF_BYTES]:
        # The CSV reader stops at a NUL without a word: UTF-16 text without its mark reads as one column.
        raise _nul_error(where)
    position = handle.tell()
    line = handle.readline(MAX_LINE_BYTES + 2)
    handle.seek(position)
    if len(line[:-1] if line.endswith(b"\n") else line) > MAX_LINE_BYTES:
        raise line_too_long(where, 1)
    try:
        text = line.decode("utf-8-sig")
    except UnicodeDecodeError:
        return None  # the CSV reader says where
    # The CSV reader ends a line at CR as well as at LF: the header is what comes before the first of them.
    first = re.split(r"\r\n|\r|\n", text, maxsplit=1)[0]
    try:
        rows = list(csv.reader([first]))
    except csv.Error:
        return None  # the CSV reader says what is wrong
    return rows[0] if rows else None


def _canonical_names(names, where: str) -> dict:
    """Header name -> the known column it spells (another case, spaces around), for the names to rename."""
    renames: dict = {}
    spelled: dict = {}
    for name in names or ():
        key = name.strip().lower()
        if key not in KNOWN_COLUMNS:
            continue
        if key in spelled:
            raise ValueError(
                f"{where} has columns {spelled[key]!r} and {name!r}, which both spell {key!r} "
                "(names are matched ignoring case and surrounding spaces); keep one"
            )
        spelled[key] = name
        if name != key:
            renames[name] = key
    return renames


def line_too_long(where: str, line: int) -> ValueError:
    return ValueError(
        f"{where}: line {line} is longer than {MAX_LINE_BYTES // 1024} KiB, far beyond any bar line "
        "(a file without line ends: binary, truncated or filled with zeros?)"
    )


def _read_csv(handle, where: str, renames: dict) -> pd.DataFrame:
    times_as_text = {name: str for name in DAILY_TIME_COLUMNS}
    times_as_text.update({name: str for name, key in renames.items() if key in DAILY_TIME_COLUMNS})
    try:
        return pd.read_csv(handle, dtype=times_as_text, encoding="utf-8", **EXACT_FLOATS).rename(columns=renames)
    except pd.errors.EmptyDataError:
        raise ValueError(
            f"{where} is empty: expected a header row such as 'datetime,open,high,low,close,volume'"
        ) from None
    except UnicodeDecodeError as exc:
        raise ValueError(f"{where} is not UTF-8 text (bad byte at offset {exc.start}); save it as UTF-8 CSV") from exc
    except pd.errors.ParserError as exc:
        raise ValueError(f"{where} is not a readable CSV file: {exc}") from exc


def _parse_times(values: pd.Series, where: str, column: str):
    """Wall-clock labels, per-row UTC offsets and the rows beyond the representable span (see FileBars),
    parsed with the one form the file's first row uses."""
    if not len(values):
        return pd.DatetimeIndex([]), None, ()
    text = values.str.strip()
    first = text.iloc[0]
    match = _TIME_TEXT.fullmatch(first) if isinstance(first, str) else None
    if match is None:
        raise _bad_time(where, column, 0, values.iloc[0], "")
    wall = match["wall"]
    form = _WALL_FORMATS.get(len(wall), "%Y-%m-%d{sep}%H:%M:%S.%f").format(sep=wall[10:11])
    # strptime takes unpadded fields (2024-3-8 9:32) and a second 60, which pandas moves to the next minute:
    # each row must have the first row's shape, and a second of 60 is no time.
    shape = _wall_shape(wall)
    if match["offset"] is None:
        labels = pd.to_datetime(text, format=form, errors="coerce")
        offsets = None
        bad = labels.isna().to_numpy() | ~text.str.fullmatch(shape, na=False).to_numpy(dtype=bool)
    else:
        parts = text.str.extract("^" + _TIME_TEXT.pattern + "$")
        labels = pd.to_datetime(parts["wall"], format=form, errors="coerce")
        offsets = _offset_minutes(parts["offset"])
        bad = labels.isna().to_numpy() | np.isnan(offsets)
        bad |= ~parts["wall"].str.fullmatch(shape, na=False).to_numpy(dtype=bool)
    beyond: dict = {}
    for row in np.flatnonzero(bad):
        value = values.iloc[row]
        side = _beyond_side(value, match, offsets is not None and not np.isnan(offsets[row]))
        if side is None:
            raise _bad_time(where, column, row, value, f", not in the form of its first row {first!r}")
        if side == 0:
            raise ValueError(
                f"{where}: column {column!r} data row {row + 1} holds {value!r}, which is not a calendar date "
                "and time (no such day, month, hour or minute)"
            )
        beyond.setdefault(side, (
            f"{where}: column {column!r} data row {row + 1} holds {value!r}, outside the times pandas can hold "
            f"({REPRESENTABLE}), and the requested range reaches past that edge; ask for a range within it"
        ))
    return pd.DatetimeIndex(labels), offsets, tuple(beyond.items())


def _wall_shape(wall: str) -> str:
    """A pattern of the times in the form of ``wall``: its separators, two digits per field, seconds below 60."""
    if len(wall) == 8:
        return "[0-9]{8}"
    shape = "[0-9]{4}-[0-9]{2}-[0-9]{2}"
    if len(wall) > 10:
        shape += re.escape(wall[10]) + "[0-9]{2}:[0-9]{2}"
    if len(wall) > 16:
        shape += ":[0-5][0-9]"
    if len(wall) > 19:
        shape += r"\.[0-9]{1,9}"
    return shape


REPRESENTABLE = f"{pd.Timestamp.min:%Y-%m-%d %H:%M:%S} to {pd.Timestamp.max:%Y-%m-%d %H:%M:%S}"


def _beyond_side(value, first: "re.Match", offset_read: bool) -> Optional[int]:
    """Why a time in the file's form failed: -1 or +1 for a real time before or after the span pandas
    holds, 0 for no such calendar time, None for a time not in the form of the first row."""
    if not isinstance(value, str):
        return None
    match = _TIME_TEXT.fullmatch(value.strip())
    if match is None or (match["offset"] is None) != (first["offset"] is None):
        return None
    wall, form = match["wall"], first["wall"]
    if len(wall) != len(form) or wall[10:11] != form[10:11]:
        return None
    if match["offset"] is not None and not offset_read:
        return None  # an impossible offset such as +25:00
    digits = wall.replace("-", "")
    try:
        stamp = _dt.datetime(int(digits[0:4]), int(digits[4:6]), int(digits[6:8]),
                             int(wall[11:13] or 0), int(wall[14:16] or 0), int(wall[17:19] or 0))
    except ValueError:
        return 0
    if stamp < pd.Timestamp.min:
        return -1
    if stamp > pd.Timestamp.max:
        return 1
    return None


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


def bar_columns(raw: pd.DataFrame, wanted, where: str) -> pd.DataFrame:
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
    if pd.api.types.is_bool_dtype(column):
        numbers = None
    else:
        numbers = pd.to_numeric(_long_exponents_read(column), errors="coerce")
    bad = column.notna().to_numpy() if numbers is None else (column.notna() & numbers.isna()).to_numpy()
    if bad.any():
        row = int(np.argmax(bad))
        raise ValueError(
            f"{where}: column {name!r} data row {row + 1} holds {column.iloc[row]!r}, not a number "
            "(plain numbers such as 1234.5: no thousands separators, units or words)"
        )
    return _as_written(column, numbers) if numbers.dtype == np.float64 else numbers


# An exponent of this many digits or more: pandas' to_numeric wraps it (1.5e4294967297 reads as 15.0) or,
# in pandas 2.3, crashes the process on it.
_LONG_EXPONENT = re.compile(r"[eE][+-]?[0-9]{5,}")


def _long_exponents_read(column: pd.Series) -> pd.Series:
    """``column`` with each cell holding a long exponent replaced by a text to_numeric reads safely and
    judges the same: the number float() reads from it, an overflow (which to_numeric refuses) for one
    too large, and a word for a cell float() refuses."""
    texts = column.to_numpy()
    long = [row for row, text in enumerate(texts) if isinstance(text, str) and _LONG_EXPONENT.search(text)]
    if not long:
        return column
    texts = texts.copy()
    for row in long:
        try:
            value = float(texts[row])
        except ValueError:
            texts[row] = "not a number"
            continue
        texts[row] = repr(value) if np.isfinite(value) else "1e400"
    return pd.Series(texts, index=column.index, name=column.name, dtype=object)


def _as_written(column: pd.Series, numbers: pd.Series) -> pd.Series:
    """``numbers`` with each cell of text that float() reads given float()'s value.

    pandas' to_numeric is not correctly rounded; it still decides which cells are numbers, so the
    cells a read accepts are the same either way.
    """
    values = numbers.to_numpy(dtype=np.float64, copy=True)
    for row, text in enumerate(column.to_numpy()):
        if isinstance(text, str) and not np.isnan(values[row]):
            try:
                values[row] = float(text)
            except ValueError:
                pass
    return pd.Series(values, index=numbers.index, name=numbers.name)


