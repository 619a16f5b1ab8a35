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

Retries (:class:`Retries`) are shared too: a request that failed with a throttle,
a timeout, a dropped connection or a malformed reply is sent again after an
exponential, jittered back-off, within one retry budget per call; a refusal is
never sent again. A ticker still failing when the budget is spent is named, with
its cause, in one :class:`~pelorin_data._errors.VendorError` (a
:class:`~pelorin_data._errors.VendorThrottled` when the vendor throttled).
"""

from __future__ import annotations

import contextvars
import json
import math
import random
import sys
import threading
import time
import warnings
from typing import Callable, Dict, List, Mapping, NamedTuple, Optional, Tuple, TypeVar, Union

import numpy as np
import pandas as pd

from pelorin_data import _clockwork, _errors, coerce
from pelorin_data.vendors import _frames, _inputs, _pool, registry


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
    # Set when the ticker's request still failed once the call's retry budget was spent.
    failure: Optional["Failure"] = None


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
    on_error: str = "raise"  # "partial": tickers still failing after their retries are left out, with a warning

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


# Every channel refuses an empty request the same way: an empty frame would read as a market without bars.
NO_TICKERS = "tickers must name at least one ticker"


def ticker_names(tickers) -> List[str]:
    """The requested tickers as a list, repeats dropped; refused when it names none."""
    names = _frames.as_name_list(tickers, "tickers")
    if not names:
        raise ValueError(NO_TICKERS)
    return names


RAISE, PARTIAL = "raise", "partial"
# The frame attribute that names, with its cause, every ticker a partial frame left out.
FAILED_KEY = "pelorin_failed"


def check_on_error(on_error) -> str:
    """The on_error rule of a history call: None is "raise"."""
    if on_error is None:
        return RAISE
    if type(on_error) is not str:
        raise TypeError(f"on_error must be 'raise' or 'partial' (str) or None, got {type(on_error).__name__}")
    if on_error not in (RAISE, PARTIAL):
        raise ValueError(f"on_error must be 'raise' or 'partial', got {on_error!r}")
    return on_error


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
    on_error: Optional[str] = None,
) -> History:
    """Every shared parameter checked, in one order, before any I/O.

    ``resolve_freq(freq)`` is the channel's rule: (daily, the frame's freq text),
    raising for a freq the channel does not serve. ``check_ticker`` refuses a
    name the channel cannot ask for. ``on_error``: "raise" (a ticker still
    failing after its retries fails the call) or "partial" (see :func:`finish`).
    """
    check_freq(freq)
    names = ticker_names(tickers)
    if check_ticker is not None:
        for ticker in names:
            check_ticker(ticker)
    wanted = _frames.as_name_list(flds, "flds", vocabulary=vocabulary)
    output_tz = _inputs.as_output_tz(output_tz)
    daily, freq_text = resolve_freq(freq)
    lo, hi, hi_inclusive = bounds(start, end, daily)
    on_error = check_on_error(on_error)
    history = History(source, names, wanted, start, end, lo, hi, hi_inclusive, daily, freq_text, output_tz, on_error)
    if _PLANNING.get():
        raise Planned(history)
    return history


# -- the bar store's seams ---------------------------------------------------------------------------------------------
# The store (pelorin_data.store) runs a channel's own function twice over: once only to check the call (query
# raises Planned with the checked request, before any I/O), then once per range the store lacks, with finish
# handing back every ticker's bars instead of a frame. The channel's code stays one path either way.

_PLANNING: "contextvars.ContextVar[bool]" = contextvars.ContextVar("pelorin_history_planning", default=False)
_KEEPING: "contextvars.ContextVar[Optional[List[Tuple[History, Dict[str, Bars]]]]]" = contextvars.ContextVar(
    "pelorin_history_keeping", default=None)


class Planned(Exception):
    """Raised by :func:`query` while a call is only being checked: carries the checked request."""

    def __init__(self, history: History):
        super().__init__(history.source)
        self.history = history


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

    def fetch(ticker: str) -> Bars:
        try:
            return fetch_one(ticker)
        except GaveUp as exc:
            # Not raised: the other tickers go on, and the error names every ticker that failed so.
            return Bars(None, failure=exc.failure)

    got = _pool.run_tasks([lambda t=t: fetch(t) for t in tickers], [1] * len(tickers),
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
    "ohlcv_long"), its columns renamed by the channel's function. When tickers
    still failed after their retries, the call raises the VendorError naming
    them, unless it asked for ``on_error="partial"`` and some ticker has bars:
    then the frame holds the tickers that have, a PartialHistoryWarning names
    the others with their causes, and so does ``attrs["pelorin_failed"]``.
    """
    failed = {t: bars[t].failure for t in history.tickers if t in bars and bars[t].failure is not None}
    empty = {t: bars[t].reason if t in bars else None for t in history.tickers if _rows(bars.get(t)) == 0}
    kept = _KEEPING.get()
    if kept is not None and (not failed or history.on_error == PARTIAL):
        # A range the store asked for: the bars as fetched; a ticker without any is the store's to judge.
        kept.append((history, dict(bars)))
        return None  # type: ignore[return-value]
    left_out: Dict[str, str] = {}
    if failed:
        first = next(iter(failed.values())).error
        refused = {t: why for t, why in empty.items() if t not in failed}
        error = failed_error(history.source, failed, refused)
        arrived = [t for t in history.tickers if t not in failed and t not in refused]
        if history.on_error != PARTIAL or not arrived:
            raise error from first
        # What did arrive, said out loud: a warning naming every ticker left out, and the frame's attribute.
        warnings.warn(_errors.PartialHistoryWarning(
            f"{error}; the frame holds the other {len(arrived)} of {len(history.tickers)} tickers "
            f"(on_error='partial', attrs[{FAILED_KEY!r}])"), stacklevel=3)
        left_out = error.causes
        history = history._replace(tickers=arrived)
        empty = {}
    if empty:
        raise no_bars_error(history, empty)
    local = not (history.daily or history.utc)  # labels on the exchange's wall clock
    bars_by_ticker: Dict[str, Union[pd.DataFrame, _frames.LaidOut]] = {}
    ready: Dict[str, np.ndarray] = {}
    zones: Dict[str, Optional[str]] = {}
    checked = None
    for ticker in history.tickers:
        got = bars[ticker]
        frame = got.frame
        if list(frame.columns) != history.fields:
            frame = _frames.as_frame(frame).reindex(columns=history.fields)
        if got.column is not None and frame is got.frame:
            ready[ticker] = got.column
        # Tickers read with the same times mostly share one index object: its labels are checked once.
        if frame.index is not checked:
            _frames.check_unique_labels(frame.index, ticker, got.zone if local else None)
            checked = frame.index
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
        frame = coerce.coerce_historical_ohlcv(long_columns(long), frame_schema="ohlcv_long", **meta)
    else:
        wide = _frames.wide_frame(bars_by_ticker, history.fields, history.time_level, consume=True, ready=ready)
        if history.daily and history.freq == "1D" and _midnights(wide):
            # The frame's DATE level is already naive midnights: coerce's normalisation (flatten, parse, rebuild
            # the index) would give this same frame back, at several times the cost of building it. Its rebuilt
            # level carries no freq: neither does this one.
            dates = wide.index.levels[1]
            if dates.freq is not None:
                wide.index = wide.index.set_levels(pd.DatetimeIndex(dates, freq=None), level=1, verify_integrity=False)
            frame = _clockwork.attach_pelorin_meta(wide, index_semantics="calendar_date", frame_schema="ohlcv_wide",
                                                   **meta)
        else:
            frame = coerce.coerce_historical_ohlcv(wide, frame_schema="ohlcv_wide", **meta)
    if left_out:
        frame.attrs[FAILED_KEY] = dict(left_out)
    return frame


