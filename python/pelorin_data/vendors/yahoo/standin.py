"""A loopback stand-in for the Yahoo Finance endpoints that yfinance talks to.

yfinance builds its own requests and parses the replies itself; only the
transport is replaced: ``YahooStandin.session()`` is a ``requests.Session``
whose transport adapter sends every URL (any host, http or https) to this
server on 127.0.0.1, keeping the path, the query and the original host name.
Hand it to yfinance with ``session=`` (or to the ``yahoo`` channel through
``pelorin_data.vendors.yahoo.SESSION``).

Served, from the symbols registered with ``add_symbol``:

- ``GET /`` (fc.yahoo.com, where yfinance fetches its cookie): 404, no cookie
  (with ``cookie=True``: 404 and an A3 cookie, as Yahoo answers);
- ``GET /v1/test/getcrumb``: a fixed crumb;
- ``GET /consent`` (guce.yahoo.com): a page without a consent form;
- ``GET /v8/finance/chart/<symbol>``: the chart API, for ``period1``/``period2``
  (epoch seconds, end exclusive) or ``range``, and ``interval``; the reply holds
  ``meta`` (``exchangeTimezoneName``, ``gmtoffset``, ``timezone``, ...),
  ``timestamp`` and ``indicators.quote`` (plus ``adjclose`` for daily bars). A
  range without bars is answered as Yahoo does: ``meta`` alone and an empty
  quote. An unknown symbol gets Yahoo's error envelope with status 404;
- ``GET /v7/finance/quote``: the quote summary yfinance falls back on for a zone.

Misbehaving as a busy Yahoo does, for the retry tests and benchmarks:
``throttle(share, seed)`` answers that share of chart requests with HTTP 429
(drawn from a seeded generator, with ``Retry-After`` when given), and
``fail_next(fault, symbol)`` answers the next chart request (of ``symbol``) with
one fault of ``FAULTS``: a 429, a reply that hangs (until ``hang_seconds`` pass
or the server stops), a truncated JSON body, or a connection closed without a
reply. ``faults`` lists the faults served, as (fault, symbol).

Bars are given as exchange-local wall-clock times (``"2024-03-08 09:30"``, or a
bare date for daily bars, stamped at the day's first session time); the server
turns them into epoch seconds in the symbol's zone, as Yahoo sends them (an
hour that repeats when the clocks go back is read from the order of the bars).

Run it by hand to try the ``yahoo`` channel without the network; it serves
``DEMO_ZONES``' symbols until Ctrl-C and prints how to point the channel at it::

    python -m pelorin_data.vendors.yahoo.standin [--port PORT]
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import threading
import time
from typing import Dict, Iterable, List, Optional, Sequence, Tuple
from urllib.parse import parse_qs, urlsplit

import pandas as pd

from pelorin_data.vendors._loopback import Dropped, FaultyStandIn, LoopbackServer

CRUMB = "standin-crumb"
# (time, open, high, low, close, volume)
Bar = Tuple[str, float, float, float, float, int]

_NOT_FOUND = {"code": "Not Found", "description": "No data found, symbol may be delisted"}
FAULTS = ("429", "hang", "truncate", "drop")
_DAILY_STAMP = "09:30"


def synthetic_bars(times: Iterable[str], seed: int, start_price: float = 100.0) -> List[Bar]:
    """Deterministic OHLCV bars at the given wall-clock times: a random walk made from ``seed``."""
    rng = random.Random(seed)
    price = start_price
    bars = []
    for when in times:
        open_ = price
        close = round(open_ * (1 + rng.uniform(-0.01, 0.01)), 2)
        high = round(max(open_, close) * (1 + rng.uniform(0, 0.005)), 2)
        low = round(min(open_, close) * (1 - rng.uniform(0, 0.005)), 2)
        bars.append((str(when), round(open_, 2), high, low, close, rng.randrange(1_000, 100_000)))
        price = close
    return bars


def session_minutes(day: str, sessions: Sequence[Tuple[str, str]], step: str = "1min") -> List[str]:
    """Bar start times of one trading day, e.g. HK's ``[("09:30", "12:00"), ("13:00", "16:00")]``."""
    times: List[str] = []
    for begin, end in sessions:
        # A session's last bar starts one step before its close.
        stamps = pd.date_range(f"{day} {begin}", f"{day} {end}", freq=step, inclusive="left")
        times.extend(t.strftime("%Y-%m-%d %H:%M") for t in stamps)
    return times


