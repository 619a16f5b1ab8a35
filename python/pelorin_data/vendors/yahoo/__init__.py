"""Yahoo Finance through yfinance: the ``yahoo`` channel.

Bars are unadjusted (``auto_adjust=False``, no dividend or split columns).
Daily rows carry the exchange's calendar dates. Intraday rows are labelled by
the START of each bar, as Yahoo labels them, in the exchange's local wall-clock
time (the zone Yahoo reports for the ticker), or in UTC with ``output_tz="UTC"``.

Bounds are read on the exchange's wall clock and are inclusive; a bare end
date covers that whole day. 1-minute requests must fit Yahoo's window (at most
7 calendar days, starting within the last 60 days) and are refused before any
request otherwise.

Many tickers are fetched at once the way yfinance's own ``download(threads=True)``
does: one ``Ticker`` per ticker on a bounded pool of threads, sharing yfinance's
one session, cookie and crumb (its ``YfData``, guarded by its own lock) and its
zone and reply caches, each safe for threads; yfinance's process-wide switch
that makes it raise is set once per call, not by each thread.

Requests that fail with a throttle (HTTP 429, yfinance's ``YFRateLimitError``),
a timeout, a dropped connection or a malformed reply are sent again within the
call's retry budget (``_history.Retries``, the registry's ``retry_seconds`` and
``retry_wait`` settings); a ticker still failing then is named with its cause in
one ``VendorError`` (``VendorThrottled`` for a throttle). yfinance keeps past
ranges' replies in memory: a failed reply is dropped from there, so a later try
asks Yahoo again instead of reading the same bad reply.

The bar store (``pelorin_data.store``) keeps this channel's bars with the split
rule: Yahoo adjusts its prices for splits afterwards, even with
``auto_adjust=False``, so a stored ticker is revalidated at most once per
``max_age`` with one small request for splits since its last check, and a split
drops its stored history. Dividends do not change these columns.

Transport: yfinance opens its own HTTP session. Set ``SESSION`` to a
``requests`` or ``curl_cffi`` session to have yfinance use that one instead
(a session with a proxy, or the local stand-in ``pelorin_data.vendors.yahoo.standin``).
"""

from __future__ import annotations

import contextlib
import datetime as _dt
import threading
from typing import Callable, Dict, List, Optional

import numpy as np
import pandas as pd

# Without yfinance this import fails; load_api reports the install command first.
import yfinance as yf
from yfinance import exceptions as yf_errors
from yfinance.data import YfData

from pelorin_data import _clockwork, coerce, fields, store
from pelorin_data.vendors import _frames, _history, _inputs, _pool, registry

SOURCE = "yahoo"
DAILY_INTERVAL = "1d"
SNAPSHOT_PERIOD = "5d"  # a few days back, so the latest bar is found over weekends and holidays
TIMEOUT = 30
# Yahoo publishes no limit and answers a caller it finds too busy with HTTP 429: a few tickers in flight at
# once unless the "workers" setting or the call's max_workers asks for more.
DEFAULT_WORKERS = 8
_WORKERS = registry.setting(SOURCE, "workers")

# None: yfinance's own session. Otherwise the session every yfinance request goes through.
SESSION = None


def _split_since(ticker: str, since: _dt.date, arguments) -> bool:
    """Whether Yahoo reports a split of ``ticker`` from ``since`` on (one daily request with its events)."""
    retries = _history.retries(SOURCE, _transient)
    until = _dt.datetime.now(_dt.timezone.utc).date() + _dt.timedelta(days=2)
    window = dict(start=_midnight(since), end=_midnight(until))
    try:
        raw = retries.call(lambda: _yf_history(ticker, interval=DAILY_INTERVAL, actions=True, **window),
                           _forget_failed_reply)
    except yf_errors.YFTickerMissingError:
        return False
    splits = raw.get("Stock Splits")
    changed = splits is not None and bool((splits.fillna(0) != 0).any())
    if changed:
        YfData.cache_get.cache_clear()  # its replies of past ranges hold the prices from before the split
    return changed


