"""Benchmarks: the compiled modules against plain Python, the same Python compiled with Cython 3,
and an empty C call.

Every case times the package's function beside three anchors on the same prepared inputs,
after checking that the package, the plain-Python baseline (bench/baselines.py) and its Cython
build give the same result: the baseline run by the interpreter, the baseline compiled with
Cython 3 (built here into bench/out/, never committed), and an empty C function of the package's
own calling convention (METH_FASTCALL | METH_KEYWORDS, bench/floor.c) called with the same
arguments. The loops add no Python code per call of their own (`map` / `starmap` over prepared
arguments, drained by a zero-length deque); the four are timed in interleaved rounds and the
medians are reported as ours / plain, ours / Cython and ours / empty call (below 1 means ours is
faster). The bridge cases run a private redis-server on a free loopback port and an agent, and
compare QmtQueueWire.call("ping") with the same client on redis-py, plain and compiled.
Timing lives here, never in the tests.

    python bench/run.py                 # the full run (a few minutes)
    python bench/run.py --quick         # a short smoke run: small inputs, few repeats
    python bench/run.py --only pure,frames --results bench/RESULTS.md

Run it with the installed package (pip install .), from any directory. The Cython anchor needs
Cython 3 and setuptools in the same interpreter (pip install cython setuptools); without them,
or with --no-cython, its column reads n/a.
"""

from __future__ import annotations

import argparse
import collections
import gc
import hashlib
import importlib.util
import itertools
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, List, Optional

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import redis  # noqa: E402

import baselines as base  # noqa: E402
import pelorin_data  # noqa: E402
import pelorin_data.capabilities as cap  # noqa: E402
import pelorin_data.coerce as coerce  # noqa: E402
import pelorin_data.from_qmt.queue_wire as queue_wire  # noqa: E402
import pelorin_data.from_qmt.statement_tables as tables  # noqa: E402
from pelorin_data import _clockwork as cw  # noqa: E402
from pelorin_data import fields  # noqa: E402

SECTIONS = ("pure", "frames", "bridge", "import", "extra")


@dataclass
class Settings:
    quick: bool
    repeat: int
    budget: float  # seconds one timed batch of a pure-logic case should take at least
    agent: str = "simulator"  # the bridge peer's ops: "simulator" (synthetic sample data) or "echo" (ping only)


# ---------------------------------------------------------------- anchors: the Cython build and the empty call

OUT = HERE / "out"

BUILD_SCRIPT = r"""
import sys
from setuptools import Extension, setup
exts = [Extension("bench_floor", ["bench_floor.c"])]
if sys.argv[1] == "cython":
    from Cython.Build import cythonize
    exts += cythonize([Extension("baselines_cy", ["baselines_cy.py"])], compiler_directives={"language_level": 3},
                      quiet=True)
setup(name="pelorin-bench-anchors", ext_modules=exts, script_args=["build_ext", "--inplace", "-q"])
"""


@dataclass
class Anchors:
    cython: Any = None  # bench/baselines.py compiled with Cython 3, as a module
    floor: Optional[Callable] = None  # the empty METH_FASTCALL | METH_KEYWORDS function
    note: str = ""


def _load_extension(name, directory):
    path = next(iter(sorted(directory.glob(f"{name}.*.so"))) or sorted(directory.glob(f"{name}*.pyd")), None)
    if path is None:
        return None
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_anchors(use_cython):
    """Builds (once per source, interpreter and Cython version) the two anchor extensions into bench/out/."""
    try:
        import Cython

        cython_version = Cython.__version__ if use_cython else None
    except ImportError:
        cython_version = None
    sources = (HERE / "baselines.py").read_bytes() + (HERE / "floor.c").read_bytes() + BUILD_SCRIPT.encode()
    stamp = hashlib.sha256(sources + f"{sys.version}|{cython_version}".encode()).hexdigest()[:16]
    directory = OUT / f"{sys.implementation.cache_tag}-{stamp}"
    if not (directory / "done").exists():
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        shutil.copy(HERE / "floor.c", directory / "bench_floor.c")
        shutil.copy(HERE / "baselines.py", directory / "baselines_cy.py")
        mode = "cython" if cython_version else "floor"
        print(f"building the benchmark anchors ({mode}) in {directory}", flush=True)
        done = subprocess.run([sys.executable, "-c", BUILD_SCRIPT, mode], cwd=directory, capture_output=True,
                              text=True)
        if done.returncode != 0:
            print(done.stdout[-2000:] + done.stderr[-2000:])
            return Anchors(note="the anchors could not be built (see above)")
        (directory / "done").write_text(mode)
    floor = _load_extension("bench_floor", directory)
    compiled = _load_extension("baselines_cy", directory) if cython_version else None
    if compiled is not None:
        note = f"Cython {cython_version}"
    elif use_cython:
        note = "Cython not installed (pip install cython setuptools): no Cython column"
    else:
        note = "Cython anchor switched off (--no-cython)"
    return Anchors(cython=compiled, floor=floor.empty if floor else None, note=note)


# ---------------------------------------------------------------- timing


def consume(iterator):
    collections.deque(iterator, maxlen=0)


