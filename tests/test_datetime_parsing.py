"""Datetime64 input skips `pd.to_datetime`, which would hand it back unchanged.

Each case runs twice: with pandas as imported, and with `pd.to_datetime`
replaced by a wrapper that forwards to it (a replaced function is always
called). Both runs must give the same result down to dtype, name and frequency.
"""
import datetime
import sys
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from pelorin_data import _clockwork as cw
from pelorin_data import coerce


def _index(kind):
    minutes = pd.date_range("2024-03-08 09:30", periods=600, freq="min", name="DATETIME")
    repeated = pd.DatetimeIndex(np.repeat(minutes[:40].asi8, 15)).rename("DATETIME")  # taken from the cache
    with_nat = repeated.insert(7, pd.NaT)
    # A New York session crossing the spring change, naive, for the UTC placement.
    return {
        "naive with freq": minutes,
        "repeated": repeated,
        "repeated with NaT": with_nat,
        "short": minutes[:3],
        "empty": minutes[:0],
        "seconds": minutes.as_unit("s"),
        "milliseconds, repeated": repeated.as_unit("ms"),
        "pytz zone": minutes.tz_localize("Asia/Tokyo"),
        "zoneinfo zone, repeated": repeated.tz_localize(zoneinfo.ZoneInfo("America/New_York")),
        "fixed offset": minutes.tz_localize(datetime.timezone(datetime.timedelta(hours=8))),
        "UTC, microseconds": minutes.tz_localize("UTC").as_unit("us"),
        "spring change": pd.date_range("2024-03-10 01:00", periods=180, freq="min"),
    }[kind]


KINDS = ["naive with freq", "repeated", "repeated with NaT", "short", "empty", "seconds", "milliseconds, repeated",
         "pytz zone", "zoneinfo zone, repeated", "fixed offset", "UTC, microseconds", "spring change"]


@pytest.fixture
def forced_parse(monkeypatch):
    """Replaces pandas.to_datetime by a forwarding wrapper; returns the list of calls."""
    calls = []
    original = pd.to_datetime

    def to_datetime(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    def force():
        monkeypatch.setattr(pd, "to_datetime", to_datetime)
        return calls

    return force


def _parses(fn, *args, **kwargs):
    """Whether the call entered pandas.to_datetime; returns (entered, result)."""
    code = pd.to_datetime.__code__
    entered = []

    def watch(frame, event, arg):
        if event == "call" and frame.f_code is code:
            entered.append(True)

    sys.setprofile(watch)
    try:
        result = fn(*args, **kwargs)
    finally:
        sys.setprofile(None)
    return bool(entered), result


def _same_index(a, b):
    assert type(a) is type(b) is pd.DatetimeIndex
    assert a.dtype == b.dtype and a.name == b.name and a.freq == b.freq
    assert np.array_equal(a.asi8, b.asi8)


def _same_frame(a, b):
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    for x, y in zip(a.index.levels, b.index.levels):
        assert x.equals(y) and x.dtype == y.dtype
    assert all(np.array_equal(x, y) for x, y in zip(a.index.codes, b.index.codes))
    assert a.columns.dtype == b.columns.dtype and a.attrs == b.attrs


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("as_series", [False, True], ids=["index", "series"])
@pytest.mark.parametrize("zones", [{}, {"exchange_tz": "America/New_York", "output_tz": "UTC"}], ids=["local", "utc"])
def test_process_intraday_timestamps_same_either_way(kind, as_series, zones, forced_parse):
    values = _index(kind)
    if as_series:
        values = pd.Series(values, name=values.name)
    entered, fast = _parses(cw.process_intraday_timestamps, values, **zones)
    assert not entered
    calls = forced_parse()
    slow = cw.process_intraday_timestamps(values, **zones)
    assert len(calls) == 1 and calls[0][0] is values
    _same_index(fast, slow)


@pytest.mark.parametrize("kind", KINDS)
def test_apply_intraday_index_level_same_either_way(kind, forced_parse):
    times = _index(kind)
    index = pd.MultiIndex.from_arrays([["PX_LAST"] * len(times), times], names=["FLDS", "DATETIME"])
    df = pd.DataFrame({"A": np.arange(len(times), dtype=float)}, index=index)
    zones = {"exchange_tz": "America/New_York", "output_tz": "UTC"}
    fast = cw.apply_intraday_index_level(df, "DATETIME", **zones)
    forced_parse()
    _same_frame(fast, cw.apply_intraday_index_level(df, "DATETIME", **zones))


def _daily(dates):
    dates = dates.rename("DATE") if isinstance(dates, pd.Index) else pd.Index(dates, name="DATE")
    fields = ["PX_OPEN", "PX_LAST"]
    index = pd.MultiIndex.from_product([fields, dates], names=["FLDS", "DATE"])
    df = pd.DataFrame(np.arange(2 * len(index), dtype=float).reshape(-1, 2), index=index, columns=["AAA", "BBB"])
    df.attrs["source"] = "test"
    return df


DAILY = {
    "naive afternoons": pd.date_range("2024-01-02 16:00", periods=30, freq="B"),
    "Hong Kong evenings": pd.date_range("2024-01-02 16:00", periods=30, freq="B", tz="Asia/Hong_Kong"),
    "zoneinfo, seconds": pd.date_range("2024-01-02 23:59", periods=30, freq="D",
                                       tz=zoneinfo.ZoneInfo("Asia/Shanghai")).as_unit("s"),
    "with NaT": pd.DatetimeIndex(["2024-01-02 10:00", None, "2024-01-04 00:00"]),
    "date objects": [datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)],
    "texts": ["2024-01-02 09:00", "2024-01-03 15:30"],
}


@pytest.mark.parametrize("kind", list(DAILY))
def test_normalize_daily_index_same_either_way(kind, forced_parse):
    df = _daily(DAILY[kind])
    before = df.copy()
    entered, fast = _parses(cw.normalize_daily_index, df)
    assert entered == (kind in ("date objects", "texts"))
    fast_coerced = coerce.coerce_historical_ohlcv(df.copy(), freq="1D")
    calls = forced_parse()
    _same_frame(fast, cw.normalize_daily_index(df))
    _same_frame(fast_coerced, coerce.coerce_historical_ohlcv(df.copy(), freq="1D"))
    assert len(calls) == 2
    pd.testing.assert_frame_equal(df, before)


def test_a_rebound_pd_is_still_asked_to_parse(monkeypatch):
    calls = []

    class Pandas:
        def __getattr__(self, name):
            return getattr(pd, name)

        @staticmethod
        def to_datetime(x):
            calls.append(x)
            return pd.to_datetime(x)

    monkeypatch.setattr(cw, "pd", Pandas())
    times = _index("naive with freq")
    cw.process_intraday_timestamps(times)
    cw.normalize_daily_index(_daily(DAILY["naive afternoons"]))
    assert len(calls) == 2 and calls[0] is times
