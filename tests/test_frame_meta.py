import inspect

import pandas as pd
import pytest

from pelorin_data import _clockwork as cw


@pytest.fixture
def restore_clockwork():
    saved = dict(vars(cw))
    yield cw
    for name, value in saved.items():
        setattr(cw, name, value)


def test_module_docstring_and_constant():
    assert cw.__doc__ == "Shared time/index helpers for historical data channels."
    assert cw.DAILY_FREQ == "1D"
    assert cw.pd is pd


@pytest.mark.parametrize("freq", [None, "1D", "D", "1d", "d"])
def test_daily_frequencies(freq):
    assert cw.is_intraday_freq(freq) is False
    assert cw.index_time_level(freq) == "DATE"


@pytest.mark.parametrize("freq", ["1M", "1m", "5M", "1H", "60m", "", "1W", "ß", "\ud800"])
def test_intraday_frequencies(freq):
    assert cw.is_intraday_freq(freq) is True
    assert cw.index_time_level(freq) == "DATETIME"


def test_rebinding_daily_freq_changes_the_rule(restore_clockwork):
    cw.DAILY_FREQ = "1B"
    assert cw.is_intraday_freq("1b") is False
    assert cw.is_intraday_freq("1D") is True
    assert cw.is_intraday_freq("D") is False


def test_index_time_level_calls_is_intraday_freq_through_the_module(restore_clockwork):
    seen = []
    cw.is_intraday_freq = lambda freq: seen.append(freq) or True
    assert cw.index_time_level("1D") == "DATETIME"
    assert seen == ["1D"]


@pytest.mark.parametrize("fn", [cw.is_intraday_freq, cw.index_time_level])
@pytest.mark.parametrize("bad", [1, 1.5, b"1D", ["1D"], type("S", (str,), {})("1D")])
def test_freq_type_rule(fn, bad):
    with pytest.raises(TypeError, match=r"^Argument 'freq' has incorrect type \(expected str, got "):
        fn(bad)


def test_make_pelorin_meta_minimal_and_full():
    assert list(cw.make_pelorin_meta("1D", index_semantics="calendar_date").items()) == [
        ("freq", "1D"), ("index_semantics", "calendar_date"), ("output_tz", None),
    ]
    zones = {"HK.00700": "Asia/Hong_Kong"}
    meta = cw.make_pelorin_meta("5m", index_semantics="timestamp", output_tz="UTC", exchange_tz=zones,
                                frame_schema="ohlcv_wide")
    assert list(meta) == ["freq", "index_semantics", "output_tz", "exchange_tz", "frame_schema"]
    assert meta["freq"] == "5m" and meta["exchange_tz"] is zones
    empty = cw.make_pelorin_meta(freq="1D", index_semantics="x", exchange_tz={}, frame_schema="")
    assert empty["exchange_tz"] == {} and empty["frame_schema"] == ""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {"index_semantics": "timestamp"}),
        (("1D",), {}),
        ((), {"index_semantics": "x"}),
        (("1D", "x"), {}),
        (("1D",), {"index_semantics": "x", "bogus": 1}),
        (("1D",), {"index_semantics": 1}),
        (("1D",), {"index_semantics": "x", "output_tz": 1}),
        (("1D",), {"index_semantics": "x", "frame_schema": b"x"}),
    ],
)
def test_make_pelorin_meta_errors(args, kwargs):
    with pytest.raises(TypeError):
        cw.make_pelorin_meta(*args, **kwargs)


def test_signatures():
    sig = inspect.signature(cw.make_pelorin_meta)
    assert str(sig) == "(freq, *, index_semantics, output_tz=None, exchange_tz=None, frame_schema=None)"
    assert str(inspect.signature(cw.attach_pelorin_meta)) == "(df, **kwargs)"
    assert str(inspect.signature(cw.normalize_daily_index)) == "(df, date_level='DATE')"
    assert cw.normalize_daily_index.__doc__ == (
        'normalize_daily_index(df: pd.DataFrame, date_level: str = "DATE") -> pd.DataFrame\n'
        "Ensure daily index level is naive calendar dates (no timezone)."
    )
    assert cw.attach_pelorin_meta.__doc__ == "attach_pelorin_meta(df: pd.DataFrame, **kwargs) -> pd.DataFrame"