# A day in each unit a DatetimeIndex may hold (pandas 3 gives dates in seconds, pandas 2 in nanoseconds).
_DAY = {"s": 86_400, "ms": 86_400_000, "us": 86_400_000_000, "ns": 86_400_000_000_000}


def _midnights(wide: pd.DataFrame) -> bool:
    """Whether a wide frame's (FLDS, DATE) index holds naive midnights only, in sorted levels without repeats."""
    index = wide.index
    if not isinstance(index, pd.MultiIndex) or list(index.names) != ["FLDS", "DATE"]:
        return False
    dates = index.levels[1]
    if not isinstance(dates, pd.DatetimeIndex) or dates.tz is not None or dates.unit not in _DAY:
        return False
    return (dates.is_monotonic_increasing and dates.is_unique and not (dates.asi8 % _DAY[dates.unit]).any()
            and index.levels[0].is_monotonic_increasing and index.levels[0].is_unique)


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


# -- retries -----------------------------------------------------------------------------------------------------------

THROTTLED = "throttled"
TIMED_OUT = "timed out"
DROPPED = "connection dropped"
MALFORMED = "malformed reply"

# Defaults of the channels' retry settings ("retry_seconds", "retry_wait" in the registry): a call spends at
# most this long retrying, and the first back-off is about this long, doubling after each failed try.
RETRY_SECONDS = 60.0
RETRY_WAIT = 1.0
# No single back-off is longer, however many tries came before it.
LONGEST_WAIT = 30.0

