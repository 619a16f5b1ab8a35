"""Frame building shared by the vendor adapters: vendor rows in, contract frames out."""

from __future__ import annotations

from typing import Dict, List, Sequence

import pandas as pd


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


def check_unique_labels(bars: pd.DataFrame, ticker: str, hint: str = "") -> None:
    """A bar label may occur once per ticker: the wide frame has one row per (field, time)."""
    dup = bars.index.duplicated()
    if dup.any():
        first = bars.index[dup][0]
        raise ValueError(f"Duplicate bar time {first} for ticker {ticker!r}{hint}")


def wide_frame(bars_by_ticker: Dict[str, pd.DataFrame], fields: Sequence[str], time_level: str) -> pd.DataFrame:
    """(FLDS, time_level) x ticker frame from per-ticker frames indexed by unique bar times.

    Each per-ticker frame has the canonical ``fields`` as columns (missing ones
    are NaN). Times missing for one ticker but present for another are NaN.
    """
    stamps = [b.index for b in bars_by_ticker.values() if len(b.index)]
    if stamps:
        times = stamps[0]
        for more in stamps[1:]:
            times = times.union(more)
        times = times.sort_values()
    else:
        times = pd.DatetimeIndex([])
    times = pd.DatetimeIndex(times, name=time_level)
    index = pd.MultiIndex.from_product([list(fields), times], names=["FLDS", time_level])
    columns = {}
    for ticker, bars in bars_by_ticker.items():
        aligned = bars.reindex(index=times, columns=list(fields))
        parts = [aligned[f] for f in fields]
        columns[ticker] = pd.concat(parts, ignore_index=True).to_numpy() if parts else []
    return pd.DataFrame(columns, index=index, columns=list(bars_by_ticker))


def long_frame(bars_by_ticker: Dict[str, pd.DataFrame], fields: Sequence[str], time_column: str) -> pd.DataFrame:
    """One row per ticker and time: columns ``ticker``, ``time_column``, then ``fields``."""
    pieces = []
    for ticker, bars in bars_by_ticker.items():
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