def test_attach_replaces_the_record_in_place():
    df = pd.DataFrame({"A": [1.0]})
    assert cw.attach_pelorin_meta(df, freq="1D", index_semantics="calendar_date", frame_schema="x") is df
    out = cw.attach_pelorin_meta(df=df, freq="5M", index_semantics="timestamp")
    assert out is df
    assert df.attrs["pelorin_meta"] == {"freq": "5M", "index_semantics": "timestamp", "output_tz": None}


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {"index_semantics": "x"}), (("1D",), {"freq": "1D", "index_semantics": "x"}),
     ((), {"freq": "1D", "index_semantics": "x", "bogus": 1}), ((), {"freq": None, "index_semantics": "x"})],
)
def test_attach_errors_leave_attrs_alone(args, kwargs):
    df = pd.DataFrame({"A": [1.0]})
    df.attrs["pelorin_meta"] = {"old": True}
    with pytest.raises(TypeError):
        cw.attach_pelorin_meta(df, *args, **kwargs)
    assert df.attrs == {"pelorin_meta": {"old": True}}


def test_attach_calls_make_pelorin_meta_through_the_module(restore_clockwork):
    cw.make_pelorin_meta = lambda **kw: {"custom": kw}
    df = cw.attach_pelorin_meta(pd.DataFrame(), a=1)
    assert df.attrs["pelorin_meta"] == {"custom": {"a": 1}}


def _daily(values, names=("FLDS", "DATE")):
    index = pd.MultiIndex.from_arrays([["PX_LAST"] * len(values), values], names=list(names))
    return pd.DataFrame({"AAA": range(len(values)), "BBB": range(10, 10 + len(values))}, index=index)


def test_normalize_keeps_wall_clock_dates():
    aware = pd.DatetimeIndex([pd.Timestamp("2024-01-02 00:00", tz="Asia/Shanghai"),
                              pd.Timestamp("2024-01-03 23:59", tz="Asia/Shanghai")])
    df = _daily(aware)
    before = df.copy()
    out = cw.normalize_daily_index(df)
    assert list(out.index.names) == ["FLDS", "DATE"]
    assert list(out.index.get_level_values("DATE")) == [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")]
    assert out.index.get_level_values("DATE").tz is None
    assert list(out.columns) == ["AAA", "BBB"]
    pd.testing.assert_frame_equal(df, before)


def test_normalize_naive_times_texts_and_level_order():
    out = cw.normalize_daily_index(_daily([pd.Timestamp("2024-01-02 15:30")]))
    assert out.index[0] == ("PX_LAST", pd.Timestamp("2024-01-02"))
    flipped = _daily(["2024-01-02", "2024-01-03"]).swaplevel()
    out = cw.normalize_daily_index(flipped, date_level="DATE")
    assert list(out.index.names) == ["DATE", "FLDS"]
    assert out.index[1] == (pd.Timestamp("2024-01-03"), "PX_LAST")


def test_normalize_other_level_name():
    out = cw.normalize_daily_index(_daily(["2024-01-02 10:00"], names=("FLDS", "day")), "day")
    assert out.index.get_level_values("day")[0] == pd.Timestamp("2024-01-02")


def test_normalize_errors():
    df = _daily(["2024-01-02"])
    with pytest.raises(KeyError):
        cw.normalize_daily_index(df, date_level="DATETIME")
    with pytest.raises((ValueError, pd.errors.ParserError)):
        cw.normalize_daily_index(_daily(["not a date"]))
    unnamed = pd.DataFrame({"A": [1]}, index=pd.MultiIndex.from_arrays([["x"], ["2024-01-02"]], names=[None, "DATE"]))
    with pytest.raises(KeyError):
        cw.normalize_daily_index(unnamed)
    with pytest.raises(TypeError, match="Argument 'date_level'"):
        cw.normalize_daily_index(df, None)
    pd.testing.assert_frame_equal(df, _daily(["2024-01-02"]))