_T = TypeVar("_T")


class Transient(NamedTuple):
    """What a failed request may be retried for: its cause, and the wait the vendor asked for (seconds), if any."""

    cause: str
    retry_after: Optional[float] = None


class Failure(NamedTuple):
    """A request that still failed when its call's retry budget was spent."""

    cause: str
    error: BaseException
    tries: int
    retry_after: Optional[float]  # the suggested wait before trying again


class GaveUp(Exception):
    """Raised by :meth:`Retries.call` when the budget is spent; :func:`collect` turns it into the ticker's failure."""

    def __init__(self, failure: Failure):
        super().__init__(f"{failure.cause} after {failure.tries} tries: {failure.error}")
        self.failure = failure


class Retries:
    """One call's retries: every request of the call shares one budget of ``seconds``.

    ``classify(exc)`` says whether a failed request may be sent again (a
    :class:`Transient`) or not (None: the error passes on unchanged). The n-th
    retry waits about ``wait * 2**(n-1)`` seconds (at most LONGEST_WAIT), jittered
    between half and all of it so that many tickers do not come back at once, and
    at least what the vendor asked for. A throttle holds back every request of
    the call, not only the throttled one: the vendor limits the caller, not the
    ticker. No wait runs past the budget: a request that would need one gives up.
    Waits go through ``_pool.pause``, so a call that stops ends them.
    """

    def __init__(self, seconds: float, wait: float, classify: Callable[[BaseException], Optional[Transient]], *,
                 clock: Callable[[], float] = time.monotonic, rng: Optional[random.Random] = None):
        self.seconds = seconds
        self.wait = wait
        self.classify = classify
        self._clock = clock
        self._rng = rng or random.Random()
        self._deadline = clock() + seconds
        self._resume = 0.0  # no request of the call starts before this time (after a throttle)
        self._lock = threading.Lock()

    def call(self, request: Callable[[], _T], on_failure: Optional[Callable[[BaseException], object]] = None) -> _T:
        """``request()``, sent again while its failures are transient and the budget lasts.

        ``on_failure(exc)`` runs after every failed try, transient or not (to drop
        what a client kept of the failed reply). Raises :class:`GaveUp` when the
        budget is spent; any other failure passes on as it was raised.
        """
        tries = 0
        while True:
            self._hold()
            tries += 1
            try:
                return request()
            except Exception as exc:
                if on_failure is not None:
                    on_failure(exc)
                transient = self.classify(exc)
                if transient is None:
                    raise
                backoff = min(LONGEST_WAIT, self.wait * 2 ** (tries - 1))
                wait = max(backoff * self._rng.uniform(0.5, 1.0), transient.retry_after or 0.0)
                now = self._clock()
                if now + wait > self._deadline:
                    suggested = max(backoff, transient.retry_after or 0.0)
                    raise GaveUp(Failure(transient.cause, exc, tries, suggested)) from exc
                if transient.cause == THROTTLED:
                    with self._lock:
                        self._resume = max(self._resume, now + wait)
                _pool.pause(wait)

    def _hold(self) -> None:
        with self._lock:
            left = min(self._resume, self._deadline) - self._clock()
        if left > 0:
            _pool.pause(left)


class RequestWindow:
    """At most ``limit`` requests started in any ``seconds``: a request past the limit waits for the oldest to age out.

    For a vendor's published request quota. Each wait is shorter than
    ``seconds``, so no call waits without bound; on a pool's thread the wait
    (``_pool.pause``) ends early, raising, when the call stops.
    """

    def __init__(self, limit: int, seconds: float, clock: Callable[[], float] = time.monotonic):
        self.limit, self.seconds = limit, seconds
        self._clock = clock
        self._started: List[float] = []
        self._lock = threading.Lock()

    def enter(self) -> None:
        while True:
            with self._lock:
                now = self._clock()
                self._started = [t for t in self._started if now - t < self.seconds]
                if len(self._started) < self.limit:
                    self._started.append(now)
                    return
                wait = self.seconds - (now - self._started[0])
            _pool.pause(wait)


_windows: Dict[Tuple[object, ...], RequestWindow] = {}
_windows_lock = threading.Lock()


def request_window(key: Tuple[object, ...], limit: int, seconds: float) -> RequestWindow:
    """The one window of ``key`` (a vendor counts per account: every call of this process with that account shares
    it), made anew when its limit or length changed."""
    with _windows_lock:
        window = _windows.get(key)
        if window is None or (window.limit, window.seconds) != (limit, seconds):
            window = _windows[key] = RequestWindow(limit, seconds)
        return window


