"""One stored object: a ticker's bars of one period, what they cover, and where it lives.

Layout (Hive partitions that DuckDB, polars, pyarrow, Spark and Dask read as they are)::

    channel=<source>/freq=<freq>/ticker=<ticker>/year=<YYYY>/bars.parquet            daily bars
    channel=<source>/freq=<freq>/ticker=<ticker>/year=<YYYY>/month=<MM>/bars.parquet intraday bars

Columns: ``date`` (daily, a date) or ``time`` (intraday, a UTC timestamp), one
column per field as the channel's frame names it, and ``fetched_at`` (UTC).
The Parquet metadata key ``pelorin_store`` holds, as JSON, the ticker's
exchange zone and the wall-clock intervals [from, to) the object covers: a
covered time without a row is a time the vendor had no bar for.
"""

from __future__ import annotations

import json
import urllib.parse
from typing import Dict, Iterable, List, Optional, Tuple

import numpy as np
import pandas as pd

META_KEY = b"pelorin_store"
OBJECT_NAME = "bars.parquet"
FETCHED_AT = "fetched_at"
# Columns of an object that are not fields.
RESERVED = ("date", "time", FETCHED_AT)
FORMAT = 1

Interval = Tuple[pd.Timestamp, pd.Timestamp]  # [from, to) on the exchange's wall clock


def _quoted(value: str) -> str:
    # '/', '=', '%' and control characters would change the path's meaning; letters, digits and ".^-_" stay.
    return urllib.parse.quote(value, safe=".^-_~+")


def ticker_prefix(source: str, freq: str, ticker: Optional[str] = None) -> str:
    base = f"channel={_quoted(source)}/freq={_quoted(freq)}/"
    return base if ticker is None else f"{base}ticker={_quoted(ticker)}/"


def checks_key(source: str, ticker: str) -> str:
    """Where the last revalidation of a ticker's adjusted history is kept (a folder Hive readers skip)."""
    return f"channel={_quoted(source)}/_checks/ticker={_quoted(ticker)}.json"


def empty_key(source: str, freq: str, ticker: str) -> str:
    """Where the ranges known to hold no bar of a ticker are kept, outside any period's object (a name Hive
    readers skip): a range of years before a listing needs no empty object per year."""
    return f"{ticker_prefix(source, freq, ticker)}_empty.json"


def periods(lo: pd.Timestamp, hi: pd.Timestamp, daily: bool) -> List[pd.Timestamp]:
    """The first instant of every period (a year, or a month intraday) that [lo, hi) touches.

    Built from the calendar, not by stepping nanosecond stamps: a period may begin before pandas' first
    nanosecond (1677-09-21) or end after its last (2262-04-11).
    """
    out: List[pd.Timestamp] = []
    year, month = lo.year, 1 if daily else lo.month
    while True:
        start = pd.Timestamp(year, month, 1)
        if start >= hi:
            return out
        out.append(start)
        year, month = (year + 1, 1) if daily or month == 12 else (year, month + 1)


def period_end(start: pd.Timestamp, daily: bool) -> pd.Timestamp:
    if daily or start.month == 12:
        return pd.Timestamp(start.year + 1, 1, 1)
    return pd.Timestamp(start.year, start.month + 1, 1)


def object_key(source: str, freq: str, ticker: str, start: pd.Timestamp, daily: bool) -> str:
    period = f"year={start.year:04d}" if daily else f"year={start.year:04d}/month={start.month:02d}"
    return f"{ticker_prefix(source, freq, ticker)}{period}/{OBJECT_NAME}"


def period_of(key: str, daily: bool) -> Optional[pd.Timestamp]:
    """The first instant of the period an object of this store holds; None for another file."""
    found: Dict[str, int] = {}
    for part in key.split("/")[:-1]:
        name, _, value = part.partition("=")
        if name in ("year", "month") and value.isdigit():
            found[name] = int(value)
    if "year" not in found or ("month" in found) == daily or key.rsplit("/", 1)[-1] != OBJECT_NAME:
        return None
    try:
        return pd.Timestamp(found["year"], found.get("month", 1), 1)
    except (ValueError, OverflowError):
        return None


def ticker_of(key: str) -> Optional[str]:
    parts = key.split("/")
    for at, part in enumerate(parts):
        if part.startswith("ticker="):
            value = part[len("ticker="):]
            if at == len(parts) - 1 and value.endswith(".json"):
                value = value[:-len(".json")]  # a revalidation record
            return urllib.parse.unquote(value)
    return None


# -- intervals ---------------------------------------------------------------------------------------------------------


def union(intervals: Iterable[Interval]) -> List[Interval]:
    merged: List[Interval] = []
    for a, b in sorted(i for i in intervals if i[1] > i[0]):
        if merged and a <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def minus(want: Interval, have: List[Interval]) -> List[Interval]:
    """The parts of ``want`` that ``have`` (merged, sorted) leaves out."""
    lo, hi = want
    gaps: List[Interval] = []
    for a, b in have:
        if b <= lo or a >= hi:
            continue
        if a > lo:
            gaps.append((lo, a))
        lo = max(lo, b)
        if lo >= hi:
            break
    if lo < hi:
        gaps.append((lo, hi))
    return gaps


def clip(intervals: Iterable[Interval], lo: pd.Timestamp, hi: pd.Timestamp) -> List[Interval]:
    return [(max(a, lo), min(b, hi)) for a, b in intervals if min(b, hi) > max(a, lo)]


def inside(local: pd.DatetimeIndex, intervals: List[Interval]) -> np.ndarray:
    keep = np.zeros(len(local), dtype=bool)
    for a, b in intervals:
        keep |= np.asarray((local >= a) & (local < b), dtype=bool)
    return keep


