"""A stand-in for the Big QMT bridge agent, serving synthetic data over a real Redis server.

It speaks the bridge's request/reply protocol: it pops JSON request envelopes
``{id, op, params, ts}`` from ``{prefix}:req`` and answers each one by RPUSH of a
reply envelope onto ``{prefix}:res:{id}`` followed by EXPIRE. Ops served:
``ping``, ``get_market_data_ex`` (daily bars from the bundled daily sample
data or ``--data``, read as localcsv lays them out), and synthetic ``get_raw_financial_data``,
``get_divid_factors`` and ``get_instrumentdetail``. Unknown ops, tickers,
fields or periods get a failure envelope ``{"ok": false, "error": ...}``.
With ``--ops echo`` it serves the wire-level ops alone (``ping``, ``echo``,
``fail``; see ``echo_handler``), as the benchmarks use it.

Run it next to a redis-server, in a terminal of its own (or with ``&``), then
use the ``qmt`` channel as usual:

    python -m pelorin_data.vendors.qmt.standin --port 6379 --db 5

The Redis settings default to the qmt channel's own (its environment variables,
else the catalog defaults). The password is read from the environment variable
named by ``--password-env`` (default: the qmt channel's password variable),
never from the command line, and is never printed. ``--max-seconds`` and
``--max-requests`` make it stop by itself.

In tests: ``with BridgeSimulator(host, port, key_prefix=...) as sim: ...`` runs it
in a thread and stops it on exit (``start()``/``stop()`` do the same by hand);
``handler=`` replaces the ops and ``keep_requests=`` keeps the last request texts.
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
import time
from collections import deque
from typing import Any, Callable, Deque, Dict, List, Optional

import redis

from pelorin_data.api import sample_data_path
from pelorin_data.from_qmt import statement_tables
from pelorin_data.vendors._loopback import stop_on_sigint
from pelorin_data.vendors.localcsv.layout import DAILY_FILE, DAILY_LAYOUT_MARK

TABLES = ("ASHAREBALANCESHEET", "ASHAREINCOME", "ASHARECASHFLOW", "CAPITALSTRUCTURE", "PERSHAREINDEX")
REPORT_TYPES = ("announce_time", "report_time")
# Days from the end of a report period to its (synthetic) announcement: Q1, half year, Q3, annual.
ANNOUNCE_LAG = {3: 25, 6: 55, 9: 28, 12: 85}
DIVID_COLUMNS = ("interest", "stockBonus", "stockGift", "allotNum", "allotPrice", "gugai", "dr")
FIRST_REPORT_YEAR = 2019
LAST_REPORT_YEAR = 2024


# (op, params) -> reply envelope: {"ok": True, "data": ...} or {"ok": False, "error": "..."}
Handler = Callable[[Any, Any], Dict[str, Any]]


def echo_handler(op: Any, params: Any) -> Dict[str, Any]:
    """The wire-level ops alone: ``ping`` -> ``{"pong": True}``, ``echo`` -> its params, ``fail`` -> a failure
    envelope whose error is ``params["why"]`` (may be empty); any other op -> a failure naming it."""
    if op == "ping":
        return {"ok": True, "data": {"pong": True}}
    if op == "echo":
        return {"ok": True, "data": params}
    if op == "fail":
        return {"ok": False, "error": params.get("why", "") if isinstance(params, dict) else ""}
    return {"ok": False, "error": f"unknown op {op}"}


HANDLERS = ("data", "echo")  # what main() --ops chooses between


class BridgeError(Exception):
    """A request the agent refuses; its text goes into the failure envelope."""


class BridgeSimulator:
    """The bridge peer: takes request envelopes from ``{prefix}:req`` and answers each one.

    ``handler(op, params) -> reply envelope`` decides the answers; without one the
    simulator's own ops on synthetic sample data answer (``handle``), and
    ``echo_handler`` serves ``ping``/``echo``/``fail`` alone. Requests that wait
    together (up to ``batch``) are taken at once, answered in reverse order of
    arrival, so that no caller can come to rely on replies in request order, and
    pushed in one pipeline. The last ``keep_requests`` request texts are kept in
    ``received``, in the order taken.
    """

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
        handler: Optional[Handler] = None,
        batch: int = 64,
        keep_requests: int = 0,
    ):
        if not isinstance(batch, int) or isinstance(batch, bool) or batch < 1:
            raise ValueError(f"batch must be a positive integer, got {batch!r}")
        if not isinstance(reply_ttl, int) or isinstance(reply_ttl, bool) or reply_ttl < 1:
            raise ValueError(f"reply_ttl must be a positive integer of seconds, got {reply_ttl!r}")
        if isinstance(poll_seconds, bool) or not isinstance(poll_seconds, (int, float)) or not poll_seconds > 0:
            raise ValueError(f"poll_seconds must be a positive number, got {poll_seconds!r}")
        if not isinstance(keep_requests, int) or isinstance(keep_requests, bool) or keep_requests < 0:
            raise ValueError(f"keep_requests must be a non-negative integer, got {keep_requests!r}")
        self.key_prefix = key_prefix.rstrip(":")
        self.daily_root = data_path or os.path.join(sample_data_path(), DAILY_LAYOUT_MARK)
        self.reply_ttl = reply_ttl
        self.poll_seconds = poll_seconds
        self.handler: Handler = handler if handler is not None else self.handle
        self.batch = batch
        self.received: Deque[str] = deque(maxlen=keep_requests)
        self.handled = 0
        self.unanswerable = 0
        self.error: Optional[BaseException] = None  # what ended the serving thread, raised again by stop()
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
        self._tickers: Optional[set] = None
        self._fields = {f: t for t in TABLES for f in statement_tables.field_list_for_tables([t])}

    # -- running ---------------------------------------------------------------------------------------------------

    @property
    def req_key(self) -> str:
        return self.key_prefix + ":req"

    @property
    def tickers(self) -> List[str]:
        return sorted(self._known_tickers())

    def check(self) -> None:
        """Raise the Redis client's error when the server cannot be reached or refuses the login."""
        self._redis.ping()

    def serve_one(self, limit: Optional[int] = None, timeout: Optional[float] = None) -> int:
        """Answer the requests waiting, at most ``limit`` (default ``batch``), waiting up to ``timeout``
        (default ``poll_seconds``) for one when none is; returns how many were taken (0 when none came)."""
        most = self.batch if limit is None else max(1, min(limit, self.batch))
        # Those already waiting first, without blocking: under load a batch costs two round trips, not three.
        texts = self._take(most)
        if not texts:
            wait = self.poll_seconds if timeout is None else timeout
            # Redis reads a time-out below a millisecond as 0, which means wait forever.
            popped = self._redis.blpop([self.req_key], timeout=max(wait, 0.01))
            if not popped:
                return 0
            texts = [popped[1]]
        self.received.extend(texts)
        push = self._redis.pipeline(transaction=False)
        pushed = 0
        for text in reversed(texts):
            reply_key, reply = self.answer(text)
            if reply_key is None:
                self.unanswerable += 1
                continue
            push.rpush(reply_key, json.dumps(reply, ensure_ascii=False))
            push.expire(reply_key, self.reply_ttl)
            pushed += 1
        if pushed:
            results = push.execute(raise_on_error=False)
            # A reply key that holds something other than a list (WRONGTYPE): that request cannot
            # be answered, the others can.
            self.unanswerable += sum(isinstance(r, redis.ResponseError) for r in results[::2])
        self.handled += len(texts)
        return len(texts)

    def _take(self, most: int) -> List[str]:
        # LRANGE + LTRIM in one transaction: what LPOP with a count does, on servers older than 6.2 too.
        take = self._redis.pipeline(transaction=True)
        take.lrange(self.req_key, 0, most - 1)
        take.ltrim(self.req_key, most, -1)
        return take.execute()[0]

    def serve_forever(self, max_seconds: Optional[float] = None, max_requests: Optional[int] = None) -> None:
        """Answer requests until ``stop()``, or until ``max_seconds`` have passed or ``max_requests`` were taken."""
        deadline = None if max_seconds is None else time.monotonic() + max_seconds
        taken = 0
        while not self._stop.is_set():
            left = None if max_requests is None else max_requests - taken
            wait = self.poll_seconds if deadline is None else min(self.poll_seconds, deadline - time.monotonic())
            if (left is not None and left <= 0) or wait <= 0:
                return
            try:
                taken += self.serve_one(limit=left, timeout=wait)
            except redis.ConnectionError:
                # The server went away or restarted: wait a moment and take requests again.
                self._stop.wait(min(self.poll_seconds, 1.0))

    def start(self, max_seconds: Optional[float] = None, max_requests: Optional[int] = None) -> "BridgeSimulator":
        """Serve in a thread of its own (``serve_forever``'s limits apply)."""
        self.check()  # fail here, not in the thread, when Redis is unreachable
        self._stop.clear()
        self.error = None
        self._thread = threading.Thread(
            target=self._serve_in_thread, args=(max_seconds, max_requests), name="qmt-bridge-simulator", daemon=True
        )
        self._thread.start()
        return self

    def _serve_in_thread(self, max_seconds, max_requests) -> None:
        try:
            self.serve_forever(max_seconds, max_requests)
        except BaseException as exc:  # kept for stop(): a thread's exception would otherwise only be printed
            self.error = exc

    def stop(self) -> None:
        """Stop taking requests; returns once the serving thread has ended, raising what ended it early."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self._redis.close()
        error, self.error = self.error, None
        if error is not None:
            raise error

    def __enter__(self) -> "BridgeSimulator":
        return self.start()

    def __exit__(self, exc_type, *exc) -> None:
        try:
            self.stop()
        except Exception:
            if exc_type is None:  # the block's own exception says more
                raise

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
        try:
            return reply_key, self.handler(op, request.get("params") or {})
        except Exception as exc:  # an agent answers every request, even one that trips its handler up
            return reply_key, {"ok": False, "error": f"op {op}: internal error: {type(exc).__name__}: {exc}"}

    def handle(self, op: Any, params: Any) -> Dict[str, Any]:
        """The reply envelope of the simulator's own ops on synthetic sample data."""
        handler = self._ops().get(op) if isinstance(op, str) else None
        if handler is None:
            return {"ok": False, "error": f"unknown op `{op}`"}
        if not isinstance(params, dict):
            return {"ok": False, "error": f"op {op}: params must be a JSON object"}
        try:
            return {"ok": True, "data": handler(params)}
        except BridgeError as exc:
            return {"ok": False, "error": f"op {op}: {exc}"}
        except Exception as exc:  # an agent answers every request, even one that trips it up
            return {"ok": False, "error": f"op {op}: internal error: {type(exc).__name__}: {exc}"}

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
        known = self._known_tickers()
        unknown = [c for c in codes if c not in known]
        if unknown:
            raise BridgeError(f"unknown stock code(s) {unknown}")
        return codes

    def _known_tickers(self) -> set:
        if self._tickers is None:  # listed on first use: a peer with its own handler needs no sample data
            self._tickers = {
                name
                for name in os.listdir(self.daily_root)
                if os.path.isfile(os.path.join(self.daily_root, name, DAILY_FILE))
            }
        return self._tickers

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


