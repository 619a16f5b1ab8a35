"""Benchmark of the localcsv channel: ours against the plain pandas loop a user would write.

Synthetic trees of 1-minute day files shaped like the bundled K_1M samples (330 rows per day,
columns datetime, open, high, low, close, volume, turnover, num_trds) are made once under
--trees (1x1, 1x30, 10x30, 10x250 and 100x250 tickers x days), plus one large daily ohlcv.csv.
For every size, one run measures, after checking that the values are equal:

- plain loop: ``pd.read_csv`` per file, one ``pd.concat``, one ``pd.to_datetime``;
- plain loop with pyarrow: the same with ``engine="pyarrow"`` (when pyarrow is installed);
- the joined parse: every file's data lines joined under one header and parsed by one threaded
  pyarrow ``read_csv`` (no frame built), the floor of parsing those bytes;
- polars and DuckDB, when installed: one glob read of every file, the frame handed to pandas and
  pivoted to the same shape;
- ours: ``localcsv.get_historical_data`` with its compiled reader (what a read uses), and with the
  joined parse alone by pandas' C parser and, when installed, by pyarrow's reader, each with 1
  worker, 4 workers, every core and the default parallelism.

Peak memory is measured in a fresh interpreter per case (the growth of the peak resident set
over what the interpreter held before the read) and set against the size of the frame returned.

    python bench/bench_localcsv.py                       # everything (several minutes)
    python bench/bench_localcsv.py --sizes 1x1,10x30     # some sizes only
    python bench/bench_localcsv.py --results bench/RESULTS.md   # also write the Markdown section
    python bench/bench_localcsv.py --forms --results bench/RESULTS.md  # only trees written as programs write them

With --forms, trees of 40 tickers x 250 days written the ways users' files come (pandas' to_csv of
computed prices, shortest round-trip reprs up to 17 digits; exponents in some columns; Windows line ends
with a UTF-8 byte-order mark and ISO times with a T) are read by ours and by one threaded pyarrow parse
of the same bytes, after checking that every value ours gives is the double float() reads from its text.

With --daily-tree, a tree of 2,000 tickers of one ohlcv.csv each (every business day of 20 years) is
read whole and for its last year by ours (1 worker and the default), by polars (one lazy glob read,
filtered, to pandas, pivoted) and by the pandas loop, after checking that the values are equal; and the
large daily file is read whole by ours against ``pd.read_csv(engine="pyarrow")``.

Run it with the installed package (pip install .), from any directory.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import os
import platform
import re
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

HAVE_ARROW = importlib.util.find_spec("pyarrow") is not None
SIZES = ((1, 1), (1, 30), (10, 30), (10, 250), (100, 250))
FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
VENDOR = {"PX_OPEN": "open", "PX_HIGH": "high", "PX_LOW": "low", "PX_LAST": "close", "PX_VOLUME": "volume",
          "NUM_TRDS": "num_trds"}
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
FIRST_DAY = "2023-01-02"
TREE_VERSION = "1"
DAILY_EXTRA_COLUMNS = 40
# The daily tree: tickers of one ohlcv.csv each over these years, read whole and for its last year.
DAILY_TREE = 2_000
DAILY_YEARS = (2005, 2024)
DAILY_TREE_RANGES = (("whole range", "2005-01-01", "2024-12-31"), ("1 year", "2024-01-01", "2024-12-31"))
DAILY_RANGES = (("whole file", "1700-01-01", "2261-12-31"), ("10 years", "2014-01-01", "2023-12-31"),
                ("1 year", "2023-01-01", "2023-12-31"))
ARROW_LOOP_FILES = 2_500
SECTION_START = "<!-- localcsv benchmark: begin -->"
SECTION_END = "<!-- localcsv benchmark: end -->"
DAILY_TREE_START = "<!-- localcsv daily tree benchmark: begin -->"
DAILY_TREE_END = "<!-- localcsv daily tree benchmark: end -->"
FORMS_START = "<!-- localcsv number forms benchmark: begin -->"
FORMS_END = "<!-- localcsv number forms benchmark: end -->"
FORMS_SIZE = (40, 250)
FORMS = ("repr", "exponent", "crlf-bom-iso")


# ---------------------------------------------------------------- synthetic trees


def session_minutes():
    """The 330 bar-end minutes of a Hong Kong day, as in the bundled samples: 09:31-12:00, 13:01-16:00."""
    morning = [f"{9 + (m // 60)}:{m % 60:02d}" for m in range(31, 181)]
    afternoon = [f"{13 + (m // 60)}:{m % 60:02d}" for m in range(1, 181)]
    return [f"{hm.zfill(5)}:00" for hm in morning + afternoon]


def day_file(day, rng, price):
    minutes = session_minutes()
    steps = rng.integers(-2, 3, size=len(minutes)) * 0.2
    close = np.round(price + np.cumsum(steps), 1)
    open_ = np.round(np.concatenate([[price], close[:-1]]), 1)
    high = np.round(np.maximum(open_, close) + rng.integers(0, 2, size=len(minutes)) * 0.2, 1)
    low = np.round(np.minimum(open_, close) - rng.integers(0, 2, size=len(minutes)) * 0.2, 1)
    volume = rng.integers(100, 600, size=len(minutes)) * 100
    trades = rng.integers(20, 400, size=len(minutes))
    lines = ["datetime,open,high,low,close,volume,turnover,num_trds"]
    for i, hms in enumerate(minutes):
        lines.append(
            f"{day} {hms},{open_[i]:.1f},{high[i]:.1f},{low[i]:.1f},{close[i]:.1f},{volume[i]},"
            f"{volume[i] * close[i]:.2f},{trades[i]}"
        )
    return "\n".join(lines) + "\n", float(close[-1])


def make_minute_tree(root: Path, n_tickers: int, n_days: int) -> Path:
    tree = root / f"{n_tickers}x{n_days}" / "K_1M"
    stamp = tree.parent / f"complete-v{TREE_VERSION}"
    if stamp.exists():
        return tree
    days = pd.bdate_range(FIRST_DAY, periods=n_days)
    for t in range(n_tickers):
        rng = np.random.default_rng(1000 + t)
        price = 50.0 + 10 * t
        folder = tree / f"HK.{t:05d}"
        folder.mkdir(parents=True, exist_ok=True)
        for day in days:
            text, price = day_file(day.strftime("%Y-%m-%d"), rng, price)
            (folder / f"{day:%Y%m%d}.csv").write_text(text)
    stamp.write_text("")
    return tree


def make_daily_file(root: Path) -> Path:
    """Every calendar day pandas can hold from 1700 to 2261, with extra factor columns beside the bars."""
    tree = root / "daily" / "K_1D"
    stamp = tree.parent / f"complete-v{TREE_VERSION}"
    if stamp.exists():
        return tree
    days = pd.date_range("1700-01-01", "2261-12-31", freq="D").strftime("%Y-%m-%d")
    rng = np.random.default_rng(7)
    n = len(days)
    close = np.round(100 + np.cumsum(rng.integers(-5, 6, size=n) * 0.01), 2)
    close = np.abs(close) + 1
    frame = pd.DataFrame({"date": days, "open": close, "high": close + 0.5, "low": close - 0.5, "close": close,
                          "volume": rng.integers(1_000, 1_000_000, size=n), "num_trds": rng.integers(10, 9_000, size=n)})
    frame["turnover"] = np.round(frame["volume"] * frame["close"], 2)
    for k in range(DAILY_EXTRA_COLUMNS):
        frame[f"f{k:02d}"] = np.round(rng.standard_normal(n), 6)
    (tree / "BIG").mkdir(parents=True, exist_ok=True)
    frame.to_csv(tree / "BIG" / "ohlcv.csv", index=False)
    stamp.write_text("")
    return tree


def make_daily_tree(root: Path) -> Path:
    """DAILY_TREE tickers of one ohlcv.csv each, every business day of DAILY_YEARS, the eight bar columns."""
    n_tickers, (first, last) = DAILY_TREE, DAILY_YEARS
    tree = root / f"daily-{n_tickers}" / "K_1D"
    stamp = tree.parent / f"complete-v{TREE_VERSION}"
    if stamp.exists():
        return tree
    days = pd.bdate_range(f"{first}-01-01", f"{last}-12-31").strftime("%Y-%m-%d")
    n = len(days)
    for t in range(n_tickers):
        rng = np.random.default_rng(9000 + t)
        close = np.round(np.abs(20 + 0.01 * t + np.cumsum(rng.integers(-5, 6, size=n) * 0.01)) + 1, 2)
        open_ = np.round(np.concatenate([[close[0]], close[:-1]]), 2)
        volume = rng.integers(1_000, 5_000_000, size=n)
        frame = pd.DataFrame({"date": days, "open": open_, "high": np.round(np.maximum(open_, close) + 0.05, 2),
                              "low": np.round(np.minimum(open_, close) - 0.05, 2), "close": close, "volume": volume,
                              "turnover": np.round(volume * close, 2), "num_trds": rng.integers(10, 90_000, size=n)})
        folder = tree / f"HK.{t:05d}"
        folder.mkdir(parents=True, exist_ok=True)
        frame.to_csv(folder / "ohlcv.csv", index=False, lineterminator="\n")
    stamp.write_text("")
    return tree


def minute_range(n_days):
    days = pd.bdate_range(FIRST_DAY, periods=n_days)
    return days[0].strftime("%Y-%m-%d"), days[-1].strftime("%Y-%m-%d")


# ---------------------------------------------------------------- the readers


def tickers_of(tree):
    return sorted(os.listdir(tree))


def plain_loop(tree, tickers, engine=None):
    """The loop a user writes: read_csv per file, one concat, one to_datetime. A long frame."""
    kw = {} if engine is None else {"engine": engine}
    parts, lengths = [], []
    for ticker in tickers:
        folder = os.path.join(tree, ticker)
        n = 0
        for name in sorted(os.listdir(folder)):
            part = pd.read_csv(os.path.join(folder, name), **kw)
            parts.append(part)
            n += len(part)
        lengths.append(n)
    frame = pd.concat(parts, ignore_index=True)
    frame["datetime"] = pd.to_datetime(frame["datetime"], format=TIME_FORMAT)
    frame["ticker"] = np.repeat(np.array(tickers, dtype=object), lengths)
    return frame


def _pivot(long, tickers, index="datetime"):
    """The (FLDS, time) x ticker frame of a long frame with a ticker column: a pivot per field."""
    pieces = {f: long.pivot(index=index, columns="ticker", values=VENDOR[f]).reindex(columns=tickers)
              for f in FIELDS}
    wide = pd.concat(pieces, names=["FLDS"])
    wide.columns.name = None
    return wide


def polars_read(tree, tickers):
    """polars: one lazy glob read of every day file (its threads), times parsed, to pandas, then pivoted."""
    import polars as pl

    long = (
        pl.scan_csv(os.path.join(tree, "*", "*.csv"), include_file_paths="path",
                    schema_overrides={"datetime": pl.Utf8})
        .with_columns(pl.col("datetime").str.strptime(pl.Datetime("ns"), TIME_FORMAT),
                      pl.col("path").str.split("/").list.get(-2).alias("ticker"))
        .collect()
        .to_pandas()
    )
    return _pivot(long, tickers)


def duckdb_read(tree, tickers):
    """DuckDB: one glob read_csv of every day file (its threads), to pandas, then pivoted."""
    import duckdb

    pattern = os.path.join(tree, "*", "*.csv").replace("'", "''")
    long = duckdb.sql(
        f"SELECT *, regexp_extract(filename, '([^/]+)/[^/]+$', 1) AS ticker "
        f"FROM read_csv('{pattern}', filename = true, timestampformat = '{TIME_FORMAT}')"
    ).df()
    return _pivot(long, tickers)


OTHERS = {"polars": polars_read, "duckdb": duckdb_read}
HAVE_OTHER = {name: importlib.util.find_spec(name) is not None for name in OTHERS}


def plain_daily(tree, ticker, start, end, engine=None):
    kw = {} if engine is None else {"engine": engine}
    frame = pd.read_csv(os.path.join(tree, ticker, "ohlcv.csv"), **kw)
    days = pd.to_datetime(frame["date"], format="%Y-%m-%d")
    keep = (days >= pd.Timestamp(start)) & (days <= pd.Timestamp(end))
    frame = frame[keep.to_numpy()]
    frame.index = pd.DatetimeIndex(days[keep.to_numpy()])
    return frame


def plain_daily_tree(tree, tickers, start, end):
    """The pandas loop over a daily tree: read_csv per ticker, the days kept, one concat, then pivoted."""
    parts = []
    lo, hi = pd.Timestamp(start), pd.Timestamp(end)
    for ticker in tickers:
        part = pd.read_csv(os.path.join(tree, ticker, "ohlcv.csv"))
        part["date"] = pd.to_datetime(part["date"], format="%Y-%m-%d")
        part = part[((part["date"] >= lo) & (part["date"] <= hi)).to_numpy()]
        part["ticker"] = ticker
        parts.append(part)
    return _pivot(pd.concat(parts, ignore_index=True), tickers, "date")


def polars_daily_tree(tree, tickers, start, end):
    """polars over a daily tree: one lazy glob read of every ohlcv.csv (its threads), the days kept, to
    pandas, then pivoted."""
    import polars as pl

    long = (
        pl.scan_csv(os.path.join(tree, "*", "ohlcv.csv"), include_file_paths="path",
                    schema_overrides={"date": pl.Utf8})
        .with_columns(pl.col("date").str.strptime(pl.Datetime("ns"), "%Y-%m-%d"),
                      pl.col("path").str.split("/").list.get(-2).alias("ticker"))
        .filter(pl.col("date").is_between(pd.Timestamp(start), pd.Timestamp(end)))
        .collect()
        .to_pandas()
    )
    return _pivot(long, tickers, "date")


def check_daily_tree(frame, plain, tickers):
    """Our wide frame holds exactly the pivoted values, ticker by ticker and field by field."""
    assert list(frame.columns) == list(tickers), "tickers"
    for field in FIELDS:
        mine, theirs = frame.loc[field], plain.loc[field]
        assert list(mine.index.astype("datetime64[ns]")) == list(theirs.index.astype("datetime64[ns]")), "days"
        np.testing.assert_array_equal(mine.to_numpy(dtype=float), theirs.to_numpy(dtype=float))


def ours(tree, tickers, start, end, workers, arrow):
    """Our read; ``arrow``: "compiled" for the compiled reader (what a read uses), else the joined parse
    alone, by pyarrow (True) or pandas (False)."""
    from pelorin_data.vendors.localcsv import csvread as _csvread, read as _read
    from pelorin_data.vendors import localcsv

    _read.COMPILED = arrow == "compiled"
    _csvread.USE_ARROW = arrow is not False
    return localcsv.get_historical_data(tickers, FIELDS, start, end, csv_path=str(tree), max_workers=workers)


def joined_bytes(tree, tickers):
    """Every file's data lines joined under one header: the bytes a single parse of the whole tree reads."""
    header, pieces = None, []
    for ticker in tickers:
        folder = os.path.join(tree, ticker)
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as handle:
                head, _, rest = handle.read().partition(b"\n")
            header = header or head
            pieces.append(rest)
    return header + b"\n" + b"".join(pieces)