# -- one object --------------------------------------------------------------------------------------------------------


class Part:
    """A ticker's bars of one period, labelled on the wall clock (dates daily, naive UTC times intraday).

    Held as arrays (``labels`` datetime64[ns], ``columns`` one array per field
    and FETCHED_AT), as a read serves them; ``frame`` is the DataFrame a merge
    works on, built once when asked for.
    """

    __slots__ = ("key", "ticker", "zone", "covered", "daily", "labels", "columns", "fields", "unit", "_frame")

    def __init__(self, key: str, ticker: str, zone: Optional[str], covered: List[Interval], daily: bool,
                 labels: np.ndarray, columns: Dict[str, np.ndarray], fields: Optional[List[str]] = None,
                 unit: str = "ns"):
        self.key, self.ticker, self.zone, self.covered, self.daily = key, ticker, zone, covered, daily
        # The unit of the channel's labels (pandas 3 gives seconds where pandas 2 gave nanoseconds): served so.
        self.unit = unit
        self.labels = labels
        self.columns = columns  # what was read: every column, or the fields a request asked for
        # Every field the object holds, read or not.
        self.fields: List[str] = [c for c in columns if c != FETCHED_AT] if fields is None else fields
        self._frame: Optional[pd.DataFrame] = None

    @classmethod
    def of_frame(cls, key: str, ticker: str, zone: Optional[str], covered: List[Interval], frame: pd.DataFrame,
                 daily: bool, unit: str = "ns") -> "Part":
        labels = pd.DatetimeIndex(frame.index).as_unit("ns").to_numpy()
        part = cls(key, ticker, zone, covered, daily, labels, {c: frame[c].to_numpy() for c in frame.columns},
                   unit=unit)
        part._frame = frame
        return part

    @property
    def frame(self) -> pd.DataFrame:
        if self._frame is None:
            self._frame = pd.DataFrame(self.columns, index=pd.DatetimeIndex(self.labels), copy=False)
        return self._frame


def wall_clock(labels: pd.DatetimeIndex, zone: Optional[str], daily: bool) -> pd.DatetimeIndex:
    """Stored labels on the exchange's wall clock (what covered intervals and request bounds speak)."""
    if daily:
        return labels
    return labels.tz_localize("UTC").tz_convert(zone).tz_localize(None)


def encode(part: Part) -> bytes:
    import pyarrow as pa
    import pyarrow.parquet as pq

    label = "date" if part.daily else "time"
    columns: Dict[str, object] = {}
    if part.daily:
        columns[label] = pa.array(part.labels.astype("datetime64[D]"), pa.date32())
    else:
        columns[label] = pa.array(part.labels.astype("datetime64[ns]"), pa.timestamp("ns", tz="UTC"))
    for name, values in part.columns.items():
        if name == FETCHED_AT:
            columns[name] = pa.array(values.astype("datetime64[us]"), pa.timestamp("us", tz="UTC"))
        else:
            columns[name] = pa.array(values)
    meta = {
        "format": FORMAT,
        "ticker": part.ticker,
        "zone": part.zone,
        "unit": part.unit,
        "covered": [[a.isoformat(), b.isoformat()] for a, b in part.covered],
    }
    table = pa.table(columns).replace_schema_metadata({META_KEY: json.dumps(meta).encode()})
    # pyarrow's own buffers, never a Python file object: pyarrow's I/O threads would call back into Python for
    # one, and such a call from a thread still running at interpreter exit aborts the process.
    sink = pa.BufferOutputStream()
    # Snappy: what every Parquet reader takes, read back at a third of zstd's cost (a warm read is many small
    # objects, and zstd's cost is mostly per column).
    pq.write_table(table, sink, compression="snappy")
    return sink.getvalue().to_pybytes()


def decode(key: str, data: bytes, daily: bool, fields: Optional[List[str]] = None) -> Optional[Part]:
    """The object's part (of ``fields`` only, when given); None for one this store did not write (other tools
    may keep files beside ours)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    label = "date" if daily else "time"
    try:
        handle = pq.ParquetFile(pa.BufferReader(data))
        names = handle.schema_arrow.names
        held = [n for n in names if n not in (label, FETCHED_AT)]
        wanted = None if fields is None else [label, *(f for f in fields if f in held)]
        # On the caller's thread: pyarrow's pool threads still decoding when the interpreter exits abort it.
        table = handle.read(columns=wanted, use_threads=False)
    except (pa.ArrowException, OSError) as exc:
        raise ValueError(f"store object {key} is not readable Parquet ({type(exc).__name__}); remove it "
                         f"(pelorin-data store clear) to have its bars fetched again") from None
    raw = (handle.schema_arrow.metadata or {}).get(META_KEY)
    if raw is None:
        return None
    meta = json.loads(raw)
    if meta.get("format") != FORMAT:
        return None
    if label not in table.column_names:
        return None
    labels = table.column(label).to_numpy().astype("datetime64[ns]")
    columns: Dict[str, np.ndarray] = {}
    for name in table.column_names:
        if name == label:
            continue
        column = table.column(name)
        if name == FETCHED_AT:
            columns[name] = column.cast(pa.timestamp("us")).to_numpy().astype("datetime64[ns]")
        else:
            columns[name] = column.to_numpy()
    covered = [(pd.Timestamp(a), pd.Timestamp(b)) for a, b in meta.get("covered", ())]
    unit = meta.get("unit") if meta.get("unit") in ("s", "ms", "us", "ns") else "ns"
    return Part(key, meta.get("ticker") or ticker_of(key) or "", meta.get("zone"), covered, daily, labels, columns,
                held, unit)
