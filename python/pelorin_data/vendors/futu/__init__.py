"""Futu OpenAPI through a locally running OpenD gateway: the ``futu`` channel.

Both operations go through futu-api's ``OpenQuoteContext``:

``get_data``
    ``get_market_snapshot`` for all tickers at once (at most ``SNAPSHOT_BATCH``
    codes per request); the frame has one row per ticker and one column per
    requested field.
``get_historical_data``
    ``request_history_kline`` per ticker, paged: each call returns at most
    ``max_count`` K-lines and a ``page_req_key`` that the next call passes back,
    until OpenD answers without one. The pages are joined in order. Tickers
    run on a few threads over the one quote context (futu-api matches each
    reply to its request), and no more than ``HISTORY_REQUEST_LIMIT`` first
    pages start in any ``HISTORY_REQUEST_SECONDS`` (plus ``HISTORY_WINDOW_MARGIN``)
    per OpenD address, under OpenD's documented limit; a ticker waiting for
    the window stops waiting when its call is cancelled. OpenD counts per
    account, so the window is shared by every process on this machine that
    talks to one OpenD: a file-locked ledger per OpenD address under
    ``$XDG_CACHE_HOME/pelorin_data`` (else ``~/.cache/pelorin_data``), holding
    the send times of the requests still inside the window. Where no file lock
    is to be had the window is this process's own. The limit and the window's
    length are the registry settings ``history_requests`` / ``history_seconds``.
    An answer that the requests are too frequent is waited out (a window's
    length) and the request sent again, within the call's retry budget
    (``retry_seconds``).

OpenD gives ``time_key`` in the market's local wall-clock time (HK and A-shares
on Beijing time, US on Eastern time); the zone of each ticker follows from its
market prefix (``HK.``, ``US.``, ``SH.``, ``SZ.``). ``output_tz="UTC"`` converts
intraday times to UTC; daily rows are calendar dates either way.

Where OpenD is: the call's ``host``/``port``, else the environment variables
the channel registry names for them (``pelorin_data.vendors.registry``), else
the catalog defaults (``DEFAULT_HOST``:``DEFAULT_PORT``); both parameters default
to None, meaning "not given". futu-api keeps reconnecting in the
background when OpenD is not there; each call here waits ``CONNECT_TIMEOUT``
seconds for the connection at most and always closes its quote context.
"""

from __future__ import annotations

import collections
import math
import os
import re
import sys
import threading
import time
from typing import Callable, Deque, Dict, List, Optional, Tuple

import pandas as pd

try:
    import fcntl
except ImportError:  # not on every system: there the window is this process's own
    fcntl = None

# Without futu-api this import fails and load_api reports the install command.
from futu import RET_OK, AuType, ContextStatus, KLType, KL_FIELD, Market, OpenQuoteContext

from pelorin_data import _clockwork, coerce, store
from pelorin_data import fields as field_maps
from pelorin_data.vendors import _frames, _history, _inputs, _pool, registry


class _CurrentStderr:
    """Writes to whatever ``sys.stderr`` is at the time, so a later redirection of it is followed."""

    def write(self, text: str) -> int:
        return sys.stderr.write(text)

    def flush(self) -> None:
        sys.stderr.flush()


def _futu_console_to_stderr() -> None:
    """futu-api's console log (connects, disconnects) is diagnostics: on stdout it would land inside the data
    a caller writes there, such as ``pelorin-data run futu ... > frame.csv``."""
    from futu.common.ft_logger import logger

    handler = getattr(logger, "consoleHandler", None)
    if handler is not None:
        handler.setStream(_CurrentStderr())


_futu_console_to_stderr()