def session_for(url: str):
    """A ``requests.Session`` that sends every request (any host, http or https) to the stand-in at ``url``.

    ``url`` is the address the stand-in prints (``http://127.0.0.1:PORT``); set
    ``pelorin_data.vendors.yahoo.SESSION`` to the session to point the yahoo channel at it.
    """
    import requests  # type: ignore[import-untyped]  # a yfinance dependency, loaded with the session
    from requests.adapters import HTTPAdapter  # type: ignore[import-untyped]

    parts = urlsplit(url.rstrip("/")) if isinstance(url, str) else None
    if parts is None or parts.scheme != "http" or parts.hostname not in ("127.0.0.1", "localhost") or parts.path:
        raise ValueError(f"url must be the stand-in's address http://127.0.0.1:PORT, got {url!r}")
    base = url.rstrip("/")

    class _ToLoopback(HTTPAdapter):
        def send(self, request, **kwargs):
            parts = urlsplit(request.url)
            routed = request.copy()
            routed.url = base + (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            routed.headers["Host"] = parts.netloc
            response = super().send(routed, **kwargs)
            response.url = request.url
            response.request = request
            return response

    session = requests.Session()
    session.trust_env = False  # no proxy from the environment: the traffic stays on 127.0.0.1
    adapter = _ToLoopback()
    session.mount("https://", adapter)
    session.mount("http://", adapter)
    return session


class _Symbol:
    def __init__(self, symbol: str, zone: str, bars: Dict[str, List[Bar]], currency: str, exchange: str):
        self.symbol = symbol
        self.zone = zone
        self.currency = currency
        self.exchange = exchange
        self.series = {interval: self._stamped(interval, rows) for interval, rows in bars.items()}
        self.splits: List[Tuple[int, float, float]] = []  # (epoch, numerator, denominator)

    def split(self, day: str, numerator: float, denominator: float) -> None:
        """A split effective on ``day``: every earlier bar re-priced as Yahoo adjusts it (prices / ratio, volume x ratio)."""
        at = int(pd.Timestamp(f"{day} {_DAILY_STAMP}").tz_localize(self.zone).timestamp())
        ratio = numerator / denominator
        for interval, rows in self.series.items():
            self.series[interval] = [
                (t, *(round(v / ratio, 6) for v in r[:4]), r[4] * ratio) if t < at else (t, *r) for t, *r in rows
            ]
        self.splits.append((at, numerator, denominator))

    def _stamped(self, interval: str, rows: List[Bar]):
        daily = interval in ("1d", "5d", "1wk", "1mo", "3mo")
        local = []
        for when, *_ in rows:
            stamp = pd.Timestamp(when)
            local.append(
                pd.Timestamp(f"{stamp.date()} {_DAILY_STAMP}") if daily and stamp == stamp.normalize() else stamp
            )
        # Given in order, an hour that repeats when the clocks go back is read as first and second pass.
        placed = list(pd.DatetimeIndex(local).tz_localize(self.zone, ambiguous="infer")) if local else []
        out = [(int(at.timestamp()), *values) for at, (_, *values) in zip(placed, rows)]
        out.sort()
        return out

    def meta(self, interval: str, epoch: Optional[int]) -> dict:
        at = pd.Timestamp(epoch if epoch is not None else 0, unit="s", tz="UTC").tz_convert(self.zone)
        return {
            "currency": self.currency,
            "symbol": self.symbol,
            "exchangeName": self.exchange,
            "fullExchangeName": self.exchange,
            "instrumentType": "EQUITY",
            "firstTradeDate": 0,
            "regularMarketTime": epoch or 0,
            "hasPrePostMarketData": False,
            "gmtoffset": int(pd.Timedelta(at.utcoffset() or 0).total_seconds()),
            "timezone": at.tzname(),
            "exchangeTimezoneName": self.zone,
            "priceHint": 2,
            "dataGranularity": interval,
            "range": "",
            "validRanges": ["1d", "5d", "1mo", "3mo", "6mo", "1y", "2y", "5y", "10y", "ytd", "max"],
        }

    def chart(self, params: Dict[str, str]) -> dict:
        interval = params.get("interval", "1d")
        rows = self.series.get(interval, [])
        if "period1" in params or "period2" in params:
            lo = int(params.get("period1") or 0)
            hi = int(params.get("period2") or 2**62)
            rows = [r for r in rows if lo <= r[0] < hi]
        else:
            rows = rows[-1:]  # "range" requests (yfinance's zone probe): the latest bar is enough
        result: Dict[str, object] = {"meta": self.meta(interval, rows[-1][0] if rows else None)}
        if rows:
            result["timestamp"] = [r[0] for r in rows]
            quote = {name: [r[i] for r in rows] for i, name in enumerate(("open", "high", "low", "close", "volume"), 1)}
            indicators: Dict[str, object] = {"quote": [quote]}
            if interval == "1d":
                indicators["adjclose"] = [{"adjclose": quote["close"]}]
            result["indicators"] = indicators
            lo, hi = int(params.get("period1") or 0), int(params.get("period2") or 2**62)
            splits = {str(t): {"date": t, "numerator": n, "denominator": d, "splitRatio": f"{n:g}:{d:g}"}
                      for t, n, d in self.splits if lo <= t < hi}
            if splits:
                result["events"] = {"splits": splits}
        else:
            result["indicators"] = {"quote": [{}]}
        return {"chart": {"result": [result], "error": None}}


class YahooStandin(FaultyStandIn):
    """The stand-in server; ``with YahooStandin() as yahoo: yahoo.add_symbol(...); yahoo.session()``."""

    def __init__(self, port: int = 0, latency: float = 0.0, cookie: bool = False) -> None:
        # Seconds every answer waits before it goes out, as a distant server would (benchmarks set it).
        self.latency = latency
        # Yahoo's fc.yahoo.com sets an A3 cookie that yfinance keeps; without one it asks again before every
        # request, one thread at a time under its own lock. Off by default: the tests were written without it.
        self.cookie = cookie
        self._symbols: Dict[str, _Symbol] = {}
        self._lock = threading.Lock()
        self.requests: List[Tuple[str, str, Dict[str, str]]] = []  # (host, path, query) as received
        self._server = LoopbackServer(self._answer, port)
        self._throttle_share = 0.0
        self._throttle_rng = random.Random(0)
        self._retry_after: Optional[int] = None
        self._next_faults: List[Tuple[str, Optional[str]]] = []
        self.hang_seconds = 10.0  # a hung reply is answered after this long (or when the server stops)
        self._released = threading.Event()
        self.faults: List[Tuple[str, str]] = []  # (fault, symbol) of every fault served

    def throttle(self, share: float, seed: int = 0, retry_after: Optional[int] = None) -> None:
        """Answer ``share`` (0..1) of the chart requests from now on with HTTP 429, drawn from ``seed``."""
        with self._lock:
            self._throttle_share = share
            self._throttle_rng = random.Random(seed)
            self._retry_after = retry_after

    def fail_next(self, fault: str, symbol: Optional[str] = None) -> None:
        """Answer the next chart request (for ``symbol``, upper case, when given) with ``fault``, one of FAULTS."""
        if fault not in FAULTS:
            raise ValueError(f"fault must be one of {', '.join(FAULTS)}, got {fault!r}")
        with self._lock:
            self._next_faults.append((fault, symbol))

    def add_symbol(
        self,
        symbol: str,
        zone: str,
        bars: Dict[str, List[Bar]],
        currency: str = "USD",
        exchange: str = "NMS",
    ) -> None:
        """Serve ``symbol`` (upper case, as yfinance sends it) with bars per interval ("1d", "1m", ...)."""
        self._symbols[symbol.upper()] = _Symbol(symbol.upper(), zone, bars, currency, exchange)

    def split(self, symbol: str, day: str, numerator: float, denominator: float = 1.0) -> None:
        """Serve a split of ``symbol`` effective on ``day``, with its earlier bars adjusted as Yahoo adjusts them."""
        with self._lock:
            self._symbols[symbol.upper()].split(day, numerator, denominator)

    def chart_requests(self) -> List[Tuple[str, Dict[str, str]]]:
        """(symbol, query) of every chart request received so far."""
        prefix = "/v8/finance/chart/"
        with self._lock:
            return [(path[len(prefix) :], query) for _, path, query in self.requests if path.startswith(prefix)]

    def session(self):
        """A ``requests.Session`` whose every request is answered by this server."""
        return session_for(self._server.url)

    # -- serving -----------------------------------------------------------------------------------------------------

    def _answer(self, method: str, target: str, headers: Dict[str, str], body: bytes):
        parts = urlsplit(target)
        query = {k: v[-1] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        host = headers.get("Host", "")
        with self._lock:
            self.requests.append((host, parts.path, query))
        if self.latency > 0:
            time.sleep(self.latency)
        path = parts.path
        if path.startswith("/v8/finance/chart/"):
            name = path.rsplit("/", 1)[1].upper()
            fault = self._fault_for(name)
            if fault == "429":
                more = [("Retry-After", str(self._retry_after))] if self._retry_after is not None else []
                return 429, "text/html", b"Too Many Requests\r\n", more
            if fault == "drop":
                raise Dropped(name)
            if fault == "hang":
                self._released.wait(self.hang_seconds)
            symbol = self._symbols.get(name)
            if symbol is None:
                return _json(404, {"chart": {"result": None, "error": _NOT_FOUND}})
            if fault == "truncate":
                status, ctype, payload = _json(200, symbol.chart(query))
                return status, ctype, payload[: len(payload) // 2]
            return _json(200, symbol.chart(query))
        if path == "/v7/finance/quote":
            wanted = [s for s in query.get("symbols", "").upper().split(",") if s in self._symbols]
            result = [{"symbol": s, "exchangeTimezoneName": self._symbols[s].zone} for s in wanted]
            return _json(200, {"quoteResponse": {"result": result, "error": None}})
        if path == "/v1/test/getcrumb":
            return 200, "text/plain", CRUMB.encode()
        if path == "/consent":
            return 200, "text/html", b"<html><body>No consent needed.</body></html>"
        if path == "/":
            if self.cookie:
                return 404, "text/html", b"<html><body>Not Found</body></html>", [("Set-Cookie", _A3_COOKIE)]
            return 404, "text/html", b"<html><body>Not Found</body></html>"
        return _json(404, {"finance": {"result": None, "error": {"code": "Not Found", "description": path}}})


    def _fault_for(self, symbol: str) -> Optional[str]:
        with self._lock:
            fault = None
            for i, (_, only) in enumerate(self._next_faults):
                if only is None or only.upper() == symbol:
                    fault = self._next_faults.pop(i)[0]
                    break
            if fault is None and self._throttle_share and self._throttle_rng.random() < self._throttle_share:
                fault = "429"
            if fault is not None:
                self.faults.append((fault, symbol))
            return fault


_A3_COOKIE = "A3=standin; Domain=.yahoo.com; Path=/; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Secure; HttpOnly"


def _json(status: int, payload) -> Tuple[int, str, bytes]:
    return status, "application/json", json.dumps(payload).encode()


# -- running it by hand ------------------------------------------------------------------------------------------------

DEMO_ZONES = {"AAPL": "America/New_York", "MSFT": "America/New_York", "0700.HK": "Asia/Hong_Kong"}
DEMO_SESSIONS = {
    "America/New_York": [("09:30", "16:00")],
    "Asia/Hong_Kong": [("09:30", "12:00"), ("13:00", "16:00")],  # the lunch break has no bars
}
DEMO_DAILY = ("2024-01-02", "2024-12-31")
DEMO_INTRADAY = ("2024-03-04", "2024-03-08")


def add_demo_symbols(server: YahooStandin, seed: int = 7) -> None:
    """Serve ``DEMO_ZONES``' symbols: weekday daily bars over ``DEMO_DAILY``, 5-minute bars over ``DEMO_INTRADAY``."""
    days = [str(d.date()) for d in pd.bdate_range(*DEMO_DAILY)]
    minute_days = [str(d.date()) for d in pd.bdate_range(*DEMO_INTRADAY)]
    for n, (symbol, zone) in enumerate(DEMO_ZONES.items()):
        price = 300.0 if symbol.endswith(".HK") else 100.0 + 50 * n
        five = [t for day in minute_days for t in session_minutes(day, DEMO_SESSIONS[zone], "5min")]
        bars = {
            "1d": synthetic_bars(days, seed=seed * 100 + n, start_price=price),
            "5m": synthetic_bars(five, seed=seed * 100 + n + 50, start_price=price),
        }
        hk = symbol.endswith(".HK")
        server.add_symbol(symbol, zone, bars, currency="HKD" if hk else "USD", exchange="HKG" if hk else "NMS")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m pelorin_data.vendors.yahoo.standin",
        description="Serve synthetic Yahoo Finance bars on loopback to yfinance, until Ctrl-C.",
    )
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port, printed)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the synthetic data (default: %(default)s)")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port must be from 0 to 65535, got {args.port}")
    server = YahooStandin(port=args.port)
    add_demo_symbols(server, args.seed)
    try:
        server.serve_until_interrupted(
            "Yahoo Finance stand-in at {url}: synthetic bars for " + ", ".join(DEMO_ZONES)
            + f", daily {DEMO_DAILY[0]}..{DEMO_DAILY[1]}, 5-minute {DEMO_INTRADAY[0]}..{DEMO_INTRADAY[1]}. "
            "Ctrl-C stops.\n"
            "Point the yahoo channel at it, in the Python process that calls it:\n"
            "    from pelorin_data.vendors import yahoo\n"
            "    from pelorin_data.vendors.yahoo.standin import session_for\n"
            '    yahoo.SESSION = session_for("{url}")'
        )
    except OSError as exc:  # the port is taken or not ours to bind
        print(f"error: cannot listen on 127.0.0.1:{args.port}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
