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

A reply holds at most ``ROW_LIMIT`` rows, newest first. A full reply has been
cut short somewhere in its oldest day: its rows of the later days are kept, and
only the rest of the range (up to and with that oldest day) is asked for next;
a reply that is not newest first, or holds one day only, is split in two by
dates (a single day by tickers) and each half asked again. The pieces do not
overlap, so no row is lost or repeated where they meet.

Requests keep under Tushare's per-minute quota of ``pro.daily`` (the registry's
``daily_per_minute`` setting) for this process. A request refused by that quota,
timed out, cut off or answered with a malformed body is sent again within the
call's retry budget (``_history.Retries``); any other refusal (a bad token, no
permission) ends the call at once. Codes whose requests still failed are named
with their cause in one ``VendorError`` (``VendorThrottled`` for the quota).
"""

from __future__ import annotations

import hashlib
import re
from typing import Dict, List, Optional, Tuple

import pandas as pd

# Without tushare this import fails; load_api reports the install command first.
from tushare.pro import client as _ts_client

from pelorin_data import coerce, fields, store
from pelorin_data.vendors import _history, registry

SOURCE = "tushare"
API_NAME = "daily"
_TOKEN = registry.setting(SOURCE, "token")
_API_URL = registry.setting(SOURCE, "api_url")
_PER_MINUTE = registry.setting(SOURCE, "daily_per_minute")
ROW_LIMIT = 6000
TIMEOUT = 30
# pro.daily's quota for an account of the fewest points (see the registry's daily_per_minute setting).
DEFAULT_PER_MINUTE = 50
# Tushare counts a minute; ours is a second longer, as a request is counted here when it is sent and there
# when it arrives, and an early request that arrives late must not put a later one inside Tushare's minute.
QUOTA_SECONDS = 61.0
# Tushare's refusal by the per-minute quota ("抱歉，您每分钟最多访问该接口500次，..."); its client drops the
# numeric code, which Tushare also gives other refusals (no permission), so the message is what tells them apart.
_PER_MINUTE_REFUSAL = re.compile(r"每分钟最多访问")
EXCHANGE_TZ = "Asia/Shanghai"

_TS_CODE = re.compile(r"[0-9A-Za-z]+\.[A-Za-z]+")
_TO_PX = fields.invert_map(fields.FIELD_MAPS[SOURCE])


# pro.daily's bars are unadjusted: once a session has closed they do not change, and stored ones never expire.
STORE_RULE = store.Rule()


@store.stored(SOURCE, STORE_RULE)
def get_historical_data(
    tickers,
    flds,
    start,
    end,
    token: Optional[str] = None,
    freq: Optional[str] = None,
    output_tz: Optional[str] = None,
    *,
    on_error: Optional[str] = None,
) -> pd.DataFrame:
    """Daily bars from Tushare Pro (``pro.daily``) as a (FLDS, DATE) x ticker frame.

    Tickers are ts_codes (600000.SH, 000001.SZ); ``start``/``end`` are inclusive
    dates. Daily only: an intraday ``freq`` raises NotImplementedError. A ts_code
    without a single bar in the range (unknown, or no trading day in it: a range
    over a weekend or holiday included) raises one ValueError naming every such code. ``token``
    defaults to None: from the environment (an empty token counts as not given).

    ``on_error="partial"``: when some tickers still fail after their retries, the
    frame of the others comes back with a ``PartialHistoryWarning`` naming those
    left out, and ``attrs["pelorin_failed"]`` maps each to its cause; by default
    (None or "raise") the call raises the ``VendorError`` that names them.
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
        on_error=on_error,
    )
    vendor_fields = list(dict.fromkeys(coerce.map_px_fields_to_vendor(history.fields, fields.FIELD_MAPS[SOURCE])))
    token = _token(token)
    api = _client(token)
    window = _window(token)
    retries = _history.retries(SOURCE, _transient)

    # One batch: Tushare takes many ts_codes per request.
    rows, failed = _fetch(api, history.tickers, vendor_fields, history.lo, history.hi, window, retries)
    bars: Dict[str, _history.Bars] = {code: _history.Bars(None, failure=failure) for code, failure in failed.items()}
    for ticker, mine in rows.groupby("ts_code", sort=False):
        if ticker not in history.tickers or ticker in failed:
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