def joined_parse(data):
    """pyarrow's threaded read_csv of the joined bytes: the parse alone, no frame built."""
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    return pa_csv.read_csv(pa.py_buffer(data), read_options=pa_csv.ReadOptions(use_threads=True))


def check_joined(table, plain):
    for name in VENDOR.values():
        np.testing.assert_array_equal(table.column(name).to_numpy(), plain[name].to_numpy())


def check_minutes(frame, plain, tickers):
    """Our wide frame holds exactly the plain loop's values, ticker by ticker and field by field."""
    assert list(frame.columns) == list(tickers), "tickers"
    for field in FIELDS:
        mine = frame.loc[field]
        # Times compared at one resolution: pandas 3 reads them in microseconds, pandas 2 in nanoseconds.
        mine.index = pd.DatetimeIndex(mine.index.astype("datetime64[ns]"), name=mine.index.name)
        theirs = plain.pivot(index="datetime", columns="ticker", values=VENDOR[field]).reindex(columns=tickers)
        theirs.index = pd.DatetimeIndex(theirs.index.astype("datetime64[ns]"), name=mine.index.name)
        theirs.columns.name = None
        pd.testing.assert_frame_equal(mine, theirs, check_dtype=False, check_freq=False)


def check_daily(frame, plain):
    for field in FIELDS:
        mine = frame.loc[field, "BIG"]
        theirs = plain[VENDOR[field]]
        assert list(mine.index) == list(theirs.index), "days"
        np.testing.assert_array_equal(mine.to_numpy(dtype=float), theirs.to_numpy(dtype=float))


