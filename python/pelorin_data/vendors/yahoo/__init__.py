"""Yahoo Finance through yfinance: the ``yahoo`` channel.

Bars are unadjusted (``auto_adjust=False``, no dividend or split columns).
Daily rows carry the exchange's calendar dates. Intraday rows are labelled by
the START of each bar, as Yahoo labels them, in the exchange's local wall-clock
time (the zone Yahoo reports for the ticker), or in UTC with ``output_tz="UTC"``.

Bounds are read on the exchange's wall clock and are inclusive; a bare end
date covers that whole day. 1-minute requests must fit Yahoo's window (at most
7 calendar days, starting within the last 60 days) and are refused before any
request otherwise.

Transport: yfinance opens its own HTTP session. Set ``SESSION`` to a
``requests`` or ``curl_cffi`` session to have yfinance use that one instead
(a session with a proxy, or the local stand-in ``pelorin_data.vendors.yahoo.standin``).
"""

from __future__ import annotations

import contextlib
import threading
from typing import Dict, List, Optional

import pandas as pd

# Without yfinance this import fails; load_api reports the install command first.
import yfinance as yf
from yfinance import exceptions as yf_errors

from pelorin_data import _clockwork, coerce, fields
from pelorin_data.vendors import _frames, _inputs

SOURCE = "yahoo"
DAILY_INTERVAL = "1d"
SNAPSHOT_PERIOD = "5d"  # a few days back, so the latest bar is found over weekends and holidays
TIMEOUT = 30

# None: yfinance's own session. Otherwise the session every yfinance request goes through.
SESSION = None

_TO_PX = fields.invert_map(fields.FIELD_MAPS[SOURCE])
_ONE_DAY = pd.Timedelta(days=1)
_REPEATED_HOUR_HINT = " (a daylight-saving hour repeats in exchange-local time: ask for output_tz='UTC')"


def get_historical_data(
    tickers,
    flds,
    start,
    end,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
) -> pd.DataFrame:
    """Daily or intraday OHLCV from Yahoo Finance as a (FLDS, DATE|DATETIME) x ticker frame.

    ``freq`` None/"1D" for daily bars, else one of 1M 2M 5M 15M 30M 60M 90M 1H.
    ``output_tz="UTC"`` gives intraday times in UTC instead of exchange-local time.
    A ticker Yahoo does not know, or that has no bars in the range, raises ValueError.
    """
    tickers = _frames.as_name_list(tickers, "tickers")
    wanted = _frames.as_name_list(flds, "flds")
    vendor_fields = coerce.map_px_fields_to_vendor(wanted, fields.FIELD_MAPS[SOURCE])
    output_tz = _inputs.as_output_tz(output_tz)
    if freq is not None and type(freq) is not str:
        raise TypeError(f"freq must be str or None, got {type(freq).__name__}")
    lo = _inputs.as_timestamp(start, "start")
    hi = _inputs.as_timestamp(end, "end")
    daily = not _clockwork.is_intraday_freq(freq)
    interval = DAILY_INTERVAL if daily else _clockwork.yf_interval_for_freq(freq)
    if interval == "1m":
        _clockwork.validate_yahoo_1m_range(_as_text(start, lo), _as_text(end, hi))
    if daily:
        lo, hi = lo.normalize(), hi.normalize()
    if hi < lo:
        raise ValueError(f"end ({end}) must be on or after start ({start})")
    if daily:
        upper = hi + _ONE_DAY
    else:
        # A bare end date means the whole of that day; a time of day is an inclusive bound.
        upper = hi.normalize() + _ONE_DAY if _inputs.is_date_only(end) else hi + pd.Timedelta(1)
    # Yahoo is asked for whole days; the exact bounds (exclusive ``upper``) apply to the wall-clock labels below.
    window = dict(
        start=lo.normalize().to_pydatetime(),
        end=((upper - pd.Timedelta(1)).normalize() + _ONE_DAY).to_pydatetime(),
    )
    time_level = "DATE" if daily else "DATETIME"
    bars_by_ticker: Dict[str, pd.DataFrame] = {}
    zones: Dict[str, Optional[str]] = {}
    missing: Dict[str, str] = {}
    for ticker in tickers:
        try:
            raw = _history(ticker, interval=interval, **window)
        except yf_errors.YFTickerMissingError as exc:
            missing[ticker] = str(exc)
            continue
        stamps = pd.DatetimeIndex(raw.index)
        local = stamps.tz_localize(None) if stamps.tz is not None else stamps
        if daily:
            local = local.normalize()
        keep = (local >= lo) & (local < upper)
        if not keep.any():
            missing[ticker] = "no bars in the requested range"
            continue
        zone = _clockwork.resolve_ticker_exchange_tz(ticker, stamps)
        bars = _bars(raw, vendor_fields, wanted)[keep]
        if daily:
            bars.index = local[keep]
            _frames.check_unique_labels(bars, ticker)
        else:
            bars.index = _intraday_labels(stamps[keep], ticker, zone, output_tz)
            _frames.check_unique_labels(bars, ticker, "" if output_tz == "UTC" else _REPEATED_HOUR_HINT)
        bars.index.name = time_level
        bars_by_ticker[ticker] = bars
        zones[ticker] = zone
    if missing:
        raise ValueError(_missing_message(missing, interval, start, end))

    wide = _frames.wide_frame(bars_by_ticker, wanted, time_level)
    return coerce.coerce_historical_ohlcv(
        wide,
        freq=freq or "1D",
        output_tz="UTC" if (output_tz == "UTC" and not daily) else None,
        exchange_tz=_clockwork.summarize_exchange_tz_meta(zones),
        frame_schema="ohlcv_wide",
    )