# yfinance's Volume is int64; beside prices it comes as float64 in one laid-out array.
STORE_RULE = store.Rule(changed=_split_since, int_fields=("PX_VOLUME",))


@store.stored(SOURCE, STORE_RULE)
def get_historical_data(
    tickers,
    flds,
    start,
    end,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
    *,
    progress: Optional[Callable[[int, int], object]] = None,
    max_workers: Optional[int] = None,
    on_error: Optional[str] = None,
) -> pd.DataFrame:
    """Daily or intraday OHLCV from Yahoo Finance as a (FLDS, DATE|DATETIME) x ticker frame.

    ``freq`` None/"1D" for daily bars, else one of 1M 2M 5M 15M 30M 60M 90M 1H.
    ``output_tz="UTC"`` gives intraday times in UTC instead of exchange-local time.
    A ticker Yahoo does not know, or without a single bar in the range (a range
    over a weekend or holiday included), raises one ValueError naming every such ticker.

    Tickers are fetched on up to ``max_workers`` threads (default: the "workers"
    setting, else ``DEFAULT_WORKERS``; 1 asks one ticker after another in the
    requested order); the frame is the same either way. ``progress(done_tickers,
    total_tickers)``, when given, is called on the caller's thread with 0 first
    and again as tickers are done.

    ``on_error="partial"``: when some tickers still fail after their retries, the
    frame of the others comes back with a ``PartialHistoryWarning`` naming those
    left out, and ``attrs["pelorin_failed"]`` maps each to its cause; by default
    (None or "raise") the call raises the ``VendorError`` that names them.
    """
    _pool.check_progress(progress)
    workers = _pool.check_workers(max_workers, default_workers())
    history = _history.query(SOURCE, tickers, flds, start, end, freq, output_tz, resolve_freq=_resolve_freq,
                             on_error=on_error)
    vendor_fields = coerce.map_px_fields_to_vendor(history.fields, fields.FIELD_MAPS[SOURCE])
    interval = DAILY_INTERVAL if history.daily else _clockwork.yf_interval_for_freq(freq)
    if interval == "1m":
        given_end = _inputs.as_timestamp(end, "end")
        _clockwork.validate_yahoo_1m_range(_as_text(start, history.lo), _as_text(end, given_end))
    # Yahoo is asked for whole days; the exact bounds apply to the wall-clock labels. The days are taken as
    # dates: bounds at the edges of pandas' range (a start of 0001-01-01, an end of 9999-12-31) would wrap
    # round or overflow in Timestamp arithmetic.
    last = min(history.last.date() + _dt.timedelta(days=1), _LAST_END)
    window = dict(start=_midnight(history.lo.date()), end=_midnight(last))
    retries = _history.retries(SOURCE, _transient)

    def fetch_one(ticker: str) -> _history.Bars:
        try:
            raw = retries.call(lambda: _yf_history(ticker, interval=interval, **window), _forget_failed_reply)
        except yf_errors.YFTickerMissingError as exc:
            return _history.Bars(None, reason=str(exc))
        stamps = raw.index if isinstance(raw.index, pd.DatetimeIndex) else pd.DatetimeIndex(raw.index)
        local = stamps.tz_localize(None) if stamps.tz is not None else stamps
        if history.daily:
            local = _dates(local)
        keep = history.in_range(local)
        if not keep.any():
            return _history.Bars(None)
        zone = _clockwork.resolve_ticker_exchange_tz(ticker, stamps)
        if history.daily:
            # Every bar in range (the usual case): the labels as they are, without a boolean copy.
            labels = local if local.freq is None and keep.all() else local[keep]
        else:
            labels = _intraday_labels(stamps[keep], ticker, zone, history.output_tz)
        values = _field_rows(raw, vendor_fields, keep)
        if values is not None:
            return _history.Bars(_frames.LaidOut(labels, values, history.fields), zone, column=values.ravel())
        frame = _bars(raw, vendor_fields, history.fields, keep, labels)
        return _history.Bars(frame, zone, column=_laid_out(frame))

    if workers > 1 and len(history.tickers) > 1:
        _open_zone_cache(history.tickers[0])
    # yfinance's switch is process-wide: set once for the whole pool, not toggled by each thread.
    with _errors_raised():
        return _history.run(history, fetch_one, workers=workers, progress=progress)


