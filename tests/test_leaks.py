"""Reference-leak check: every public function, on its success and its error paths,
called many times after a warm-up, must leave the number of allocated blocks flat."""

import atexit
import functools
import gc
import json
import os
import shutil
import sys
import tempfile
import time
import types

import pandas as pd
import pytest
import redis

import pelorin_data.capabilities as caps
import pelorin_data.coerce as coerce
from pelorin_data import _clockwork as cw
from pelorin_data import fields
from pelorin_data.from_qmt import queue_wire, statement_tables
from pelorin_data.vendors.localcsv import _daybars

# Pure functions run 10,000 times; frame functions, whose every call costs
# milliseconds in pandas, 2,000 times. A leak of one object per call exceeds
# the allowance either way, while pandas' own caches stay well inside it.
CALLS = 10_000
FRAME_CALLS = 2_000
ALLOWANCE = 1_000
# Calls that build hundreds of objects each (the whole catalog export, real
# pandas intraday processing) run only a few hundred times: a leak of anything
# they build then shows at several blocks per call. The same functions also run
# at the full count over stand-ins for the expensive module globals they call
# (they look them up in the module at call time), so that a leak of a single
# small object in their own code shows as well.
SLOW_CALLS = 200

pytestmark = pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="the object allocator is off (PYTHONMALLOC=malloc)"
)


def _swallow(fn, *exc):
    def run():
        try:
            fn()
        except exc:
            pass

    return run


def _daily_frame():
    index = pd.MultiIndex.from_arrays(
        [["PX_LAST", "PX_LAST"], pd.DatetimeIndex(["2024-01-02 10:00", "2024-01-03"], tz="Asia/Tokyo")],
        names=["FLDS", "DATE"],
    )
    return pd.DataFrame({"A": [1.0, 2.0]}, index=index)


DAILY = _daily_frame()
BARS = pd.DataFrame([[1, 2, 3]], columns=["open", "close", "PX_LAST"])
QMT = fields.QMT_FLD_TO_VENDOR

FRAME_CASES = {
    "attach_pelorin_meta", "normalize_daily_index", "normalize_daily_index/error", "rename_with_map",
    "rename_vendor_bars_to_px", "coerce_historical_ohlcv", "coerce_historical_ohlcv/intraday", "px_to_ohlcv_columns",
}

CASES = {
    "invert_map": lambda: fields.invert_map(fields.VENDOR_BAR_TO_PX),
    "invert_map/error": _swallow(lambda: fields.invert_map({"a": []}), TypeError),
    "is_intraday_freq": lambda: (cw.is_intraday_freq("5m"), cw.is_intraday_freq("ß"), cw.is_intraday_freq(None)),
    "is_intraday_freq/error": _swallow(lambda: cw.is_intraday_freq(5), TypeError),
    "index_time_level": lambda: cw.index_time_level("1h"),
    "make_pelorin_meta": lambda: cw.make_pelorin_meta("1D", index_semantics="x", exchange_tz={}, frame_schema="s"),
    "make_pelorin_meta/error": _swallow(lambda: cw.make_pelorin_meta("1D", index_semantics="x", bogus=1), TypeError),
    "attach_pelorin_meta": lambda: cw.attach_pelorin_meta(BARS, freq="1D", index_semantics="x"),
    "attach_pelorin_meta/error": _swallow(lambda: cw.attach_pelorin_meta(BARS, index_semantics="x"), TypeError),
    "normalize_daily_index": lambda: cw.normalize_daily_index(DAILY),
    "normalize_daily_index/error": _swallow(lambda: cw.normalize_daily_index(DAILY, "nope"), KeyError),
    "rename_with_map": lambda: coerce.rename_with_map(BARS, {"open": "O"}, columns=False),
    "rename_vendor_bars_to_px": lambda: coerce.rename_vendor_bars_to_px(BARS),
    "map_px_fields_to_vendor": lambda: coerce.map_px_fields_to_vendor(["PX_LAST", "PX_OPEN"], QMT),
    "map_px_fields_to_vendor/error": _swallow(lambda: coerce.map_px_fields_to_vendor(["X"], QMT), ValueError),
    "coerce_historical_ohlcv": lambda: coerce.coerce_historical_ohlcv(DAILY, freq="d", exchange_tz="Asia/Tokyo"),
    "coerce_historical_ohlcv/intraday": lambda: coerce.coerce_historical_ohlcv(BARS, freq="5m"),
    "coerce_historical_ohlcv/error": _swallow(lambda: coerce.coerce_historical_ohlcv(BARS, freq=1), TypeError),
    "px_to_ohlcv_columns": lambda: coerce.px_to_ohlcv_columns(BARS, {"PX_TURNOVER": "turnover"}),
}