def _per_minute() -> int:
    return _history.count_setting(_PER_MINUTE, DEFAULT_PER_MINUTE)


def _window(token: str) -> _history.RequestWindow:
    """The quota window of this account at this address: Tushare counts per token, whichever call sends."""
    # The window is found by a digest of the token: the token itself is kept nowhere beyond the client.
    account = hashlib.sha256(token.encode("utf-8")).hexdigest()
    return _history.request_window((SOURCE, API_NAME, (_API_URL.read() or "").strip(), account), _per_minute(),
                                   QUOTA_SECONDS)


def _transient(exc: BaseException) -> Optional[_history.Transient]:
    """A failure worth another try: the per-minute quota's refusal, or one of the transport."""
    if type(exc) is Exception and _PER_MINUTE_REFUSAL.search(str(exc)):
        return _history.Transient(_history.THROTTLED)
    cause = _history.transport_cause(exc)
    return _history.Transient(cause) if cause is not None else None


# -- requests ----------------------------------------------------------------------------------------------------------


def _fetch(
    api,
    tickers: List[str],
    vendor_fields: List[str],
    lo: pd.Timestamp,
    hi: pd.Timestamp,
    window: Optional[_history.RequestWindow] = None,
    retries: Optional[_history.Retries] = None,
) -> Tuple[pd.DataFrame, Dict[str, _history.Failure]]:
    """All rows of ``tickers`` in [lo, hi], in as many replies as the row limit needs, and the codes whose
    requests still failed after their retries (every code of a failed piece; the other pieces go on)."""
    columns = ["ts_code", "trade_date", *vendor_fields]
    pieces = []
    failed: Dict[str, _history.Failure] = {}
    todo = [(tickers, lo, hi)]
    while todo:
        codes, first, last = todo.pop()
        try:
            reply = _query(api, codes, columns, first, last, window, retries)
        except _history.GaveUp as exc:
            for code in codes:
                failed.setdefault(code, exc.failure)
            continue
        if len(reply) >= ROW_LIMIT:
            oldest = _newest_first_oldest_day(reply)
            if oldest is not None:
                # Every day after the oldest one is whole: keep it; the oldest day may be cut, ask for it again.
                days = reply["trade_date"].astype(str)
                pieces.append(reply[(days > oldest.strftime("%Y%m%d")).to_numpy()].reindex(columns=columns))
                todo.append((codes, first, oldest))
                continue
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
    frame = pd.concat(pieces, ignore_index=True) if pieces else pd.DataFrame(columns=columns)
    return frame, failed


def _newest_first_oldest_day(reply: pd.DataFrame) -> Optional[pd.Timestamp]:
    """The oldest day of a reply that is newest first and holds more than one day, else None."""
    try:
        days = pd.to_datetime(reply["trade_date"].astype(str), format="%Y%m%d")
    except (KeyError, ValueError, TypeError):
        return None  # the frame's own check names what is wrong with the dates
    if not days.is_monotonic_decreasing or days.iloc[0] == days.iloc[-1]:
        return None
    return days.iloc[-1]


def _query(
    api,
    codes: List[str],
    columns: List[str],
    first: pd.Timestamp,
    last: pd.Timestamp,
    window: Optional[_history.RequestWindow] = None,
    retries: Optional[_history.Retries] = None,
) -> pd.DataFrame:
    what = f"`{API_NAME}` for {_codes_text(codes)} {first.strftime('%Y%m%d')}-{last.strftime('%Y%m%d')}"

    def ask() -> pd.DataFrame:
        if window is not None:
            window.enter()
        return api.query(
            API_NAME,
            fields=",".join(columns),
            ts_code=",".join(codes),
            start_date=first.strftime("%Y%m%d"),
            end_date=last.strftime("%Y%m%d"),
        )

    try:
        reply = ask() if retries is None else retries.call(ask)
    except _history.GaveUp:
        raise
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
