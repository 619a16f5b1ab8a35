"""The bar store: a channel's history served again from Parquet, and filled in bulk on a Dask cluster.

Yahoo: ``--tickers`` tickers (50) of two years of daily bars from the loopback
Yahoo stand-in (in a process of its own, as in bench/bench_remote.py), which
waits ``--latency`` ms (50) before every answer. Four ways of getting the same
bars are timed on the same stand-in and session:

- ``yf.download(tickers, threads=True)``: yfinance's own bulk call;
- ours without the store (``store=False``);
- ours, first run with an empty store (a new temporary folder each repeat);
- ours, second run in a NEW process (a subprocess) on that store, warm: its chart
  requests are counted (there must be none) and its call is timed inside the new
  process; the subprocess's whole life (interpreter start and imports included)
  is reported beside it.

Then a run with the end a week later on the same store: the chart requests it
made against the tickers asked for, and the window they asked (only the new
week should be fetched).

Before any timing: ours with the store (first run, and the warm run in a new
process) equals ours without it bit for bit (``assert_frame_equal(check_exact=True)``
and ``attrs``), the longer run equals a fetch of the longer range without the
store, and ours holds yf.download's values. Every timed call starts with
yfinance's in-memory reply cache cleared; yfinance's zone cache lives in a
temporary folder, warm for every case in this process (the new process gets an
empty one of its own). Times are medians of ``--repeat`` interleaved repeats,
each repeat starting with the next case in turn.

Fill: ``store.fill("localcsv", ...)`` of a ``--fill-tickers`` (200) ticker daily
localcsv tree (``K_1D/<ticker>/ohlcv.csv``, date,open,high,low,close,volume, every
business day of ``--fill-years`` (10) years), ``--group-size`` (10) tickers per
group, in one process and on a ``dask.distributed.LocalCluster`` of ``--workers``
(4) processes of one thread each (started, and the channel imported on every
worker, before timing; the start is reported apart). Each repeat fills two new
empty stores; the two are checked to hold the same rows (ticker, date and every
field, exactly) before the times are reported. With ``--profile``, or when the
cluster misses its target, one group is profiled in this process and the time
is split into what it goes to.

    python bench/bench_store.py                                   # the full run (a few minutes)
    python bench/bench_store.py --results bench/RESULTS.md        # also write the Markdown section
    python bench/bench_store.py --tickers 3 --latency 0 --repeat 1 --fill-tickers 6 --fill-years 1 \\
        --group-size 2 --workers 2                                 # a small smoke run

Run it with the installed package (pip install . plus dask[distributed], pyarrow and yfinance), from any
directory. The trees are made once under --trees and kept between runs.
"""

from __future__ import annotations

import argparse
import cProfile
import json
import os
import pickle
import platform
import pstats
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import yfinance as yf
from yfinance.data import YfData

from pelorin_data import store as bar_store
from pelorin_data.vendors import yahoo
from pelorin_data.vendors.yahoo.standin import session_for

from _sections import write_section  # bench/ is the script's folder, first on sys.path
from bench_remote import _Server, check_equal

SECTION_START = "<!-- store benchmark: begin -->"
SECTION_END = "<!-- store benchmark: end -->"
ZONE = "America/New_York"
FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]
# Two years of business days, and the week after them that the longer run asks for too.
DAYS = [str(d.date()) for d in pd.bdate_range("2022-01-03", "2023-12-29")]
WEEK = [str(d.date()) for d in pd.bdate_range("2024-01-01", "2024-01-05")]
START, END, LATER_END = DAYS[0], DAYS[-1], WEEK[-1]
TARGET_WARM_SPEEDUP = 20.0  # the warm store in a new process against yf.download
TARGET_CLUSTER_SPEEDUP = 2.5  # the fill on the cluster against one process
TREE_VERSION = "1"
FILL_LAST_YEAR = 2023


def symbols(count):
    return [f"T{i:03d}" for i in range(count)]


def cores_used():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def fmt_s(seconds):
    return "n/a" if seconds is None else f"{seconds * 1e3:.1f} ms" if seconds < 1 else f"{seconds:.3f} s"


