"""Remote channels: 50 tickers of daily bars from the Yahoo stand-in, ours against yfinance's own bulk call.

The stand-in (``pelorin_data.vendors.yahoo.standin``) answers on loopback after a
fixed latency per request (0, 50 and 300 ms by default). At each latency three
ways of fetching the same tickers are timed on the same stand-in and session:

- ours: ``pelorin_data.vendors.yahoo.get_historical_data`` with its default pool;
- ours, one at a time: the same with ``max_workers=1`` (one ticker after another,
  as the channel fetched before it had a pool);
- ``yf.download(tickers, threads=True)``: yfinance's own bulk call.

The stand-in runs in a process of its own, as Yahoo's servers do: in the
benchmark's process its threads would take the interpreter lock from the
readers, which no real server does. It sets Yahoo's A3 cookie as Yahoo does
(``cookie=True``): without one, yfinance fetches a cookie before every request
under its own lock, which runs every thread's requests one after another, ours
and yf.download's alike.

Then the misbehaving stand-ins, in this process: yahoo with a seeded 20% of
chart requests answered 429, one hung reply and one truncated body, for
``--tickers`` and four times as many (``--fault-tickers``), ours against
``yf.download(threads=True)`` with the same faults armed before each: requests
made, time taken, whether the frame equals a clean run's and how many tickers the
call came back without, raising nothing; and tushare with 200 codes over two
years of daily rows. Each reports the requests made against the fewest the call
needs (``--no-faults`` leaves this out).

The frames are checked equal (every ticker's OHLCV on every date) before any
timing. Every timed call starts with yfinance's in-memory reply cache cleared,
so each one asks the server; the zone cache is warm for all three (one call
each before timing). The repeats interleave the three ways, each repeat starting
with the next one in turn; times are the median of the repeats.

    python bench/bench_remote.py                          # 50 tickers, 0/50/300 ms, 3 repeats
    python bench/bench_remote.py --results bench/RESULTS.md
    python bench/bench_remote.py --tickers 5 --latencies 0 --repeat 1
    python bench/bench_remote.py --latencies 0 --repeat 1 --fault-tickers 50,200 --results OUT.md
"""

from __future__ import annotations

import argparse
import contextlib
import multiprocessing
import os
import platform
import statistics
import sys
import tempfile
import time
import warnings

import pandas as pd
import yfinance as yf
from yfinance.data import YfData

from pelorin_data.vendors import yahoo
from pelorin_data.vendors.yahoo.standin import YahooStandin, session_for, synthetic_bars

from _sections import write_section  # bench/ is the script's folder, first on sys.path

SECTION_START = "<!-- remote benchmark: begin -->"
SECTION_END = "<!-- remote benchmark: end -->"
DAYS = [str(d.date()) for d in pd.bdate_range("2024-01-02", "2024-03-29")]
FIELDS = {"PX_OPEN": "Open", "PX_HIGH": "High", "PX_LOW": "Low", "PX_LAST": "Close", "PX_VOLUME": "Volume"}
TARGET_SPEEDUP_AT_300MS = 4.0


def symbols(count):
    return [f"T{i:03d}" for i in range(count)]


def ours(tickers, **extra):
    return yahoo.get_historical_data(tickers, list(FIELDS), DAYS[0], DAYS[-1], **extra)


def theirs(tickers, session):
    # The end is exclusive for yfinance: the day after the last one asked for.
    end = str((pd.Timestamp(DAYS[-1]) + pd.Timedelta(days=1)).date())
    return yf.download(
        tickers, start=DAYS[0], end=end, threads=True, auto_adjust=False, actions=False, progress=False,
        session=session, timeout=yahoo.TIMEOUT,
    )


def check_equal(frame, download, tickers):
    """Every field of every ticker equal to yfinance's own, date for date."""
    for field, column in FIELDS.items():
        mine = frame.loc[field][tickers]
        their = download[column][tickers]
        their.index = pd.DatetimeIndex(their.index).tz_localize(None).normalize()
        pd.testing.assert_frame_equal(mine, their, check_dtype=False, check_names=False, check_freq=False)


def timed(call):
    YfData.cache_get.cache_clear()
    began = time.perf_counter()
    call()
    return time.perf_counter() - began


