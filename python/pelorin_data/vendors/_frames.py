"""Frame building shared by the vendor adapters: vendor rows in, contract frames out."""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Union

import numpy as np
import pandas as pd

from pelorin_data import _clockwork


def as_name_list(value, what: str, vocabulary: bool = False) -> List[str]:
    """A list of names from a list/tuple, or from one bare name; repeats dropped, order kept.

    ``vocabulary``: the names come from a fixed, printable vocabulary (fields,
    datasets). A name holding control characters is refused here, quoted, before
    a lower layer can echo it raw into a message where it would forge lines.
    """
    if isinstance(value, str):
        items = [value]
    elif isinstance(value, (list, tuple)):
        items = list(value)
    else:
        raise TypeError(f"{what} must be a list of str, got {type(value).__name__}")
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"{what} must be a list of str, got an item of type {type(item).__name__}")
        if vocabulary and not item.isprintable():
            raise ValueError(f"{what}: {item!r} is no valid name (it holds control characters)")
    return list(dict.fromkeys(items))


class LaidOut:
    """One ticker's bars given laid out as the wide frame takes them, without a DataFrame built for them.

    ``values`` holds the fields row after row (shape fields x bars, one dtype:
    int64, or float64), ``index`` the bars' labels and ``columns`` the field
    names; a reader that has its values so spares the per-ticker frame, which
    :func:`as_frame` builds where one is needed.
    """

    __slots__ = ("index", "values", "columns")

    def __init__(self, index: pd.Index, values: np.ndarray, columns: List[str]):
        self.index = index
        self.values = values
        self.columns = columns

    def __len__(self) -> int:
        return len(self.index)


def as_frame(bars) -> pd.DataFrame:
    """A ticker's bars as a DataFrame (built from a :class:`LaidOut`, else as they are)."""
    if isinstance(bars, LaidOut):
        return pd.DataFrame(bars.values.T, index=bars.index, columns=bars.columns, copy=False)
    return bars


REPEATED_HOUR_HINT = " (a daylight-saving hour repeats in exchange-local time: ask for output_tz='UTC')"


def check_unique_labels(labels: pd.Index, ticker: str, zone: Optional[str] = None,
                        wall: Optional[pd.DatetimeIndex] = None) -> None:
    """A bar label may occur once per ticker: the wide frame has one row per (field, time).

    The one rule of every channel. ``zone`` and ``wall`` (the labels' wall-clock
    times in that zone; the labels themselves when None) are given for labels in
    exchange-local time: a repeat that falls in an hour the zone repeats (the
    clocks going back) is named as such, with the way out.
    """
    if rising(labels):
        return  # the usual case, told without hashing: strictly rising times hold no repeat
    # Through a plain Series: asking the index itself would cache a hash table on it for the frame's lifetime.
    dup = pd.Series(labels, copy=False).duplicated().to_numpy()
    if not dup.any():
        return
    at = int(np.argmax(dup))
    hint = ""
    if zone is not None:
        hint = REPEATED_HOUR_HINT if _repeated_hour((labels if wall is None else wall)[at], zone) else ""
    raise ValueError(f"Duplicate bar time {labels[at]} for ticker {ticker!r}{hint}")


def _repeated_hour(wall: pd.Timestamp, zone) -> bool:
    """True when the wall-clock time occurs twice in ``zone`` (the hour a daylight-saving change repeats)."""
    if not zone or not isinstance(zone, str):
        return False
    try:
        # A skipped time shifts forward; only a time the zone repeats comes back NaT.
        placed = pd.DatetimeIndex([wall]).tz_localize(zone, ambiguous="NaT", nonexistent="shift_forward")
    except Exception:  # an offset zone or one pandas cannot place: no daylight saving to speak of
        return False
    return bool(placed.isna()[0])


def rising(times: pd.Index) -> bool:
    """True for datetimes that rise strictly from row to row: no label repeats (no NaT either)."""
    if not isinstance(times, pd.DatetimeIndex) or times.hasnans:
        return False
    values = times.asi8
    return bool((values[1:] > values[:-1]).all())