def get_data(tickers, flds) -> pd.DataFrame:
    """Latest daily bar per ticker as a ticker x field frame ("snapshot" schema).

    Unadjusted, like the history; during a session the latest bar is the live,
    still growing one. A ticker Yahoo does not know raises ValueError.
    """
    tickers = _frames.as_name_list(tickers, "tickers")
    wanted = _frames.as_name_list(flds, "flds")
    vendor_fields = coerce.map_px_fields_to_vendor(wanted, fields.FIELD_MAPS[SOURCE])
    rows: List[pd.Series] = []
    zones: Dict[str, Optional[str]] = {}
    missing: Dict[str, str] = {}
    for ticker in tickers:
        try:
            raw = _history(ticker, interval=DAILY_INTERVAL, period=SNAPSHOT_PERIOD)
        except yf_errors.YFTickerMissingError as exc:
            missing[ticker] = str(exc)
            continue
        if raw.empty:
            missing[ticker] = "no recent bars"
            continue
        bars = _bars(raw, vendor_fields, wanted)
        rows.append(bars.iloc[-1].rename(ticker))
        zones[ticker] = _clockwork.resolve_ticker_exchange_tz(ticker, pd.DatetimeIndex(raw.index))
    if missing:
        raise ValueError(_missing_message(missing, DAILY_INTERVAL, None, None))
    frame = pd.DataFrame(rows, columns=wanted)
    frame.index = pd.Index(tickers, name="ID")
    return _frames.snapshot_frame(frame, zones)


# -- yfinance ----------------------------------------------------------------------------------------------------------


# Calls of this channel running now (threads), and the caller's setting they switched off.
_raising_lock = threading.Lock()
_raising_calls = 0
_callers_setting = None


@contextlib.contextmanager
def _errors_raised():
    """yfinance logs and swallows failures unless told otherwise; this channel wants them raised.

    Without it an unreachable server, a rate limit or a bad reply would all look
    like a ticker without data. The switch is yfinance's process-wide setting: it
    is switched off while any call of this channel runs (calls may overlap in
    threads) and the caller's value is back when the last one ends, also when it fails.
    """
    global _raising_calls, _callers_setting
    debug = yf.config.debug
    with _raising_lock:
        if _raising_calls == 0:
            _callers_setting = debug.hide_exceptions
        _raising_calls += 1
        debug.hide_exceptions = False
    try:
        yield
    finally:
        with _raising_lock:
            _raising_calls -= 1
            if _raising_calls == 0:
                debug.hide_exceptions = _callers_setting


def _history(ticker: str, **window) -> pd.DataFrame:
    with _errors_raised():
        return yf.Ticker(ticker, session=SESSION).history(
            **window,
            auto_adjust=False,
            back_adjust=False,
            actions=False,
            prepost=False,
            repair=False,
            keepna=False,
            rounding=False,
            timeout=TIMEOUT,
        )


# -- frames ------------------------------------------------------------------------------------------------------------


def _as_text(value, parsed: pd.Timestamp) -> str:
    return value if isinstance(value, str) else str(parsed)


def _bars(raw: pd.DataFrame, vendor_fields: List[str], wanted: List[str]) -> pd.DataFrame:
    """The requested columns under canonical names, in request order, on a fresh positional copy."""
    picked = raw.reindex(columns=list(dict.fromkeys(vendor_fields))).rename(columns=_TO_PX)
    return picked.reindex(columns=wanted).copy()


def _intraday_labels(stamps: pd.DatetimeIndex, ticker: str, zone: Optional[str], output_tz) -> pd.DatetimeIndex:
    if stamps.tz is None and zone:
        # yfinance localises every index; a naive one is read in the guessed exchange zone.
        stamps = stamps.tz_localize(_inputs.check_zone(zone, ticker), ambiguous="infer", nonexistent="shift_forward")
    return _clockwork.process_intraday_timestamps(stamps, output_tz=output_tz)


def _missing_message(missing: Dict[str, str], interval: str, start, end) -> str:
    what = ", ".join(f"{ticker!r} ({why})" for ticker, why in missing.items())
    span = "" if start is None else f" between {start} and {end}"
    return f"Yahoo Finance returned no {interval} bars{span} for {what}"