SOURCE = "futu"
_HOST = registry.setting(SOURCE, "host")
_PORT = registry.setting(SOURCE, "port")
_HISTORY_REQUESTS = registry.setting(SOURCE, "history_requests")
_HISTORY_SECONDS = registry.setting(SOURCE, "history_seconds")
_HISTORY_DEFAULTS = registry.defaults(SOURCE, "get_historical_data")
DEFAULT_HOST = _HISTORY_DEFAULTS["host"]
DEFAULT_PORT = _HISTORY_DEFAULTS["port"]
# Seconds a call waits for OpenD to accept the connection and the handshake.
CONNECT_TIMEOUT = 10.0
SNAPSHOT_BATCH = 400
# OpenD answers at most 60 request_history_kline calls in 30 seconds; the later pages of a paged request
# (those passing a page_req_key) do not count, only each ticker's first page. Futu OpenAPI's documented
# limit ("Interface Restrictions" of request_history_kline):
#   https://openapi.moomoo.com/futu-api-doc/en/quote/request-history-kline.html
#   https://openapi.futunn.com/futu-api-doc/quote/request-history-kline.html
# "At most n in 30 seconds" means the first request and the (n+1)-th are more than 30 seconds apart
# (Quote FAQ, Q5: https://openapi.futunn.com/futu-api-doc/en/qa/quote.html).
HISTORY_REQUEST_LIMIT = 60
HISTORY_REQUEST_SECONDS = 30.0
# Our window is this much longer than OpenD's: a request is counted here when it is sent and there when it
# arrives, and an early request that arrives late must not put a later one inside OpenD's 30 seconds.
HISTORY_WINDOW_MARGIN = 1.0
# Tickers in flight at once. futu-api matches each reply to its request (serial numbers on one connection),
# and Futu documents no limit on requests in flight; the request limit above is what bounds a large call,
# so a few workers are enough to keep it busy (past 60 tickers they would only wait for the window).
DEFAULT_WORKERS = 4
# Longest wait for another process's hold on the shared ledger (each holds it for a read and a write).
LEDGER_LOCK_SECONDS = 10.0
# How OpenD words its refusal of a request past the limit (English and Chinese OpenD).
_TOO_FREQUENT = ("too frequent", "频率太高")

# The autype choices, each named as futu-api's AuType member of the same name.
AUTYPES = {name: getattr(AuType, name) for name in registry.choices(SOURCE)["autype"]}
# freq (upper case) -> K-line type; the daily forms resolve through _clockwork's rule.
INTRADAY_KLTYPES = {
    "1M": KLType.K_1M,
    "3M": KLType.K_3M,
    "5M": KLType.K_5M,
    "10M": KLType.K_10M,
    "15M": KLType.K_15M,
    "30M": KLType.K_30M,
    "60M": KLType.K_60M,
    "1H": KLType.K_60M,
    "120M": KLType.K_120M,
    "2H": KLType.K_120M,
    "180M": KLType.K_180M,
    "3H": KLType.K_180M,
    "240M": KLType.K_240M,
    "4H": KLType.K_240M,
}
# K-line column name -> the KL_FIELD code that asks OpenD for it.
_KL_FIELD_OF_COLUMN = {column: code for code, column in KL_FIELD.DICT_KL_FIELD_STR.items()}
_TIME_KEY = "time_key"
_NO_TICKERS = "tickers must name at least one Futu code (e.g. HK.00700)"
_NO_FIELDS = "flds must name at least one field (e.g. PX_LAST)"


def get_data(
    tickers,
    flds,
    host: Optional[str] = None,
    port: Optional[int] = None,
) -> pd.DataFrame:
    """Latest market snapshot: one row per ticker (index ``ID``), one column per requested field.

    ``host``/``port`` default to None: from the environment, else the catalog default.
    """
    tickers = _tickers(tickers)
    wanted = _fields(flds)
    columns = coerce.map_px_fields_to_vendor(wanted, field_maps.FUTU_SNAPSHOT_FLD_TO_VENDOR)
    host, port = opend_address(host, port)

    rows: Dict[str, pd.Series] = {}
    with _QuoteContext(host, port) as ctx:
        for first in range(0, len(tickers), SNAPSHOT_BATCH):
            batch = tickers[first:first + SNAPSHOT_BATCH]
            ret, data = ctx.get_market_snapshot(batch)
            if ret != RET_OK:
                ctx.raise_for("get_market_snapshot", _ticker_text(batch), data)
            by_code = data.set_index("code")
            for ticker in batch:
                if ticker not in by_code.index:
                    raise RuntimeError(f"Futu OpenD get_market_snapshot returned no row for ticker {ticker!r}")
                rows[ticker] = by_code.loc[ticker]
    values = {field: [rows[t][column] for t in tickers] for field, column in zip(wanted, columns)}
    frame = pd.DataFrame(values, index=pd.Index(tickers, name="ID"), columns=wanted)
    zones = {ticker: _clockwork.lookup_ticker_exchange_tz(ticker) for ticker in tickers}
    return _frames.snapshot_frame(frame, zones)