# ---------------------------------------------------------------- measuring


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def frame_bytes(frame):
    return int(frame.memory_usage(index=True, deep=True).sum())


def high_water():
    """This process's peak resident set. Not getrusage's ru_maxrss: on Linux that survives exec and
    would report the parent's peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def child(job):
    """One read in this fresh interpreter; prints the peak memory growth and the frame's size as JSON."""
    import pelorin_data.vendors.localcsv  # noqa: F401  (imports are not part of the read)
    if job["arrow_import"]:
        import pyarrow.csv  # noqa: F401
    if job["kind"] in OTHERS:
        importlib.import_module(job["kind"])
    gc.collect()
    before = high_water()
    frame = run_case(job)
    peak = high_water()
    print(json.dumps({"peak_growth": peak - before, "frame_bytes": frame_bytes(frame)}))


def run_case(job):
    kind, tree = job["kind"], job["tree"]
    if kind == "plain":
        if job["daily"]:
            return plain_daily(tree, "BIG", job["start"], job["end"], job["engine"])
        return plain_loop(tree, job["tickers"], job["engine"])
    if kind in OTHERS:
        return OTHERS[kind](tree, job["tickers"])
    return ours(tree, job["tickers"], job["start"], job["end"], job["workers"], job["arrow"])


def peak_memory(job):
    done = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def variants(n_files):
    """(label, kind, engine or arrow flag, workers) of every case of one size."""
    rows = [("plain loop", "plain", None, 1)]
    # read_csv(engine="pyarrow") costs about 16 ms a file whatever its size: 25,000 files take minutes.
    if HAVE_ARROW and n_files <= ARROW_LOOP_FILES:
        rows.append(("plain loop, pyarrow engine", "plain", "pyarrow", 1))
    if HAVE_ARROW:  # both hand their frames to pandas through pyarrow
        rows += [(f"{name}: glob read, to pandas, pivot", name, None, None) for name in OTHERS if HAVE_OTHER[name]]
    engines = [("ours, compiled reader", "compiled"), ("ours, joined parse by pandas", False)]
    if HAVE_ARROW:
        engines.append(("ours, joined parse by pyarrow", True))
    from pelorin_data.vendors.localcsv import csvread as _csvread

    for label, arrow in engines:
        default = _csvread.default_workers(compiled=arrow == "compiled")
        counts = [1, None] + sorted({4, cores()} - {1, default})
        for workers in counts:
            shown = f"default ({default})" if workers is None else str(workers)
            rows.append((f"{label}, {shown} worker{'s' if workers != 1 else ''}", "ours", arrow, workers))
    return rows


