"""A stand-in for the Big QMT bridge agent, serving synthetic data over a real Redis server.

It speaks the bridge's request/reply protocol: it pops JSON request envelopes
``{id, op, params, ts}`` from ``{prefix}:req`` and answers each one by RPUSH of a
reply envelope onto ``{prefix}:res:{id}`` followed by EXPIRE. Ops served:
``ping``, ``get_market_data_ex`` (daily bars from the bundled daily sample
data or ``--data``, read as localcsv lays them out), and synthetic ``get_raw_financial_data``,
``get_divid_factors`` and ``get_instrumentdetail``. Unknown ops, tickers,
fields or periods get a failure envelope ``{"ok": false, "error": ...}``.

Run it next to a redis-server, then use the ``qmt`` channel as usual:

    QMT_REDIS_PASSWORD=... python -m pelorin_data.vendors.qmt.standin --port 6379 --db 5

The password is read from the environment variable named by ``--password-env``
(default ``QMT_REDIS_PASSWORD``), never from the command line, and is never printed.

In tests: ``with BridgeSimulator(host, port, key_prefix=...) as sim: ...`` runs it
in a thread and stops it on exit (``start()``/``stop()`` do the same by hand).
"""

from __future__ import annotations

import argparse
import csv
import datetime as dt
import json
import os
import random
import sys
import threading
from typing import Any, Dict, List, Optional

import redis

from pelorin_data.api import sample_data_path
from pelorin_data.from_qmt import statement_tables
from pelorin_data.vendors.localcsv.layout import DAILY_FILE, DAILY_LAYOUT_MARK

TABLES = ("ASHAREBALANCESHEET", "ASHAREINCOME", "ASHARECASHFLOW", "CAPITALSTRUCTURE", "PERSHAREINDEX")
REPORT_TYPES = ("announce_time", "report_time")
# Days from the end of a report period to its (synthetic) announcement: Q1, half year, Q3, annual.
ANNOUNCE_LAG = {3: 25, 6: 55, 9: 28, 12: 85}
DIVID_COLUMNS = ("interest", "stockBonus", "stockGift", "allotNum", "allotPrice", "gugai", "dr")
FIRST_REPORT_YEAR = 2019
LAST_REPORT_YEAR = 2024


class BridgeError(Exception):
    """A request the agent refuses; its text goes into the failure envelope."""