def _over(module, name, stand_in, fn):
    """`fn` run with the module global `name` rebound to `stand_in`."""

    def run():
        real = getattr(module, name)
        setattr(module, name, stand_in)
        try:
            fn()
        finally:
            setattr(module, name, real)

    return run


# ---------------------------------------------------------------- _clockwork: zones, intraday, Yahoo

TOKYO_INDEX = pd.DatetimeIndex(["2024-01-02 10:00"], tz="Asia/Tokyo")
ZONES = {"700.HK": "Asia/Hong_Kong", "AAPL US Equity": "America/New_York"}


def _intraday_frame():
    index = pd.MultiIndex.from_arrays(
        [["PX_LAST", "PX_LAST"], pd.DatetimeIndex(["2024-01-02 10:00", "2024-01-02 10:01"], tz="Asia/Tokyo")],
        names=["FLDS", "DATETIME"],
    )
    return pd.DataFrame({"A": [1.0, 2.0]}, index=index)


INTRADAY = _intraday_frame()
NAIVE_SERIES = pd.Series(pd.to_datetime(["2024-03-01 09:30", "2024-03-01 09:31"]))


class _Stamps:
    """Stand-in DatetimeIndex: each zone operation returns a new one."""

    def __init__(self, tz=None):
        self.tz = tz

    def tz_localize(self, tz, **options):
        return _Stamps(tz)

    def tz_convert(self, tz):
        return _Stamps(tz)


class _MultiIndex:
    def __init__(self, levels=(["PX_LAST"], [0]), codes=([0], [0]), names=("FLDS", "DATETIME")):
        self.levels, self.codes, self.names = list(levels), list(codes), list(names)

    def get_level_values(self, name):
        return _Stamps("Asia/Tokyo")


class _Frame:
    def __init__(self, index):
        self.index = index

    def set_axis(self, index, axis):
        return _Frame(index)


STAND_IN_PD = types.SimpleNamespace(
    to_datetime=lambda values: values if isinstance(values, _Stamps) else _Stamps(),
    DatetimeIndex=lambda values: values if isinstance(values, _Stamps) else _Stamps(),
    Series=lambda data, index: (data, index),
    MultiIndex=_MultiIndex,
    factorize=lambda values, sort: ([0], [values]),
)
STAND_IN_FRAME = _Frame(_MultiIndex())
STAND_IN_SERIES = types.SimpleNamespace(index=[0])


def _over_pd(fn):
    return _over(cw, "pd", STAND_IN_PD, fn)


# ---------------------------------------------------------------- capabilities

BQL_MEM_WEIGHTS = caps.get_operation("bql", "get_mem_weights")
TUSHARE = caps.CHANNEL_CAPABILITIES["tushare"]
LINK = caps.DocsLink("t", "u", "n")


def _vendor_get_data(**kwargs):
    return kwargs


FAKE_API = types.ModuleType("pelorin_data.api")
FAKE_API.load_api = lambda source: types.SimpleNamespace(get_data=_vendor_get_data, get_historical_data=None)


def _with_fake_api(fn):
    """`fn` run with a trivial vendor layer in place of pelorin_data.api."""

    def run():
        real = sys.modules.get("pelorin_data.api")
        sys.modules["pelorin_data.api"] = FAKE_API
        try:
            fn()
        finally:
            if real is None:
                del sys.modules["pelorin_data.api"]
            else:
                sys.modules["pelorin_data.api"] = real

    return run


def _asdict_stand_in(record):
    return {"name": record.name}


# ---------------------------------------------------------------- queue_wire


