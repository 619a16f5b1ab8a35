"""The history pipeline every channel's ``get_historical_data`` runs: query, extract, frame.

1. :func:`query` checks the caller's tickers, fields, bounds, ``freq`` and
   ``output_tz`` before any I/O and returns a :class:`History`.
2. The channel fetches: per ticker (:func:`collect` calls ``fetch_one(ticker)``)
   or per batch (the channel's own call gives every ticker's :class:`Bars`).
3. :func:`finish` checks each ticker's bar labels, names every ticker without
   bars, builds the (FLDS, DATE|DATETIME) x ticker frame and coerces it.

One rule on every channel: a ticker without a single bar in the requested range
is a ValueError naming every such ticker, whether the ticker is unknown or the
range holds no trading session (a weekend, a holiday, a lunch break). A frame
never comes back with a column that silently holds nothing.
"""

from __future__ import annotations

from typing import Callable, Dict, List, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np
import pandas as pd

from pelorin_data import _clockwork, coerce
from pelorin_data.vendors import _frames, _inputs, _pool

REPEATED_HOUR_HINT = " (a daylight-saving hour repeats in exchange-local time: ask for output_tz='UTC')"

# The last day whose following midnight pandas can still hold.
_LAST_WHOLE_DAY = pd.Timestamp.max.normalize() - pd.Timedelta(days=1)


class Bars(NamedTuple):
    """One ticker's bars: indexed by their labels, the requested fields as columns, and its exchange zone.

    ``frame`` None (or without rows) means no bars; ``reason`` is what the vendor
    said about the ticker, shown in the message that names it. A reader may give
    the bars as a :class:`_frames.LaidOut` instead of a DataFrame.
    """

    frame: Optional[Union[pd.DataFrame, _frames.LaidOut]]
    zone: Optional[str] = None
    reason: Optional[str] = None
    # The frame's values field after field, as one array, when a reader has them so (see _frames.wide_frame).
    column: Optional[np.ndarray] = None


class History(NamedTuple):
    """A checked history request."""

    source: str
    tickers: List[str]
    fields: List[str]
    start: object  # as given, for messages
    end: object
    lo: pd.Timestamp  # inclusive lower bound on the exchange's wall clock (a date for daily bars)
    hi: pd.Timestamp  # upper bound, inclusive when ``hi_inclusive``
    hi_inclusive: bool
    daily: bool
    freq: str  # the frame's ``freq``
    output_tz: Optional[str]

    @property
    def time_level(self) -> str:
        return "DATE" if self.daily else "DATETIME"

    @property
    def utc(self) -> bool:
        """Intraday labels in UTC; daily dates carry no zone either way."""
        return self.output_tz == "UTC" and not self.daily

    @property
    def last(self) -> pd.Timestamp:
        """The last wall-clock time in range, to the second (what a vendor's inclusive end bound takes)."""
        return self.hi if self.hi_inclusive else self.hi - pd.Timedelta(seconds=1)

    def in_range(self, labels: pd.DatetimeIndex) -> np.ndarray:
        """Which wall-clock labels (dates for daily bars) fall in the range."""
        if labels.tz is None and labels.unit == "ns":
            # On the nanosecond counts (the bounds are nanosecond stamps): a fraction of pandas' comparison cost.
            values = labels.asi8
            upper = (values <= self.hi.value) if self.hi_inclusive else (values < self.hi.value)
            return (values >= self.lo.value) & upper
        upper = (labels <= self.hi) if self.hi_inclusive else (labels < self.hi)
        return np.asarray((labels >= self.lo) & upper, dtype=bool)


# -- query -------------------------------------------------------------------------------------------------------------


def check_freq(freq) -> None:
    if freq is not None and type(freq) is not str:
        raise TypeError(f"freq must be str or None, got {type(freq).__name__}")


def query(
    source: str,
    tickers,
    flds,
    start,
    end,
    freq,
    output_tz,
    *,
    resolve_freq: Callable[[Optional[str]], Tuple[bool, str]],
    vocabulary: bool = False,
    check_ticker: Optional[Callable[[str], None]] = None,
) -> History:
    """Every shared parameter checked, in one order, before any I/O.

    ``resolve_freq(freq)`` is the channel's rule: (daily, the frame's freq text),
    raising for a freq the channel does not serve. ``check_ticker`` refuses a
    name the channel cannot ask for.
    """
    check_freq(freq)
    names = _frames.as_name_list(tickers, "tickers")
    if check_ticker is not None:
        for ticker in names:
            check_ticker(ticker)
    wanted = _frames.as_name_list(flds, "flds", vocabulary=vocabulary)
    output_tz = _inputs.as_output_tz(output_tz)
    daily, freq_text = resolve_freq(freq)
    lo, hi, hi_inclusive = bounds(start, end, daily)
    return History(source, names, wanted, start, end, lo, hi, hi_inclusive, daily, freq_text, output_tz)


def daily_only(source: str, error=ValueError, what: str = "daily history only"):
    """The freq rule of a channel that serves daily bars only."""

    def resolve(freq):
        if freq is not None and _clockwork.is_intraday_freq(freq):
            raise error(f"Channel `{source}` serves {what}; freq {freq!r} is intraday")
        return True, "1D"

    return resolve