def same(got, want, what):
    """Bit for bit: values, dtypes, index and columns, and attrs."""
    pd.testing.assert_frame_equal(got, want, check_exact=True, obj=what)
    assert got.attrs == want.attrs, f"{what}: attrs differ: {got.attrs!r} != {want.attrs!r}"


# ---------------------------------------------------------------- the yahoo stand-in, in a process of its own


# ---------------------------------------------------------------- the yahoo cases


def ours(tickers, store, end=END):
    return yahoo.get_historical_data(tickers, FIELDS, START, end, store=store)


def theirs(tickers, session, end=END):
    # The end is exclusive for yfinance: the day after the last one asked for.
    after = str((pd.Timestamp(end) + pd.Timedelta(days=1)).date())
    return yf.download(tickers, start=START, end=after, threads=True, auto_adjust=False, actions=False,
                       progress=False, session=session, timeout=yahoo.TIMEOUT)


def timed(call):
    YfData.cache_get.cache_clear()
    began = time.perf_counter()
    result = call()
    return time.perf_counter() - began, result


def child(job):
    """The warm run in a new process: one call through the store, timed here; the frame pickled to job["out"]."""
    caches = tempfile.mkdtemp(prefix="pelorin-bench-store-yf-")
    try:
        _child(job, caches)
    finally:
        shutil.rmtree(caches, ignore_errors=True)


def _child(job, caches):
    yf.set_tz_cache_location(caches)
    # Anything asked goes to the stand-in (and is counted there), never elsewhere.
    yahoo.SESSION = session_for(job["url"])
    profiler = cProfile.Profile() if job.get("profile") else None
    began = time.perf_counter()
    if profiler is not None:
        profiler.enable()
    frame = ours(job["tickers"], job["store"])
    if profiler is not None:
        profiler.disable()
    seconds = time.perf_counter() - began
    with open(job["out"], "wb") as handle:
        pickle.dump(frame, handle)
    phases = None if profiler is None else warm_phases(pstats.Stats(profiler))
    print(json.dumps({"seconds": seconds, "phases": phases}))


# Where the warm call's time goes: (label, the function whose cumulative time it is).
WARM_PHASES = (
    ("the channel's own check of the call (plan)", "plan"),
    ("the stored objects listed, read and decoded from Parquet (read_parts)", "read_parts"),
    ("each ticker's bars cut to the request and concatenated (assemble)", "assemble"),
    ("the frame built by the channel's pipeline (finish)", "finish"),
)


def warm_phases(stats):
    names = {name for _, name in WARM_PHASES}
    found = {}
    for (filename, _, name), (_, _, _, ct, _) in stats.stats.items():
        if "pelorin_data" in filename and name in names:
            found[name] = max(found.get(name, 0.0), ct)
    total = max(ct for (_, _, name), (_, _, _, ct, _) in stats.stats.items() if name == "get_historical_data")
    return {"total": total, "phases": [(label, found.get(name, 0.0)) for label, name in WARM_PHASES]}


def _environment():
    """This environment without the store's settings: the new process uses the store its call names."""
    return {k: v for k, v in os.environ.items() if k not in (bar_store.STORE_ENV, bar_store.MAX_AGE_ENV)}


def warm_in_new_process(server, tickers, where, scratch, profile=False):
    """The warm store read by a new interpreter: (seconds of its call, seconds of its life, chart requests,
    every request, the frame it returned); with ``profile``, the call's profiled parts instead of the frame."""
    out = os.path.join(scratch, "warm.pickle")
    job = {"url": server.url, "tickers": tickers, "store": where, "out": out, "profile": profile}
    charts, everything = server.counts()
    began = time.perf_counter()
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)],
                          capture_output=True, text=True, env=_environment(), timeout=600)
    life = time.perf_counter() - began
    if done.returncode != 0:
        raise RuntimeError("the warm run in a new process failed:\n" + done.stdout[-3000:] + done.stderr[-3000:])
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    charts_after, everything_after = server.counts()
    with open(out, "rb") as handle:
        frame = pickle.load(handle)
    os.unlink(out)
    return answer["seconds"], life, charts_after - charts, everything_after - everything, \
        answer["phases"] if profile else frame


