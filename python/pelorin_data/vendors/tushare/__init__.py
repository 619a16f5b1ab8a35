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

from pelorin_data import _clockwork, coerce, fields
from pelorin_data.vendors import _frames, _inputs, registry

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
    dates. Daily only: an intraday ``freq`` raises NotImplementedError. ``token``
    defaults to None: from the environment (an empty token counts as not given).
    """
    if freq is not None and type(freq) is not str:
        raise TypeError(f"freq must be str or None, got {type(freq).__name__}")
    if freq is not None and _clockwork.is_intraday_freq(freq):
        raise NotImplementedError(f"Channel `{SOURCE}` serves daily bars only (pro.daily); freq {freq!r} is intraday")
    _inputs.as_output_tz(output_tz)  # dates carry no zone: accepted and not applied
    tickers = _frames.as_name_list(tickers, "tickers")
    for ticker in tickers:
        if not _TS_CODE.fullmatch(ticker):
            raise ValueError(f"ticker {ticker!r} is not a Tushare ts_code (e.g. 600000.SH, 000001.SZ)")
    wanted = _frames.as_name_list(flds, "flds")
    vendor_fields = list(dict.fromkeys(coerce.map_px_fields_to_vendor(wanted, fields.FIELD_MAPS[SOURCE])))
    lo = _inputs.as_timestamp(start, "start").normalize()
    hi = _inputs.as_timestamp(end, "end").normalize()
    if hi < lo:
        raise ValueError(f"end ({end}) must be on or after start ({start})")
    api = _client(_token(token))

    rows = _fetch(api, tickers, vendor_fields, lo, hi)
    bars_by_ticker: Dict[str, pd.DataFrame] = {}
    empty: List[str] = []
    for ticker in tickers:
        mine = rows[rows["ts_code"] == ticker]
        if mine.empty:
            empty.append(ticker)
            continue
        try:
            days = pd.DatetimeIndex(pd.to_datetime(mine["trade_date"].astype(str), format="%Y%m%d"), name="DATE")
        except (ValueError, TypeError) as exc:
            raise RuntimeError(
                f"Tushare Pro reply for {ticker!r}: trade_date must hold YYYYMMDD dates ({exc})"
            ) from exc
        bars = mine.reindex(columns=vendor_fields).rename(columns=_TO_PX).reindex(columns=wanted)
        bars.index = days
        _frames.check_unique_labels(bars, ticker)
        bars_by_ticker[ticker] = bars
    if empty:
        raise ValueError(
            f"Tushare Pro returned no daily bars between {lo.date()} and {hi.date()} for "
            f"{', '.join(repr(t) for t in empty)} (unknown ts_code, or no trading day in the range)"
        )
    wide = _frames.wide_frame(bars_by_ticker, wanted, "DATE")
    return coerce.coerce_historical_ohlcv(wide, freq="1D", exchange_tz=EXCHANGE_TZ, frame_schema="ohlcv_wide")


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
