"""Futu OpenAPI through a locally running OpenD gateway: the ``futu`` channel.

Both operations go through futu-api's ``OpenQuoteContext``:

``get_data``
    ``get_market_snapshot`` for all tickers at once (at most ``SNAPSHOT_BATCH``
    codes per request); the frame has one row per ticker and one column per
    requested field.
``get_historical_data``
    ``request_history_kline`` per ticker, paged: each call returns at most
    ``max_count`` K-lines and a ``page_req_key`` that the next call passes back,
    until OpenD answers without one. The pages are joined in order.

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

from typing import Dict, List, Optional

import pandas as pd

# Without futu-api this import fails and load_api reports the install command.
from futu import RET_OK, AuType, ContextStatus, KLType, KL_FIELD, Market, OpenQuoteContext

from pelorin_data import _clockwork, coerce
from pelorin_data import fields as field_maps
from pelorin_data.vendors import _frames, _inputs, registry

SOURCE = "futu"
_HOST = registry.setting(SOURCE, "host")
_PORT = registry.setting(SOURCE, "port")
_HISTORY_DEFAULTS = registry.defaults(SOURCE, "get_historical_data")
DEFAULT_HOST = _HISTORY_DEFAULTS["host"]
DEFAULT_PORT = _HISTORY_DEFAULTS["port"]
# Seconds a call waits for OpenD to accept the connection and the handshake.
CONNECT_TIMEOUT = 10.0
SNAPSHOT_BATCH = 400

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
) -> pd.DataFrame:
    """Daily or intraday K-lines as a (FLDS, DATE|DATETIME) x ticker frame, every page fetched.

    ``freq`` None/"1D"/"D" for daily bars, else 1M, 3M, 5M, 10M, 15M, 30M,
    60M (1H), 120M (2H), 180M (3H) or 240M (4H). ``autype`` QFQ, HFQ or NONE;
    ``extended_time=True`` adds US pre/post-market bars. ``host``/``port`` default
    to None: from the environment, else the catalog default.
    """
    tickers = _tickers(tickers)
    wanted = _fields(flds)
    vendor_columns = coerce.map_px_fields_to_vendor(wanted, field_maps.FIELD_MAPS[SOURCE])
    daily, ktype, freq = _kltype(freq)
    output_tz = _inputs.as_output_tz(output_tz)
    utc = output_tz == "UTC" and not daily
    lo = _inputs.as_timestamp(start, "start")
    hi = _inputs.as_timestamp(end, "end")
    begin, finish = _kline_bounds(lo, hi, end, daily)
    page_size = _max_count(max_count)
    rehab = _autype(autype)
    extended = False if extended_time is None else _inputs.as_bool(extended_time, "extended_time")
    zones = {ticker: _clockwork.lookup_ticker_exchange_tz(ticker) for ticker in tickers}
    if utc:
        for ticker, zone in zones.items():
            if not zone:
                raise ValueError(
                    f"output_tz='UTC' needs the exchange zone of ticker {ticker!r}, which its market prefix does "
                    "not tell (known: HK., US., SH., SZ.)"
                )
    kl_fields = [KL_FIELD.DATE_TIME] + [_KL_FIELD_OF_COLUMN[c] for c in dict.fromkeys(vendor_columns)]
    host, port = opend_address(host, port)

    raw: Dict[str, pd.DataFrame] = {}
    with _QuoteContext(host, port) as ctx:
        for ticker in tickers:
            raw[ticker] = ctx.all_klines(
                ticker,
                start=begin,
                end=finish,
                ktype=ktype,
                autype=rehab,
                fields=kl_fields,
                max_count=page_size,
                extended_time=extended,
            )

    to_px = field_maps.invert_map(field_maps.FIELD_MAPS[SOURCE])
    time_level = "DATE" if daily else "DATETIME"
    bars_by_ticker = {}
    for ticker in tickers:
        bars = _bars(raw[ticker], ticker, to_px, wanted, daily, zones[ticker], output_tz)
        bars.index.name = time_level
        bars_by_ticker[ticker] = bars
    wide = _frames.wide_frame(bars_by_ticker, wanted, time_level)
    return coerce.coerce_historical_ohlcv(
        wide,
        freq=freq,
        output_tz="UTC" if utc else None,
        exchange_tz=_clockwork.summarize_exchange_tz_meta(zones),
        frame_schema="ohlcv_wide",
    )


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

    def all_klines(self, ticker: str, **query) -> pd.DataFrame:
        """Every K-line of one request, page after page, in OpenD's order."""
        pages = []
        keys = set()
        key = None
        while True:
            ret, data, key = self._ctx.request_history_kline(ticker, page_req_key=key, **query)
            if ret != RET_OK:
                self.raise_for("request_history_kline", f"ticker {ticker!r}", data)
            pages.append(data)
            if key is None:
                break
            if key in keys:
                raise RuntimeError(
                    f"Futu OpenD request_history_kline for ticker {ticker!r} handed out the same page_req_key twice"
                )
            keys.add(key)
        return pd.concat(pages, ignore_index=True)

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
        raise ValueError("tickers must name at least one Futu code (e.g. HK.00700)")
    for ticker in tickers:
        prefix, dot, code = ticker.partition(".")
        if not dot or not code or not Market.if_has_key(prefix):
            raise ValueError(
                f"Ticker {ticker!r} is not a Futu code: expected MARKET.CODE such as HK.00700, US.AAPL, "
                "SH.600000 or SZ.000001"
            )
    return tickers