class _Client:
    """Stand-in redis client; `reply` is what BRPOP hands back."""

    def __init__(self, **settings):
        self.reply = ("k", json.dumps({"ok": True, "data": {"pong": 1}}))
        self.close_error = None

    def delete(self, key):
        return 0

    def rpush(self, key, value):
        return 1

    def brpop(self, key, timeout):
        return self.reply

    def close(self):
        if self.close_error:
            # A new instance each time, as a real client raises: raising one instance again and
            # again chains a traceback entry onto it per raise on Python 3.12 and later.
            raise type(self.close_error)(*self.close_error.args)


STAND_IN_REDIS = types.SimpleNamespace(Redis=_Client, retry=redis.retry, backoff=redis.backoff)


def _wire(reply=None, close_error=None):
    real = queue_wire.redis
    queue_wire.redis = STAND_IN_REDIS
    try:
        w = queue_wire.QmtQueueWire(key_prefix="leak:", timeout=1.5)
    finally:
        queue_wire.redis = real
    if reply is not None:
        w._r.reply = reply
    w._r.close_error = close_error
    return w


WIRE = _wire()
WIRE_SILENT = _wire(reply=())
WIRE_FAILING = _wire(reply=("k", json.dumps({"ok": 0, "error": {"code": 3}})))
WIRE_FALLBACK = _wire(reply=("k", '{"ok": false}'))
WIRE_LIST_PING = _wire(reply=("k", '{"ok": true, "data": [1]}'))
WIRE_BROKEN = _wire(close_error=ConnectionError("gone"))

# Each call parses and compares pandas timestamps.
FRAME_CASES |= {"validate_yahoo_1m_range", "validate_yahoo_1m_range/error"}
SLOW_CASES = {
    "catalog_as_dict/real", "process_intraday_timestamps/real", "convert_intraday_time_values/real",
    "apply_intraday_index_level/real",
}

