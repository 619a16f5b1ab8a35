"""Reference-leak check: every public function, on its success and its error paths,
called many times after a warm-up, must leave the number of allocated blocks flat."""

import gc
import sys

import pandas as pd
import pytest

import pelorin_data.coerce as coerce
from pelorin_data import _clockwork as cw
from pelorin_data import fields

# Pure functions run 10,000 times; frame functions, whose every call costs
# milliseconds in pandas, 2,000 times. A leak of one object per call exceeds
# the allowance either way, while pandas' own caches stay well inside it.
CALLS = 10_000
FRAME_CALLS = 2_000
ALLOWANCE = 1_000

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


def _blocks_after(fn, n):
    for _ in range(n):
        fn()
    gc.collect()
    return sys.getallocatedblocks()


@pytest.mark.parametrize("name", list(CASES))
def test_no_reference_leak(name):
    fn = CASES[name]
    calls = FRAME_CALLS if name in FRAME_CASES else CALLS
    _blocks_after(fn, 300)
    before = _blocks_after(fn, 300)
    after = _blocks_after(fn, calls)
    assert after - before < ALLOWANCE, f"{name}: {after - before} blocks more after {calls} calls"