def wide_frame(
    bars_by_ticker: Dict[str, Union[pd.DataFrame, LaidOut]], fields: Sequence[str], time_level: str, *,
    consume: bool = False,
    ready: Optional[Dict[str, np.ndarray]] = None,
) -> pd.DataFrame:
    """(FLDS, time_level) x ticker frame from per-ticker frames (or :class:`LaidOut` bars) indexed by unique bar times.

    Each per-ticker frame has the canonical ``fields`` as columns (missing ones
    are NaN). Times missing for one ticker but present for another are NaN.
    ``consume=True`` empties ``bars_by_ticker`` as the columns are built, so that
    a large load is never held twice. ``ready`` maps a ticker to its values
    already laid out field after field (each field int64 or float64, the array
    float64 unless every field is int64): that array becomes the ticker's column
    when its times are the frame's.
    """
    stamps = [b.index for b in bars_by_ticker.values() if len(b.index)]
    shared = None  # the one index object every ticker has, when the frame's times are it as it stands
    if stamps:
        times = _same_times(stamps)
        shared = times
        if times is None:
            times = stamps[0]
            for more in stamps[1:]:
                times = times.union(more)
        if not rising(times):
            times = times.sort_values()
            shared = None
    else:
        times = pd.DatetimeIndex([])
    del stamps
    times = pd.DatetimeIndex(times, name=time_level)
    index = pd.MultiIndex.from_product([list(fields), times], names=["FLDS", time_level])
    tickers = list(bars_by_ticker)
    columns = {}
    for ticker in tickers:
        bars = bars_by_ticker.pop(ticker) if consume else bars_by_ticker[ticker]
        laid_out = None if ready is None else (ready.pop(ticker, None) if consume else ready.get(ticker))
        if laid_out is not None and list(bars.columns) == list(fields) and (
                (shared is not None and bars.index is shared) or bars.index.equals(times)):
            columns[ticker] = laid_out
        else:
            columns[ticker] = _wide_column(as_frame(bars), times, fields)
        del laid_out
        del bars
    # Each column stays its own array: joining them into one block would copy the whole frame.
    return pd.DataFrame(columns, index=index, columns=tickers, copy=False)


def _same_times(stamps: List[pd.Index]):
    """The one index every ticker has, when they all have the same times in the same order, else None."""
    first = stamps[0]
    for more in stamps[1:]:
        if more is not first and (len(more) != len(first) or more.dtype != first.dtype or not more.equals(first)):
            return None
    return first


def _wide_column(bars: pd.DataFrame, times: pd.DatetimeIndex, fields: Sequence[str]):
    """One ticker's column: its values field after field, aligned on ``times``."""
    if not fields:
        return []
    if (
        list(bars.columns) == list(fields)
        and bars.index.equals(times)
        and all(dtype == np.int64 or dtype == np.float64 for dtype in bars.dtypes)
    ):
        # Already aligned: the same values (and the same int/float result type) as the concat below, read as one
        # array (asking for each column would build a Series per field) and copied out field after field.
        return bars.to_numpy().T.flatten()
    aligned = bars.reindex(index=times, columns=list(fields))
    return pd.concat([aligned[f] for f in fields], ignore_index=True).to_numpy()


def long_frame(
    bars_by_ticker: Dict[str, Union[pd.DataFrame, LaidOut]], fields: Sequence[str], time_column: str
) -> pd.DataFrame:
    """One row per ticker and time: columns ``ticker``, ``time_column``, then ``fields``."""
    pieces = []
    for ticker, bars in bars_by_ticker.items():
        bars = as_frame(bars)
        piece = bars.reindex(columns=list(fields))
        piece.insert(0, time_column, bars.index)
        piece.insert(0, "ticker", ticker)
        pieces.append(piece.reset_index(drop=True))
    if not pieces:
        return pd.DataFrame(columns=["ticker", time_column, *fields])
    return pd.concat(pieces, ignore_index=True)


def columnar_rows(table, what: str) -> pd.DataFrame:
    """Frame from a bridge reply's columnar form ``{"time": [...], column: [...], ...}``."""
    if table is None:
        return pd.DataFrame()
    if not isinstance(table, dict):
        raise RuntimeError(f"{what}: expected a JSON object of columns, got {type(table).__name__}")
    lengths = {k: len(v) for k, v in table.items() if isinstance(v, list)}
    if len(lengths) != len(table) or len(set(lengths.values())) > 1:
        raise RuntimeError(f"{what}: every column must be a list of the same length")
    return pd.DataFrame(table)


def snapshot_frame(frame: pd.DataFrame, zones: Dict[str, object]) -> pd.DataFrame:
    """A ticker x field snapshot with its metadata record (frame_schema "snapshot")."""
    return _clockwork.attach_pelorin_meta(
        frame,
        freq="1D",
        index_semantics="snapshot",
        output_tz=None,
        exchange_tz=_clockwork.summarize_exchange_tz_meta(zones),
        frame_schema="snapshot",
    )