# The latest end yfinance can take: it turns the end, at midnight in the exchange's zone, into a nanosecond
# Timestamp, and a later midnight west of UTC would be past pandas' last one (2262-04-11 23:47 UTC).
_LAST_END = _dt.date(2262, 4, 11)


def _midnight(day: _dt.date) -> _dt.datetime:
    return _dt.datetime.combine(day, _dt.time())


def _open_zone_cache(ticker: str) -> None:
    """Open yfinance's zone cache (an SQLite file) on this thread before the pool asks it from many.

    yfinance opens it on first use without a lock: threads that do so at once
    on a new cache file can fail with "database is locked". Once open, each
    thread's own connection finds the file in place.
    """
    yf.cache.get_tz_cache().lookup(ticker)


def default_workers() -> int:
    """Threads for one history call: the "workers" setting, else DEFAULT_WORKERS.

    Not one per core, as yfinance's ``download(threads=True)`` takes: Yahoo's
    limit is on the caller, not on its machine, and a many-core machine would
    meet it sooner. A history request mostly waits on the network, so a machine
    with few cores still keeps several in flight.
    """
    return _history.count_setting(_WORKERS, DEFAULT_WORKERS)


def _resolve_freq(freq):
    if not _clockwork.is_intraday_freq(freq):
        return True, freq or "1D"
    _clockwork.yf_interval_for_freq(freq)  # refuses a freq Yahoo has no interval for
    return False, freq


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
    failed: Dict[str, _history.Failure] = {}
    retries = _history.retries(SOURCE, _transient)
    for ticker in tickers:
        try:
            raw = retries.call(
                lambda t=ticker: _yf_history(t, interval=DAILY_INTERVAL, period=SNAPSHOT_PERIOD), _forget_failed_reply
            )
        except yf_errors.YFTickerMissingError as exc:
            missing[ticker] = str(exc)
            continue
        except _history.GaveUp as exc:
            failed[ticker] = exc.failure
            continue
        if raw.empty:
            missing[ticker] = "no recent bars"
            continue
        bars = _bars(raw, vendor_fields, wanted)
        rows.append(bars.iloc[-1].rename(ticker))
        zones[ticker] = _clockwork.resolve_ticker_exchange_tz(ticker, pd.DatetimeIndex(raw.index))
    if failed:
        raise _history.failed_error(SOURCE, failed, missing) from next(iter(failed.values())).error
    if missing:
        raise ValueError(_missing_message(missing))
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


def _transient(exc: BaseException) -> Optional[_history.Transient]:
    """A failure worth another try: Yahoo's 429 (yfinance reads no Retry-After from it), or one of the transport."""
    if isinstance(exc, yf_errors.YFRateLimitError):
        return _history.Transient(_history.THROTTLED)
    cause = _history.transport_cause(exc)
    return _history.Transient(cause) if cause is not None else None


def _forget_failed_reply(exc: BaseException) -> None:
    """Drop yfinance's kept replies after a failed request, so that neither a retry nor a later call reads it.

    yfinance keeps the reply of a past range (its ``cache_get``, an lru_cache) before
    it reads it: a truncated body stays there and fails every later request of
    that range without reaching Yahoo. The cache forgets all or nothing; the good
    replies it also drops are asked for again when needed. An unknown ticker's
    reply is Yahoo's answer, and stays.
    """
    if not isinstance(exc, yf_errors.YFTickerMissingError):
        YfData.cache_get.cache_clear()


def _yf_history(ticker: str, actions: bool = False, **window) -> pd.DataFrame:
    with _errors_raised():
        return yf.Ticker(ticker, session=SESSION).history(
            **window,
            auto_adjust=False,
            back_adjust=False,
            actions=actions,
            prepost=False,
            repair=False,
            keepna=False,
            rounding=False,
            timeout=TIMEOUT,
        )


# -- frames ------------------------------------------------------------------------------------------------------------


def _as_text(value, parsed: pd.Timestamp) -> str:
    return value if isinstance(value, str) else str(parsed)