def later_week(server, tickers, where, want):
    """The end a week later on a store holding the two years: (seconds, chart requests, the days they asked)."""
    charts, _ = server.counts()
    seconds, frame = timed(lambda: ours(tickers, where, LATER_END))
    asked = server.ask("charts", charts)
    same(frame, want, "the longer run through the store")
    windows = sorted({(query.get("period1"), query.get("period2")) for _, query in asked})
    days = sorted({str(pd.Timestamp(int(a), unit="s", tz="UTC").tz_convert(ZONE).date()) for a, _ in windows if a})
    return seconds, len(asked), days


def run_yahoo(count, latency_ms, repeat, scratch, profile=False):
    tickers = symbols(count)
    yf.set_tz_cache_location(tempfile.mkdtemp(prefix="pelorin-bench-store-yf-", dir=scratch))
    server = _Server(tickers, DAYS + WEEK)
    rows = {}
    try:
        session = session_for(server.url)
        yahoo.SESSION = session
        try:
            # The checks, with the zone caches warmed on the way, before any timing.
            YfData.cache_get.cache_clear()
            plain = ours(tickers, False)
            check_equal(plain, theirs(tickers, session), tickers)
            check_store = os.path.join(scratch, "check-store")
            YfData.cache_get.cache_clear()
            same(ours(tickers, check_store), plain, "ours, first run through the store")
            _, _, charts, _, warm = warm_in_new_process(server, tickers, check_store, scratch)
            same(warm, plain, "ours, warm store in a new process")
            assert charts == 0, f"the warm run in a new process made {charts} chart requests"
            YfData.cache_get.cache_clear()
            longer = ours(tickers, False, LATER_END)
            later_week(server, tickers, check_store, longer)
            shutil.rmtree(check_store)
            print("checked: ours through the store equals ours without it (bit for bit, attrs too), first run, "
                  "warm in a new process and a week later; ours holds yf.download's values", flush=True)

            server.ask("latency", latency_ms / 1000)
            times = {k: [] for k in ("download", "plain", "first", "warm", "warm life", "week")}
            requests = {"warm charts": [], "warm all": [], "week": []}
            week_days = set()
            stores = []

            def first_and_after(turn):
                where = os.path.join(scratch, f"store-{turn}")
                seconds, _ = timed(lambda: ours(tickers, where))
                times["first"].append(seconds)
                call, life, charts, everything, _ = warm_in_new_process(server, tickers, where, scratch)
                times["warm"].append(call)
                times["warm life"].append(life)
                requests["warm charts"].append(charts)
                requests["warm all"].append(everything)
                seconds, asked, days = later_week(server, tickers, where, longer)
                times["week"].append(seconds)
                requests["week"].append(asked)
                week_days.update(days)
                stores.append(where)

            cases = [
                lambda turn: times["download"].append(timed(lambda: theirs(tickers, session))[0]),
                lambda turn: times["plain"].append(timed(lambda: ours(tickers, False))[0]),
                first_and_after,
            ]
            for turn in range(repeat):
                # Interleaved, each repeat starting with the next case, so a slow moment hits every case alike.
                for case in cases[turn % len(cases):] + cases[:turn % len(cases)]:
                    case(turn)
            rows = {k: statistics.median(v) for k, v in times.items()}
            if profile or rows["download"] / rows["warm"] < TARGET_WARM_SPEEDUP:
                # The warm run once more, profiled, on the last repeat's store (as the week later left it).
                rows["warm profile"] = warm_in_new_process(server, tickers, stores[-1], scratch, profile=True)[4]
            for where in stores:
                shutil.rmtree(where)
            rows["spread"] = {k: (min(v), max(v)) for k, v in times.items()}
            rows["requests"] = {k: max(v) for k, v in requests.items()}
            rows["week days"] = sorted(week_days)
            print(", ".join(f"{k} {fmt_s(v)}" for k, v in rows.items() if isinstance(v, float)) +
                  f"; requests {rows['requests']}, week asked {rows['week days']}", flush=True)
        finally:
            yahoo.SESSION = None
    finally:
        server.close()
    return rows


# ---------------------------------------------------------------- the localcsv fill


def fill_names(count):
    return [f"C{i:04d}" for i in range(count)]


