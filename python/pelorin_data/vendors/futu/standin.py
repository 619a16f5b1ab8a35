"""A stand-in for Futu's OpenD gateway on loopback, serving small synthetic quotes.

It speaks OpenD's own TCP framing to the real ``futu-api`` client and builds
every reply with the protobuf classes that futu-api ships (``futu.common.pb``),
so the client code that talks to it is futu-api's own, unchanged. It answers:

``InitConnect`` (1001)
    the handshake; plain connections only (an encrypted client is refused with
    a failure reply, since that needs the gateway's private key).
``GetGlobalState`` (1002), ``KeepAlive`` (1004)
    quote server logged in, every market closed; keep-alive echoes the time.
``Qot_RequestHistoryKL`` (3103)
    synthetic K-lines for every K-line type futu-api sends, paged by the
    request's ``maxAckKLNum`` with an opaque ``nextReqKey``. With
    ``history_limit=(n, seconds)`` it counts first pages as OpenD does, per
    account (every connection alike), and refuses the (n+1)-th within
    ``seconds`` as too frequent, as OpenD does.
``Qot_GetSecuritySnapshot`` (3203)
    one synthetic snapshot per requested security.

The packet: a 44-byte little-endian header ``"FT"``, proto id (u32), body
format (u8, 0 = protobuf), protocol version (u8), serial number (u32), body
length (u32), SHA-1 of the body (20 bytes), 8 reserved bytes; then the body.
Replies carry the request's proto id and serial number.

Synthetic market: trading days are Monday to Friday; sessions and K-line
times are the markets' local wall-clock times, as OpenD gives them (HK and
A-shares on Beijing time, US on Eastern time); an intraday K-line is labelled
with the end of its bar, a daily one with its date at 00:00:00. Every bar's
values follow from the seed, the security and the bar time alone, so any page
of any request shows the same bar the same way. Adjusted prices: unadjusted
times 0.9 for forward (QFQ), times 1.1 for backward (HFQ) adjustment. A code
outside ``securities`` gets a failure reply naming it.

Run it as a script to try the ``futu`` channel without OpenD::

    python -m pelorin_data.vendors.futu.standin --port 11111
"""

from __future__ import annotations

import argparse
import collections
import datetime as _dt
import hashlib
import random
import socket
import struct
import threading
import time
from typing import Dict, List, Optional, Tuple

from futu.common.pb import (
    Common_pb2,
    GetGlobalState_pb2,
    InitConnect_pb2,
    KeepAlive_pb2,
    Qot_Common_pb2,
    Qot_GetSecuritySnapshot_pb2,
    Qot_RequestHistoryKL_pb2,
)

from pelorin_data.vendors._loopback import stop_on_sigint

HEAD = struct.Struct("<1s1sI2B2I20s8s")
PROTO_INIT_CONNECT = 1001
PROTO_GLOBAL_STATE = 1002
PROTO_KEEP_ALIVE = 1004
PROTO_HISTORY_KL = 3103
PROTO_SNAPSHOT = 3203
FMT_PROTOBUF = 0
SERVER_VER = 1000
KEEP_ALIVE_SECONDS = 10
FAILED = Common_pb2.RetType_Failed

# code -> (name, reference price)
DEFAULT_SECURITIES: Dict[str, Tuple[str, float]] = {
    "HK.00700": ("TENCENT", 300.0),
    "US.AAPL": ("APPLE", 180.0),
    "SH.600000": ("PUDONG DEV BANK", 7.0),
    "SZ.000001": ("PING AN BANK", 10.0),
}

_MARKET_PREFIX = {
    Qot_Common_pb2.QotMarket_HK_Security: "HK",
    Qot_Common_pb2.QotMarket_US_Security: "US",
    Qot_Common_pb2.QotMarket_CNSH_Security: "SH",
    Qot_Common_pb2.QotMarket_CNSZ_Security: "SZ",
}
_PREFIX_MARKET = {v: k for k, v in _MARKET_PREFIX.items()}

# Regular sessions, local wall-clock (start, end) as "HH:MM".
_SESSIONS = {
    "HK": (("09:30", "12:00"), ("13:00", "16:00")),
    "SH": (("09:30", "11:30"), ("13:00", "15:00")),
    "SZ": (("09:30", "11:30"), ("13:00", "15:00")),
    "US": (("09:30", "16:00"),),
}
_US_EXTENDED = (("04:00", "09:30"), ("09:30", "16:00"), ("16:00", "20:00"))