def serve(conn, tickers, days):
    """The stand-in, in the child process: its address goes back on ``conn``, then it answers commands
    (("latency", seconds), ("counts",), ("charts", since)) until None."""
    # With Yahoo's cookie: without it yfinance fetches one before every request, one thread at a time.
    with YahooStandin(cookie=True) as server:
        for i, symbol in enumerate(tickers):
            server.add_symbol(symbol, "America/New_York", {"1d": synthetic_bars(days, seed=i)})
        conn.send(server.url)
        while True:
            command = conn.recv()
            if command is None:
                return
            if command[0] == "latency":
                server.latency = command[1]
                conn.send(command[1])
            elif command[0] == "counts":
                conn.send((len(server.chart_requests()), len(server.requests)))
            elif command[0] == "charts":
                conn.send(server.chart_requests()[command[1]:])


class _Server:
    """The stand-in in a child process, driven from here: daily bars of ``tickers`` on ``days``."""

    def __init__(self, tickers, days=DAYS):
        context = multiprocessing.get_context("spawn")
        self._conn, child = context.Pipe()
        self._process = context.Process(target=serve, args=(child, tickers, days), daemon=True)
        self._process.start()
        child.close()
        self.url = self._conn.recv()

    def ask(self, *command):
        self._conn.send(command)
        return self._conn.recv()

    def set_latency(self, seconds):
        self.ask("latency", seconds)

    def counts(self):
        """(chart requests, every request) received so far."""
        return self.ask("counts")

    def close(self):
        with contextlib.suppress(OSError):
            self._conn.send(None)
        self._process.join(10)
        if self._process.is_alive():
            self._process.kill()
            self._process.join()
        self._conn.close()


def run(count, latencies, repeat):
    tickers = symbols(count)
    rows = []
    yf.set_tz_cache_location(tempfile.mkdtemp(prefix="pelorin-bench-yfinance-"))
    server = _Server(tickers)
    try:
        session = session_for(server.url)
        yahoo.SESSION = session
        try:
            # Warm the zone cache and check the frames before any timing.
            YfData.cache_get.cache_clear()
            check_equal(ours(tickers), theirs(tickers, session), tickers)
            check_equal(ours(tickers, max_workers=1), theirs(tickers, session), tickers)
            for latency in latencies:
                server.set_latency(latency / 1000)
                cases = {
                    "ours": lambda: ours(tickers),
                    "ours, one at a time": lambda: ours(tickers, max_workers=1),
                    "yf.download(threads=True)": lambda: theirs(tickers, session),
                }
                times = {name: [] for name in cases}
                names = list(cases)
                for turn in range(repeat):
                    # Interleaved, so a slow moment hits every case alike, and each repeat starts with the next
                    # case, so no case always follows the same one (the one-at-a-time run leaves the session's
                    # connection pool and the collector in a state of its own).
                    for name in names[turn % len(names):] + names[:turn % len(names)]:
                        times[name].append(timed(cases[name]))
                medians = {name: statistics.median(t) for name, t in times.items()}
                spreads = {name: (min(t), max(t)) for name, t in times.items()}
                rows.append((latency, medians, spreads))
                print(f"{latency:>4} ms: " + ", ".join(f"{n} {t:.3f} s" for n, t in medians.items()), flush=True)
        finally:
            yahoo.SESSION = None
    finally:
        server.close()
    return rows


