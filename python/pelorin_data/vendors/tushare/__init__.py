"""Tushare Pro daily bars through the tushare client: the ``tushare`` channel.

Values come as Tushare gives them, unadjusted: prices in yuan, ``vol``
(``PX_VOLUME``) in lots of 100 shares and ``amount`` (``PX_TURNOVER``) in
thousands of yuan. Nothing is rescaled.

Settings (their environment variables are named in ``pelorin_data.vendors.registry``):

- ``token``: the call's ``token``, else the token setting's environment
  variable. It goes to the Tushare client and nowhere else: no message, repr or
  log of this module carries it. The parameter defaults to None, meaning "not given".
- ``api_url``: the address of the Tushare Pro API (a proxy, a mirror or a local
  stand-in), from its environment variable only; unset, the client's own address is used.

A reply holds at most ``ROW_LIMIT`` rows. A full reply may have been cut short,
so its date range is split in two and each half fetched again (a single day is
split by tickers), until every piece comes back under the limit; the pieces
do not overlap, so no row is lost or repeated where they meet.
"""

from __future__ import annotations

import re
from typing import Dict, List, Optional

import pandas as pd

# Without tushare this import fails; load_api reports the install command first.
from tushare.pro import client as _ts_client

from pelorin_data import coerce, fields
from pelorin_data.vendors import _history, registry

SOURCE = "tushare"
API_NAME = "daily"
_TOKEN = registry.setting(SOURCE, "token")
_API_URL = registry.setting(SOURCE, "api_url")
ROW_LIMIT = 6000
TIMEOUT = 30
EXCHANGE_TZ = "Asia/Shanghai"

_TS_CODE = re.compile(r"[0-9A-Za-z]+\.[A-Za-z]+")
_TO_PX = fields.invert_map(fields.FIELD_MAPS[SOURCE])


def get_historical_data(
    tickers,
    flds,
    start,
    end,
    token: Optional[str] = None,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
) -> pd.DataFrame:
    """Daily bars from Tushare Pro (``pro.daily``) as a (FLDS, DATE) x ticker frame.

    Tickers are ts_codes (600000.SH, 000001.SZ); ``start``/``end`` are inclusive
    dates. Daily only: an intraday ``freq`` raises NotImplementedError. A ts_code
    without a single bar in the range (unknown, or no trading day in it: a range
    over a weekend or holiday included) raises one ValueError naming every such code. ``token``
    defaults to None: from the environment (an empty token counts as not given).
    """
    # Dates carry no zone: output_tz is checked and not applied.
    history = _history.query(
        SOURCE,
        tickers,
        flds,
        start,
        end,
        freq,
        output_tz,
        resolve_freq=_history.daily_only(SOURCE, NotImplementedError, "daily bars only (pro.daily)"),
        check_ticker=_check_ts_code,
    )
    vendor_fields = list(dict.fromkeys(coerce.map_px_fields_to_vendor(history.fields, fields.FIELD_MAPS[SOURCE])))
    api = _client(_token(token))

    # One batch: Tushare takes many ts_codes per request.
    rows = _fetch(api, history.tickers, vendor_fields, history.lo, history.hi)
    bars: Dict[str, _history.Bars] = {}
    for ticker, mine in rows.groupby("ts_code", sort=False):
        if ticker not in history.tickers:
            continue
        try:
            days = pd.DatetimeIndex(pd.to_datetime(mine["trade_date"].astype(str), format="%Y%m%d"))
        except (ValueError, TypeError) as exc:
            raise RuntimeError(
                f"Tushare Pro reply for {ticker!r}: trade_date must hold YYYYMMDD dates ({exc})"
            ) from exc
        frame = mine.reindex(columns=vendor_fields).rename(columns=_TO_PX).reindex(columns=history.fields)
        frame.index = days
        bars[ticker] = _history.Bars(frame, EXCHANGE_TZ)
    return _history.finish(history, bars)


