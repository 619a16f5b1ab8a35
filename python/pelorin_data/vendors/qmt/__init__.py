"""Big QMT through the Redis bridge agent: the ``qmt`` channel.

Every operation is one request to the bridge agent (``QmtQueueWire``). The
bridge ops and the JSON shapes of their ``params`` and ``data``:

``get_market_data_ex``
    params ``{"stock_list": [code, ...], "field_list": ["open", ...], "period": "1d",
    "start_time": "YYYYMMDD", "end_time": "YYYYMMDD", "dividend_type": "none"}``;
    data ``{code: {"time": ["YYYYMMDD", ...], "open": [...], ...}}``.
``get_raw_financial_data``
    params ``{"stock_list": [...], "field_list": ["TABLE.column", ...],
    "start_time": "YYYYMMDD", "end_time": "YYYYMMDD", "report_type": "announce_time"}``;
    data ``{code: {"time": ["YYYYMMDD", ...], "TABLE.column": [...], ...}}``.
``get_divid_factors``
    params ``{"stock_list": [...]}``; data ``{code: {"time": [...], column: [...], ...}}``.
``get_instrumentdetail``
    params ``{"stock_list": [...]}``; data ``{code: {field: value, ...}}``.

Columns are lists of equal length; ``time`` holds dates as ``YYYYMMDD`` text.
A code the agent does not know makes it answer with a failure envelope.

Bridge settings come from the call's ``redis_*``/``key_prefix``/``rpc_timeout``
parameters, else the environment variables the channel registry names for them
(``pelorin_data.vendors.registry``), else the catalog defaults: each of these
parameters defaults to None, meaning "not given". The password is handed to the
Redis client and to nothing else.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

import pandas as pd

from pelorin_data import _clockwork, coerce, store
from pelorin_data import fields as field_maps
from pelorin_data.from_qmt import statement_tables
from pelorin_data.vendors import _frames, _history, _inputs, registry
# Without redis-py this import fails with the install command for the channel.
from pelorin_data.vendors.qmt import bridge
from pelorin_data.vendors.qmt.bridge import bridge_settings, close_bridges

__all__ = [
    "bridge_settings",
    "close_bridges",
    "get_datasets",
    "get_divid_factors",
    "get_historical_data",
    "get_instrumentdetail",
]

SOURCE = "qmt"
OP_MARKET_DATA = "get_market_data_ex"
OP_FINANCIAL = "get_raw_financial_data"
OP_DIVID_FACTORS = "get_divid_factors"
OP_INSTRUMENT_DETAIL = "get_instrumentdetail"

# The row number indexing the frames that are no history (datasets, dividends, details): named, it is a column
# that a CSV reader tells from the data.
ROW_INDEX = "row"

# Every market Big QMT serves keeps Beijing time unless the code says otherwise (HK via Stock Connect).
DEFAULT_EXCHANGE_TZ = "Asia/Shanghai"
FINANCIAL_START = "19900101"
# The first and last dates the bridge's YYYYMMDD form holds.
BRIDGE_FIRST, BRIDGE_LAST = "00010101", "99991231"


# The bridge is asked for unadjusted bars (dividend_type "none"): once a session has closed they do not change,
# and the bar store keeps them without expiry.
STORE_RULE = store.Rule()


@store.stored(SOURCE, STORE_RULE)
def get_historical_data(
    tickers,
    flds,
    start,
    end,
    redis_host: Optional[str] = None,
    redis_port: Optional[int] = None,
    redis_password: Optional[str] = None,
    redis_db: Optional[int] = None,
    key_prefix: Optional[str] = None,
    rpc_timeout: Optional[float] = None,
    *,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
) -> pd.DataFrame:
    """Daily OHLCV history from the local QMT cache as a (FLDS, DATE) x ticker frame.

    Daily only: ``freq`` may be None, "1D" or "D"; ``output_tz`` does not apply to dates.
    A code the bridge answers without rows, or leaves out of its reply, raises one
    ValueError naming every such code (a range over a weekend or holiday included).
    The bridge settings default to None: from the environment, else the catalog default.
    """
    # Dates carry no zone, but a zone the frame could never have is still refused, not ignored.
    history = _history.query(
        SOURCE, tickers, flds, start, end, freq, output_tz, resolve_freq=_history.daily_only(SOURCE), vocabulary=True
    )
    vendor_fields = list(dict.fromkeys(coerce.map_px_fields_to_vendor(history.fields, field_maps.QMT_FLD_TO_VENDOR)))
    start_time, end_time = _bridge_dates(history)
    params = {
        "stock_list": history.tickers,
        "field_list": vendor_fields,
        "period": "1d",
        "start_time": start_time,
        "end_time": end_time,
        "dividend_type": "none",
    }
    given = bridge.given(redis_host, redis_port, redis_password, redis_db, key_prefix, rpc_timeout)
    data = _per_ticker(bridge.call("get_historical_data", OP_MARKET_DATA, params, given), OP_MARKET_DATA)

    bars = {}
    for ticker in history.tickers:
        rows, times = _timed_rows(data.get(ticker), OP_MARKET_DATA, ticker)
        lacking = [f for f in vendor_fields if f not in rows.columns]
        if len(times) and lacking:
            raise RuntimeError(
                f"Bridge reply to {OP_MARKET_DATA} for {ticker!r} lacks the requested column(s) {lacking}"
            )
        frame = coerce.rename_vendor_bars_to_px(rows)
        frame.index = times
        zone = _clockwork.lookup_ticker_exchange_tz(ticker) or DEFAULT_EXCHANGE_TZ
        bars[ticker] = _history.Bars(frame.reindex(columns=history.fields), zone)
    return _history.finish(history, bars)


def get_datasets(
    tickers,
    datasets,
    start: Optional[str] = None,
    end: Optional[str] = None,
    report_type: Optional[str] = "announce_time",
    fields: Optional[list] = None,
    redis_host: Optional[str] = None,
    redis_port: Optional[int] = None,
    redis_password: Optional[str] = None,
    redis_db: Optional[int] = None,
    key_prefix: Optional[str] = None,
    rpc_timeout: Optional[float] = None,
) -> pd.DataFrame:
    """Financial statement tables: one row per ticker and date, one column per ``TABLE.column``.

    ``datasets`` are aliases (Balance, Income, CashFlow, Capital, Pershareindex)
    or table ids; ``fields`` optionally narrows the columns (bare or ``TABLE.col``).
    The bridge settings default to None: from the environment, else the catalog default.
    """
    tickers = _frames.as_name_list(tickers, "tickers")
    names = _frames.as_name_list(datasets, "datasets", vocabulary=True)
    tables = list(dict.fromkeys(statement_tables.resolve_table(name) for name in names))
    columns = None if fields is None else _frames.as_name_list(fields, "fields", vocabulary=True)
    field_list = statement_tables.field_list_for_tables(tables, columns)
    if not field_list:
        raise ValueError(f"None of the fields {columns} belong to the tables {tables}")
    if columns is not None:
        # A bare name that no table owns would be dropped from the list without a word.
        owned = set(statement_tables.field_list_for_tables(tables))
        strays = [c for c in columns if "." not in c and not any(f"{t}.{c}" in owned for t in tables)]
        if strays:
            raise ValueError(
                f"Fields {strays} belong to none of the tables {tables}; name columns of those tables "
                "or write TABLE.column"
            )
    if report_type is not None and not isinstance(report_type, str):
        raise TypeError(f"report_type must be str or None, got {type(report_type).__name__}")
    if report_type is None:
        report_type = registry.defaults(SOURCE, "get_datasets")["report_type"]
    start_time, end_time = _date_range(FINANCIAL_START if start is None else start, end, open_end=True)
    params = {
        "stock_list": tickers,
        "field_list": field_list,
        "start_time": start_time,
        "end_time": end_time,
        "report_type": report_type,
    }
    given = bridge.given(redis_host, redis_port, redis_password, redis_db, key_prefix, rpc_timeout)
    data = _per_ticker(bridge.call("get_datasets", OP_FINANCIAL, params, given), OP_FINANCIAL)
    return _dated_rows(tickers, data, OP_FINANCIAL, field_list)


def get_divid_factors(
    tickers,
    redis_host: Optional[str] = None,
    redis_port: Optional[int] = None,
    redis_password: Optional[str] = None,
    redis_db: Optional[int] = None,
    key_prefix: Optional[str] = None,
    rpc_timeout: Optional[float] = None,
) -> pd.DataFrame:
    """Ex-dividend dates and adjustment factors: one row per ticker and ex-date.

    The bridge settings default to None: from the environment, else the catalog default.
    """
    tickers = _frames.as_name_list(tickers, "tickers")
    given = bridge.given(redis_host, redis_port, redis_password, redis_db, key_prefix, rpc_timeout)
    reply = bridge.call("get_divid_factors", OP_DIVID_FACTORS, {"stock_list": tickers}, given)
    data = _per_ticker(reply, OP_DIVID_FACTORS)
    return _dated_rows(tickers, data, OP_DIVID_FACTORS, None)


def get_instrumentdetail(
    tickers,
    redis_host: Optional[str] = None,
    redis_port: Optional[int] = None,
    redis_password: Optional[str] = None,
    redis_db: Optional[int] = None,
    key_prefix: Optional[str] = None,
    rpc_timeout: Optional[float] = None,
) -> pd.DataFrame:
    """Contract / company detail: one row per ticker, one column per detail field.

    The bridge settings default to None: from the environment, else the catalog default.
    """
    tickers = _frames.as_name_list(tickers, "tickers")
    given = bridge.given(redis_host, redis_port, redis_password, redis_db, key_prefix, rpc_timeout)
    data = _per_ticker(
        bridge.call("get_instrumentdetail", OP_INSTRUMENT_DETAIL, {"stock_list": tickers}, given), OP_INSTRUMENT_DETAIL
    )
    records = []
    for ticker in tickers:
        detail = data.get(ticker)
        if detail is None:
            detail = {}
        if not isinstance(detail, dict):
            raise RuntimeError(f"Bridge reply to {OP_INSTRUMENT_DETAIL} for {ticker!r} is not a JSON object")
        records.append({"ticker": ticker, **{k: v for k, v in detail.items() if k != "ticker"}})
    frame = pd.DataFrame(columns=["ticker"]) if not records else pd.DataFrame.from_records(records)
    frame.index.name = ROW_INDEX
    return frame


# -- replies -----------------------------------------------------------------------------------------------------------


def _per_ticker(data, op: str) -> Dict[str, Any]:
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise RuntimeError(f"Bridge reply to {op} is not a JSON object keyed by stock code")
    return data


def _bridge_dates(history: _history.History):
    """The bridge's ``YYYYMMDD`` first and last dates of a checked daily request.

    ``query`` holds a bound beyond pandas' range (0001-01-01, 9999-12-31) as that
    range's edge, a time no date's midnight falls on: such a bound leaves the
    request open on its side, and the bridge, which takes any date, is asked from
    its first date or to its last. A bar it adds there could not be held in a frame.
    """
    first = BRIDGE_FIRST if history.lo == pd.Timestamp.min else _inputs.yyyymmdd(history.lo)
    last = BRIDGE_LAST if history.hi == pd.Timestamp.max else _inputs.yyyymmdd(history.hi)
    return first, last


def _date_range(start, end, open_end: bool = False):
    """The bridge's ``YYYYMMDD`` start and end dates, refused when start comes after end.

    With ``open_end`` an end of None means today.
    """
    first = _inputs.as_timestamp(start, "start").normalize()
    today = open_end and end is None
    last = pd.Timestamp.today().normalize() if today else _inputs.as_timestamp(end, "end").normalize()
    if first > last:
        raise _history.start_after_end(start, end, "(today)" if today else None)
    return _inputs.yyyymmdd(first), _inputs.yyyymmdd(last)


def _timed_rows(table, op: str, ticker: str):
    """A ticker's columnar reply split into its data columns and its ``time`` dates."""
    rows = _frames.columnar_rows(table, f"Bridge reply to {op} for {ticker!r}")
    if "time" not in rows:
        if len(rows.columns):
            raise RuntimeError(f"Bridge reply to {op} for {ticker!r} has no `time` column")
        return rows, pd.DatetimeIndex([])
    values = rows.pop("time")
    try:
        dates = pd.DatetimeIndex(pd.to_datetime(values.astype(str), format="%Y%m%d"))
    except (ValueError, TypeError) as exc:
        raise RuntimeError(f"Bridge reply to {op} for {ticker!r}: `time` must hold YYYYMMDD dates ({exc})") from exc
    return rows, dates


def _dated_rows(tickers, data: Dict[str, Any], op: str, columns) -> pd.DataFrame:
    """Rows ``ticker``, ``date``, then the reply's columns (or ``columns``, in that order)."""
    pieces = []
    for ticker in tickers:
        rows, dates = _timed_rows(data.get(ticker), op, ticker)
        if columns is not None:
            rows = rows.reindex(columns=columns)
        rows.insert(0, "date", dates)
        rows.insert(0, "ticker", ticker)
        pieces.append(rows)
    leading = ["ticker", "date", *(columns or [])]
    frame = pd.DataFrame(columns=leading) if not pieces else pd.concat(pieces, ignore_index=True, sort=False)
    frame.index.name = ROW_INDEX
    return frame