_KL_MINUTES = {
    Qot_Common_pb2.KLType_1Min: 1,
    Qot_Common_pb2.KLType_3Min: 3,
    Qot_Common_pb2.KLType_5Min: 5,
    Qot_Common_pb2.KLType_10Min: 10,
    Qot_Common_pb2.KLType_15Min: 15,
    Qot_Common_pb2.KLType_30Min: 30,
    Qot_Common_pb2.KLType_60Min: 60,
    Qot_Common_pb2.KLType_120Min: 120,
    Qot_Common_pb2.KLType_180Min: 180,
    Qot_Common_pb2.KLType_240Min: 240,
}
_REHAB_FACTOR = {
    Qot_Common_pb2.RehabType_None: 1.0,
    Qot_Common_pb2.RehabType_Forward: 0.9,
    Qot_Common_pb2.RehabType_Backward: 1.1,
}
# needKLFieldsFlag bits
FLAG_HIGH, FLAG_OPEN, FLAG_LOW, FLAG_CLOSE, FLAG_LAST_CLOSE, FLAG_VOLUME, FLAG_TURNOVER = 1, 2, 4, 8, 16, 32, 64
_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def security_code(security) -> str:
    """``HK.00700`` form of a ``Qot_Common.Security``."""
    prefix = _MARKET_PREFIX.get(security.market, str(security.market))
    return f"{prefix}.{security.code}"


def _parse_time(text: str, end_of_day: bool) -> _dt.datetime:
    text = text.strip()
    if ":" in text:
        return _dt.datetime.strptime(text, _TIME_FORMAT)
    day = _dt.datetime.strptime(text, "%Y-%m-%d")
    return day.replace(hour=23, minute=59, second=59) if end_of_day else day


class SyntheticMarket:
    """The data the stand-in serves; tests read it to know what to expect."""

    def __init__(self, seed: int = 7, securities: Optional[Dict[str, Tuple[str, float]]] = None):
        self.seed = seed
        self.securities = dict(DEFAULT_SECURITIES if securities is None else securities)

    def _bar(self, code: str, label: str, base: float, factor: float) -> Dict[str, float]:
        rng = random.Random(f"{self.seed}|{code}|{label}")
        mid = base * (1 + rng.uniform(-0.05, 0.05))
        open_, close = (round(mid * (1 + rng.uniform(-0.01, 0.01)), 3) for _ in range(2))
        high = round(max(open_, close) * (1 + rng.uniform(0, 0.005)), 3)
        low = round(min(open_, close) * (1 - rng.uniform(0, 0.005)), 3)
        volume = rng.randrange(1_000, 100_000)
        return {
            "open": round(open_ * factor, 3),
            "high": round(high * factor, 3),
            "low": round(low * factor, 3),
            "close": round(close * factor, 3),
            "last_close": round(base * factor, 3),
            "volume": volume,
            "turnover": round(volume * mid, 2),
        }

    def bar_times(self, code: str, minutes: Optional[int], begin: _dt.datetime, end: _dt.datetime,
                  extended: bool = False) -> List[_dt.datetime]:
        """Labels of the bars in [begin, end]: dates for daily (``minutes`` None), bar ends otherwise."""
        prefix = code.split(".", 1)[0]
        times = []
        day = begin.date()
        while day <= end.date():
            if day.weekday() < 5:
                if minutes is None:
                    times.append(_dt.datetime.combine(day, _dt.time()))
                else:
                    sessions = _US_EXTENDED if (extended and prefix == "US") else _SESSIONS.get(prefix, ())
                    for start, stop in sessions:
                        t = _dt.datetime.combine(day, _dt.time.fromisoformat(start))
                        last = _dt.datetime.combine(day, _dt.time.fromisoformat(stop))
                        step = _dt.timedelta(minutes=minutes)
                        t += step
                        while t <= last:
                            if begin <= t <= end:
                                times.append(t)
                            t += step
            day += _dt.timedelta(days=1)
        return times

    def klines(self, code: str, minutes: Optional[int], begin: _dt.datetime, end: _dt.datetime,
               rehab: int = Qot_Common_pb2.RehabType_None,
               extended: bool = False) -> List[Tuple[str, Dict[str, float]]]:
        """(time text, values) of every bar the stand-in serves for one request."""
        _, base = self.securities[code]
        factor = _REHAB_FACTOR[rehab]
        out = []
        for t in self.bar_times(code, minutes, begin, end, extended):
            label = t.strftime(_TIME_FORMAT)
            out.append((label, self._bar(code, label, base, factor)))
        return out

    def snapshot(self, code: str) -> Dict[str, float]:
        """The snapshot values of one security (its latest synthetic bar of the day)."""
        name, base = self.securities[code]
        bar = self._bar(code, "snapshot", base, 1.0)
        return {"name": name, **bar}