def _fields(value) -> List[str]:
    wanted = _frames.as_name_list(value, "flds")
    if not wanted:
        raise ValueError("flds must name at least one field (e.g. PX_LAST)")
    return wanted


def _ticker_text(batch: List[str]) -> str:
    return f"ticker {batch[0]!r}" if len(batch) == 1 else f"tickers {batch!r}"


def _kltype(freq):
    if freq is not None and type(freq) is not str:
        raise TypeError(f"freq must be str or None, got {type(freq).__name__}")
    if not _clockwork.is_intraday_freq(freq):
        return True, KLType.K_DAY, "1D"
    ktype = INTRADAY_KLTYPES.get(freq.strip().upper())
    if ktype is None:
        allowed = ", ".join(["1D", *INTRADAY_KLTYPES])
        raise ValueError(f"Unsupported freq {freq!r} for Futu K-lines. Allowed: {allowed}")
    return False, ktype, freq.strip()


def _kline_bounds(lo: pd.Timestamp, hi: pd.Timestamp, end, daily: bool):
    """The begin/end texts OpenD reads, on the market's wall clock."""
    if daily:
        lo, hi = lo.normalize(), hi.normalize()
    if hi < lo:
        raise ValueError(f"end ({hi}) must be on or after start ({lo})")
    if daily:
        return lo.strftime("%Y-%m-%d"), hi.strftime("%Y-%m-%d")
    # A bare date as the end means the whole of that day.
    last = hi.replace(hour=23, minute=59, second=59) if _inputs.is_date_only(end) else hi
    return lo.strftime("%Y-%m-%d %H:%M:%S"), last.strftime("%Y-%m-%d %H:%M:%S")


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


def _bars(klines: pd.DataFrame, ticker: str, to_px: Dict[str, str], wanted, daily: bool, zone, output_tz):
    """One ticker's K-lines indexed by their times, with canonical columns."""
    try:
        times = pd.DatetimeIndex(pd.to_datetime(klines[_TIME_KEY], format="%Y-%m-%d %H:%M:%S"))
    except (KeyError, ValueError, TypeError) as exc:
        raise RuntimeError(
            f"Futu OpenD K-lines for ticker {ticker!r} carry unreadable time_key values ({exc})"
        ) from exc
    bars = coerce.rename_with_map(klines.drop(columns=[_TIME_KEY]), to_px).reindex(columns=list(wanted))
    if daily:
        bars.index = times.normalize()
    else:
        bars.index = _clockwork.process_intraday_timestamps(times, exchange_tz=zone, output_tz=output_tz)
    hint = ""
    if not daily and output_tz != "UTC":
        hint = " (a daylight-saving hour repeats in local time: ask for output_tz='UTC')"
    _frames.check_unique_labels(bars, ticker, hint)
    return bars