def _check_ts_code(ticker: str) -> None:
    if not _TS_CODE.fullmatch(ticker):
        raise ValueError(f"ticker {ticker!r} is not a Tushare ts_code (e.g. 600000.SH, 000001.SZ)")


# -- settings ----------------------------------------------------------------------------------------------------------


def _token(given) -> str:
    if given is not None and type(given) is not str:
        raise TypeError(f"token must be str, got {type(given).__name__}")
    token = (given or "").strip() or (_TOKEN.read() or "").strip()
    if not token:
        raise ValueError(f"Tushare Pro needs a token: pass token= or set {_TOKEN.env} in the environment")
    return token


def _client(token: str):
    api = _ts_client.DataApi(token=token, timeout=TIMEOUT)
    url = (_API_URL.read() or "").strip()
    if url:
        if not url.startswith(("http://", "https://")):
            # Only the scheme is echoed: a proxy address may carry a password.
            scheme = url.split(":", 1)[0] if ":" in url else url[:20]
            raise ValueError(f"{_API_URL.env} must be an http:// or https:// address, got one starting {scheme!r}")
        # The client keeps its address in a private attribute: set on this client object only.
        api._DataApi__http_url = url.rstrip("/")
    return api


# -- requests ----------------------------------------------------------------------------------------------------------


def _fetch(api, tickers: List[str], vendor_fields: List[str], lo: pd.Timestamp, hi: pd.Timestamp) -> pd.DataFrame:
    """All rows of ``tickers`` in [lo, hi], in as many replies as the row limit needs."""
    columns = ["ts_code", "trade_date", *vendor_fields]
    pieces = []
    todo = [(tickers, lo, hi)]
    while todo:
        codes, first, last = todo.pop()
        reply = _query(api, codes, columns, first, last)
        if len(reply) >= ROW_LIMIT:
            if last > first:
                middle = first + pd.Timedelta(days=(last - first).days // 2)
                todo += [(codes, middle + pd.Timedelta(days=1), last), (codes, first, middle)]
                continue
            if len(codes) > 1:
                half = len(codes) // 2
                todo += [(codes[half:], first, last), (codes[:half], first, last)]
                continue
            # One ts_code on one day is a single row: a full reply cannot have been cut short.
        if len(reply):
            pieces.append(reply.reindex(columns=columns))
    return pd.concat(pieces, ignore_index=True) if pieces else pd.DataFrame(columns=columns)


def _query(api, codes: List[str], columns: List[str], first: pd.Timestamp, last: pd.Timestamp) -> pd.DataFrame:
    what = f"`{API_NAME}` for {_codes_text(codes)} {first.strftime('%Y%m%d')}-{last.strftime('%Y%m%d')}"
    try:
        reply = api.query(
            API_NAME,
            fields=",".join(columns),
            ts_code=",".join(codes),
            start_date=first.strftime("%Y%m%d"),
            end_date=last.strftime("%Y%m%d"),
        )
    except Exception as exc:
        # The client raises a bare Exception carrying Tushare's message when the reply's code
        # is not 0 (bad token, no permission, rate limit); its own and the HTTP layer's errors
        # have their own types and pass unchanged. The client drops the numeric code.
        if type(exc) is not Exception:
            raise
        raise RuntimeError(f"Tushare Pro refused {what}: {exc}") from None
    if len(reply.columns) == 0:
        # A reply with code 0 always names its fields, even without rows; the client answers an
        # HTTP error status with a frame of no columns at all. Taking it for "no rows" would
        # silently drop this piece of the range.
        raise RuntimeError(
            f"Tushare Pro answered {what} with an HTTP error status (the tushare client gives no details)"
        )
    return reply


def _codes_text(codes: List[str]) -> str:
    shown = ",".join(codes[:5])
    return shown if len(codes) <= 5 else f"{shown},... ({len(codes)} ts_codes)"