CASES.update({
    # _clockwork: zones
    "infer_exchange_tz": lambda: [
        cw.infer_exchange_tz(t) for t in ("HK.00700", "ESZ4 CME Comdty", "x\u00df", "\ud800")
    ],
    "resolve_ticker_exchange_tz": lambda: (
        cw.resolve_ticker_exchange_tz("x", TOKYO_INDEX), cw.resolve_ticker_exchange_tz("700.HK", [1])
    ),
    "lookup_ticker_exchange_tz": lambda: (
        cw.lookup_ticker_exchange_tz("700.HK", ZONES), cw.lookup_ticker_exchange_tz("US.AAPL", ZONES, TOKYO_INDEX),
        cw.lookup_ticker_exchange_tz("x", "Asia/Singapore"), cw.lookup_ticker_exchange_tz("x", 5),
    ),
    "lookup_ticker_exchange_tz/error": _swallow(lambda: cw.lookup_ticker_exchange_tz("x", {"x": 1}), TypeError),
    "summarize_exchange_tz_meta": lambda: (
        cw.summarize_exchange_tz_meta({"a": "Asia/Tokyo", "b": "Asia/Tokyo"}), cw.summarize_exchange_tz_meta(ZONES),
        cw.summarize_exchange_tz_meta({}),
    ),
    "summarize_exchange_tz_meta/error": _swallow(lambda: cw.summarize_exchange_tz_meta({"a": []}), TypeError),
    # _clockwork: intraday
    "process_intraday_timestamps": _over_pd(lambda: (
        cw.process_intraday_timestamps(_Stamps("Asia/Tokyo"), output_tz="UTC"),
        cw.process_intraday_timestamps(_Stamps("Asia/Tokyo")),
        cw.process_intraday_timestamps([1], exchange_tz="Asia/Hong_Kong", output_tz="UTC"),
        cw.process_intraday_timestamps([1]),
    )),
    "process_intraday_timestamps/error": _over_pd(_swallow(
        lambda: cw.process_intraday_timestamps([1], exchange_tz="", output_tz="UTC"), ValueError
    )),
    "process_intraday_timestamps/real": lambda: cw.process_intraday_timestamps(
        ["2024-03-10 02:30"], exchange_tz="America/New_York", output_tz="UTC"
    ),
    "convert_intraday_time_values": _over_pd(lambda: (
        cw.convert_intraday_time_values(STAND_IN_SERIES, exchange_tz="Asia/Hong_Kong", output_tz="UTC"),
        cw.convert_intraday_time_values(STAND_IN_SERIES, output_tz="utc"),
    )),
    "convert_intraday_time_values/real": lambda: cw.convert_intraday_time_values(
        NAIVE_SERIES, exchange_tz="Asia/Hong_Kong", output_tz="UTC"
    ),
    "apply_intraday_index_level": _over_pd(lambda: cw.apply_intraday_index_level(STAND_IN_FRAME, "DATETIME",
                                                                                  output_tz="UTC")),
    "apply_intraday_index_level/error": _swallow(lambda: cw.apply_intraday_index_level(BARS, "DATETIME"), TypeError),
    "apply_intraday_index_level/real": lambda: cw.apply_intraday_index_level(INTRADAY, "DATETIME", output_tz="UTC"),
    # _clockwork: Yahoo
    "yf_interval_for_freq": lambda: (cw.yf_interval_for_freq("5m"), cw.yf_interval_for_freq("1H")),
    "yf_interval_for_freq/error": _swallow(lambda: cw.yf_interval_for_freq("3\u00df"), ValueError),
    "validate_yahoo_1m_range": lambda: cw.validate_yahoo_1m_range(
        "2024-03-01", "2024-03-07", now=pd.Timestamp("2024-03-08")
    ),
    # end before start, a span of eleven days, a start before the look-back
    "validate_yahoo_1m_range/error": lambda: [
        _swallow(lambda s=s, e=e: cw.validate_yahoo_1m_range(s, e, now=pd.Timestamp("2024-05-01")), ValueError)()
        for s, e in (("2024-03-02", "2024-03-01"), ("2024-03-20", "2024-03-30"), ("2024-03-01", "2024-03-02"))
    ],
    # capabilities
    "_p": lambda: caps._p("x", required=1, type="str", description="d", default={"a": 1}),
    "_p/error": _swallow(lambda: caps._p("x", type=None), TypeError),
    "_doc": lambda: caps._doc("t", "u", note="n"),
    "_docs_to_dict": lambda: (caps._docs_to_dict(LINK), caps._docs_to_dict(caps.DocsLink("t", "u"))),
    "_op_to_dict": _over(caps, "asdict", _asdict_stand_in, lambda: caps._op_to_dict(BQL_MEM_WEIGHTS)),
    "_channel_to_dict": _over(caps, "asdict", _asdict_stand_in, lambda: caps._channel_to_dict(TUSHARE)),
    "_channel_to_dict/error": _swallow(lambda: caps._channel_to_dict(LINK), AttributeError),
    "list_channels": caps.list_channels,
    "describe_channel": _over(caps, "asdict", _asdict_stand_in, lambda: caps.describe_channel("futu")),
    "describe_channel/error": _swallow(lambda: caps.describe_channel("Yahoo"), ValueError),
    "get_operation": lambda: (caps.get_operation("blpapi", "run_query"), caps.get_operation("qmt", "get_datasets")),
    "get_operation/error": lambda: (
        _swallow(lambda: caps.get_operation("nope", "get_data"), ValueError)(),
        _swallow(lambda: caps.get_operation("yahoo", "get_datasets"), ValueError)(),
    ),
    "unsupported_operation_message": lambda: (
        caps.unsupported_operation_message("s3", "get_data"), caps.unsupported_operation_message("nope", "get_data")
    ),
    "catalog_as_dict": _over(caps, "_channel_to_dict", lambda cap: {"source": cap.source}, caps.catalog_as_dict),
    "catalog_as_dict/real": caps.catalog_as_dict,
    "run_operation": _with_fake_api(lambda: caps.run_operation("yahoo", "get_data", {"tickers": ["A"], "flds": []})),
    "run_operation/error": _with_fake_api(lambda: (
        _swallow(lambda: caps.run_operation("yahoo", "get_data", None), TypeError)(),
        _swallow(lambda: caps.run_operation("yahoo", "get_historical_data", {}), AttributeError)(),
        _swallow(lambda: caps.run_operation("nope", "get_data"), ValueError)(),
        _swallow(lambda: caps.run_operation("yahoo", "get_data", []), TypeError)(),
    )),
    # statement_tables
    "resolve_table": lambda: [
        statement_tables.resolve_table(n) for n in (" Cash_Flow ", "ASHAREINCOME", "ashare\u0131ncome")
    ],
    "resolve_table/error": lambda: [
        _swallow(lambda n=n: statement_tables.resolve_table(n), ValueError)()
        for n in ("  ", "Top10_Holder", "nope\ud800")
    ],
    "field_list_for_tables": lambda: (
        statement_tables.field_list_for_tables(["ASHAREINCOME", "X"], ["revenue", 1, "A.b", "  ", "revenue"]),
        statement_tables.field_list_for_tables(["CAPITALSTRUCTURE"]),
        statement_tables.field_list_for_tables([], ["A.b", "A.b"]),
    ),
    "field_list_for_tables/error": _swallow(lambda: statement_tables.field_list_for_tables([[]]), TypeError),
    "table_of_field": lambda: [
        statement_tables.table_of_field(f) for f in ("ashareincome.revenue", "x.y", "z", "\u00df.a")
    ],
    "table_of_field/error": _swallow(lambda: statement_tables.table_of_field(None), TypeError),
    # queue_wire
    "QmtQueueWire": _over(queue_wire, "redis", STAND_IN_REDIS, lambda: queue_wire.QmtQueueWire(
        "h", 1, "pw", 2.0, "p::", "3"
    )),
    "QmtQueueWire/error": _swallow(lambda: queue_wire.QmtQueueWire(port="6379"), TypeError),
    "QmtQueueWire.keys": lambda: (WIRE.req_key, WIRE.res_key("abc")),
    "QmtQueueWire.call": lambda: (WIRE.call("op", {"a": "\u00e9"}, timeout=0.4), WIRE.call("op")),
    "QmtQueueWire.call/timeout": _swallow(lambda: WIRE_SILENT.call("op", timeout=2), TimeoutError),
    "QmtQueueWire.call/sliced": _swallow(lambda: WIRE_SILENT.call("op", timeout=5.5), TimeoutError),
    "QmtQueueWire.call/failure": lambda: (
        _swallow(lambda: WIRE_FAILING.call("op"), RuntimeError)(),
        _swallow(lambda: WIRE_FALLBACK.call("op"), RuntimeError)(),
    ),
    "QmtQueueWire.call/error": _swallow(lambda: WIRE.call("op", None, "1"), TypeError),
    "QmtQueueWire.ping": WIRE.ping,
    "QmtQueueWire.ping/error": _swallow(WIRE_LIST_PING.ping, TypeError),
    "QmtQueueWire.close": lambda: (WIRE.close(), WIRE_BROKEN.close()),
})