def fmt_s(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def fmt_mb(n):
    return f"{n / 2**20:.1f} MiB"


def bench_minutes(root, n_tickers, n_days, repeat, memory):
    tree = make_minute_tree(root, n_tickers, n_days)
    tickers = tickers_of(tree)
    start, end = minute_range(n_days)
    plain = plain_loop(tree, tickers)
    for label, kind, flag, workers in variants(n_tickers * n_days):
        if kind == "ours":
            check_minutes(ours(tree, tickers, start, end, workers, flag), plain, tickers)
        elif kind in OTHERS:
            check_minutes(OTHERS[kind](str(tree), tickers), plain, tickers)
    rows = []
    if HAVE_ARROW:
        data = joined_bytes(tree, tickers)
        check_joined(joined_parse(data), plain)
        seconds = best_of(lambda: joined_parse(data), repeat)
        rows.append(("pyarrow: the joined bytes, one threaded read_csv (no frame)", seconds, None))
        print(f"  {n_tickers}x{n_days} {rows[-1][0]}: {fmt_s(seconds)}", flush=True)
        del data
    del plain
    for label, kind, flag, workers in variants(n_tickers * n_days):
        job = {"kind": kind, "tree": str(tree), "tickers": tickers, "start": start, "end": end, "daily": False,
                "engine": flag if kind == "plain" else None, "arrow": flag if kind == "ours" else False,
                "workers": workers, "arrow_import": bool(flag)}
        seconds = best_of(lambda: run_case(job), 1 if flag == "pyarrow" else repeat)
        mem = peak_memory(job) if memory and flag != "pyarrow" else None
        rows.append((label, seconds, mem))
        print(f"  {n_tickers}x{n_days} {label}: {fmt_s(seconds)}"
              + (f", peak +{fmt_mb(mem['peak_growth'])} for a {fmt_mb(mem['frame_bytes'])} frame" if mem else ""),
              flush=True)
    return rows


def bench_daily(root, repeat):
    tree = make_daily_file(root)
    size = os.path.getsize(tree / "BIG" / "ohlcv.csv")
    results = []
    for name, start, end in DAILY_RANGES:
        plain = plain_daily(tree, "BIG", start, end)
        cases = [("plain read + filter", "plain", None, 1)]
        if HAVE_ARROW:
            cases.append(("plain read + filter, pyarrow engine", "plain", "pyarrow", 1))
        cases.append(("ours, compiled reader", "ours", "compiled", None))
        cases.append(("ours, pandas C parser", "ours", False, None))
        if HAVE_ARROW:
            cases.append(("ours, pyarrow reader", "ours", True, None))
        for label, kind, flag, workers in cases:
            if kind == "ours":
                check_daily(ours(tree, ["BIG"], start, end, workers, flag), plain)
        rows = []
        for label, kind, flag, workers in cases:
            job = {"kind": kind, "tree": str(tree), "tickers": ["BIG"], "start": start, "end": end, "daily": True,
                    "engine": flag if kind == "plain" else None, "arrow": flag if kind == "ours" else False,
                    "workers": workers, "arrow_import": bool(flag)}
            seconds = best_of(lambda: run_case(job), repeat)
            mem = peak_memory(job)
            rows.append((label, seconds, mem))
            print(f"  daily {name}: {label}: {fmt_s(seconds)}, peak +{fmt_mb(mem['peak_growth'])} "
                  f"for a {fmt_mb(mem['frame_bytes'])} frame", flush=True)
        results.append((name, len(plain), rows))
    return size, results


def bench_daily_tree(root, repeat):
    """The daily tree, whole and for its last year: (range, rows, [(case, seconds)]) per range."""
    tree = make_daily_tree(root)
    tickers = tickers_of(tree)
    from pelorin_data.vendors.localcsv import csvread as _csvread, read as _read

    default = _csvread.default_workers(compiled=True)
    results = []
    for name, start, end in DAILY_TREE_RANGES:
        plain = plain_daily_tree(str(tree), tickers, start, end)
        cases = [("ours, compiled reader, 1 worker", lambda: ours(tree, tickers, start, end, 1, "compiled")),
                 (f"ours, compiled reader, default ({default} workers)",
                  lambda: ours(tree, tickers, start, end, None, "compiled")),
                 (f"ours, compiled reader, default ({default} workers), first read of the files in the process",
                  lambda: (_read.DAILY_FACTS.clear(), ours(tree, tickers, start, end, None, "compiled"))[1])]
        if cores() not in (1, default):
            cases.append((f"ours, compiled reader, {cores()} workers",
                          lambda: ours(tree, tickers, start, end, cores(), "compiled")))
        if HAVE_OTHER["polars"]:
            cases.append(("polars: glob read, days kept, to pandas, pivot",
                          lambda: polars_daily_tree(str(tree), tickers, start, end)))
        for label, fn in cases:
            check_daily_tree(fn(), plain, tickers)
        rows = [(label, best_of(fn, repeat)) for label, fn in cases]
        # The pandas loop takes tens of seconds: once is enough to place it.
        rows.append(("pandas loop: read_csv per file, days kept, concat, pivot",
                     best_of(lambda: plain_daily_tree(str(tree), tickers, start, end), 1)))
        for label, seconds in rows:
            print(f"  daily tree {name}: {label}: {fmt_s(seconds)}", flush=True)
        results.append((name, plain.shape[0] // len(FIELDS), rows))
        del plain
    return sum(os.path.getsize(tree / t / "ohlcv.csv") for t in tickers), results


def bench_wide_daily(root, repeat):
    """The large daily file read whole: ours against pandas' read_csv with pyarrow's engine."""
    tree = make_daily_file(root)
    name, start, end = DAILY_RANGES[0]
    plain = plain_daily(tree, "BIG", start, end)
    cases = [("ours, compiled reader, default workers", lambda: ours(tree, ["BIG"], start, end, None, "compiled"))]
    if HAVE_ARROW:
        cases.append(('pd.read_csv(engine="pyarrow"), dates parsed, days kept',
                      lambda: plain_daily(tree, "BIG", start, end, "pyarrow")))
    for label, fn in cases:
        if label.startswith("ours"):
            check_daily(fn(), plain)
    rows = [(label, best_of(fn, repeat)) for label, fn in cases]
    for label, seconds in rows:
        print(f"  daily file {name}: {label}: {fmt_s(seconds)}", flush=True)
    return os.path.getsize(tree / "BIG" / "ohlcv.csv"), len(plain), rows


def daily_tree_markdown(tree_rows, wide, argv):
    size, results = tree_rows
    lines = [
        DAILY_TREE_START, "### localcsv: a daily tree and a wide daily file", "",
        f"- machine: {cores()} cores (affinity), CPython {platform.python_version()}, pandas {pd.__version__}, "
        f"numpy {np.__version__}" + (f", pyarrow {__import__('pyarrow').__version__}" if HAVE_ARROW else "")
        + (f", polars {__import__('polars').__version__}" if HAVE_OTHER["polars"] else ""),
        f"- command: `python bench/bench_localcsv.py {' '.join(argv)}`",
        f"- {DAILY_TREE:,} tickers of one ohlcv.csv each, every business day of {DAILY_YEARS[0]}-{DAILY_YEARS[1]} "
        f"({fmt_mb(size)}), six fields; every case's values checked equal to the pandas loop's first; best of the "
        "repeats with the files in the page cache. Ours reads a file it has read whole before in the same process "
        "(and that has not changed since) only for the range's years; the row marked first read starts each "
        "repeat without that knowledge, as a new process does, and so checks every row of every file",
        "",
        "| range | days | case | time | whole range / this |",
        "|---|---:|---|---:|---:|",
    ]
    whole = {label: seconds for label, seconds in results[0][2]}
    for name, days, rows in results:
        for label, seconds in rows:
            lines.append(f"| {name} | {days:,} | {label} | {fmt_s(seconds)} | {whole[label] / seconds:.2f}x |")
    size, n_rows, rows = wide
    lines += ["", f"The large daily file ({fmt_mb(size)}, {n_rows:,} rows, 48 columns), read whole:", "",
              "| case | time |", "|---|---:|"]
    lines += [f"| {label} | {fmt_s(seconds)} |" for label, seconds in rows]
    lines.append(DAILY_TREE_END)
    return "\n".join(lines)


# ---------------------------------------------------------------- report


def markdown(minutes, daily, argv):
    import pelorin_data.vendors.localcsv.csvread as csvread

    lines = [SECTION_START, "## localcsv: reading K-line folders", ""]
    lines += [
        f"- machine: {cores()} cores (nproc), {platform.python_implementation()} {platform.python_version()}, "
        f"pandas {pd.__version__}, numpy {np.__version__}, pyarrow "
        + (__import__("pyarrow").__version__ if HAVE_ARROW else "not installed"),
        f"- default parallelism: {csvread.default_workers(compiled=True)} workers for the compiled reader, "
        f"{csvread.default_workers()} for the joined parse",
        f"- command: `python bench/bench_localcsv.py {' '.join(argv)}`".replace("  ", " ").rstrip(),
        "",
        "Each tree is tickers x days of 330-row 1-minute files (about 20 KB each); every case asks for the six "
        "fields over the whole tree and its values were checked equal to the plain loop's before timing. Time "
        "is the best of the repeats with the files in the page cache; speed-up is the plain single-threaded "
        "loop's time over the case's. Peak is the growth of the peak resident set of a fresh interpreter "
        "doing that one read, against the size of the frame it returns.",
        "",
        "| tree | case | time | speed-up | peak memory | frame | peak / frame |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for (n_tickers, n_days), rows in minutes:
        base = next(seconds for label, seconds, _ in rows if label == "plain loop")
        for label, seconds, mem in rows:
            peak = f"{fmt_mb(mem['peak_growth'])} | {fmt_mb(mem['frame_bytes'])} | " \
                   f"{mem['peak_growth'] / mem['frame_bytes']:.2f}x" if mem else "| |"
            lines.append(f"| {n_tickers}x{n_days} | {label} | {fmt_s(seconds)} | {base / seconds:.2f}x | {peak} |")
    lines += targets(minutes)
    if daily:
        size, results = daily
        lines += [
            "",
            f"Daily: one ohlcv.csv of {fmt_mb(size)} (every calendar day 1700-2261, the bar columns and "
            f"{DAILY_EXTRA_COLUMNS} further numeric columns), six fields asked for over three ranges.",
            "",
            "| range | rows returned | case | time | peak memory | frame | peak / frame |",
            "|---|---:|---|---:|---:|---:|---:|",
        ]
        for name, n_rows, rows in results:
            for label, seconds, mem in rows:
                lines.append(f"| {name} | {n_rows:,} | {label} | {fmt_s(seconds)} | {fmt_mb(mem['peak_growth'])} | "
                             f"{fmt_mb(mem['frame_bytes'])} | {mem['peak_growth'] / mem['frame_bytes']:.2f}x |")
    lines += ["", SECTION_END]
    return "\n".join(lines)


def targets(minutes):
    """The targets on the largest tree, each with the figures it is judged on."""
    (n_tickers, n_days), rows = max(minutes, key=lambda item: item[0][0] * item[0][1])
    by = {label: (seconds, mem) for label, seconds, mem in rows}
    from pelorin_data.vendors.localcsv import csvread

    default = next((k for k in by if k.startswith("ours, compiled reader, default")), None)
    one = by.get("ours, compiled reader, 1 worker")
    four = by.get("ours, compiled reader, 4 workers") or (by[default] if csvread.default_workers(True) == 4 else None)
    joined = by.get("pyarrow: the joined bytes, one threaded read_csv (no frame)")
    if default is None or joined is None:
        return []
    seconds, mem = by[default]
    lines = ["", f"Targets on the {n_tickers}x{n_days} tree, the compiled reader at the default parallelism:", ""]
    ratio = seconds / joined[0]
    lines.append(f"- at most 2x the joined parse: {ratio:.2f}x ({fmt_s(seconds)} against {fmt_s(joined[0])}): "
                 + ("met" if ratio <= 2 else "**missed**"))
    if one and four:
        gain = one[0] / four[0]
        lines.append(f"- 1 -> 4 workers at least 2.5x faster: {gain:.2f}x ({fmt_s(one[0])} -> {fmt_s(four[0])}): "
                     + ("met" if gain >= 2.5 else "**missed**"))
    if mem:
        share = mem["peak_growth"] / mem["frame_bytes"]
        lines.append(f"- peak memory at most 1.5x the frame: {share:.2f}x: " + ("met" if share <= 1.5 else "**missed**"))
    return lines


# ---------------------------------------------------------------- number forms


def forms_day_file(day, rng, price, form):
    """One day of computed prices written by pandas' to_csv: "repr" (17-digit reprs), "exponent" (the same,
    turnover and volume scaled to exponents: 1.2e-06, 1.5e+16) or "crlf-bom-iso" (reprs, saved as Windows
    programs save them)."""
    minutes = session_minutes()
    n = len(minutes)
    close = price * np.exp(np.cumsum(rng.normal(0, 4e-4, n)))
    open_ = np.concatenate([[price], close[:-1]])
    frame = pd.DataFrame({
        "datetime": [f"{day} {m}" for m in minutes], "open": open_,
        "high": np.maximum(open_, close) * (1 + rng.uniform(0, 1e-3, n)),
        "low": np.minimum(open_, close) * (1 - rng.uniform(0, 1e-3, n)), "close": close,
        "volume": rng.integers(100, 600, n) * 100, "turnover": 0.0, "num_trds": rng.integers(20, 400, n)})
    frame["turnover"] = frame["volume"] * frame["close"]
    if form == "exponent":
        frame["turnover"] = frame["turnover"] * 1e-12
        frame["volume"] = frame["volume"].astype(float) * 1e12
    if form == "crlf-bom-iso":
        # As a Windows program saves it: a UTF-8 byte-order mark, CRLF line ends, ISO times with a T.
        frame["datetime"] = frame["datetime"].str.replace(" ", "T", regex=False)
        return "\ufeff" + frame.to_csv(index=False, lineterminator="\r\n"), float(close[-1])
    return frame.to_csv(index=False, lineterminator="\n"), float(close[-1])


def make_forms_tree(root: Path, form: str) -> Path:
    n_tickers, n_days = FORMS_SIZE
    tree = root / f"forms-{form}-{n_tickers}x{n_days}" / "K_1M"
    stamp = tree.parent / f"complete-v{TREE_VERSION}"
    if stamp.exists():
        return tree
    days = pd.bdate_range(FIRST_DAY, periods=n_days)
    for t in range(n_tickers):
        rng = np.random.default_rng(5000 + t)
        price = 50.0 + 10 * t
        folder = tree / f"HK.{t:05d}"
        folder.mkdir(parents=True, exist_ok=True)
        for day in days:
            text, price = forms_day_file(day.strftime("%Y-%m-%d"), rng, price, form)
            (folder / f"{day:%Y%m%d}.csv").write_bytes(text.encode())
    stamp.write_text("")
    return tree


def written_values(data):
    """float() of every cell of the joined bytes, column by column: the doubles the files' text names."""
    lines = data.split(b"\n")
    names = lines[0].decode("utf-8-sig").rstrip("\r").split(",")
    rows = [line.rstrip(b"\r").split(b",") for line in lines[1:] if line]
    return {name: np.array([float(row[at]) for row in rows]) for at, name in enumerate(names) if name != "datetime"}


def same_doubles(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and bool((a.view(np.int64) == b.view(np.int64)).all())


def bench_forms(root, repeat):
    rows = []
    for form in FORMS:
        tree = make_forms_tree(root, form)
        tickers = tickers_of(tree)
        start, end = minute_range(FORMS_SIZE[1])
        data = joined_bytes(tree, tickers)
        written = written_values(data)
        frame = ours(tree, tickers, start, end, None, "compiled")
        for field in FIELDS:
            want = written[VENDOR[field]].reshape(len(tickers), -1)
            assert same_doubles(frame.loc[field].to_numpy(dtype=np.float64).T, want), f"ours: {field}"
        del frame
        anchor = None
        if HAVE_ARROW:
            table = joined_parse(data)
            for name in VENDOR.values():  # the anchor reads the same doubles
                assert same_doubles(table.column(name).to_numpy(), written[name]), f"pyarrow: {name}"
            del table
            anchor = best_of(lambda: joined_parse(data), repeat)
        del written
        times = {w: best_of(lambda w=w: ours(tree, tickers, start, end, w, "compiled"), repeat) for w in (None, 1, 4)}
        rows.append((form, len(data), anchor, times))
        print(f"{form}: {len(data) / 2**20:.0f} MiB, pyarrow {anchor}, ours {times}", flush=True)
    return rows


def forms_markdown(rows, argv):
    arrow = f", pyarrow {__import__('pyarrow').__version__}" if HAVE_ARROW else ""
    lines = [
        FORMS_START, "### localcsv: files written as programs write them", "",
        f"- machine: {cores()} cores (affinity), CPython {platform.python_version()}, pandas {pd.__version__}, "
        f"numpy {np.__version__}{arrow}",
        f"- command: `python bench/bench_localcsv.py {' '.join(argv)}`",
        f"- trees of {FORMS_SIZE[0]} tickers x {FORMS_SIZE[1]} days of 1-minute files; every value read checked equal "
        "to float(text) first; one run, best of the repeats",
        "",
        "| tree | bytes | pyarrow, one threaded read_csv of the joined bytes | ours, default workers | ours / pyarrow "
        "| ours, 1 worker | ours, 4 workers | 1 -> 4 workers |",
        "|---|---|---|---|---|---|---|---|",
    ]
    names = {"repr": "pandas to_csv of computed prices (17-digit reprs)",
             "exponent": "the same, exponents in volume and turnover (1.5e+16, 1.2e-06)",
             "crlf-bom-iso": "the same as Windows programs save it: UTF-8 byte-order mark, CRLF, ISO times with T"}
    for form, size, anchor, times in rows:
        ratio = f"{times[None] / anchor:.2f}x" if anchor else ""
        lines.append(f"| {names[form]} | {fmt_mb(size)} | {fmt_s(anchor) if anchor else ''} | {fmt_s(times[None])} | "
                     f"{ratio} | {fmt_s(times[1])} | {fmt_s(times[4])} | {times[1] / times[4]:.2f}x |")
    lines.append(FORMS_END)
    return "\n".join(lines)


def write_section(path, text, start=SECTION_START, end=SECTION_END):
    """Put the section into RESULTS.md, replacing an earlier one and leaving the rest of the file alone."""
    target = Path(path)
    old = target.read_text() if target.exists() else ""
    pattern = re.compile(re.escape(start) + ".*?" + re.escape(end), re.S)
    new = pattern.sub(lambda _: text, old) if pattern.search(old) else old.rstrip("\n") + "\n\n" + text + "\n"
    target.write_text(new)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "pelorin-bench-localcsv"),
                        help="where the synthetic trees are made and kept between runs")
    parser.add_argument("--sizes", default=",".join(f"{t}x{d}" for t, d in SIZES), help="tickers x days, comma-separated")
    parser.add_argument("--no-daily", action="store_true", help="leave out the large daily file")
    parser.add_argument("--repeat", type=int, default=3, help="repeats per case (the 100x250 tree runs it once less)")
    parser.add_argument("--results", metavar="PATH", help="also write the Markdown section into PATH")
    parser.add_argument("--forms", action="store_true", help="only the trees written as programs write them")
    parser.add_argument("--daily-tree", action="store_true",
                        help="only the daily tree of 2,000 tickers and the large daily file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(json.loads(args.child))
        return 0
    root = Path(args.trees)
    root.mkdir(parents=True, exist_ok=True)
    print(f"cores: {cores()}, pyarrow: {'yes' if HAVE_ARROW else 'no'}, trees under {root}", flush=True)
    if args.daily_tree:
        text = daily_tree_markdown(bench_daily_tree(root, args.repeat), bench_wide_daily(root, args.repeat),
                                   argv if argv is not None else sys.argv[1:])
        print("\n" + text)
        if args.results:
            write_section(args.results, text, DAILY_TREE_START, DAILY_TREE_END)
            print(f"\nwritten: {args.results}")
        return 0
    if args.forms:
        text = forms_markdown(bench_forms(root, args.repeat), argv if argv is not None else sys.argv[1:])
        print("\n" + text)
        if args.results:
            write_section(args.results, text, FORMS_START, FORMS_END)
            print(f"\nwritten: {args.results}")
        return 0
    minutes = []
    for size in args.sizes.split(","):
        n_tickers, n_days = (int(x) for x in size.strip().split("x"))
        repeat = max(1, args.repeat - 1) if n_tickers * n_days >= 10_000 else args.repeat
        memory = n_tickers * n_days >= 2_500
        minutes.append(((n_tickers, n_days), bench_minutes(root, n_tickers, n_days, repeat, memory)))
    daily = None if args.no_daily else bench_daily(root, args.repeat)
    text = markdown(minutes, daily, argv if argv is not None else sys.argv[1:])
    print("\n" + text)
    if args.results:
        write_section(args.results, text)
        print(f"\nwritten: {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