def _time_once(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return time.perf_counter() - t0


def _calibrate(fn, budget):
    """How many batches make one measurement last at least `budget` seconds."""
    number = 1
    while True:
        t = _time_once(fn, number)
        if t >= budget or number >= 1 << 20:
            return number
        number = max(number * 2, int(number * budget / max(t, 1e-9) * 1.2))


def time_batches(batches, settings, budget=None):
    """Median time of one batch of each callable (None stays None), measured in interleaved rounds."""
    budget = settings.budget if budget is None else budget
    live = [(k, b) for k, b in enumerate(batches) if b is not None]
    numbers = {k: _calibrate(b, budget) for k, b in live}
    samples = {k: [] for k, _ in live}
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for r in range(settings.repeat):
            # Each round starts with the next implementation, so none is always timed first (or
            # always right after another's allocations).
            for k, b in live[r % len(live):] + live[:r % len(live)]:
                samples[k].append(_time_once(b, numbers[k]) / numbers[k])
    finally:
        if enabled:
            gc.enable()
    return [statistics.median(samples[k]) if k in samples else None for k in range(len(batches))]


def fmt_time(seconds):
    if seconds is None:
        return "n/a"
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(r):
    if r is None:
        return "n/a"
    return f"{r:.3f}" if r < 10 else f"{r:.1f}" if r < 1000 else f"{r:,.0f}"


# ---------------------------------------------------------------- results


@dataclass
class Row:
    case: str
    ours: float  # seconds per unit
    plain: float  # bench/baselines.py run by the interpreter
    cython: Optional[float]  # the same compiled with Cython 3
    floor: Optional[float]  # the empty C call with the same arguments
    unit: str  # "call", "list", "frame", ...
    target: Optional[float]  # the largest ours / plain that meets the target; None: no target
    target_text: str = ""

    @staticmethod
    def _over(a, b):
        return None if b is None else a / b

    @property
    def vs_plain(self):
        return self.ours / self.plain

    @property
    def vs_cython(self):
        return self._over(self.ours, self.cython)

    @property
    def vs_floor(self):
        return self._over(self.ours, self.floor)

    @property
    def met(self):
        return None if self.target is None else self.vs_plain <= self.target

    @property
    def cython_met(self):
        return None if self.cython is None else self.ours <= self.cython


@dataclass
class BridgeRow:
    threads: int
    impl: str
    calls: int
    seconds: float
    latencies_ns: List[int]

    @property
    def rate(self):
        return self.calls / self.seconds

    def percentile(self, q):
        lat = sorted(self.latencies_ns)
        k = min(len(lat) - 1, max(0, int(round(q / 100 * (len(lat) - 1)))))
        return lat[k] / 1e6


@dataclass
class Report:
    rows: List[Row] = field(default_factory=list)
    extra: List[Row] = field(default_factory=list)
    bridge: List[BridgeRow] = field(default_factory=list)
    bridge_note: str = ""
    imports: dict = field(default_factory=dict)
    anchors: Anchors = field(default_factory=Anchors)


def print_rows(title, rows):
    if not rows:
        return
    print(f"\n{title}")
    width = max(len(r.case) for r in rows) + 2
    print(f"{'case':{width}} {'ours':>10} {'plain':>10} {'Cython':>10} {'empty':>10} {'/plain':>7} {'/Cython':>7} "
          f"{'/empty':>7}  target")
    for r in rows:
        mark = "" if r.met is None else ("met" if r.met else "MISSED")
        cy = "" if r.cython_met is None else ("" if r.cython_met else " SLOWER THAN CYTHON")
        target = f"{r.target_text} {mark}{cy}".strip()
        print(f"{r.case:{width}} {fmt_time(r.ours):>10} {fmt_time(r.plain):>10} {fmt_time(r.cython):>10} "
              f"{fmt_time(r.floor):>10} {fmt_ratio(r.vs_plain):>7} {fmt_ratio(r.vs_cython):>7} "
              f"{fmt_ratio(r.vs_floor):>7}  {target}")


def measure(case, make, ours, name, anchors, settings, calls=1, unit="call", target=None, target_text="",
            result=None, budget=None):
    """Checks that ours, plain and Cython agree, then times the four side by side; one Row per unit."""
    plain = getattr(base, name)
    compiled = getattr(anchors.cython, name) if anchors.cython is not None else None
    if result is not None:
        want = result(plain)
        check = assert_same if isinstance(want, (pd.DataFrame, pd.Index, pd.Series)) else _assert_equal
        check(result(ours), want, case)
        if compiled is not None:
            check(result(compiled), want, case + " (Cython)")
    impls = [ours, plain, compiled, anchors.floor]
    times = time_batches([make(f) if f is not None else None for f in impls], settings, budget)
    t_ours, t_plain, t_cy, t_floor = (t / calls if t is not None else None for t in times)
    print(f"  {case}: ours {fmt_time(t_ours)}, plain {fmt_time(t_plain)}, Cython {fmt_time(t_cy)}, "
          f"empty call {fmt_time(t_floor)}", flush=True)
    return Row(case, t_ours, t_plain, t_cy, t_floor, unit, target, target_text)


def _assert_equal(got, want, case):
    assert got == want, f"{case}: the result differs from the plain baseline's"


# ---------------------------------------------------------------- pure logic

PURE = 5.0
CATALOG = 10.0


def mixed_tickers(n):
    """Futu codes, Yahoo suffixes, Bloomberg yellow keys, Chicago futures and unplaceable symbols."""
    forms = [
        lambda i: f"HK.{i % 10000:05d}",
        lambda i: f"US.SYM{i}",
        lambda i: f"{i % 10000}.HK",
        lambda i: f"SYM{i} US Equity",
        lambda i: f"{i % 10000} HK Equity",
        lambda i: f"ES{i % 10}Z4 CME Comdty",
        lambda i: f"ZC.CBOT.H{i % 100:02d}",
        lambda i: f"SH.{600000 + i % 1000}",
        lambda i: f"sz.{i % 1000000:06d}",
        lambda i: f"{600000 + i % 1000}.SS",
        lambda i: f"AAPL{i}",
        lambda i: f"JP.{7000 + i % 1000}",
    ]
    return [forms[i % len(forms)](i) for i in range(n)]


def pure_cases(settings):
    n_tickers = 1_000 if settings.quick else 10_000
    n_bare = 1_000 if settings.quick else 10_000
    tickers = mixed_tickers(n_tickers)
    # Every other ticker has an explicit zone; the rest fall back to the guess.
    setting = {t: "Asia/Tokyo" for t in tickers[::2]}
    ticker_setting = [(t, setting) for t in tickers]

    freqs = ["1D", "5m", "d", "1H", "60M", None, "1d", "D"] * 32
    intervals = ["1m", "5M", "15m", "1h", "60M", "90m", "2m", "30M"] * 32
    resolvable = [" Balance ", "ASHARE_INCOME", "per_share", "CAPITALSTRUCTURE", "Cash_Flow", "pershareindex"] * 32
    all_tables = list(tables._TABLE_FIELDS)
    all_columns = [c for cols in tables._TABLE_FIELDS.values() for c in cols]
    pool = all_columns + [f"not_a_column_{i}" for i in range(60)]
    bare = list(itertools.islice(itertools.cycle(pool), n_bare))
    operations = [
        ("yahoo", "get_data"),
        ("qmt", "get_instrumentdetail"),
        ("blpapi", "run_query"),
        ("futu", "get_historical_data"),
        ("s3", "get_datasets"),
        ("bql", "get_mem_weights"),
        ("tushare", "get_historical_data"),
        ("xtdata", "get_datasets"),
    ] * 16
    channels = list(cap.CHANNEL_CAPABILITIES) * 4
    flds = list(fields.OHLCV_FIELDS)
    qmt = fields.QMT_FLD_TO_VENDOR
    bars = fields.VENDOR_BAR_TO_PX
    run_params = {"tickers": ["600000.SH"], "flds": ["PX_LAST"], "start": "2024-01-02", "end": "2024-03-01"}

    def over(f, items):
        return lambda: consume(map(f, items))

    def star(f, items):
        return lambda: consume(itertools.starmap(f, items))

    def refused(f, name, n=64):
        def run():
            for _ in range(n):
                try:
                    f(name)
                except ValueError:
                    pass

        return run

    # (case, ours, baseline name, make(impl) -> batch, calls per batch, unit, target, result(impl) for the check)
    return [
        ("is_intraday_freq", cw.is_intraday_freq, "is_intraday_freq", lambda f: over(f, freqs), len(freqs),
         "call", PURE, lambda f: list(map(f, freqs))),
        ("invert_map(VENDOR_BAR_TO_PX)", fields.invert_map, "invert_map",
         lambda f: over(f, [bars] * 256), 256, "call", PURE, lambda f: f(bars)),
        ("map_px_fields_to_vendor, 5 fields", coerce.map_px_fields_to_vendor, "map_px_fields_to_vendor",
         lambda f: star(f, [(flds, qmt)] * 256), 256, "call", PURE, lambda f: f(flds, qmt)),
        (f"infer_exchange_tz, {n_tickers:,} mixed tickers", cw.infer_exchange_tz, "infer_exchange_tz",
         lambda f: over(f, tickers), 1, "list", PURE, lambda f: list(map(f, tickers))),
        (f"lookup_ticker_exchange_tz, dict setting, {n_tickers:,} tickers", cw.lookup_ticker_exchange_tz,
         "lookup_ticker_exchange_tz", lambda f: star(f, ticker_setting), 1, "list", PURE,
         lambda f: list(itertools.starmap(f, ticker_setting))),
        ("yf_interval_for_freq", cw.yf_interval_for_freq, "yf_interval_for_freq",
         lambda f: over(f, intervals), len(intervals), "call", PURE, lambda f: list(map(f, intervals))),
        ("resolve_table, aliases and native names", tables.resolve_table, "resolve_table",
         lambda f: over(f, resolvable), len(resolvable), "call", PURE, lambda f: list(map(f, resolvable))),
        ("resolve_table, refused holder name", tables.resolve_table, "resolve_table",
         lambda f: refused(f, "Top10_Holder"), 64, "call", PURE, lambda f: _error_text(f, "Top10_Holder")),
        ("field_list_for_tables, 5 tables, no columns", tables.field_list_for_tables, "field_list_for_tables",
         lambda f: star(f, [(all_tables,)] * 32), 32, "call", PURE, lambda f: f(all_tables)),
        (f"field_list_for_tables, 5 tables, {n_bare:,} bare columns", tables.field_list_for_tables,
         "field_list_for_tables", lambda f: star(f, [(all_tables, bare)]), 1, "call", PURE,
         lambda f: f(all_tables, bare)),
        ("get_operation", cap.get_operation, "get_operation", lambda f: star(f, operations), len(operations),
         "call", PURE, lambda f: list(itertools.starmap(f, operations))),
        ("describe_channel", cap.describe_channel, "describe_channel", lambda f: over(f, channels),
         len(channels), "call", CATALOG, lambda f: list(map(f, channels))),
        ("list_channels", cap.list_channels, "list_channels", lambda f: star(f, [()] * 8), 8, "call",
         CATALOG, lambda f: f()),
        ("catalog_as_dict", cap.catalog_as_dict, "catalog_as_dict", lambda f: star(f, [()] * 4), 4, "call",
         CATALOG, lambda f: f()),
        ("run_operation, trivial api object", cap.run_operation, "run_operation",
         lambda f: star(f, [("qmt", "get_historical_data", run_params)] * 64), 64, "call", PURE,
         lambda f: f("qmt", "get_historical_data", run_params)),
    ]


def _error_text(f, *args):
    try:
        f(*args)
    except Exception as e:  # noqa: BLE001 - the message is the result compared
        return type(e), str(e)
    return None


class TrivialApi:
    """Stands in for `pelorin_data.api` while run_operation is timed: every operation echoes its params."""

    def __init__(self):
        self.module = types.ModuleType("pelorin_data.api")
        # A __spec__ like an imported module's, so the import machinery takes its usual path.
        self.module.__spec__ = importlib.util.spec_from_loader("pelorin_data.api", loader=None)
        self.module.__spec__._initializing = False
        vendor = types.SimpleNamespace(
            **{name: (lambda **kwargs: kwargs) for name in ("get_data", "get_historical_data", "get_datasets")}
        )
        self.module.load_api = lambda source: vendor
        self.saved = None

    def __enter__(self):
        self.saved = sys.modules.get("pelorin_data.api")
        sys.modules["pelorin_data.api"] = self.module
        return self

    def __exit__(self, *exc):
        if self.saved is None:
            sys.modules.pop("pelorin_data.api", None)
        else:
            sys.modules["pelorin_data.api"] = self.saved


def run_pure(settings, report):
    with TrivialApi():
        for case, ours, name, make, calls, unit, target, result in pure_cases(settings):
            report.rows.append(measure(case, make, ours, name, report.anchors, settings, calls, unit, 1 / target,
                                       f"<= {1 / target:.2f} plain", result))


# ---------------------------------------------------------------- frames

FRAME_TARGET = 1.10  # "within 10%": ours may take at most 1.1x the baseline's time
FIELDS5 = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]


