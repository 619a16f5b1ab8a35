"""A loopback stand-in for the Tushare Pro HTTP API, for the real tushare client.

The tushare client POSTs to ``<api url>/<api_name>`` a JSON body
``{"api_name", "token", "params", "fields"}`` and reads back
``{"code", "msg", "data": {"fields": [...], "items": [[...], ...]}}``; a
``code`` other than 0 is an error reply. This server answers ``daily`` from the
bars registered with ``add_daily``: rows of the requested ts_codes (comma
separated) between ``start_date`` and ``end_date`` (YYYYMMDD, inclusive),
newest first, at most ``row_limit`` rows per reply, as Tushare does.

Point the ``tushare`` channel at it by setting its API address (the registry's
``tushare`` setting ``api_url``) to ``standin.url``; ``python -m`` prints the line to paste.
Error replies: a token other than the stand-in's (code 40101), an API other
than ``daily`` (code 40203), or one queued with ``fail_next(code, msg)``; an
HTTP error status without a Tushare reply is queued with ``fail_next_http``, and
a reply that hangs, a truncated body or a connection closed without a reply
with ``fail_next_fault``. ``quota(limit, seconds)`` refuses, as Tushare's
per-minute quota does (code 40203), a request past ``limit`` in any ``seconds``
(a minute at Tushare; shorter in tests); ``refused`` counts those refusals.

Run it by hand to try the ``tushare`` channel without an account; it serves
``DEMO_CODES`` until Ctrl-C and prints what to set::

    python -m pelorin_data.vendors.tushare.standin [--port PORT]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import secrets
import sys
import threading
import time
from collections import deque
from typing import Deque, Dict, Iterable, List, Tuple, Union

import pandas as pd

from pelorin_data.vendors._loopback import Dropped, FaultyStandIn, LoopbackServer

DAILY_FIELDS = [
    "ts_code",
    "trade_date",
    "open",
    "high",
    "low",
    "close",
    "pre_close",
    "change",
    "pct_chg",
    "vol",
    "amount",
]
BAD_TOKEN = (40101, "抱歉，您的token不对，请确认。")
NO_PERMISSION = (40203, "抱歉，您没有访问该接口的权限，权限的具体详情访问：https://tushare.pro/document/1?doc_id=108。")
RATE_LIMITED = (
    40203,
    "抱歉，您每分钟最多访问该接口500次，权限的具体详情访问：https://tushare.pro/document/1?doc_id=108。",
)
FAULTS = ("hang", "truncate", "drop")
_POINTS_DOC = "https://tushare.pro/document/1?doc_id=108"


def synthetic_daily(ts_code: str, days: Iterable[str], seed: int, start_price: float = 10.0) -> List[dict]:
    """Deterministic daily rows (all ``DAILY_FIELDS``) on the given YYYYMMDD days, made from ``seed``."""
    rng = random.Random(seed)
    prev = start_price
    rows = []
    for day in days:
        open_ = round(prev * (1 + rng.uniform(-0.02, 0.02)), 2)
        close = round(open_ * (1 + rng.uniform(-0.03, 0.03)), 2)
        high = round(max(open_, close) * (1 + rng.uniform(0, 0.01)), 2)
        low = round(min(open_, close) * (1 - rng.uniform(0, 0.01)), 2)
        vol = float(rng.randrange(10_000, 2_000_000))  # lots of 100 shares
        rows.append(
            {
                "ts_code": ts_code,
                "trade_date": day,
                "open": open_,
                "high": high,
                "low": low,
                "close": close,
                "pre_close": prev,
                "change": round(close - prev, 2),
                "pct_chg": round((close - prev) / prev * 100, 4),
                "vol": vol,
                "amount": round(vol * 100 * (open_ + close) / 2 / 1000, 3),  # thousands of yuan
            }
        )
        prev = close
    return rows


def trading_days(start: str, end: str) -> List[str]:
    """Weekdays from ``start`` to ``end`` as YYYYMMDD texts (the stand-in knows no holidays)."""
    return [d.strftime("%Y%m%d") for d in pd.bdate_range(start, end)]


class TushareStandin(FaultyStandIn):
    """``with TushareStandin(token) as ts: ts.add_daily(rows)``, then point the channel's API address at ``ts.url``."""

    def __init__(self, token: str = "standin-token", row_limit: int = 6000, port: int = 0) -> None:
        self._token = token
        self.row_limit = row_limit
        self._rows: Dict[Tuple[str, str], dict] = {}
        self._failures: Deque[Union[int, str, Tuple[int, str]]] = deque()
        self._lock = threading.Lock()
        self.requests: List[dict] = []  # request bodies as received, each with its "path"
        self._server = LoopbackServer(self._answer, port)
        self.hang_seconds = 10.0  # a hung reply is answered after this long (or when the server stops)
        self._released = threading.Event()
        self._quota: Union[Tuple[int, float], None] = None
        self._counted: Deque[float] = deque()  # arrival times of the requests in the quota's window
        self.refused = 0  # requests refused by the quota

    def __repr__(self) -> str:
        return f"TushareStandin(rows={len(self._rows)}, row_limit={self.row_limit})"  # the token stays out

    @property
    def url(self) -> str:
        return self._server.url + "/dataapi"

    def add_daily(self, rows: Iterable[dict]) -> None:
        for row in rows:
            self._rows[(row["ts_code"], row["trade_date"])] = dict(row)

    def fail_next(self, code: int, msg: str) -> None:
        """Answer the next request with this error reply."""
        self._failures.append((code, msg))

    def fail_next_http(self, status: int) -> None:
        """Answer the next request with this HTTP status and no Tushare reply (as a proxy or gateway might)."""
        self._failures.append(status)

    def fail_next_fault(self, fault: str) -> None:
        """Answer the next request with ``fault``, one of FAULTS: hang, a truncated body, or no reply at all."""
        if fault not in FAULTS:
            raise ValueError(f"fault must be one of {', '.join(FAULTS)}, got {fault!r}")
        self._failures.append(fault)

    def quota(self, limit: int, seconds: float = 60.0) -> None:
        """Refuse every request past ``limit`` in any ``seconds``, as Tushare's per-minute quota does."""
        with self._lock:
            self._quota = (limit, seconds)
            self._counted.clear()

    def _over_quota(self) -> bool:
        if self._quota is None:
            return False
        limit, seconds = self._quota
        now = time.monotonic()
        while self._counted and now - self._counted[0] >= seconds:
            self._counted.popleft()
        if len(self._counted) >= limit:
            self.refused += 1
            return True
        self._counted.append(now)
        return False

    def _answer(self, method: str, target: str, headers: Dict[str, str], body: bytes):
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            return 400, "text/plain", b"request body is not JSON"
        with self._lock:
            self.requests.append({"path": target, **request})
            failure = self._failures.popleft() if self._failures else None
            if failure is None and self._over_quota():
                limit = self._quota[0] if self._quota else 0
                failure = (40203, f"抱歉，您每分钟最多访问该接口{limit}次，权限的具体详情访问：{_POINTS_DOC}。")
        if isinstance(failure, int):
            return failure, "text/html", b"<html><body>gateway error</body></html>"
        if failure == "drop":
            raise Dropped(target)
        if failure == "hang":
            self._released.wait(self.hang_seconds)
            failure = None
        truncate = failure == "truncate"
        if truncate:
            failure = None
        if failure is None and request.get("token") != self._token:
            failure = BAD_TOKEN
        if failure is None and request.get("api_name") != "daily":
            failure = (40203, f"抱歉，您没有访问该接口({request.get('api_name')})的权限。")
        if failure is not None:
            return _reply({"code": failure[0], "msg": failure[1], "data": None})
        status, ctype, payload = _reply(
            {"code": 0, "msg": "", "data": self._daily(request.get("params") or {}, request.get("fields"))}
        )
        return status, ctype, payload[: len(payload) // 2] if truncate else payload

    def _daily(self, params: dict, fields) -> dict:
        codes = [c for c in str(params.get("ts_code", "")).split(",") if c]
        first = str(params.get("start_date") or "00000000")
        last = str(params.get("end_date") or "99999999")
        columns = [f for f in str(fields or "").split(",") if f] or DAILY_FIELDS
        rows = [r for (code, day), r in self._rows.items() if code in codes and first <= day <= last]
        rows.sort(key=lambda r: (r["trade_date"], r["ts_code"]), reverse=True)
        more = len(rows) > self.row_limit
        rows = rows[: self.row_limit]
        return {"fields": columns, "items": [[r.get(c) for c in columns] for r in rows], "has_more": more}



def _reply(payload) -> Tuple[int, str, bytes]:
    return 200, "application/json", json.dumps(payload, ensure_ascii=False).encode("utf-8")


# -- running it by hand ------------------------------------------------------------------------------------------------

DEMO_CODES = ("600000.SH", "000001.SZ")
DEMO_DAYS = ("20240102", "20241231")


def add_demo_daily(server: TushareStandin, seed: int = 7) -> None:
    """Serve ``DEMO_CODES`` with daily rows on every weekday of ``DEMO_DAYS``."""
    days = trading_days(*DEMO_DAYS)
    for n, code in enumerate(DEMO_CODES):
        server.add_daily(synthetic_daily(code, days, seed=seed * 100 + n))


def main(argv=None) -> int:
    from pelorin_data.vendors import registry

    token_env = registry.setting("tushare", "token").env
    url_env = registry.setting("tushare", "api_url").env
    parser = argparse.ArgumentParser(
        prog="python -m pelorin_data.vendors.tushare.standin",
        description="Serve synthetic Tushare Pro daily bars on loopback to the tushare client, until Ctrl-C.",
    )
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port, printed)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the synthetic data (default: %(default)s)")
    parser.add_argument(
        "--token-env",
        default=token_env,
        metavar="VAR",
        help="environment variable holding the token to accept (default: %(default)s; "
        "unset or empty: a new token for this run, printed)",
    )
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port must be from 0 to 65535, got {args.port}")
    given = os.environ.get(args.token_env, "")
    # A token of the caller's own is never printed; one made here guards only this run's synthetic data.
    token = given or secrets.token_hex(12)
    token_line = (f"    # and {token_env}: the token this stand-in was given in ${args.token_env}" if given
                  else f"    export {token_env}={token}")
    server = TushareStandin(token=token, port=args.port)
    add_demo_daily(server, args.seed)
    try:
        server.serve_until_interrupted(
            "Tushare Pro stand-in at {url}: synthetic daily bars for " + ", ".join(DEMO_CODES)
            + f", {DEMO_DAYS[0]}..{DEMO_DAYS[1]}. Ctrl-C stops.\n"
            "Point the tushare channel at it, in the shell that calls it:\n"
            f"    export {url_env}={{url}}\n"
            f"{token_line}\n"
            "    export NO_PROXY=127.0.0.1   # the tushare client would send even loopback traffic to a proxy"
        )
    except OSError as exc:  # the port is taken or not ours to bind
        print(f"error: cannot listen on 127.0.0.1:{args.port}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