def _arm(server, tickers):
    """The same faults before each call on the misbehaving yahoo stand-in: a seeded 20% of chart requests answered
    429, one reply that hangs and one truncated body; how many chart requests and faults were served so far."""
    YfData.cache_get.cache_clear()
    server.throttle(0.2, seed=1)
    server.fail_next("hang", tickers[len(tickers) // 2])
    server.fail_next("truncate", tickers[-1])
    return len(server.chart_requests()), len(server.faults)


def lost_and_wrong(download, clean, tickers):
    """Tickers yf.download came back without (no bar at all, and no exception) and tickers whose bars differ."""
    lost, wrong = [], []
    for ticker in tickers:
        closes = download["Close"][ticker] if ticker in download["Close"] else None
        if closes is None or closes.isna().all():
            lost.append(ticker)
            continue
        for field, column in FIELDS.items():
            their = download[column][ticker]
            their.index = pd.DatetimeIndex(their.index).tz_localize(None).normalize()
            mine = clean.loc[field][ticker]
            if not (len(their) == len(mine) and (their.to_numpy() == mine.to_numpy()).all()):
                wrong.append(ticker)
                break
    return lost, wrong


def yahoo_faults(count):
    """Ours and yf.download(threads=True) on one misbehaving stand-in, each with the same faults armed: requests
    made, 429s served, seconds taken, whether the frame equals a clean run's, and the tickers lost silently."""
    rows = []
    tickers = symbols(count)
    with YahooStandin(cookie=True) as server:
        for i, symbol in enumerate(tickers):
            server.add_symbol(symbol, "America/New_York", {"1d": synthetic_bars(DAYS, seed=i)})
        server.hang_seconds = 5
        session = yahoo.SESSION = server.session()
        clean = ours(tickers)
        check_equal(clean, theirs(tickers, session), tickers)  # and the zone cache warm for both
        calls = {"ours": lambda: ours(tickers), "yf.download(threads=True)": lambda: theirs(tickers, session)}
        for name, call in calls.items():
            requests, faults = _arm(server, tickers)
            began = time.perf_counter()
            got = call()
            took = time.perf_counter() - began
            throttled = sum(1 for fault, _ in server.faults[faults:] if fault == "429")
            made = len(server.chart_requests()) - requests
            if name == "ours":
                equal = got.equals(clean) and got.attrs == clean.attrs
                lost = [t for t in tickers if t not in got.columns]
            else:
                lost, wrong = lost_and_wrong(got, clean, tickers)
                equal = not lost and not wrong
            rows.append((f"yahoo, {count} tickers: {name}", made, count, throttled, took,
                         "yes" if equal else "**no**", len(lost)))
    return rows


def misbehaving(counts):
    """Requests made and seconds taken on the misbehaving stand-ins, against the fewest requests each call needs."""
    import logging
    import math

    from pelorin_data.vendors import tushare
    from pelorin_data.vendors.tushare.standin import TushareStandin, synthetic_daily, trading_days

    rows = []
    saved = {name: os.environ.get(name) for name in ("PELORIN_YAHOO_RETRY_WAIT", "TUSHARE_API_URL", "NO_PROXY")}
    os.environ["PELORIN_YAHOO_RETRY_WAIT"] = "0.05"
    timeout = yahoo.TIMEOUT
    # yf.download logs each ticker it lost and returns without them: the count is the table's, not the log's.
    yf_logger = logging.getLogger("yfinance")
    level = yf_logger.level
    yf_logger.setLevel(logging.CRITICAL)
    try:
        yahoo.TIMEOUT = 1
        for count in counts:
            rows += yahoo_faults(count)
        yahoo.SESSION = None
        codes = [f"{600000 + i}.SH" for i in range(200)]
        days = trading_days("20220103", "20231229")
        with TushareStandin(token="bench") as server:
            for i, code in enumerate(codes):
                server.add_daily(synthetic_daily(code, days, seed=i))
            os.environ["TUSHARE_API_URL"], os.environ["NO_PROXY"] = server.url, "127.0.0.1"
            began = time.perf_counter()
            tushare.get_historical_data(codes, ["PX_LAST"], days[0], days[-1], token="bench")
            took = time.perf_counter() - began
            rows.append(("tushare, 200 codes x 2 years", len(server.requests),
                         math.ceil(len(codes) * len(days) / tushare.ROW_LIMIT), 0, took, "", None))
    finally:
        yahoo.SESSION, yahoo.TIMEOUT = None, timeout
        yf_logger.setLevel(level)
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
    for what, made, fewest, throttled, took, equal, lost in rows:
        print(f"{what}: {made} requests (fewest {fewest}, {throttled} answered 429), {took:.3f} s"
              + ("" if lost is None else f", frame equal to a clean run: {equal}, tickers lost silently: {lost}"),
              flush=True)
    return rows


def cores_used():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def section(rows, count, repeat, argv, faults=()):
    lines = [
        SECTION_START,
        "## Remote channels: many tickers at once (yahoo)",
        "",
        f"- machine: {cores_used()} cores used (of {os.cpu_count()}), "
        f"{platform.python_implementation()} {platform.python_version()}, "
        f"pandas {pd.__version__}, yfinance {yf.__version__}",
        f"- ours: {yahoo.default_workers()} threads by default (Yahoo publishes no limit: a few in flight); "
        f"yf.download(threads=True): {min(count, os.cpu_count() or 1)} threads (one per core)",
        f"- command: `python bench/bench_remote.py {' '.join(argv)}`".replace("  ", " ").rstrip(),
        "",
        f"{count} tickers of {len(DAYS)} daily bars each from the loopback Yahoo stand-in (in a process of its "
        "own), which waits the given latency before every answer. The frames were checked equal to yf.download's "
        f"(every field of every ticker, date for date) before timing. Times are medians of {repeat} interleaved "
        "repeats (each starting with the next case in turn), each with yfinance's reply cache cleared and its "
        "zone cache warm. Target: ours no slower than yf.download at every latency and at least "
        f"{TARGET_SPEEDUP_AT_300MS:g}x faster than one ticker at a time at 300 ms. "
        "The ranges are the fastest and slowest repeat of ours and of yf.download.",
        "",
        "| latency | ours | one at a time | yf.download(threads=True) | ours ÷ yf.download | one at a time ÷ ours "
        "| ours, range | yf.download, range | met |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for latency, m, spread in rows:
        pooled, single, bulk = m["ours"], m["ours, one at a time"], m["yf.download(threads=True)"]
        met = pooled <= bulk and (latency != 300 or single / pooled >= TARGET_SPEEDUP_AT_300MS)
        ranges = [spread[name] for name in ("ours", "yf.download(threads=True)")]
        lines.append(
            f"| {latency} ms | {pooled:.3f} s | {single:.3f} s | {bulk:.3f} s | {pooled / bulk:.2f} | "
            f"{single / pooled:.1f}x | " + " | ".join(f"{lo:.3f}-{hi:.3f} s" for lo, hi in ranges)
            + f" | {'yes' if met else '**no**'} |"
        )
    if faults:
        lines += [
            "",
            "On the misbehaving stand-ins, in the benchmark's process. Yahoo: a seeded 20% of chart requests "
            "answered 429, one reply that hangs (both readers time out after 1 s) and one truncated body, the same "
            "faults armed before each call. Ours retries with a first back-off of 0.05 s; yfinance sends a request "
            "answered with an error status once more at once (with its other cookie strategy) and retries "
            "neither a timeout nor a bad body. Each call's frame is checked against a clean run's; a ticker lost "
            "silently is one the call came back without, raising nothing. Tushare: a clean run, its requests "
            "against the fewest its row limit allows.",
            "",
            "| call | requests | fewest | answered 429 | time | frame equal to a clean run | tickers lost silently |",
            "|---|---:|---:|---:|---:|---|---:|",
        ]
        lines += [f"| {what} | {made} | {fewest} | {throttled if lost is not None else ''} | {took:.3f} s | {equal} "
                  f"| {'' if lost is None else lost} |"
                  for what, made, fewest, throttled, took, equal, lost in faults]
    lines += ["", SECTION_END]
    return "\n".join(lines)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tickers", type=int, default=50, help="how many tickers")
    parser.add_argument("--latencies", default="0,50,300", help="milliseconds per request, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="timed repeats per case")
    parser.add_argument("--results", metavar="PATH", help="also write the Markdown section into PATH")
    parser.add_argument("--no-faults", action="store_true", help="leave out the misbehaving stand-ins")
    parser.add_argument("--fault-tickers", metavar="N,M", help="tickers of the misbehaving yahoo runs, "
                        "comma-separated (default: --tickers and four times as many)")
    args = parser.parse_args(argv)
    latencies = [int(x) for x in args.latencies.split(",") if x.strip()]
    fault_counts = ([int(x) for x in args.fault_tickers.split(",") if x.strip()] if args.fault_tickers
                    else [args.tickers, 4 * args.tickers])
    # urllib3 warns each time a pool thread finds the session's connection pool full; both sides meet it alike.
    warnings.filterwarnings("ignore", message="Connection pool is full")
    import logging

    logging.getLogger("urllib3.connectionpool").setLevel(logging.ERROR)
    rows = run(args.tickers, latencies, args.repeat)
    faults = () if args.no_faults else misbehaving(fault_counts)
    text = section(rows, args.tickers, args.repeat, argv, faults)
    print(text)
    if args.results:
        write_section(args.results, text, SECTION_START, SECTION_END)


if __name__ == "__main__":
    main()