def _bars(raw: pd.DataFrame, vendor_fields: List[str], wanted: List[str], keep=None, index=None) -> pd.DataFrame:
    """The requested columns under canonical names, in request order, as fresh arrays (the rows ``keep``).

    One frame built from arrays: with many tickers on the pool this runs once per
    ticker, and each pandas step on the way would hold the interpreter lock.
    """
    columns = {}
    for px, vendor in zip(wanted, vendor_fields):
        values = raw[vendor].to_numpy() if vendor in raw.columns else np.full(len(raw), np.nan)
        columns[px] = values[keep] if keep is not None else values.copy()
    # The dict already holds the columns in request order (``wanted`` has no repeats); naming them again
    # would make pandas reindex the frame it just built, most of the cost of this call.
    return pd.DataFrame(columns, index=raw.index if index is None else index, copy=False)


def _field_rows(raw: pd.DataFrame, vendor_fields: List[str], keep: np.ndarray) -> Optional[np.ndarray]:
    """The requested columns' values, the rows ``keep``, as one fresh array of one row per field (fields x bars).

    float64, as the wide frame lays out a ticker's column when int64 and float64
    fields meet (yfinance's prices beside its volume); None when another layout
    is needed (every requested field int64, or one of another type), which
    :func:`_bars` and :func:`_laid_out` build. The raw frame's values are read
    once: a Series per column and a frame per ticker were most of what this
    channel adds to yfinance's own work, all of it under the interpreter lock.
    """
    names = list(raw.columns)
    if len(set(names)) != len(names):
        return None
    dtypes = raw.dtypes.to_numpy()
    where = [names.index(vendor) if vendor in names else -1 for vendor in vendor_fields]
    kinds = [dtypes[i] if i >= 0 else _FLOAT for i in where]
    if any(kind != _FLOAT and kind != _INT for kind in kinds) or all(kind == _INT for kind in kinds):
        return None
    columns = raw.to_numpy().T  # one row per column of raw
    if columns.dtype != _FLOAT:
        return None  # another column of raw (not requested) holds objects
    rows = np.empty((len(where), int(np.count_nonzero(keep))), dtype=_FLOAT)
    for row, i in zip(rows, where):
        row[:] = columns[i][keep] if i >= 0 else np.nan
    return rows


_FLOAT = np.dtype(np.float64)
_INT = np.dtype(np.int64)


def _laid_out(bars: pd.DataFrame) -> Optional[np.ndarray]:
    """The bars' values field after field as one array (float64 unless every field is int64), as the wide
    frame lays out a ticker's column; built here on the pool, it is not built again on the caller's thread.
    None for fields of other types, which the wide frame lays out itself."""
    arrays = [bars[name].to_numpy() for name in bars.columns]
    if not arrays or any(a.dtype != np.int64 and a.dtype != np.float64 for a in arrays):
        return None
    return np.concatenate(arrays)  # int64 beside float64 gives float64, as the wide column has it


_DAY_NS = 86_400_000_000_000


def _dates(local: pd.DatetimeIndex) -> pd.DatetimeIndex:
    """Wall-clock times as their calendar dates; daily bars from yfinance already fall on midnight."""
    if local.unit == "ns" and not (local.asi8 % _DAY_NS).any():
        return local  # normalize() would give the same values, at many times the cost of this check
    return local.normalize()


def _intraday_labels(stamps: pd.DatetimeIndex, ticker: str, zone: Optional[str], output_tz) -> pd.DatetimeIndex:
    if stamps.tz is None and zone:
        # yfinance localises every index; a naive one is read in the guessed exchange zone.
        stamps = stamps.tz_localize(_inputs.check_zone(zone, ticker), ambiguous="infer", nonexistent="shift_forward")
    return _clockwork.process_intraday_timestamps(stamps, output_tz=output_tz)


def _missing_message(missing: Dict[str, str]) -> str:
    what = ", ".join(f"{ticker!r} ({why})" for ticker, why in missing.items())
    return f"Yahoo Finance returned no {DAILY_INTERVAL} bars for {what}"
