"""Bar times: the requested range, each ticker's zone, and labels in the requested zone and convention."""

from __future__ import annotations

import datetime as _dt
from typing import Optional

import numpy as np
import pandas as pd

from pelorin_data import _clockwork
from pelorin_data.vendors._frames import LaidOut, as_frame, check_unique_labels
from pelorin_data.vendors.localcsv.parse import REPRESENTABLE, FileBars

try:  # pandas reports a wall-clock hour it cannot place with pytz's errors while pytz backs it
    import pytz as _pytz

    _PLACEMENT_ERRORS: tuple = (ValueError, _pytz.InvalidTimeError)
except ImportError:  # pragma: no cover - pandas without pytz raises ValueError
    _PLACEMENT_ERRORS = (ValueError,)


def in_range(read: FileBars, daily: bool, lo, hi, hi_inclusive: bool):
    """(bars, offsets, column) of the rows whose wall-clock labels (dates for daily files) fall in the
    range, offsets or not; ``column`` is ``read.column`` for those rows, when the read has one."""
    for side, message in read.beyond:
        # Rows beyond the span pandas holds are outside every range it can hold; they count only when
        # the requested range was cut at that edge (the bounds are clamped to it).
        if (side < 0 and lo <= pd.Timestamp.min) or (side > 0 and hi >= pd.Timestamp.max):
            raise ValueError(message)
    labels = read.bars.index
    if daily and read.dates and read.rising and len(labels) and _MIN_NS < lo.value and hi.value < _MAX_NS:
        # Dates that rise: within the range when the first and the last are.
        stamps = labels.asi8
        scale = _NS_PER[labels.unit]
        first, last = int(stamps[0]) * scale, int(stamps[-1]) * scale
        if lo.value <= first and (last <= hi.value if hi_inclusive else last < hi.value):
            return read.bars, read.offsets, read.column
    if daily and not _midnights(labels):
        labels = labels.normalize()
    # A pandas that holds such times (pandas 3 reads them at a coarser unit) labels them, and the clamped
    # bounds would drop them without a word.
    cut = np.zeros(len(labels), dtype=bool)
    if lo <= pd.Timestamp.min:
        cut |= np.asarray(labels < lo, dtype=bool)
    if hi >= pd.Timestamp.max:
        cut |= np.asarray(labels > hi, dtype=bool)
    if cut.any():
        raise ValueError(_beyond_message(read, int(np.argmax(cut))))
    if read.rising and not daily:
        # Times that rise throughout: the range is one slice of rows, found by bisection, in nanoseconds like
        # the bounds (pandas 3 reads the files' times at a coarser unit, to which a clamped bound does not
        # convert; such times always fit nanoseconds).
        stamps = labels if labels.unit == "ns" else labels.as_unit("ns")
        keep = slice(stamps.searchsorted(lo, side="left"), stamps.searchsorted(hi, side="right" if hi_inclusive
                                                                                else "left"))
        whole = keep.start == 0 and keep.stop == len(labels)
    elif labels.unit == "ns" and labels.tz is None:
        # The bounds are nanosecond timestamps too: compared as integers (NaT, the smallest, falls before lo).
        stamps = labels.asi8
        keep = (stamps >= lo.value) & ((stamps <= hi.value) if hi_inclusive else (stamps < hi.value))
        whole = bool(keep.all())
    else:
        keep = np.asarray((labels >= lo) & ((labels <= hi) if hi_inclusive else (labels < hi)), dtype=bool)
        whole = bool(keep.all())
    column = read.column
    if not whole and isinstance(read.bars, LaidOut):
        read = read._replace(bars=as_frame(read.bars))
    if whole:
        bars = read.bars
    elif column is not None:
        # The kept rows of every field in one copy, which is also the ticker's wide column.
        kept = np.ascontiguousarray(column.reshape(len(read.bars.columns), -1)[:, keep])
        column = kept.reshape(-1)
        # The column lays whole-number fields out as float64 beside the others; such a field's bars keep
        # their own int64 values (a float64 copy of a large one would not be exact).
        dtypes = read.bars.dtypes.to_numpy()
        bars = pd.DataFrame({name: row if row.dtype == dtype else read.bars.iloc[:, k].to_numpy()[keep]
                             for k, (name, row, dtype) in enumerate(zip(read.bars.columns, kept, dtypes))},
                            copy=False)
    else:
        bars = read.bars.iloc[keep] if isinstance(keep, slice) else read.bars[keep]
    bars.index = labels if whole else labels[keep]
    offsets = read.offsets if read.offsets is None or whole else read.offsets[keep]
    return bars, offsets, column


_MIN_NS, _MAX_NS = pd.Timestamp.min.value, pd.Timestamp.max.value
_NS_PER = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}

# One day in each unit pandas holds datetimes at.
_DAY = {unit: int(np.timedelta64(1, "D") / np.timedelta64(1, unit)) for unit in ("s", "ms", "us", "ns")}


def _midnights(labels: pd.DatetimeIndex) -> bool:
    """Whether every label is a midnight already (dates as daily files write them): normalize() would
    change nothing, and would spend more on inferring the index's frequency than on the dates."""
    if not isinstance(labels, pd.DatetimeIndex) or labels.tz is not None or labels.unit not in _DAY:
        return False
    stamps = labels.asi8
    return not labels.hasnans and not (stamps % _DAY[labels.unit]).any()


def _beyond_message(read: FileBars, position: int) -> str:
    where = "A file"
    row = position
    for path, rows in read.files:
        if row < rows:
            where = f"File {path!r}"
            break
        row -= rows
    return (
        f"{where}: data row {row + 1} holds {read.bars.index[position]}, outside the times pandas can hold "
        f"({REPRESENTABLE}), and the requested range reaches past that edge; ask for a range within it"
    )


# The stamps of a ticker without offsets (an index is immutable: one serves every ticker).
_NO_STAMPS = pd.DatetimeIndex([])


def ticker_zone(ticker: str, exchange_tz, offsets: Optional[np.ndarray]) -> Optional[str]:
    """The ticker's zone: the caller's, else the files' one offset when every row wrote the same one, else the guess."""
    stamps = _NO_STAMPS
    if offsets is not None and len(offsets) and not np.isnan(offsets).any():
        distinct = np.unique(offsets)
        if len(distinct) == 1:
            stamps = pd.DatetimeIndex([], tz=_dt.timezone(_dt.timedelta(minutes=float(distinct[0]))))
    return _clockwork.lookup_ticker_exchange_tz(ticker, exchange_tz, stamps)


def intraday_labels(wall: pd.DatetimeIndex, offsets, ticker: str, zone, output_tz, bar_length) -> pd.DatetimeIndex:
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
    check_unique_labels(labels, ticker, None if output_tz == "UTC" else zone, wall)
    return labels