def retries(source: str, classify: Callable[[BaseException], Optional[Transient]]) -> Retries:
    """The retries of one call of channel ``source``, from its registry settings "retry_seconds" and "retry_wait"."""
    seconds = _seconds_setting(source, "retry_seconds", RETRY_SECONDS)
    wait = _seconds_setting(source, "retry_wait", RETRY_WAIT)
    return Retries(seconds, wait, classify)


def _seconds_setting(source: str, name: str, default: float) -> float:
    setting = registry.setting(source, name)
    value = setting.read()
    if value is None:
        return default
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(f"Environment variable {setting.env} must be a number of seconds, 0 or more")
    return float(value)


def count_setting(setting, default: int) -> int:
    """A channel's setting of a count (threads, requests a minute): ``default`` when unset, else a whole number from 1."""
    value = setting.read()
    if value is None:
        return default
    if value < 1:
        raise ValueError(f"Environment variable {setting.env} must be a positive integer, got {value}")
    return value


def transport_cause(exc: BaseException) -> Optional[str]:
    """The transient cause of a failure in the HTTP layer (requests, curl_cffi) or in reading the reply, if any.

    A timeout, a connection dropped in the middle of a reply, a reply that is not
    the JSON it should be. A connection that cannot be made at all (no server, no
    route, no name) is not among them: trying again within a minute does not
    bring a server back, and the caller learns of it at once.
    """
    requests_errors = sys.modules.get("requests.exceptions")
    curl_errors = sys.modules.get("curl_cffi.requests.exceptions")
    if isinstance(exc, (json.JSONDecodeError, *_classes(requests_errors, "JSONDecodeError"))):
        return MALFORMED
    if isinstance(exc, (TimeoutError, *_classes(requests_errors, "Timeout"), *_classes(curl_errors, "Timeout"))):
        return TIMED_OUT
    if isinstance(exc, (*_classes(requests_errors, "ChunkedEncodingError"),
                        *_classes(curl_errors, "ChunkedEncodingError", "IncompleteRead"))):
        return DROPPED
    if requests_errors is not None and isinstance(exc, requests_errors.ConnectionError) and _dropped(exc):
        return DROPPED
    if curl_errors is not None and isinstance(exc, curl_errors.ConnectionError) and getattr(exc, "code", None) in (
        52, 55, 56  # curl's "got nothing", "send error" and "receive error": the connection ended in the exchange
    ):
        return DROPPED
    return None


def _classes(module, *names: str) -> Tuple[type, ...]:
    return tuple(getattr(module, name) for name in names if module is not None and hasattr(module, name))


def _dropped(exc: BaseException) -> bool:
    """A requests ConnectionError that wraps urllib3's ProtocolError: the server ended the connection mid-exchange."""
    urllib3_errors = sys.modules.get("urllib3.exceptions")
    if urllib3_errors is None:
        return False
    cause = exc.args[0] if exc.args else None
    cause = getattr(cause, "reason", cause) if isinstance(cause, urllib3_errors.MaxRetryError) else cause
    return isinstance(cause, urllib3_errors.ProtocolError)


def failed_error(source: str, failed: Mapping[str, Failure],
                 refused: Optional[Mapping[str, Optional[str]]] = None) -> _errors.VendorError:
    """Every ticker that still failed after its retries, with its cause; ``refused``: those the vendor refused."""
    causes: Dict[str, str] = {t: f.cause for t, f in failed.items()}
    for ticker, why in (refused or {}).items():
        causes[ticker] = f"refused: {_one_line(why)}" if why else "refused: no bars"
    names = ", ".join(f"{t!r} ({why})" for t, why in causes.items())
    throttled = [f for f in failed.values() if f.cause == THROTTLED]
    seconds = registry.setting(source, "retry_seconds")
    budget = f"the retry budget ({seconds.env}, {_seconds_setting(source, 'retry_seconds', RETRY_SECONDS):g} s)"
    if throttled:
        wait = max(f.retry_after or 0.0 for f in throttled)
        return _errors.VendorThrottled(
            f"Channel `{source}` was throttled by its vendor: {names} still failed when {budget} was spent; "
            f"try again in {_seconds_text(wait)}",
            source, causes, wait,
        )
    return _errors.VendorError(
        f"Channel `{source}` got no usable reply for {names}: they still failed when {budget} was spent",
        source, causes, None,
    )


def _seconds_text(seconds: float) -> str:
    return f"{seconds:.3g} s" if seconds < 10 else f"{math.ceil(seconds)} s"