def fill_range(years):
    return f"{FILL_LAST_YEAR - years + 1}-01-01", f"{FILL_LAST_YEAR}-12-31"


def make_tree(root: Path, count: int, years: int) -> Path:
    """``count`` tickers of one ohlcv.csv each: every business day of ``years`` years, six columns."""
    tree = root / f"daily-{count}x{years}y" / "K_1D"
    stamp = tree.parent / f"complete-v{TREE_VERSION}"
    if stamp.exists():
        return tree
    first, last = fill_range(years)
    days = pd.bdate_range(first, last).strftime("%Y-%m-%d")
    n = len(days)
    for t, name in enumerate(fill_names(count)):
        rng = np.random.default_rng(4000 + t)
        close = np.round(np.abs(20 + 0.01 * t + np.cumsum(rng.integers(-5, 6, size=n) * 0.01)) + 1, 2)
        open_ = np.round(np.concatenate([[close[0]], close[:-1]]), 2)
        frame = pd.DataFrame({"date": days, "open": open_, "high": np.round(np.maximum(open_, close) + 0.05, 2),
                              "low": np.round(np.minimum(open_, close) - 0.05, 2), "close": close,
                              "volume": rng.integers(1_000, 5_000_000, size=n)})
        folder = tree / name
        folder.mkdir(parents=True, exist_ok=True)
        frame.to_csv(folder / "ohlcv.csv", index=False, lineterminator="\n")
    stamp.write_text("")
    return tree


def _warm_worker():
    """What a worker imports before its first group, so that the timing is of filling, not of importing."""
    from pelorin_data.api import load_api
    from pelorin_data.store import _fill  # noqa: F401

    load_api("localcsv")
    import pyarrow.parquet  # noqa: F401
    return os.getpid()


def stored_rows(where):
    import pyarrow.dataset as ds

    table = ds.dataset(where, format="parquet", partitioning="hive").to_table().to_pandas()
    columns = ["ticker", "date", *bar_store.FILL_FIELDS]
    table = table[columns].copy()
    table["ticker"] = table["ticker"].astype(str)
    table["date"] = pd.to_datetime(table["date"])
    return table.sort_values(["ticker", "date"], kind="stable").reset_index(drop=True)


def count_objects(where):
    return sum(1 for _, _, files in os.walk(where) for f in files if f.endswith(".parquet"))


def fill_once(tickers, tree, where, group_size, client=None):
    first, last = fill_range_of(tree)
    began = time.perf_counter()
    bar_store.fill("localcsv", tickers, first, last, store=where, group_size=group_size, client=client,
                   csv_path=str(tree), exchange_tz=ZONE)
    return time.perf_counter() - began


def fill_range_of(tree):
    years = int(re.search(r"x(\d+)y", str(tree)).group(1))
    return fill_range(years)