def _storable(arguments) -> bool:
    """Unadjusted bars of the regular sessions: OpenD's QFQ/HFQ prices move with every later dividend or split."""
    autype = arguments.get("autype")
    return (autype if autype is not None else _HISTORY_DEFAULTS["autype"]) == "NONE" and not arguments.get(
        "extended_time")


# The bar store keeps unadjusted (autype NONE) bars of the regular sessions, which never change once closed;
# adjusted series are fetched every time.
STORE_RULE = store.Rule(storable=_storable)


@store.stored(SOURCE, STORE_RULE)
def get_historical_data(
    tickers,
    flds,
    start,
    end,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
    host: Optional[str] = None,
    port: Optional[int] = None,
    max_count: Optional[int] = _HISTORY_DEFAULTS["max_count"],
    autype: Optional[str] = _HISTORY_DEFAULTS["autype"],
    extended_time: Optional[bool] = False,
    *,
    progress: Optional[Callable[[int, int], object]] = None,
    max_workers: Optional[int] = None,
    on_error: Optional[str] = None,
) -> pd.DataFrame:
    """Daily or intraday K-lines as a (FLDS, DATE|DATETIME) x ticker frame, every page fetched.

    ``freq`` None/"1D"/"D" for daily bars, else 1M, 3M, 5M, 10M, 15M, 30M,
    60M (1H), 120M (2H), 180M (3H) or 240M (4H). ``autype`` QFQ, HFQ or NONE;
    ``extended_time=True`` adds US pre/post-market bars. A ticker without a
    single K-line in the range (a weekend, a holiday or a lunch break included)
    raises one ValueError naming every such ticker.

    Tickers are fetched on up to ``max_workers`` threads over one quote context
    (default ``DEFAULT_WORKERS``; 1 asks one ticker after another in the
    requested order), within OpenD's limit of ``HISTORY_REQUEST_LIMIT`` history
    requests per ``HISTORY_REQUEST_SECONDS`` shared with every process on this machine
    that talks to the same OpenD; the frame is the same either way.
    ``progress(done_tickers, total_tickers)``, when given, is called on the caller's
    thread with 0 first and again as tickers are done.
    ``host``/``port`` default to None: from the environment, else the catalog default.

    ``on_error="partial"``: when some tickers still fail after their retries, the
    frame of the others comes back with a ``PartialHistoryWarning`` naming those
    left out, and ``attrs["pelorin_failed"]`` maps each to its cause; by default
    (None or "raise") the call raises the ``VendorError`` that names them.
    """
    _pool.check_progress(progress)
    workers = _pool.check_workers(max_workers, DEFAULT_WORKERS)
    history = _history.query(
        SOURCE, tickers, flds, start, end, freq, output_tz, resolve_freq=_resolve_freq, check_ticker=_check_code,
        on_error=on_error,
    )
    if not history.tickers:
        raise ValueError(_NO_TICKERS)
    if not history.fields:
        raise ValueError(_NO_FIELDS)
    vendor_columns = coerce.map_px_fields_to_vendor(history.fields, field_maps.FIELD_MAPS[SOURCE])
    ktype = INTRADAY_KLTYPES[history.freq.upper()] if not history.daily else KLType.K_DAY
    begin, finish = _kline_bounds(history)
    page_size = _max_count(max_count)
    rehab = _autype(autype)
    extended = False if extended_time is None else _inputs.as_bool(extended_time, "extended_time")
    zones = {ticker: _clockwork.lookup_ticker_exchange_tz(ticker) for ticker in history.tickers}
    if history.utc:
        for ticker, zone in zones.items():
            if not zone:
                raise ValueError(
                    f"output_tz='UTC' needs the exchange zone of ticker {ticker!r}, which its market prefix does "
                    "not tell (known: HK., US., SH., SZ.)"
                )
    kl_fields = [KL_FIELD.DATE_TIME] + [_KL_FIELD_OF_COLUMN[c] for c in dict.fromkeys(vendor_columns)]
    host, port = opend_address(host, port)
    to_px = field_maps.invert_map(field_maps.FIELD_MAPS[SOURCE])
    window = _history_window(host, port)

    def too_frequent(exc: BaseException) -> Optional[_history.Transient]:
        # Once a window's length has passed without a request from here, OpenD's count of ours is spent.
        return _history.Transient(_history.THROTTLED, window.seconds) if isinstance(exc, _TooFrequent) else None

    retries = _history.retries(SOURCE, too_frequent)

    with _QuoteContext(host, port) as ctx:

        def fetch_one(ticker: str) -> _history.Bars:
            klines = ctx.all_klines(
                ticker,
                window,
                retries,
                start=begin,
                end=finish,
                ktype=ktype,
                autype=rehab,
                fields=kl_fields,
                max_count=page_size,
                extended_time=extended,
            )
            bars = _bars(klines, ticker, to_px, history, zones[ticker])
            return _history.Bars(bars, zones[ticker])

        bars = _history.collect(history, fetch_one, workers=workers, progress=progress)
    return _history.finish(history, bars)