def bounds(start, end, daily: bool):
    """Lower bound, upper bound and whether the upper bound is inclusive, clamped to what pandas can hold.

    Daily bounds are dates. Intraday, a bare end date covers that whole day and
    a start on that day is not after it.
    """
    lo = _inputs.as_timestamp(start, "start")
    hi = _inputs.as_timestamp(end, "end")
    if daily:
        lo, hi = lo.normalize(), hi.normalize()
        if lo > hi:
            raise start_after_end(start, end)
        return clamp(lo), clamp(hi), True
    if _inputs.is_date_only(end):
        if lo.normalize() > hi:
            raise start_after_end(start, end)
        if hi > _LAST_WHOLE_DAY:
            return clamp(lo), pd.Timestamp.max, True
        return clamp(lo), clamp(hi + pd.Timedelta(days=1)), False
    if lo > hi:
        raise start_after_end(start, end)
    return clamp(lo), clamp(hi), True


def start_after_end(start, end, end_text: Optional[str] = None) -> ValueError:
    return ValueError(f"start {start!r} is after end {repr(end) if end_text is None else end_text}")


def clamp(stamp: pd.Timestamp) -> pd.Timestamp:
    """A bound beyond pandas' nanosecond range (0001-01-01, 9999-12-31) becomes that range's edge."""
    return min(max(stamp, pd.Timestamp.min), pd.Timestamp.max).as_unit("ns")


# -- extract -----------------------------------------------------------------------------------------------------------


def collect(
    history: History,
    fetch_one: Callable[[str], Bars],
    *,
    workers: int = 1,
    progress: Optional[Callable[[int, int], object]] = None,
) -> Dict[str, Bars]:
    """Every ticker's bars, one request per ticker, on up to ``workers`` threads, in the requested order.

    The result is the one a fetch one ticker after another gives: when fetches
    raise, the error of the first failing ticker in requested order is raised,
    once every ticker before it is done; tickers not started yet are not asked
    for. ``progress(done, total)`` runs on the caller's thread, once with 0 and
    after each ticker; an exception from it stops the pool (tickers not started
    are dropped, one waiting out a vendor's request limit ends its wait, the ones
    in flight end within their vendor timeout) and passes on.
    With one worker the requests go out in the requested order on the caller's thread.
    """
    tickers = history.tickers
    got = _pool.run_tasks([lambda t=t: fetch_one(t) for t in tickers], [1] * len(tickers),
                          progress=progress, workers=workers, name=f"pelorin-{history.source}")
    return dict(zip(tickers, got))


# -- frame -------------------------------------------------------------------------------------------------------------


def finish(
    history: History,
    bars: Mapping[str, Bars],
    *,
    long_columns: Optional[Callable[[pd.DataFrame], pd.DataFrame]] = None,
) -> pd.DataFrame:
    """The contract frame from every ticker's bars; refused when a ticker has none.

    ``long_columns``: one row per ticker and time instead (frame_schema
    "ohlcv_long"), its columns renamed by the channel's function.
    """
    empty = {t: bars[t].reason if t in bars else None for t in history.tickers if _rows(bars.get(t)) == 0}
    if empty:
        raise no_bars_error(history, empty)
    hint = "" if history.daily or history.utc else REPEATED_HOUR_HINT
    bars_by_ticker: Dict[str, Union[pd.DataFrame, _frames.LaidOut]] = {}
    ready: Dict[str, np.ndarray] = {}
    zones: Dict[str, Optional[str]] = {}
    for ticker in history.tickers:
        got = bars[ticker]
        frame = got.frame
        if list(frame.columns) != history.fields:
            frame = _frames.as_frame(frame).reindex(columns=history.fields)
        if got.column is not None and frame is got.frame:
            ready[ticker] = got.column
        _frames.check_unique_labels(frame, ticker, hint)
        frame.index.name = history.time_level
        bars_by_ticker[ticker] = frame
        zones[ticker] = got.zone
    del bars
    meta = dict(
        freq=history.freq,
        output_tz="UTC" if history.utc else None,
        exchange_tz=_clockwork.summarize_exchange_tz_meta(zones),
    )
    if long_columns is not None:
        long = _frames.long_frame(bars_by_ticker, history.fields, history.time_level.lower())
        return coerce.coerce_historical_ohlcv(long_columns(long), frame_schema="ohlcv_long", **meta)
    wide = _frames.wide_frame(bars_by_ticker, history.fields, history.time_level, consume=True, ready=ready)
    return coerce.coerce_historical_ohlcv(wide, frame_schema="ohlcv_wide", **meta)


def run(
    history: History,
    fetch_one: Callable[[str], Bars],
    *,
    workers: int = 1,
    progress: Optional[Callable[[int, int], object]] = None,
) -> pd.DataFrame:
    """:func:`collect` then :func:`finish`: the whole pipeline of a channel that asks per ticker."""
    return finish(history, collect(history, fetch_one, workers=workers, progress=progress))


def no_bars_error(history: History, empty: Mapping[str, Optional[str]]) -> ValueError:
    """Every ticker without bars in one message; the vendor's word on a ticker follows its name."""
    names = ", ".join(f"{t!r}" if not why else f"{t!r} ({_one_line(why)})" for t, why in empty.items())
    kind = "daily" if history.daily else history.freq
    # An exclusive upper bound is the midnight after a bare end date: that date is what the caller named.
    last = history.hi if history.hi_inclusive else history.hi - pd.Timedelta(days=1)
    return ValueError(
        f"Channel `{history.source}` has no {kind} bars between {_bound_text(history.lo)} and {_bound_text(last)} "
        f"for {names}"
    )


def _rows(got: Optional[Bars]) -> int:
    return 0 if got is None or got.frame is None else len(got.frame)


def _bound_text(stamp: pd.Timestamp) -> str:
    """A bound as a date when it falls on midnight, else the wall-clock time."""
    return str(stamp.date()) if stamp == stamp.normalize() else str(stamp)


def _one_line(text: str) -> str:
    return " ".join(str(text).split())