class OpenDStandIn:
    """Loopback OpenD stand-in: ``with OpenDStandIn() as opend: ... opend.port``.

    ``seen`` lists ``(proto id, decoded request)`` in arrival order;
    ``open_connections`` counts the client connections now open, and
    ``wait_all_closed(timeout)`` waits until the clients have hung up.
    ``history_limit=(n, seconds)``: at most n first history pages in any
    ``seconds``, over all connections; ``too_frequent`` counts the refusals.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, market: Optional[SyntheticMarket] = None,
                 history_limit: Optional[Tuple[int, float]] = None):
        self.market = market or SyntheticMarket()
        self.history_limit = history_limit
        self.too_frequent = 0
        self._history_times: "collections.deque[float]" = collections.deque()
        self.seen: List[Tuple[int, object]] = []
        self.accepted = 0
        self._host, self._port = host, port
        self._sock: Optional[socket.socket] = None
        self._threads: List[threading.Thread] = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._open = 0
        self._next_conn = 1
        self._page_keys: Dict[bytes, Tuple[tuple, int]] = {}
        self._stopping = False
        self._clients: List[socket.socket] = []

    # -- lifecycle ---------------------------------------------------------------------------------------------------

    def start(self) -> "OpenDStandIn":
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self._host, self._port))
        sock.listen(16)
        self._sock = sock
        thread = threading.Thread(target=self._accept_loop, name="opend-standin", daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self) -> None:
        with self._lock:
            self._stopping = True
            clients = list(self._clients)
        if self._sock is not None:
            # shutdown wakes the accept() blocked in the other thread.
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
        for client in clients:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(timeout=5)

    def __enter__(self) -> "OpenDStandIn":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def host(self) -> str:
        return self._host

    @property
    def port(self) -> int:
        assert self._sock is not None, "start() first"
        return self._sock.getsockname()[1]

    @property
    def open_connections(self) -> int:
        with self._lock:
            return self._open

    def wait_all_closed(self, timeout: float) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: self._open == 0, timeout=timeout)

    def requests(self, proto_id: int) -> list:
        with self._lock:
            return [msg for pid, msg in self.seen if pid == proto_id]

    # -- connections ---------------------------------------------------------------------------------------------------

    def _accept_loop(self) -> None:
        while True:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                if self._stopping:
                    client.close()
                    return
                self._open += 1
                self.accepted += 1
                conn_id = self._next_conn
                self._next_conn += 1
                self._clients.append(client)
            thread = threading.Thread(target=self._serve, args=(client, conn_id), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, client: socket.socket, conn_id: int) -> None:
        buf = bytearray()
        try:
            while True:
                packet = self._next_packet(client, buf)
                if packet is None:
                    return
                proto_id, fmt, serial_no, body = packet
                if fmt != FMT_PROTOBUF:
                    return  # only the protobuf body format is served
                reply = self._answer(proto_id, body, conn_id)
                if reply is None:
                    return
                client.sendall(self._frame(proto_id, serial_no, reply.SerializeToString()))
        except OSError:
            return
        finally:
            client.close()
            with self._cond:
                self._open -= 1
                if client in self._clients:
                    self._clients.remove(client)
                self._cond.notify_all()

    @staticmethod
    def _next_packet(client: socket.socket, buf: bytearray):
        while True:
            if len(buf) >= HEAD.size:
                magic1, magic2, proto_id, fmt, _ver, serial_no, body_len, sha1, _ = HEAD.unpack_from(buf)
                if (magic1, magic2) != (b"F", b"T"):
                    return None
                if len(buf) >= HEAD.size + body_len:
                    body = bytes(buf[HEAD.size:HEAD.size + body_len])
                    del buf[:HEAD.size + body_len]
                    if hashlib.sha1(body).digest() != sha1:
                        return None
                    return proto_id, fmt, serial_no, body
            chunk = client.recv(65536)
            if not chunk:
                return None
            buf.extend(chunk)

    @staticmethod
    def _frame(proto_id: int, serial_no: int, body: bytes) -> bytes:
        head = HEAD.pack(b"F", b"T", proto_id, FMT_PROTOBUF, 0, serial_no, len(body),
                         hashlib.sha1(body).digest(), b"\x00" * 8)
        return head + body

    # -- replies -------------------------------------------------------------------------------------------------------

    def _answer(self, proto_id: int, body: bytes, conn_id: int):
        handlers = {
            PROTO_INIT_CONNECT: (InitConnect_pb2, self._init_connect),
            PROTO_GLOBAL_STATE: (GetGlobalState_pb2, self._global_state),
            PROTO_KEEP_ALIVE: (KeepAlive_pb2, self._keep_alive),
            PROTO_HISTORY_KL: (Qot_RequestHistoryKL_pb2, self._history_kl),
            PROTO_SNAPSHOT: (Qot_GetSecuritySnapshot_pb2, self._snapshot),
        }
        if proto_id not in handlers:
            return None  # nothing else is served: hang up
        module, handler = handlers[proto_id]
        request = module.Request()
        try:
            request.ParseFromString(body)
        except Exception:
            # An RSA-encrypted handshake does not parse: it needs the gateway's private key.
            request = None
        with self._lock:
            self.seen.append((proto_id, request))
        response = module.Response()
        if request is None:
            response.retType = FAILED
            response.retMsg = "request body could not be read (encrypted connections are not served)"
            return response
        handler(request, response, conn_id)
        return response

    @staticmethod
    def _init_connect(request, response, conn_id: int) -> None:
        if request.c2s.packetEncAlgo not in (Common_pb2.PacketEncAlgo_None,):
            response.retType = FAILED
            response.retMsg = "encrypted connections are not served"
            return
        response.retType = Common_pb2.RetType_Succeed
        response.s2c.serverVer = SERVER_VER
        response.s2c.loginUserID = 0
        response.s2c.connID = conn_id
        response.s2c.connAESKey = ""
        response.s2c.keepAliveInterval = KEEP_ALIVE_SECONDS

    @staticmethod
    def _global_state(request, response, conn_id: int) -> None:
        response.retType = Common_pb2.RetType_Succeed
        s2c = response.s2c
        closed = Qot_Common_pb2.QotMarketState_Closed
        s2c.marketHK = s2c.marketUS = s2c.marketSH = s2c.marketSZ = s2c.marketHKFuture = closed
        s2c.qotLogined = True
        s2c.trdLogined = False
        s2c.serverVer = SERVER_VER
        s2c.serverBuildNo = 0
        s2c.time = int(_dt.datetime.now(_dt.timezone.utc).timestamp())
        s2c.connID = conn_id

    @staticmethod
    def _keep_alive(request, response, conn_id: int) -> None:
        response.retType = Common_pb2.RetType_Succeed
        response.s2c.time = request.c2s.time

    def _unknown(self, response, code: str) -> bool:
        if code in self.market.securities:
            return False
        response.retType = FAILED
        response.retMsg = f"Unknown stock {code}"
        return True

    def _history_kl(self, request, response, conn_id: int) -> None:
        c2s = request.c2s
        code = security_code(c2s.security)
        if self._unknown(response, code):
            return
        if c2s.klType != Qot_Common_pb2.KLType_Day and c2s.klType not in _KL_MINUTES:
            response.retType = FAILED
            response.retMsg = f"K-line type {c2s.klType} is not served"
            return
        minutes = _KL_MINUTES.get(c2s.klType)
        query = (code, c2s.klType, c2s.rehabType, c2s.beginTime, c2s.endTime, c2s.extendedTime, c2s.needKLFieldsFlag)
        offset = 0
        if c2s.HasField("nextReqKey"):
            with self._lock:
                issued = self._page_keys.get(bytes(c2s.nextReqKey))
            if issued is None or issued[0] != query:
                response.retType = FAILED
                response.retMsg = "nextReqKey does not belong to this request"
                return
            offset = issued[1]
        elif self._too_frequent():
            n, seconds = self.history_limit
            response.retType = FAILED
            response.retMsg = f"Request too frequent: at most {n} history K-line requests in {seconds:g} seconds"
            return
        try:
            begin = _parse_time(c2s.beginTime, end_of_day=False)
            end = _parse_time(c2s.endTime, end_of_day=True)
        except ValueError:
            response.retType = FAILED
            response.retMsg = "beginTime/endTime must read YYYY-MM-DD[ HH:MM:SS]"
            return
        bars = self.market.klines(code, minutes, begin, end, c2s.rehabType, c2s.extendedTime)
        limit = c2s.maxAckKLNum if c2s.HasField("maxAckKLNum") and c2s.maxAckKLNum > 0 else len(bars)
        page = bars[offset:offset + limit]

        response.retType = Common_pb2.RetType_Succeed
        s2c = response.s2c
        s2c.security.CopyFrom(c2s.security)
        s2c.name = self.market.securities[code][0]
        flags = c2s.needKLFieldsFlag
        for label, values in page:
            kl = s2c.klList.add()
            kl.time = label
            kl.isBlank = False
            if flags & FLAG_HIGH:
                kl.highPrice = values["high"]
            if flags & FLAG_OPEN:
                kl.openPrice = values["open"]
            if flags & FLAG_LOW:
                kl.lowPrice = values["low"]
            if flags & FLAG_CLOSE:
                kl.closePrice = values["close"]
            if flags & FLAG_LAST_CLOSE:
                kl.lastClosePrice = values["last_close"]
            if flags & FLAG_VOLUME:
                kl.volume = values["volume"]
            if flags & FLAG_TURNOVER:
                kl.turnover = values["turnover"]
        if offset + len(page) < len(bars):
            key = hashlib.sha1(f"{conn_id}|{query}|{offset + len(page)}".encode()).digest()
            with self._lock:
                self._page_keys[key] = (query, offset + len(page))
            s2c.nextReqKey = key

    def _too_frequent(self) -> bool:
        """Whether a first page now is past the limit; one that is not is counted."""
        if self.history_limit is None:
            return False
        n, seconds = self.history_limit
        with self._lock:
            now = time.monotonic()
            while self._history_times and now - self._history_times[0] >= seconds:
                self._history_times.popleft()
            if len(self._history_times) >= n:
                self.too_frequent += 1
                return True
            self._history_times.append(now)
            return False

    def _snapshot(self, request, response, conn_id: int) -> None:
        codes = [security_code(s) for s in request.c2s.securityList]
        unknown = [c for c in codes if c not in self.market.securities]
        if unknown:
            response.retType = FAILED
            response.retMsg = "Unknown stock " + ", ".join(unknown)
            return
        response.retType = Common_pb2.RetType_Succeed
        for security, code in zip(request.c2s.securityList, codes):
            values = self.market.snapshot(code)
            snap = response.s2c.snapshotList.add()
            basic = snap.basic
            basic.security.CopyFrom(security)
            basic.name = values["name"]
            basic.type = Qot_Common_pb2.SecurityType_Eqty
            basic.isSuspend = False
            basic.listTime = "2004-06-16"
            basic.lotSize = 100
            basic.priceSpread = 0.01
            basic.updateTime = "2024-03-08 16:08:00"
            basic.openPrice = values["open"]
            basic.highPrice = values["high"]
            basic.lowPrice = values["low"]
            basic.curPrice = values["close"]
            basic.lastClosePrice = values["last_close"]
            basic.volume = values["volume"]
            basic.turnover = values["turnover"]
            basic.turnoverRate = 0.1


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m pelorin_data.vendors.futu.standin",
        description="Serve synthetic Futu quotes on loopback, speaking OpenD's protocol.",
    )
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=11111, help="port (default 11111, as OpenD)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the synthetic data")
    args = parser.parse_args(argv)
    if args.host not in ("127.0.0.1", "localhost"):
        parser.error("the stand-in listens on IPv4 loopback only (127.0.0.1)")
    stop_on_sigint()
    with OpenDStandIn(args.host, args.port, SyntheticMarket(args.seed)) as opend:
        try:  # a Ctrl-C as soon as the banner is out stops it as well
            print(f"OpenD stand-in listening on {opend.host}:{opend.port} (synthetic data, seed {args.seed}); "
                  "Ctrl-C stops", flush=True)
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