def daily_frame(n_dates, n_ids):
    # Vendor-shaped daily stamps: zone-aware, at the close, so normalisation has work to do.
    dates = pd.date_range("2014-01-02 16:00", periods=n_dates, freq="B", tz="Asia/Hong_Kong")
    index = pd.MultiIndex.from_product([FIELDS5, dates], names=["FLDS", "DATE"])
    data = np.random.default_rng(0).standard_normal((len(index), n_ids))
    return pd.DataFrame(data, index=index, columns=[f"{i:04d} HK Equity" for i in range(n_ids)])


def trading_minutes(n):
    """`n` naive minute stamps of a New York session (09:30 to 15:59) on consecutive business days."""
    per_day = 390
    days = pd.bdate_range("2016-01-04", periods=-(-n // per_day)).asi8
    minutes = (np.arange(per_day, dtype=np.int64) * 60 + (9 * 60 + 30) * 60) * 10**9
    return pd.DatetimeIndex((days[:, None] + minutes[None, :]).ravel()[:n])


def intraday_frame(rows, zone=None):
    stamps = trading_minutes(rows // len(FIELDS5))
    if zone is not None:
        stamps = stamps.tz_localize(zone)
    index = pd.MultiIndex.from_product([FIELDS5, stamps], names=["FLDS", "DATETIME"])
    data = np.random.default_rng(0).standard_normal((len(index), 3))
    return pd.DataFrame(data, index=index, columns=["7203 JT", "6758 JT", "9984 JT"])


def assert_same(a, b, case):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_index_type=False)
        assert a.attrs == b.attrs, case
    else:
        assert a.equals(b), case


def frame_cases(settings):
    n_dates, n_ids = (250, 50) if settings.quick else (2_500, 500)
    rows = 100_000 if settings.quick else 1_000_000
    daily = daily_frame(n_dates, n_ids)
    naive_rows = intraday_frame(rows)
    # Naive New York session minutes, across the daylight-saving changes of many years.
    naive_times = trading_minutes(rows)
    utc_ny = {"exchange_tz": "America/New_York", "output_tz": "UTC"}
    coerce_kw = {"freq": "1d", "exchange_tz": "Asia/Hong_Kong", "frame_schema": "ohlcv_wide"}
    shape = f"5 fields x {n_dates:,} dates x {n_ids} IDs"
    # (case, ours, baseline name, positional args, keyword args)
    return [
        (f"normalize_daily_index, {shape}", cw.normalize_daily_index, "normalize_daily_index", (daily,), {}),
        (f"coerce_historical_ohlcv, {shape}", coerce.coerce_historical_ohlcv, "coerce_historical_ohlcv", (daily,),
         coerce_kw),
        (f"process_intraday_timestamps, {len(naive_times):,} naive -> UTC", cw.process_intraday_timestamps,
         "process_intraday_timestamps", (naive_times,), utc_ny),
        (f"apply_intraday_index_level, {len(naive_rows):,} rows naive -> UTC", cw.apply_intraday_index_level,
         "apply_intraday_index_level", (naive_rows, "DATETIME"), utc_ny),
    ]


def time_frames(cases, settings, rows, anchors, target):
    for case, ours, name, args, kwargs in cases:
        rows.append(measure(case, lambda f, a=args, k=kwargs: (lambda: f(*a, **k)), ours, name, anchors, settings,
                            unit="frame", target=target, target_text="within 10% of plain" if target else "",
                            result=lambda f, a=args, k=kwargs: f(*a, **k), budget=0.001))


def run_frames(settings, report):
    time_frames(frame_cases(settings), settings, report.rows, report.anchors, FRAME_TARGET)


# ---------------------------------------------------------------- extra cases (no targets)


def extra_cases(settings):
    """The wider sweeps: more shapes of the financial field lists, and the other intraday zone cases."""
    n = 1_000 if settings.quick else 10_000
    all_tables = list(tables._TABLE_FIELDS)
    all_columns = [c for cols in tables._TABLE_FIELDS.values() for c in cols]
    qualified = [f"{t}.{c}" for t, cols in tables._TABLE_FIELDS.items() for c in cols]
    pool = all_columns + [f"not_a_column_{i}" for i in range(60)]
    bare = list(itertools.islice(itertools.cycle(pool), n))
    distinct = all_columns + [f"not_a_column_{i}" for i in range(n - len(all_columns))]
    qualified_n = list(itertools.islice(itertools.cycle(qualified), n))
    mixed = [q if i % 2 else b for i, (b, q) in enumerate(zip(bare, qualified_n))]
    non_text = [i if i % 3 else f" {c} " for i, c in enumerate(bare[:1000])]
    fields_6 = ["ashareincome.revenue", "revenue", "PERSHAREINDEX.net_roe", "x.y", "", "a.b.c"] * 32
    lists = [
        (f"field_list_for_tables, {n:,} distinct bare columns", (all_tables, distinct)),
        (f"field_list_for_tables, {n:,} qualified, no tables", ([], qualified_n)),
        (f"field_list_for_tables, {n:,} qualified, 5 tables", (all_tables, qualified_n)),
        (f"field_list_for_tables, {n:,} bare + qualified", (all_tables, mixed)),
        ("field_list_for_tables, 1,000 non-text items", (all_tables, non_text)),
    ]
    out = [
        (case, lambda f, a=args: (lambda: f(*a)), tables.field_list_for_tables, "field_list_for_tables",
         lambda f, a=args: f(*a), 1)
        for case, args in lists
    ]
    out.append(("table_of_field", lambda f: (lambda: consume(map(f, fields_6))), tables.table_of_field,
                "table_of_field", lambda f: list(map(f, fields_6)), len(fields_6)))
    return out


def extra_frame_cases(settings):
    rows = 100_000 if settings.quick else 1_000_000
    aware = intraday_frame(rows, "Asia/Tokyo")
    aware_times = aware.index.get_level_values("DATETIME")
    utc = {"output_tz": "UTC"}
    return [
        (f"process_intraday_timestamps, {len(aware_times):,} aware Tokyo -> UTC", cw.process_intraday_timestamps,
         "process_intraday_timestamps", (aware_times,), utc),
        (f"process_intraday_timestamps, {len(aware_times):,} aware Tokyo -> local", cw.process_intraday_timestamps,
         "process_intraday_timestamps", (aware_times,), {}),
        (f"apply_intraday_index_level, {len(aware):,} rows aware Tokyo -> UTC", cw.apply_intraday_index_level,
         "apply_intraday_index_level", (aware, "DATETIME"), utc),
    ]


def run_extra(settings, report):
    for case, make, ours, name, result, calls in extra_cases(settings):
        report.extra.append(measure(case, make, ours, name, report.anchors, settings, calls, result=result))
    time_frames(extra_frame_cases(settings), settings, report.extra, report.anchors, None)


# ---------------------------------------------------------------- bridge


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers_ping(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


class RedisServer:
    """A private redis-server on a free loopback port, stopped on exit."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.proc = None
        self.port = None

    def __enter__(self):
        if shutil.which("redis-server") is None:
            raise RuntimeError("redis-server is not installed (Debian package redis-server)")
        for _ in range(3):  # the chosen port may be taken between choosing and binding
            self.port = free_port()
            argv = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", str(self.workdir),
                    "--save", "", "--appendonly", "no", "--daemonize", "no"]
            with open(Path(self.workdir) / "redis.log", "wb") as log:
                self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and self.proc.poll() is None:
                if answers_ping(self.port):
                    return self
                time.sleep(0.05)
            self._stop()
        raise RuntimeError("redis-server did not start: " + (Path(self.workdir) / "redis.log").read_text())

    def _stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __exit__(self, *exc):
        self._stop()


def agent_command(agent, port, prefix, max_seconds):
    """The package's bridge peer in its own process: its data ops ("simulator") or the wire-level ops ("echo").

    It stops by itself after ``max_seconds``, so a run that dies never leaves it behind."""
    peer = "pelorin_data.vendors.qmt.standin"
    argv = [sys.executable, "-m", peer, "--host", "127.0.0.1", "--port", str(port), "--prefix", prefix,
            "--max-seconds", str(max_seconds)]
    if agent == "echo":
        return argv + ["--ops", "echo"], peer + " --ops echo"
    return argv, peer


def drive(client, threads, calls_per_thread):
    latencies = [[] for _ in range(threads)]
    barrier = threading.Barrier(threads + 1)
    errors = []

    def worker(k):
        out = latencies[k]
        clock = time.perf_counter_ns
        barrier.wait()
        try:
            for _ in range(calls_per_thread):
                t0 = clock()
                client.call("ping")
                out.append(clock() - t0)
        except Exception as e:  # noqa: BLE001 - reported after the join
            errors.append(e)

    pool = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    seconds = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return seconds, [x for lat in latencies for x in lat]


def run_bridge(settings, report):
    calls_1 = 200 if settings.quick else 5_000
    calls_16 = 30 if settings.quick else 600
    rounds = 1 if settings.quick else 3
    with tempfile.TemporaryDirectory(prefix="pelorin-bench-") as tmp, RedisServer(tmp) as server:
        prefix = f"pelorin-bench:{os.getpid()}"
        argv, agent_name = agent_command(settings.agent, server.port, prefix, max_seconds=600)
        agent = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
        try:
            clients = {
                "ours": queue_wire.QmtQueueWire("127.0.0.1", server.port, key_prefix=prefix, timeout=5.0),
                "plain": base.QmtQueueWire("127.0.0.1", server.port, key_prefix=prefix, timeout=5.0),
            }
            if report.anchors.cython is not None:
                clients["Cython"] = report.anchors.cython.QmtQueueWire("127.0.0.1", server.port, key_prefix=prefix,
                                                                       timeout=5.0)
            for client in clients.values():  # connect, and wait for the agent to come up
                deadline = time.monotonic() + 20
                while True:
                    try:
                        client.ping()
                        break
                    except TimeoutError:
                        if time.monotonic() > deadline or agent.poll() is not None:
                            raise
                consume(client.call("ping") for _ in range(100))
            # The simulator stamps its ping reply with the time, so only the shape is compared.
            replies = [client.call("ping") for client in clients.values()]
            for reply in replies[1:]:
                assert type(reply) is type(replies[0]) and sorted(reply or {}) == sorted(replies[0] or {})
            # The floor under every call: one bare redis-py PING round trip on the same server.
            bare = redis.Redis(host="127.0.0.1", port=server.port)
            ping_lat = []
            for _ in range(calls_1):
                t0 = time.perf_counter_ns()
                bare.ping()
                ping_lat.append(time.perf_counter_ns() - t0)
            bare.close()
            floor = BridgeRow(1, "PING only", calls_1, sum(ping_lat) / 1e9, ping_lat)
            best = {}
            for _ in range(rounds):
                for threads, per_thread in ((1, calls_1), (16, calls_16)):
                    for impl, client in clients.items():
                        seconds, lat = drive(client, threads, per_thread)
                        row = BridgeRow(threads, impl, threads * per_thread, seconds, lat)
                        key = (threads, impl)
                        if key not in best or row.rate > best[key].rate:
                            best[key] = row
            order = list(clients)
            for key in sorted(best, key=lambda k: (k[0], order.index(k[1]))):
                report.bridge.append(best[key])
            for client in clients.values():
                client.close()
        finally:
            agent.terminate()
            try:
                agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
    report.bridge_note = (
        f"redis-server on loopback, agent {agent_name} in its own process; one shared client per implementation; "
        f"best of {rounds} round(s) by calls/s. A call is three commands (DEL, RPUSH, BRPOP) plus the agent's "
        f"own round trips; for scale, one bare redis-py PING on the same server took p50 "
        f"{floor.percentile(50):.3f} ms, p99 {floor.percentile(99):.3f} ms"
    )
    print_bridge(report)


def print_bridge(report):
    if not report.bridge:
        return
    print("\nBridge: call('ping') round trips")
    if report.bridge_note:
        print(report.bridge_note)
    print(f"{'threads':>7} {'client':10} {'calls':>7} {'calls/s':>9} {'p50':>9} {'p99':>9}")
    for r in report.bridge:
        print(f"{r.threads:>7} {r.impl:10} {r.calls:>7} {r.rate:9.0f} {r.percentile(50):7.3f}ms "
              f"{r.percentile(99):7.3f}ms")


# ---------------------------------------------------------------- import

IMPORT_PROBE = r"""
import json, os, sys, time
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
if sys.argv[1] == "warm":
    import dataclasses, json, time, typing, uuid
    import pandas, redis
r0 = rss()
t0 = time.perf_counter()
import pelorin_data.fields
import pelorin_data.from_qmt.column_alias
import pelorin_data._clockwork
import pelorin_data.coerce
import pelorin_data.capabilities
import pelorin_data.from_qmt.queue_wire
import pelorin_data.from_qmt.statement_tables
t1 = time.perf_counter()
print(json.dumps({"seconds": t1 - t0, "rss": rss() - r0}))
"""


def run_import(settings, report):
    runs = 2 if settings.quick else 9
    for mode in ("warm", "cold"):
        samples = []
        for _ in range(runs):
            out = subprocess.run([sys.executable, "-c", IMPORT_PROBE, mode], capture_output=True, text=True,
                                 check=True, cwd=tempfile.gettempdir())
            samples.append(json.loads(out.stdout))
        report.imports[mode] = {
            "seconds": statistics.median(s["seconds"] for s in samples),
            "rss": statistics.median(s["rss"] for s in samples),
            "runs": runs,
        }
    print_imports(report)


def print_imports(report):
    if not report.imports:
        return
    print("\nImport of the seven modules (median of fresh interpreters)")
    for mode, label in (("warm", "dependencies already imported"), ("cold", "including pandas and redis-py")):
        r = report.imports[mode]
        print(f"  {label:32} {r['seconds'] * 1e3:8.1f} ms  {r['rss'] / 2**20:7.1f} MiB resident")


# ---------------------------------------------------------------- environment and RESULTS.md


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def redis_server_version():
    try:
        out = subprocess.run(["redis-server", "--version"], capture_output=True, text=True, check=True).stdout
        return next((w.split("=", 1)[1] for w in out.split() if w.startswith("v=")), out.strip())
    except (OSError, subprocess.CalledProcessError):
        return "not installed"


report_anchor_note = "not built"


def environment():
    return {
        "machine": f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))} cores usable), {cpu_model()}",
        "compiler": sysconfig.get_config_var("CC") or "unknown",
        "os": f"{platform.system()} {platform.release()}",
        "python": platform.python_version() + f" ({platform.python_implementation()})",
        "pandas": pd.__version__,
        "numpy": np.__version__,
        "redis-py": redis.__version__,
        "redis-server": redis_server_version(),
        "cython": report_anchor_note,
        "pelorin_data": str(Path(pelorin_data.__file__).parent),
    }


def md_rows(rows, with_target):
    head = "| case | ours | plain | Cython | empty call | ours ÷ plain | ours ÷ Cython | ours ÷ empty call |"
    sep = "|---|---:|---:|---:|---:|---:|---:|---:|"
    if with_target:
        head += " target | met |"
        sep += "---|---|"
    lines = [head, sep]
    for r in rows:
        vs_cython = fmt_ratio(r.vs_cython) if r.cython_met in (None, True) else f"**{fmt_ratio(r.vs_cython)}**"
        line = (f"| {r.case} | {fmt_time(r.ours)} | {fmt_time(r.plain)} | {fmt_time(r.cython)} | {fmt_time(r.floor)} "
                f"| {fmt_ratio(r.vs_plain)} | {vs_cython} | {fmt_ratio(r.vs_floor)} |")
        if with_target:
            line += f" {r.target_text} | {'yes' if r.met else '**no**'} |"
        lines.append(line)
    return lines


NOTES = """\
## Reading the results

- The Cython column is the honest anchor: the same plain Python, compiled. It removes the interpreter's
  dispatch, so what is left between it and us is what either side does through the C API: building the
  objects the contract returns, the dict and set lookups, and the module-namespace lookups the contract
  requires on every call. Ours ÷ empty call says how far a case is above a call that does nothing at all.
- Where ours ÷ empty call stays above 3, the contract sets the limit (profiles: callgrind instruction
  counts of the timed loops, PYTHONHASHSEED=0, and perf):
  - `invert_map`: a new dict of six keys, which allocates its table and grows it once; dict insertion,
    `PyDict_Next` and the resize are about 90% of the instructions, the function's own code about 8%.
  - `map_px_fields_to_vendor`: a new list and one dict lookup per field.
  - `yf_interval_for_freq`, `resolve_table`: the upper-cased or folded key is a new str that must be
    hashed (siphash alone is 8-10%) for the lookups, and the maps are read from the module namespace on
    every call; the refused holder name builds, raises and catches a formatted ValueError on both sides.
  - `field_list_for_tables`, `infer_exchange_tz`, `lookup_ticker_exchange_tz`: per-list cases, each a
    thousand or more items, so the ratio to one empty call is not a per-call overhead.
  - `get_operation` (a catalog function): the catalog is read from the module namespace, the channel
    looked up, and each operation's `name` and `function` read from its record and compared; record
    reads and dict lookups are two thirds of the instructions.
  - `run_operation`: the import statement's `sys.modules` hit (with the host's check that the module is
    not still initialising), `load_api` and the vendor function (both Python functions here, each a
    frame), the copy of `params`, the keyword call and the missing-parameter walk over the records.
- Catalog functions against plain Python: `describe_channel` and `catalog_as_dict` are far past 10x,
  because the Python version pays for `dataclasses.asdict` on every parameter, which the compiled
  converter does field by field whenever the result is the same. `list_channels` and `get_operation`
  are not: they return freshly built lists and dicts (ten dicts of seven keys, forty lists and some
  thirty link dicts per `list_channels` call) or walk records, which is the same C work from Python;
  dict and list creation, filling and record reads are over 80% of `list_channels`' instructions.
  What compiling saves there is the interpreter's dispatch, which is what the Cython column shows.
- Frames: pandas does the work on every side. Given datetime64 values (a DatetimeIndex, or a datetime64
  column after `reset_index`), `pd.to_datetime` hands them back unchanged, but first boxes up to 10,000 of
  them into Timestamp objects to decide whether to cache: a third of a daily normalisation of 2,500 dates
  (the dates repeat once per field) and most of an aware -> UTC conversion. The compiled functions leave
  that call out for exactly such input while the module's `pd` is the pandas it imported with its own
  `to_datetime` (a rebound `pd` or a replaced `pd.to_datetime` is called; the results are tested equal
  both ways, down to dtype, name and frequency). The plain and Cython versions make the call as written.
  What remains is the same pandas calls on every side (naive -> UTC is mostly `tz_localize` with
  `ambiguous="infer"`). `apply_intraday_index_level` also rebuilds the row index from the level's codes
  instead of from one full array per level.
- Bridge: every call is three Redis commands plus the agent's pop and push, each a loopback round trip;
  the clients are within noise of each other, and their own work per call (uuid4, json.dumps and
  json.loads, which all must call) is small beside the round trips.
- Import: about two thirds of `pelorin_data.capabilities`' own import time is `dataclasses` processing
  the four record classes (24 generated methods, each compiled by `exec`); the records are genuine
  frozen dataclasses built by calling `dataclasses.dataclass`, so that cost stays.
"""


LOCALCSV_SECTION = "<!-- localcsv benchmark: begin -->"


def write_results(path, report, settings, argv):
    env = environment()
    lines = ["# Benchmark results", ""]
    lines += [f"- {k}: {v}" for k, v in env.items() if k != "pelorin_data"]
    shown = [os.path.relpath(a, HERE.parent) if os.path.isabs(a) and a.startswith(str(HERE.parent)) else a
             for a in argv]
    lines += [f"- command: `python bench/run.py {' '.join(shown)}`".rstrip(), ""]
    lines += [
        f"Times are medians of {settings.repeat} interleaved rounds (each round starts with the next of the four), "
        "per call for the pure-logic cases (per list "
        "where the case names a list) and per frame for the frame cases. Ratios are ours divided by the anchor: "
        "below 1 means ours is faster. The anchors, all timed in the same run on the same prepared inputs after "
        "the results were checked equal: *plain* is bench/baselines.py run by the interpreter (plain-Python "
        "implementations of the same contracts; for the frame functions the direct pandas calls the contract is "
        "made of), *Cython* is that same file compiled with Cython 3 (default directives, language_level 3), and "
        "*empty call* is a C function of the package's calling convention (METH_FASTCALL | METH_KEYWORDS, "
        "bench/floor.c) that does nothing, called with the same arguments by the same loop. The loops are `map` "
        "or `starmap` over prepared arguments drained by a zero-length deque (the refused-name case needs a "
        "try/except loop, the same for all four), so they add no Python code per call.",
        "",
    ]
    pure = [r for r in report.rows if r.unit != "frame"]
    frames = [r for r in report.rows if r.unit == "frame"]
    if pure:
        lines += ["## Pure logic", ""] + md_rows(pure, True) + [""]
    if frames:
        lines += ["## Frames", ""] + md_rows(frames, True) + [""]
    if report.bridge:
        lines += ["## Bridge: `QmtQueueWire.call(\"ping\")`", "", report.bridge_note + ".", ""]
        lines += ["| threads | client | calls | calls/s | p50 | p99 |", "|---:|---|---:|---:|---:|---:|"]
        for r in report.bridge:
            lines.append(f"| {r.threads} | {r.impl} | {r.calls} | {r.rate:.0f} | {r.percentile(50):.3f} ms | "
                         f"{r.percentile(99):.3f} ms |")
        lines.append("")
    if report.imports:
        lines += ["## Import of the seven modules", "", "| | time | resident memory |", "|---|---:|---:|"]
        for mode, label in (("warm", "dependencies already imported"), ("cold", "including pandas and redis-py")):
            r = report.imports[mode]
            lines.append(f"| {label} | {r['seconds'] * 1e3:.1f} ms | {r['rss'] / 2**20:.1f} MiB |")
        lines += ["", f"Median of {report.imports['warm']['runs']} fresh interpreters each.", ""]
    if report.extra:
        lines += ["## Additional cases (no target)", ""] + md_rows(report.extra, False) + [""]
    if report.rows:
        lines += [NOTES]
    # bench/bench_localcsv.py keeps its own section (and the notes after it) in the same file.
    target = Path(path)
    old = target.read_text() if target.exists() else ""
    kept = old.find(LOCALCSV_SECTION)
    if kept >= 0:
        lines += [old[kept:].rstrip("\n")]
    target.write_text("\n".join(lines) + ("\n" if kept >= 0 else ""))


# ---------------------------------------------------------------- main


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run: small inputs, few repeats")
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated sections: " + ", ".join(SECTIONS))
    parser.add_argument("--repeat", type=int, help="interleaved rounds per case (default 21, quick 2)")
    parser.add_argument("--results", metavar="PATH", help="also write the tables as Markdown to PATH")
    parser.add_argument("--no-cython", action="store_true", help="skip the Cython anchor (it needs Cython 3)")
    parser.add_argument("--agent", choices=("simulator", "echo"), default="simulator",
                        help="ops of the bridge peer (pelorin_data.vendors.qmt.standin): its synthetic data "
                             "(default) or --ops echo")
    args = parser.parse_args(argv)
    sections = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = sorted(set(sections) - set(SECTIONS))
    if unknown:
        parser.error(f"unknown section(s): {', '.join(unknown)}")
    settings = Settings(
        quick=args.quick,
        repeat=args.repeat or (2 if args.quick else 21),
        budget=0.002 if args.quick else 0.015,
        agent=args.agent,
    )

    global report_anchor_note
    report = Report(anchors=build_anchors(not args.no_cython))
    report_anchor_note = report.anchors.note
    for k, v in environment().items():
        print(f"{k}: {v}")
    runners = {"pure": run_pure, "frames": run_frames, "bridge": run_bridge, "import": run_import,
               "extra": run_extra}
    for section in SECTIONS:
        if section in sections:
            print(f"\n== {section}", flush=True)
            runners[section](settings, report)

    print_rows("Pure logic and frames", report.rows)
    print_bridge(report)
    print_imports(report)
    print_rows("Additional cases (no target)", report.extra)
    if args.results:
        write_results(args.results, report, settings, argv if argv is not None else sys.argv[1:])
        print(f"\nwritten: {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