# -- where OpenD is ----------------------------------------------------------------------------------------------------


def opend_address(host: Optional[str] = None, port: Optional[int] = None):
    """(host, port) of OpenD: the call's values, else their settings' environment variables, else the catalog's."""
    if host is None:
        host = _HOST.resolve(None, DEFAULT_HOST)
    elif type(host) is not str or not host:
        raise TypeError(f"host must be a non-empty str (OpenD host name or address), got {host!r}")
    if port is None:
        port = _PORT.resolve(None, DEFAULT_PORT)
        if not 0 < port < 65536:
            raise ValueError(f"Environment variable {_PORT.env} must be a port 1..65535, got {port!r}")
    elif type(port) is not int or not 0 < port < 65536:
        raise TypeError(f"port must be an int 1..65535, got {port!r}")
    return host, port


class RequestWindow:
    """At most ``limit`` requests started in any ``seconds``: a caller past the limit waits for the oldest to age out.

    Each wait is shorter than ``seconds``, so no call waits without bound; on a
    pool's thread the wait (``_pool.pause``) ends early, raising, when the call stops.
    """

    def __init__(self, limit: int, seconds: float, clock=time.monotonic, sleep=_pool.pause):
        self.limit, self.seconds = limit, seconds
        self._clock, self._sleep = clock, sleep
        self._started: Deque[float] = collections.deque()
        self._lock = threading.Lock()

    def enter(self) -> None:
        while True:
            with self._lock:
                now = self._clock()
                while self._started and now - self._started[0] >= self.seconds:
                    self._started.popleft()
                if len(self._started) < self.limit:
                    self._started.append(now)
                    return
                wait = self.seconds - (now - self._started[0])
            self._sleep(wait)