def run_fill(count, years, group_size, workers, repeat, trees, scratch):
    from distributed import Client, LocalCluster, get_task_stream

    tree = make_tree(trees, count, years)
    tickers = fill_names(count)
    first, last = fill_range(years)
    n_days = len(pd.bdate_range(first, last))
    _warm_worker()
    began = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        client.run(_warm_worker)
        start_up = time.perf_counter() - began
        times = {"one": [], "cluster": []}
        busy = []
        checked = None
        for turn in range(repeat):
            stores = {k: os.path.join(scratch, f"fill-{k}-{turn}") for k in times}
            order = ["one", "cluster"] if turn % 2 == 0 else ["cluster", "one"]
            for kind in order:
                if kind == "one":
                    times[kind].append(fill_once(tickers, tree, stores[kind], group_size))
                else:
                    with get_task_stream(client) as stream:
                        times[kind].append(fill_once(tickers, tree, stores[kind], group_size, client))
                    computed = sum(p["stop"] - p["start"] for task in stream.data for p in task["startstops"]
                                   if p["action"] == "compute")
                    busy.append(computed)
            alone, spread = stored_rows(stores["one"]), stored_rows(stores["cluster"])
            pd.testing.assert_frame_equal(alone, spread, check_exact=True, obj="the two stores")
            assert len(alone) == count * n_days, f"{len(alone)} rows stored, {count * n_days} in the tree"
            objects = (count_objects(stores["one"]), count_objects(stores["cluster"]))
            assert objects[0] == objects[1], f"objects: {objects}"
            checked = (len(alone), objects[0])
            for where in stores.values():
                shutil.rmtree(where)
            print(f"fill {turn + 1}/{repeat}: one process {fmt_s(times['one'][-1])}, cluster "
                  f"{fmt_s(times['cluster'][-1])} (same {checked[0]:,} rows in {checked[1]:,} objects)", flush=True)
    one, spread = statistics.median(times["one"]), statistics.median(times["cluster"])
    groups = -(-count // group_size)
    return {"one": one, "cluster": spread, "start_up": start_up, "rows": checked[0], "objects": checked[1],
            "groups": groups, "days": n_days, "busy": statistics.median(busy), "workers": workers,
            "ranges": {k: (min(v), max(v)) for k, v in times.items()}}


# Where a group's time goes: (label, the profiled functions whose cumulative time it is).
PHASES = (
    ("the channel's read of the CSV files (plan and fetch)", ("fetch_ranges", "plan")),
    ("store: listing what is held", ("read_parts",)),
    ("store: writing the objects (merge_into, all of it)", ("merge_into",)),
    ("- of which Parquet encoding (_parts.encode)", ("encode",)),
    ("- of which the put: temporary file, write, fsync, rename", ("put",)),
    ("- - of which fsync", ("fsync",)),
    ("- of which the per-object lock file: open, flock (guard)", ("guard", "flock")),
    ("- of which reading an object already there (get, decode)", ("get", "decode")),
    ("store: splitting the bars into yearly pieces (write, less merge_into)", ("write",)),
)


def profile_group(tickers, tree, group_size, scratch):
    """One group filled in this process under cProfile: (total seconds, [(phase, seconds)], top functions text)."""
    from pelorin_data.store import _fill

    first, last = fill_range_of(tree)
    where = os.path.join(scratch, "profiled")
    job = _fill.Job("localcsv", list(bar_store.FILL_FIELDS), first, last, None, where,
                    {"csv_path": str(tree), "exchange_tz": ZONE})
    group = tickers[:group_size]
    _fill.fill_group(job._replace(where=where + "-warm"), group)  # the imports and caches warm, elsewhere
    shutil.rmtree(where + "-warm")
    profiler = cProfile.Profile()
    began = time.perf_counter()
    profiler.enable()
    _fill.fill_group(job, group)
    profiler.disable()
    total = time.perf_counter() - began
    shutil.rmtree(where)
    stats = pstats.Stats(profiler)
    cumulative = {}
    for (filename, _, name), (_, _, _, ct, _) in stats.stats.items():
        if os.path.join("pelorin_data", "store") in filename:
            cumulative[name] = max(cumulative.get(name, 0.0), ct)
        # Built-in calls are named "<built-in method posix.fsync>" under the file "~".
        for bare in ("fsync", "flock"):
            if filename == "~" and name.endswith(f".{bare}>"):
                cumulative[bare] = cumulative.get(bare, 0.0) + ct
    phases = []
    for label, names in PHASES:
        seconds = sum(cumulative.get(n, 0.0) for n in names)
        if label.startswith("store: splitting"):
            seconds = max(0.0, cumulative.get("write", 0.0) - cumulative.get("merge_into", 0.0))
        phases.append((label, seconds))
    text = _top(stats)
    return total, len(group), phases, text


def _top(stats, n=15):
    import io

    out = io.StringIO()
    stats.stream = out
    stats.sort_stats("tottime").print_stats(n)
    lines = [line for line in out.getvalue().splitlines() if line.strip()]
    start = next((i for i, line in enumerate(lines) if "ncalls" in line), 0)
    return "\n".join(lines[start:])


# ---------------------------------------------------------------- report


def section(yahoo_rows, count, latency_ms, repeat, fill, profile, argv):
    affinity = cores_used()
    lines = [
        SECTION_START,
        "## The bar store: served again, and filled on a cluster",
        "",
        f"- machine: {affinity} cores used (affinity, of {os.cpu_count()}), {platform.python_implementation()} "
        f"{platform.python_version()}, pandas {pd.__version__}, yfinance {yf.__version__}, pyarrow "
        f"{__import__('pyarrow').__version__}, dask {__import__('dask').__version__}",
        f"- command: `python bench/bench_store.py {' '.join(argv)}`".replace("  ", " ").rstrip(),
    ]
    if yahoo_rows:
        r = yahoo_rows
        download = r["download"]
        warm, life = r["warm"], r["warm life"]
        met = r["requests"]["warm charts"] == 0 and download / warm >= TARGET_WARM_SPEEDUP
        lines += [
            "",
            f"Yahoo: {count} tickers of {len(DAYS)} daily bars each ({START} to {END}) from the loopback stand-in "
            f"(a process of its own, Yahoo's cookie set), {latency_ms} ms before every answer. Ours with the store "
            "was checked equal to ours without it bit for bit (values, dtypes, index, attrs) in the first run, the "
            "warm run in a new process and the run a week longer, and ours holds yf.download's values, before "
            f"timing. Medians of {repeat} interleaved repeats; every call starts with yfinance's reply cache "
            "cleared, and its zone cache warm in this process. The warm run is a new interpreter on the store the "
            "first run filled: its call is timed inside it; its life is the subprocess from start to exit, "
            "interpreter start and imports included. "
            f"Target: the warm run at least {TARGET_WARM_SPEEDUP:g}x faster than yf.download, with no chart request.",
            "",
            "| case | time | fastest-slowest | yf.download ÷ case | chart requests |",
            "|---|---:|---:|---:|---:|",
        ]
        spread = r["spread"]
        cases = [
            ("yf.download(threads=True)", "download", f"{count}"),
            ("ours, no store", "plain", f"{count}"),
            ("ours, first run, empty store", "first", f"{count}"),
            ("ours, second run in a new process, warm store: the call", "warm", str(r["requests"]["warm charts"])),
            ("ours, second run in a new process, warm store: the whole process", "warm life",
             str(r["requests"]["warm charts"])),
        ]
        for label, key, asked in cases:
            lo, hi = spread[key]
            lines.append(f"| {label} | {fmt_s(r[key])} | {fmt_s(lo)}-{fmt_s(hi)} | {download / r[key]:.1f}x | {asked} |")
        lines += [
            "",
            f"- warm store in a new process: {download / warm:.1f}x faster than yf.download for the call "
            f"({download / life:.1f}x counting the whole new interpreter), {r['requests']['warm charts']} chart "
            f"requests ({r['requests']['warm all']} requests of any kind): " + ("met" if met else "**missed**"),
            f"- the end a week later ({LATER_END}) on the filled store: {r['requests']['week']} chart requests for "
            f"{count} tickers, asking from {', '.join(r['week days']) or 'nothing'} on, in {fmt_s(r['week'])}; "
            "the frame equal bit for bit to a fetch of the longer range without the store",
        ]
        if "warm profile" in r:
            profiled = r["warm profile"]
            lines += ["", f"The warm call once more in a new process, under cProfile: {fmt_s(profiled['total'])} "
                      "(the profiler's own cost included); cumulative time of each step:", "",
                      "| step | time | share |", "|---|---:|---:|"]
            lines += [f"| {label} | {fmt_s(seconds)} | {seconds / profiled['total']:.0%} |"
                      for label, seconds in profiled["phases"]]
    if fill:
        f = fill
        gain = f["one"] / f["cluster"]
        lines += [
            "",
            f"Fill: `store.fill(\"localcsv\", ...)` of {f['rows'] // f['days']} tickers x {f['days']:,} business days "
            f"(a daily K_1D tree, one ohlcv.csv per ticker), {f['groups']} groups, {f['objects']:,} yearly objects "
            f"written, into a new local folder each time. The cluster is a LocalCluster of {f['workers']} processes "
            f"of one thread each, the channel imported on every worker before timing (start-up "
            f"{fmt_s(f['start_up'])}, not counted). Both stores were checked to hold the same {f['rows']:,} rows "
            f"(ticker, date, every field, exactly). Medians of {repeat} repeats, alternating which runs first.",
            "",
            "| case | time | fastest-slowest | speed-up |",
            "|---|---:|---:|---:|",
            f"| one process | {fmt_s(f['one'])} | {fmt_s(f['ranges']['one'][0])}-{fmt_s(f['ranges']['one'][1])} | 1.00x |",
            f"| LocalCluster, {f['workers']} workers x 1 thread | {fmt_s(f['cluster'])} | "
            f"{fmt_s(f['ranges']['cluster'][0])}-{fmt_s(f['ranges']['cluster'][1])} | {gain:.2f}x |",
            "",
            f"- cluster at least {TARGET_CLUSTER_SPEEDUP:g}x faster than one process: {gain:.2f}x: "
            + ("met" if gain >= TARGET_CLUSTER_SPEEDUP else "**missed**"),
            f"- the workers were computing {f['busy'] / (f['workers'] * f['cluster']):.0%} of the cluster run's "
            f"wall time ({f['busy']:.2f} s of tasks over {f['workers']} workers x {fmt_s(f['cluster'])}); one "
            f"process took {fmt_s(f['one'])} for the same groups",
        ]
    if profile:
        total, size, phases, _ = profile
        lines += [
            "",
            f"One group of {size} tickers filled in one process under cProfile: {fmt_s(total)} (the profiler's "
            "own cost included); cumulative time of each step:",
            "",
            "| step | time | share |",
            "|---|---:|---:|",
        ]
        lines += [f"| {label} | {fmt_s(seconds)} | {seconds / total:.0%} |" for label, seconds in phases]
    lines += ["", SECTION_END]
    return "\n".join(lines)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tickers", type=int, default=50, help="yahoo tickers")
    parser.add_argument("--latency", type=int, default=50, help="milliseconds the stand-in waits before every answer")
    parser.add_argument("--repeat", type=int, default=3, help="timed repeats per case")
    parser.add_argument("--fill-tickers", type=int, default=200, help="tickers of the localcsv tree filled")
    parser.add_argument("--fill-years", type=int, default=10, help="years of business days per ticker in that tree")
    parser.add_argument("--group-size", type=int, default=10, help="tickers per fill group (one task each)")
    parser.add_argument("--workers", type=int, default=4, help="processes of the LocalCluster")
    parser.add_argument("--trees", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "pelorin-bench-store"),
                        help="where the localcsv tree is made and kept between runs")
    parser.add_argument("--no-yahoo", action="store_true", help="leave out the yahoo cases")
    parser.add_argument("--no-fill", action="store_true", help="leave out the fill")
    parser.add_argument("--profile", action="store_true", help="profile one fill group even when the target is met")
    parser.add_argument("--results", metavar="PATH", help="also write the Markdown section into PATH")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(json.loads(args.child))
        return 0
    for name in (bar_store.STORE_ENV, bar_store.MAX_AGE_ENV):
        os.environ.pop(name, None)  # every store here is named by the call
    # urllib3 warns each time a pool thread finds the session's connection pool full; both sides meet it alike.
    warnings.filterwarnings("ignore", message="Connection pool is full")
    import logging

    logging.getLogger("urllib3.connectionpool").setLevel(logging.ERROR)
    print(f"cores: {cores_used()} (affinity), of {os.cpu_count()}", flush=True)
    trees = Path(args.trees)
    scratch = tempfile.mkdtemp(prefix="pelorin-bench-store-")
    try:
        yahoo_rows = None if args.no_yahoo else run_yahoo(args.tickers, args.latency, args.repeat, scratch,
                                                          args.profile)
        fill = profile = None
        if not args.no_fill:
            fill = run_fill(args.fill_tickers, args.fill_years, args.group_size, args.workers, args.repeat, trees,
                            scratch)
            if args.profile or fill["one"] / fill["cluster"] < TARGET_CLUSTER_SPEEDUP:
                profile = profile_group(fill_names(args.fill_tickers), make_tree(trees, args.fill_tickers,
                                                                                   args.fill_years),
                                        args.group_size, scratch)
                print("\nprofile of one group (by own time):\n" + profile[3], flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    text = section(yahoo_rows, args.tickers, args.latency, args.repeat, fill, profile, argv)
    print("\n" + text)
    if args.results:
        write_section(args.results, text, SECTION_START, SECTION_END)
        print(f"\nwritten: {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