# ---------------------------------------------------------------- the compiled day-file reader

DAY_FOLDER = os.path.realpath(tempfile.mkdtemp(prefix="pelorin-leaks-"))
for _name, _text in {
    "20240301.csv": b"datetime,open,close,volume\n2024-03-01 09:31:00,1.5,2,100\n2024-03-01 09:32:00,1.5,,7\n",
    "20240302.csv": b'datetime,open,close,volume\n"2024-03-02 09:31:00",1,2,3\n',
    "20240303.csv": b"date,close\n2024-03-03,1\n",
    "20240304.csv": b"datetime,open,close,volume\n2024-03-04 09:31:00\x00,1,2,3\n",
}.items():
    with open(os.path.join(DAY_FOLDER, _name), "wb") as _handle:
        _handle.write(_text)
DAY_FD = os.open(DAY_FOLDER, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
atexit.register(shutil.rmtree, DAY_FOLDER, True)
atexit.register(os.close, DAY_FD)
DAY_NAMES = ["20240301.csv", "20240302.csv", "20240303.csv", "missing.csv"]


DAY_LAYOUTS = {b"datetime,open,close,volume": (1, 3), b"date,close": None}


CASES.update({
    "read_day_files": lambda: _daybars.read_day_files(DAY_FD, DAY_NAMES, DAY_LAYOUTS),
    "read_day_files/bad": lambda: _daybars.read_day_files(DAY_FD, ["20240301.csv", "20240304.csv"], DAY_LAYOUTS),
    "read_day_files/header": lambda: _daybars.read_day_files(DAY_FD, ["20240303.csv"], {}),
    "read_day_files/error": lambda: (
        _swallow(lambda: _daybars.read_day_files(DAY_FD, DAY_NAMES, {b"datetime,open,close,volume": (9,)}),
                 ValueError)(),
        _swallow(lambda: _daybars.read_day_files(DAY_FD, DAY_NAMES, {"datetime": (1,)}), TypeError)(),
        _swallow(lambda: _daybars.read_day_files(DAY_FD, ("a",), DAY_LAYOUTS), TypeError)(),
        _swallow(lambda: _daybars.read_day_files(-1, DAY_NAMES, DAY_LAYOUTS), ValueError)(),
    ),
})


DAILY_PATH = os.path.join(DAY_FOLDER, "ohlcv.csv")
with open(DAILY_PATH, "wb") as _handle:
    _handle.write(b"date,open,close,volume\n2024-02-28,1,2,3.5\n2024-03-01,1.5,,7\n2024-03-04,1,2,3\n")

@functools.lru_cache(maxsize=None)
def _daily_facts():
    """The facts a whole read gives, once the file is old enough for the reader to give them."""
    time.sleep(2.1)
    facts = _daybars.read_daily_files(DAY_FOLDER, [(DAILY_PATH, None)], {DAILY_HEADER: (1, 3)}, 1, 99991231)[0]
    assert facts["facts"] is not None
    return facts["facts"]

DAILY_HEADER = b"date,open,close,volume"

CASES.update({
    "read_daily_files": lambda: _daybars.read_daily_files(
        DAY_FOLDER, [(DAILY_PATH, None), (DAILY_PATH, None), (os.path.join(DAY_FOLDER, "missing.csv"), None)],
        {DAILY_HEADER: (1, 3)}, 20240301, 20240331),
    "read_daily_files/facts": lambda: _daybars.read_daily_files(
        DAY_FOLDER, [(DAILY_PATH, _daily_facts())], {DAILY_HEADER: (1, 3)}, 20240301, 20240331),
    "read_daily_files/layouts": lambda: (
        _daybars.read_daily_files(DAY_FOLDER, [(DAILY_PATH, None)], {}, 20240301, 20240331),
        _daybars.read_daily_files(DAY_FOLDER, [(DAILY_PATH, None)], {DAILY_HEADER: None}, 20240301, 20240331),
    ),
    "read_daily_files/error": lambda: (
        _swallow(lambda: _daybars.read_daily_files(DAY_FOLDER, [(DAILY_PATH, None)], {DAILY_HEADER: (9,)}, 1, 2),
                 ValueError)(),
        _swallow(lambda: _daybars.read_daily_files(DAY_FOLDER, [(DAILY_PATH, None), None], {}, 1, 2), TypeError)(),
        _swallow(lambda: _daybars.read_daily_files(DAY_FOLDER, [(DAILY_PATH, b"x" * 8)], {}, 1, 2), ValueError)(),
        _swallow(lambda: _daybars.read_daily_files(DAY_FOLDER, [], {}, 1, "2"), TypeError)(),
    ),
})


def _blocks_after(fn, n):
    for _ in range(n):
        fn()
    gc.collect()
    return sys.getallocatedblocks()


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    # Everything alive now (pandas, the catalog, the cases' inputs) is moved out of
    # the collector's reach for the duration of this file: gc.collect() then only
    # walks what the calls under test created, which keeps the many collections cheap.
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.mark.parametrize("name", list(CASES))
def test_no_reference_leak(name):
    fn = CASES[name]
    calls = SLOW_CALLS if name in SLOW_CASES else FRAME_CALLS if name in FRAME_CASES else CALLS
    warm_up = min(300, calls // 2)
    _blocks_after(fn, warm_up)
    before = _blocks_after(fn, warm_up)
    after = _blocks_after(fn, calls)
    assert after - before < ALLOWANCE, f"{name}: {after - before} blocks more after {calls} calls"