class BridgeSimulator:
    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 6379,
        password: Optional[str] = None,
        db: int = 5,
        key_prefix: str = "pelorin:qmt",
        data_path: Optional[str] = None,
        reply_ttl: int = 60,
        poll_seconds: float = 1.0,
    ):
        self.key_prefix = key_prefix.rstrip(":")
        self.daily_root = data_path or os.path.join(sample_data_path(), DAILY_LAYOUT_MARK)
        self.reply_ttl = reply_ttl
        self.poll_seconds = poll_seconds
        self.handled = 0
        self.unanswerable = 0
        self._redis = redis.Redis(
            host=host,
            port=port,
            db=db,
            password=password or None,
            decode_responses=True,
            protocol=2,
            socket_connect_timeout=5.0,
            socket_timeout=poll_seconds + 5.0,
        )
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._tickers = {
            name
            for name in os.listdir(self.daily_root)
            if os.path.isfile(os.path.join(self.daily_root, name, DAILY_FILE))
        }
        self._fields = {f: t for t in TABLES for f in statement_tables.field_list_for_tables([t])}

    # -- running ---------------------------------------------------------------------------------------------------

    @property
    def req_key(self) -> str:
        return self.key_prefix + ":req"

    @property
    def tickers(self) -> List[str]:
        return sorted(self._tickers)

    def check(self) -> None:
        """Raise the Redis client's error when the server cannot be reached or refuses the login."""
        self._redis.ping()

    def serve_one(self) -> bool:
        """Wait up to ``poll_seconds`` for one request and answer it; False when none came."""
        popped = self._redis.blpop([self.req_key], timeout=self.poll_seconds)
        if not popped:
            return False
        reply_key, reply = self.answer(popped[1])
        if reply_key is not None:
            pipe = self._redis.pipeline()
            pipe.rpush(reply_key, json.dumps(reply, ensure_ascii=False))
            pipe.expire(reply_key, self.reply_ttl)
            try:
                pipe.execute()
            except redis.ResponseError:
                # The reply key holds something other than a list (WRONGTYPE): that
                # request cannot be answered, the next one can.
                self.unanswerable += 1
        self.handled += 1
        return True

    def serve_forever(self) -> None:
        while not self._stop.is_set():
            try:
                self.serve_one()
            except redis.ConnectionError:
                # The server went away or restarted: wait a moment and take requests again.
                self._stop.wait(min(self.poll_seconds, 1.0))

    def start(self) -> "BridgeSimulator":
        self.check()  # fail here, not in the thread, when Redis is unreachable
        self._stop.clear()
        self._thread = threading.Thread(target=self.serve_forever, name="qmt-bridge-simulator", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop taking requests; returns once the serving thread has ended."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self._redis.close()

    def __enter__(self) -> "BridgeSimulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- requests --------------------------------------------------------------------------------------------------

    def answer(self, text: str):
        """(reply key, reply envelope) for one request text; no key when the request has no usable id."""
        try:
            request = json.loads(text)
        except ValueError:
            return None, None
        if not isinstance(request, dict) or not isinstance(request.get("id"), str) or not request["id"]:
            return None, None
        reply_key = f"{self.key_prefix}:res:{request['id']}"
        op = request.get("op")
        params = request.get("params") or {}
        handler = self._ops().get(op) if isinstance(op, str) else None
        if handler is None:
            return reply_key, {"ok": False, "error": f"unknown op `{op}`"}
        if not isinstance(params, dict):
            return reply_key, {"ok": False, "error": f"op {op}: params must be a JSON object"}
        try:
            return reply_key, {"ok": True, "data": handler(params)}
        except BridgeError as exc:
            return reply_key, {"ok": False, "error": f"op {op}: {exc}"}
        except Exception as exc:  # an agent answers every request, even one that trips it up
            return reply_key, {"ok": False, "error": f"op {op}: internal error: {type(exc).__name__}: {exc}"}

    def _ops(self):
        return {
            "ping": self.ping,
            "get_market_data_ex": self.get_market_data_ex,
            "get_raw_financial_data": self.get_raw_financial_data,
            "get_divid_factors": self.get_divid_factors,
            "get_instrumentdetail": self.get_instrumentdetail,
        }

    def ping(self, params: Dict[str, Any]) -> Dict[str, Any]:
        return {"agent": "qmt_bridge_simulator", "synthetic": True, "time": dt.datetime.now().isoformat()}

    def get_market_data_ex(self, params: Dict[str, Any]) -> Dict[str, Any]:
        codes = self._codes(params)
        period = params.get("period", "1d")
        if period != "1d":
            raise BridgeError(f"period {period!r} is not served (daily '1d' only)")
        if params.get("dividend_type", "none") != "none":
            raise BridgeError("only unadjusted bars (dividend_type 'none') are served")
        start, end = _range(params)
        wanted = params.get("field_list") or ["open", "high", "low", "close", "volume"]
        if not isinstance(wanted, list):
            raise BridgeError("field_list must be a list")
        data = {}
        for code in codes:
            rows = self._daily_rows(code)
            known = set(rows[0]) if rows else set()
            missing = [f for f in wanted if f not in known or f == "date"]
            if missing:
                raise BridgeError(f"unknown field(s) {missing} for `{code}`")
            picked = [r for r in rows if start <= r["date"].replace("-", "") <= end]
            table = {"time": [r["date"].replace("-", "") for r in picked]}
            for f in wanted:
                table[f] = [_number(r[f]) for r in picked]
            data[code] = table
        return data

    def get_raw_financial_data(self, params: Dict[str, Any]) -> Dict[str, Any]:
        codes = self._codes(params)
        wanted = params.get("field_list")
        if not isinstance(wanted, list) or not wanted:
            raise BridgeError("field_list must be a non-empty list of TABLE.column")
        unknown = [f for f in wanted if f not in self._fields]
        if unknown:
            raise BridgeError(f"unknown financial field(s) {unknown}")
        report_type = params.get("report_type", "announce_time")
        if report_type not in REPORT_TYPES:
            raise BridgeError(f"report_type must be one of {list(REPORT_TYPES)}, got {report_type!r}")
        start, end = _range(params)
        data = {}
        for code in codes:
            periods = []
            for year in range(FIRST_REPORT_YEAR, LAST_REPORT_YEAR + 1):
                for month, lag in ANNOUNCE_LAG.items():
                    period_end = _month_end(year, month)
                    announced = period_end + dt.timedelta(days=lag)
                    key = (announced if report_type == "announce_time" else period_end).strftime("%Y%m%d")
                    if start <= key <= end:
                        periods.append((key, period_end))
            table: Dict[str, List[Any]] = {"time": [key for key, _ in periods]}
            for f in wanted:
                table[f] = [_financial_value(code, f, self._fields[f], p) for _, p in periods]
            data[code] = table
        return data

    def get_divid_factors(self, params: Dict[str, Any]) -> Dict[str, Any]:
        data = {}
        for code in self._codes(params):
            rng = random.Random(f"divid:{code}")
            table: Dict[str, List[Any]] = {"time": [], **{c: [] for c in DIVID_COLUMNS}}
            for year in range(FIRST_REPORT_YEAR + 1, LAST_REPORT_YEAR + 1):
                table["time"].append(f"{year}07{rng.randint(1, 28):02d}")
                interest = round(rng.uniform(0.05, 0.6), 3)
                table["interest"].append(interest)
                table["stockBonus"].append(0.0)
                table["stockGift"].append(round(rng.choice([0.0, 0.0, 0.1]), 2))
                table["allotNum"].append(0.0)
                table["allotPrice"].append(0.0)
                table["gugai"].append(0.0)
                table["dr"].append(round(1.0 + interest / rng.uniform(8.0, 12.0), 6))
            data[code] = table
        return data

    def get_instrumentdetail(self, params: Dict[str, Any]) -> Dict[str, Any]:
        data = {}
        for code in self._codes(params):
            rows = self._daily_rows(code)
            last = _number(rows[-1]["close"]) if rows else None
            symbol, _, exchange = code.rpartition(".")
            rng = random.Random(f"detail:{code}")
            total = rng.randint(5, 300) * 100_000_000
            data[code] = {
                "InstrumentID": symbol or code,
                "ExchangeID": exchange,
                "InstrumentName": f"SYNTHETIC {code}",
                "PreClose": last,
                "UpStopPrice": None if last is None else round(last * 1.1, 2),
                "DownStopPrice": None if last is None else round(last * 0.9, 2),
                "PriceTick": 0.01,
                "TotalVolume": total,
                "FloatVolume": int(total * rng.uniform(0.6, 1.0)),
                "OpenDate": "20000101",
                "IsTrading": True,
            }
        return data

    # -- data ------------------------------------------------------------------------------------------------------

    def _codes(self, params: Dict[str, Any]) -> List[str]:
        codes = params.get("stock_list")
        if not isinstance(codes, list) or not all(isinstance(c, str) for c in codes):
            raise BridgeError("stock_list must be a list of stock codes")
        unknown = [c for c in codes if c not in self._tickers]
        if unknown:
            raise BridgeError(f"unknown stock code(s) {unknown}")
        return codes

    def _daily_rows(self, code: str) -> List[Dict[str, str]]:
        # Only names found by listing daily_root reach here, so the path stays inside it.
        with open(os.path.join(self.daily_root, code, DAILY_FILE), newline="", encoding="utf-8") as fh:
            return list(csv.DictReader(fh))


def _range(params: Dict[str, Any]):
    start = str(params.get("start_time") or "00000000")
    end = str(params.get("end_time") or "99999999")
    return start, end


def _number(text: str):
    try:
        return int(text)
    except ValueError:
        return float(text)


def _month_end(year: int, month: int) -> dt.date:
    first_next = dt.date(year + month // 12, month % 12 + 1, 1)
    return first_next - dt.timedelta(days=1)


def _financial_value(code: str, field: str, table: str, period_end: dt.date):
    rng = random.Random(f"fin:{code}:{field}:{period_end.isoformat()}")
    if table == "PERSHAREINDEX":
        return round(rng.uniform(-0.5, 3.0), 4)
    if table == "CAPITALSTRUCTURE":
        return rng.randint(10, 300) * 10_000_000
    return round(rng.uniform(1e6, 5e10), 2)


def _env_int(name: str, default: int) -> int:
    text = os.environ.get(name) or ""
    if not text:
        return default
    if not text.strip().isdigit():
        # The value is left out: this variable family also carries the password.
        raise SystemExit(f"error: environment variable {name} must be an integer")
    return int(text)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Serve the Big QMT bridge protocol from synthetic sample data.")
    parser.add_argument("--host", default=os.environ.get("QMT_REDIS_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=_env_int("QMT_REDIS_PORT", 6379))
    parser.add_argument("--db", type=int, default=_env_int("QMT_REDIS_DB", 5))
    parser.add_argument("--prefix", default=os.environ.get("QMT_KEY_PREFIX") or "pelorin:qmt")
    parser.add_argument(
        "--password-env",
        default="QMT_REDIS_PASSWORD",
        metavar="VAR",
        help="environment variable holding the Redis password (default: %(default)s; unset or empty: none)",
    )
    parser.add_argument("--data", default=None, help="daily folder to serve bars from (default: the bundled sample)")
    parser.add_argument("--reply-ttl", type=int, default=60, help="seconds before an unread reply expires")
    args = parser.parse_args(argv)

    sim = BridgeSimulator(
        host=args.host,
        port=args.port,
        password=os.environ.get(args.password_env) or None,
        db=args.db,
        key_prefix=args.prefix,
        data_path=args.data,
        reply_ttl=args.reply_ttl,
    )
    try:
        sim.check()
    except redis.RedisError as exc:
        print(f"cannot reach Redis at {args.host}:{args.port} db {args.db}: {exc}", file=sys.stderr)
        return 1
    print(
        f"QMT bridge simulator: {args.host}:{args.port} db {args.db}, requests on {sim.req_key}, "
        f"tickers {sim.tickers}. Ctrl-C to stop.",
        flush=True,
    )
    try:
        sim.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