def _positive(kind):
    def read(text: str):
        try:
            value = kind(text)
        except ValueError:
            value = 0
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be a positive {kind.__name__}, got {text!r}")
        return value

    return read


def _bridge_defaults() -> Dict[str, Any]:
    """Each bridge setting from its environment variable, else the catalog default (what the qmt channel uses)."""
    from pelorin_data.capabilities import get_operation
    from pelorin_data.vendors import registry

    catalog = {p.name: p.default for p in get_operation("qmt", "get_instrumentdetail").params}
    out = {}
    for name in ("redis_host", "redis_port", "redis_db", "key_prefix"):
        value = registry.setting("qmt", name).read()  # a bad value is refused without being shown
        out[name] = catalog[name] if value is None else value
    out["password_env"] = registry.setting("qmt", "redis_password").env
    return out


def main(argv=None) -> int:
    try:
        defaults = _bridge_defaults()
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    parser = argparse.ArgumentParser(
        prog="python -m pelorin_data.vendors.qmt.standin",
        description="Serve the Big QMT bridge protocol from synthetic sample data, on a Redis server.",
    )
    parser.add_argument("--host", default=defaults["redis_host"], help="Redis host (default: %(default)s)")
    parser.add_argument("--port", type=int, default=defaults["redis_port"], help="Redis port (default: %(default)s)")
    parser.add_argument("--db", type=int, default=defaults["redis_db"], help="Redis db (default: %(default)s)")
    parser.add_argument("--prefix", default=defaults["key_prefix"], help="key prefix (default: %(default)s)")
    parser.add_argument(
        "--password-env",
        default=defaults["password_env"],
        metavar="VAR",
        help="environment variable holding the Redis password (default: %(default)s; unset or empty: none)",
    )
    parser.add_argument("--data", default=None, help="daily folder to serve bars from (default: the bundled sample)")
    parser.add_argument(
        "--ops",
        choices=HANDLERS,
        default="data",
        help="data: the bridge's ops on synthetic sample data (default); echo: ping, echo and fail only",
    )
    parser.add_argument("--reply-ttl", type=_positive(int), default=60, help="seconds before an unread reply expires")
    parser.add_argument("--batch", type=_positive(int), default=64, help="waiting requests answered in one pipeline")
    parser.add_argument("--max-seconds", type=_positive(float), default=None, help="stop after this many seconds")
    parser.add_argument("--max-requests", type=_positive(int), default=None, help="stop after this many requests")
    args = parser.parse_args(argv)
    if args.data is not None and not os.path.isdir(args.data):
        parser.error(f"--data: {args.data!r} is not a folder")

    sim = BridgeSimulator(
        host=args.host,
        port=args.port,
        password=os.environ.get(args.password_env) or None,
        db=args.db,
        key_prefix=args.prefix,
        data_path=args.data,
        reply_ttl=args.reply_ttl,
        handler=echo_handler if args.ops == "echo" else None,
        batch=args.batch,
    )
    try:
        sim.check()
    except redis.RedisError as exc:
        print(f"cannot reach Redis at {args.host}:{args.port} db {args.db}: {exc}", file=sys.stderr)
        return 1
    serving = f"tickers {sim.tickers}" if args.ops == "data" else "ops ping, echo, fail"
    limits = [f"after {args.max_seconds:g} s"] if args.max_seconds else []
    limits += [f"after {args.max_requests} requests"] if args.max_requests else []
    stop_on_sigint()
    try:  # a Ctrl-C as soon as the banner is out stops it as well
        print(
            f"QMT bridge simulator: {args.host}:{args.port} db {args.db}, requests on {sim.req_key}, {serving}. "
            + (f"Stops {' or '.join(limits)}; " if limits else "")
            + "Ctrl-C to stop.",
            flush=True,
        )
        sim.serve_forever(max_seconds=args.max_seconds, max_requests=args.max_requests)
    except KeyboardInterrupt:
        pass
    except redis.RedisError as exc:  # e.g. the request key holds something other than a list
        print(f"error: Redis at {args.host}:{args.port} db {args.db}: {exc}", file=sys.stderr)
        return 1
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