class SharedWindow:
    """``RequestWindow`` kept in a ledger file, so that every process that uses the file shares one window.

    The ledger holds the wall-clock send times of the requests still inside the
    window, one a line, under an exclusive ``fcntl.flock``; each request drops
    the lines that aged out, so the file never holds more than ``limit`` lines.
    A time after now (the clock was set back) is dropped too, so that no wait
    is longer than ``seconds``. Waiting for another process's hold on the file
    is bounded by ``LEDGER_LOCK_SECONDS``.
    """

    def __init__(self, path: str, limit: int, seconds: float, clock=time.time, sleep=_pool.pause):
        self.path, self.limit, self.seconds = path, limit, seconds
        self._clock, self._sleep = clock, sleep

    def enter(self) -> None:
        while True:
            wait = self._take()
            if wait is None:
                return
            self._sleep(wait)

    def _take(self) -> Optional[float]:
        """None once this request is in the ledger, else the seconds until the window has room."""
        with open(self.path, "a+", encoding="ascii", errors="replace") as ledger:
            self._lock(ledger)
            ledger.seek(0)
            now = self._clock()
            started = sorted(t for t in _ledger_times(ledger.read()) if 0 <= now - t < self.seconds)
            if len(started) >= self.limit:
                return min(self.seconds, started[len(started) - self.limit] + self.seconds - now)
            started.append(now)
            ledger.seek(0)
            ledger.truncate()
            ledger.write("".join(f"{t!r}\n" for t in started))
            ledger.flush()
            return None  # closing the file releases the lock

    def _lock(self, ledger) -> None:
        deadline = time.monotonic() + LEDGER_LOCK_SECONDS
        while True:
            try:
                fcntl.flock(ledger.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise RuntimeError(
                        f"Futu history request ledger {self.path} stayed locked by another process for "
                        f"{LEDGER_LOCK_SECONDS:g}s"
                    ) from None
                self._sleep(0.01)


def _ledger_times(text: str) -> List[float]:
    times = []
    for line in text.split():
        try:
            value = float(line)
        except ValueError:
            continue  # a line cut short by a crash mid-write: that request is long gone
        if math.isfinite(value):
            times.append(value)
    return times


def ledger_path(host: str, port: int) -> str:
    """The shared ledger of OpenD at ``host``:``port``, under the user's cache directory."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    name = re.sub(r"[^A-Za-z0-9.-]", "_", host)
    return os.path.join(base, "pelorin_data", f"futu-history-{name}-{port}.ledger")


# OpenD counts history requests per account, whichever connection sends them: one window per OpenD address.
_windows: Dict[Tuple[str, int], RequestWindow] = {}
_windows_lock = threading.Lock()


def _history_window(host: str, port: int):
    """The history window of OpenD at ``host``:``port``: the shared ledger, else this process's own window."""
    limit = _history.count_setting(_HISTORY_REQUESTS, HISTORY_REQUEST_LIMIT)
    seconds = _HISTORY_SECONDS.resolve(None, HISTORY_REQUEST_SECONDS)
    if not (math.isfinite(seconds) and seconds > 0):
        raise ValueError(f"Environment variable {_HISTORY_SECONDS.env} must be a number of seconds above 0")
    seconds += HISTORY_WINDOW_MARGIN
    if fcntl is not None:
        path = ledger_path(host, port)
        try:
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            with open(path, "a", encoding="ascii"):
                pass
        except OSError:
            pass  # no cache directory to write to: this process's own window still keeps its own requests
        else:
            return SharedWindow(path, limit, seconds)
    with _windows_lock:
        window = _windows.get((host, port))
        if window is None or (window.limit, window.seconds) != (limit, seconds):
            window = _windows[(host, port)] = RequestWindow(limit, seconds)
        return window


class _TooFrequent(RuntimeError):
    """OpenD refused a request past its history request limit."""


class _QuoteContext:
    """An ``OpenQuoteContext`` that never waits for OpenD without bound and is always closed."""

    def __init__(self, host: str, port: int):
        self.host, self.port = host, port
        self._ctx = None

    def __enter__(self) -> "_QuoteContext":
        # The synchronous constructor retries forever while OpenD is away; the asynchronous one
        # returns at once and the first query waits at most CONNECT_TIMEOUT for the connection.
        self._ctx = OpenQuoteContext(host=self.host, port=self.port, is_async_connect=True)
        try:
            self._ctx.set_sync_query_connect_timeout(CONNECT_TIMEOUT)
        except BaseException:
            self._ctx.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self._ctx.close()

    def get_market_snapshot(self, codes: List[str]):
        return self._ctx.get_market_snapshot(codes)

    def all_klines(self, ticker: str, window, retries: _history.Retries, **query) -> pd.DataFrame:
        """Every K-line of one request, page after page, in OpenD's order.

        Only the first page counts against OpenD's limit, so only it enters ``window``.
        """
        pages = []
        keys = set()
        key = None
        while True:
            data, key = retries.call(lambda key=key: self._page(ticker, key, window, query))
            pages.append(data)
            if key is None:
                break
            if key in keys:
                raise RuntimeError(
                    f"Futu OpenD request_history_kline for ticker {ticker!r} handed out the same page_req_key twice"
                )
            keys.add(key)
        return pd.concat(pages, ignore_index=True)

    def _page(self, ticker: str, key, window, query):
        if key is None:
            window.enter()
        ret, data, next_key = self._ctx.request_history_kline(ticker, page_req_key=key, **query)
        if ret != RET_OK:
            if (self._ctx.status == ContextStatus.READY and isinstance(data, str)
                    and any(word in data.lower() for word in _TOO_FREQUENT)):
                raise _TooFrequent(f"Futu OpenD request_history_kline failed for ticker {ticker!r}: {data}")
            self.raise_for("request_history_kline", f"ticker {ticker!r}", data)
        return data, next_key

    def raise_for(self, call: str, what: str, message) -> None:
        if self._ctx.status != ContextStatus.READY:
            raise ConnectionError(
                f"Futu OpenD at {self.host}:{self.port} is not reachable (waited up to {CONNECT_TIMEOUT:g}s) "
                f"for {call} ({what}): {message}. "
                f"Start OpenD, or pass host=/port= or set {_HOST.env} / {_PORT.env}."
            )
        raise RuntimeError(f"Futu OpenD {call} failed for {what}: {message}")


# -- parameters --------------------------------------------------------------------------------------------------------


def _tickers(value) -> List[str]:
    tickers = _frames.as_name_list(value, "tickers")
    if not tickers:
        raise ValueError(_NO_TICKERS)
    for ticker in tickers:
        _check_code(ticker)
    return tickers


def _check_code(ticker: str) -> None:
    prefix, dot, code = ticker.partition(".")
    if not dot or not code or not Market.if_has_key(prefix):
        raise ValueError(
            f"Ticker {ticker!r} is not a Futu code: expected MARKET.CODE such as HK.00700, US.AAPL, "
            "SH.600000 or SZ.000001"
        )


def _fields(value) -> List[str]:
    wanted = _frames.as_name_list(value, "flds")
    if not wanted:
        raise ValueError(_NO_FIELDS)
    return wanted


def _ticker_text(batch: List[str]) -> str:
    return f"ticker {batch[0]!r}" if len(batch) == 1 else f"tickers {batch!r}"


def _resolve_freq(freq):
    if not _clockwork.is_intraday_freq(freq):
        return True, "1D"
    if freq.strip().upper() not in INTRADAY_KLTYPES:
        allowed = ", ".join(["1D", *INTRADAY_KLTYPES])
        raise ValueError(f"Unsupported freq {freq!r} for Futu K-lines. Allowed: {allowed}")
    return False, freq.strip()


def _kline_bounds(history: _history.History):
    """The begin/end texts OpenD reads, on the market's wall clock."""
    if history.daily:
        return history.lo.strftime("%Y-%m-%d"), history.hi.strftime("%Y-%m-%d")
    return history.lo.strftime("%Y-%m-%d %H:%M:%S"), history.last.strftime("%Y-%m-%d %H:%M:%S")


def _max_count(value) -> int:
    if value is None:
        return _HISTORY_DEFAULTS["max_count"]
    if type(value) is not int or value < 1:
        raise ValueError(f"max_count must be a positive int (K-lines per page), got {value!r}")
    return value


def _autype(value) -> str:
    if value is None:
        return AUTYPES[_HISTORY_DEFAULTS["autype"]]
    if type(value) is not str or value not in AUTYPES:
        raise ValueError(f"autype must be one of {list(AUTYPES)}, got {value!r}")
    return AUTYPES[value]


# -- frames ------------------------------------------------------------------------------------------------------------


def _bars(klines: pd.DataFrame, ticker: str, to_px: Dict[str, str], history: _history.History, zone):
    """One ticker's K-lines indexed by their times, with canonical columns."""
    try:
        times = pd.DatetimeIndex(pd.to_datetime(klines[_TIME_KEY], format="%Y-%m-%d %H:%M:%S"))
    except (KeyError, ValueError, TypeError) as exc:
        raise RuntimeError(
            f"Futu OpenD K-lines for ticker {ticker!r} carry unreadable time_key values ({exc})"
        ) from exc
    if history.daily:
        times = times.normalize()
    # OpenD reads its bounds to the second: a bound with a fraction of a second lets in the bar at that second.
    keep = history.in_range(times)
    if not keep.all():
        klines, times = klines.iloc[keep], times[keep]
    bars = coerce.rename_with_map(klines.drop(columns=[_TIME_KEY]), to_px).reindex(columns=history.fields)
    if history.daily:
        bars.index = times
    else:
        bars.index = _clockwork.process_intraday_timestamps(times, exchange_tz=zone, output_tz=history.output_tz)
    return bars
