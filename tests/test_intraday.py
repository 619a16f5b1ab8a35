import inspect

import numpy as np
import pandas as pd
import pytest

from pelorin_data import _clockwork as cw

UTC = "UTC"
NAIVE_MESSAGE = "exchange_tz is required for output_tz='UTC' when timestamps are naive"


def naive(*texts):
    return pd.DatetimeIndex(list(texts))


def aware(zone, *texts):
    return naive(*texts).tz_localize(zone)


@pytest.fixture
def module_attr(monkeypatch):
    def rebind(name, value):
        monkeypatch.setattr(cw, name, value)

    return rebind


# ---------------------------------------------------------------- process_intraday_timestamps


@pytest.mark.parametrize(
    "output_tz, expected",
    [
        (None, "2024-03-01 09:30"),
        ("UTC", "2024-03-01 01:30"),
        ("utc", "2024-03-01 09:30"),
        ("Asia/Tokyo", "2024-03-01 09:30"),  # aware input keeps its own wall clock
        ("", "2024-03-01 09:30"),
    ],
)
def test_aware_input(output_tz, expected):
    ts = aware("Asia/Hong_Kong", "2024-03-01 09:30")
    # exchange_tz never converts aware input, even when it disagrees
    out = cw.process_intraday_timestamps(ts, exchange_tz="America/New_York", output_tz=output_tz)
    assert out.tz is None
    assert out.equals(naive(expected))
    assert str(ts.tz) == "Asia/Hong_Kong"


@pytest.mark.parametrize("output_tz", [None, "utc", "Asia/Tokyo", "", " UTC"])
def test_naive_input_without_utc_output_comes_back_as_parsed(output_tz):
    out = cw.process_intraday_timestamps(
        ["2024-03-01 09:30", "2024-03-01 09:31"], exchange_tz="Not/AZone", output_tz=output_tz
    )
    assert isinstance(out, pd.DatetimeIndex)
    assert out.equals(naive("2024-03-01 09:30", "2024-03-01 09:31"))


@pytest.mark.parametrize(
    "timestamps",
    [
        naive("2024-03-01 09:30"),
        ["2024-03-01 09:30"],
        [pd.Timestamp("2024-03-01 09:30")],
        pd.Series(naive("2024-03-01 09:30"), index=[7]),
        np.array(["2024-03-01T09:30"], dtype="datetime64[s]"),
    ],
)
def test_naive_input_placed_in_exchange_zone(timestamps):
    out = cw.process_intraday_timestamps(timestamps, exchange_tz="Asia/Hong_Kong", output_tz=UTC)
    assert isinstance(out, pd.DatetimeIndex) and out.tz is None
    assert list(out) == [pd.Timestamp("2024-03-01 01:30")]


@pytest.mark.parametrize("exchange_tz", [None, ""])
def test_naive_utc_output_needs_exchange_zone(exchange_tz):
    with pytest.raises(ValueError) as info:
        cw.process_intraday_timestamps(naive("2024-03-01 09:30"), exchange_tz=exchange_tz, output_tz=UTC)
    assert str(info.value) == NAIVE_MESSAGE
    with pytest.raises(ValueError, match="^exchange_tz is required"):
        cw.process_intraday_timestamps(naive("2024-03-01 09:30"), output_tz=UTC)


def test_new_york_gap_shifts_forward():
    out = cw.process_intraday_timestamps(["2024-03-10 02:30"], exchange_tz="America/New_York", output_tz=UTC)
    assert out.equals(naive("2024-03-10 07:00"))


def test_new_york_repeated_hour_inferred_from_order():
    local = [f"2024-11-03 {hm}" for hm in ("00:30", "01:00", "01:30", "01:00", "01:30", "02:00")]
    out = cw.process_intraday_timestamps(local, exchange_tz="America/New_York", output_tz=UTC)
    expected = [f"2024-11-03 {hm}" for hm in ("04:30", "05:00", "05:30", "06:00", "06:30", "07:00")]
    assert out.equals(naive(*expected))


def test_lone_repeated_hour_raises_the_dependency_error():
    # pytz's AmbiguousTimeError under pandas 2, a ValueError under pandas 3
    with pytest.raises(Exception, match="^Cannot infer dst time from 2024-11-03 01:30:00"):
        cw.process_intraday_timestamps(["2024-11-03 01:30"], exchange_tz="America/New_York", output_tz=UTC)


def test_invalid_zone_raises_only_when_used():
    with pytest.raises(KeyError, match="Not/AZone"):
        cw.process_intraday_timestamps(["2024-03-01 09:30"], exchange_tz="Not/AZone", output_tz=UTC)
    assert cw.process_intraday_timestamps(["2024-03-01 09:30"], exchange_tz="Not/AZone").equals(
        naive("2024-03-01 09:30")
    )


def test_unparsable_timestamps_raise_the_parse_error():
    with pytest.raises(ValueError, match="garbage"):
        cw.process_intraday_timestamps(["2024-03-01", "garbage"])


def test_nat_survives():
    out = cw.process_intraday_timestamps(["2024-03-01 09:30", None], exchange_tz="Asia/Tokyo", output_tz=UTC)
    assert out[0] == pd.Timestamp("2024-03-01 00:30") and out[1] is pd.NaT


ZONE_FUNCTIONS = [
    (cw.process_intraday_timestamps, lambda: (naive("2024-03-01"),)),
    (cw.convert_intraday_time_values, lambda: (pd.Series(naive("2024-03-01")),)),
    (cw.apply_intraday_index_level, lambda: (tokyo_frame(), "DATETIME")),
]


class Text(str):
    pass


@pytest.mark.parametrize("function, args", ZONE_FUNCTIONS)
@pytest.mark.parametrize("param", ["exchange_tz", "output_tz"])
@pytest.mark.parametrize("bad", [{"AAPL": "Asia/Tokyo"}, 0, b"UTC", Text("UTC")])
def test_zone_arguments_are_exact_text(function, args, param, bad):
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected str, got "):
        function(*args(), **{param: bad})


@pytest.mark.parametrize("function, args", ZONE_FUNCTIONS)
def test_zone_arguments_are_keyword_only(function, args):
    with pytest.raises(TypeError, match="positional argument"):
        function(*args(), "Asia/Tokyo", "UTC")
    params = inspect.signature(function).parameters
    assert params["exchange_tz"].kind is inspect.Parameter.KEYWORD_ONLY
    assert params["output_tz"].kind is inspect.Parameter.KEYWORD_ONLY
    assert params["exchange_tz"].default is None and params["output_tz"].default is None


def test_process_reads_pd_through_module(module_attr):
    class FakePd:
        @staticmethod
        def to_datetime(x):
            return ["parsed", x]

        @staticmethod
        def DatetimeIndex(x):
            return pd.DatetimeIndex(["2024-03-01 09:30"])

    module_attr("pd", FakePd)
    assert cw.process_intraday_timestamps("anything").equals(naive("2024-03-01 09:30"))


# ---------------------------------------------------------------- convert_intraday_time_values


@pytest.mark.parametrize("output_tz", [None, "utc", "Asia/Tokyo"])
def test_convert_without_utc_returns_the_same_object(output_tz):
    values = pd.Series(naive("2024-03-01 09:30"))
    assert cw.convert_intraday_time_values(values, exchange_tz="Asia/Tokyo", output_tz=output_tz) is values
    sentinel = object()  # nothing is even looked at
    assert cw.convert_intraday_time_values(sentinel) is sentinel


def test_convert_to_utc_keeps_row_index():
    row_index = pd.Index([30, 10, 20], name="row")
    values = pd.Series(naive("2024-03-01 09:30", "2024-03-01 09:31", "2024-03-01 09:32"), index=row_index)
    out = cw.convert_intraday_time_values(values, exchange_tz="Asia/Tokyo", output_tz=UTC)
    assert isinstance(out, pd.Series) and out is not values
    assert out.index.equals(row_index)
    assert list(out) == [pd.Timestamp(f"2024-03-01 00:3{i}") for i in range(3)]
    assert values.iloc[0] == pd.Timestamp("2024-03-01 09:30")


def test_convert_frame_column_and_aware_values():
    frame = pd.DataFrame({"t": aware("Asia/Hong_Kong", "2024-03-01 09:30")}, index=["a"])
    out = cw.convert_intraday_time_values(frame["t"], output_tz=UTC)
    assert list(out.index) == ["a"] and out.iloc[0] == pd.Timestamp("2024-03-01 01:30")
    assert frame["t"].dt.tz is not None


def test_convert_needs_a_row_index():
    with pytest.raises(AttributeError, match="index"):
        cw.convert_intraday_time_values(
            np.array(["2024-03-01T09:30"], "M8[m]"), exchange_tz="Asia/Tokyo", output_tz=UTC
        )
    # a list's `index` is its method, which pandas refuses as a row index
    with pytest.raises(TypeError):
        cw.convert_intraday_time_values(["2024-03-01 09:30"], exchange_tz="Asia/Tokyo", output_tz=UTC)


def test_convert_naive_without_zone_raises():
    with pytest.raises(ValueError, match=f"^{NAIVE_MESSAGE}$"):
        cw.convert_intraday_time_values(pd.Series(naive("2024-03-01")), output_tz=UTC)


def test_convert_calls_process_through_module(module_attr):
    seen = {}

    def process(timestamps, *, exchange_tz=None, output_tz=None):
        seen.update(timestamps=timestamps, exchange_tz=exchange_tz, output_tz=output_tz)
        return naive("2000-01-01")

    module_attr("process_intraday_timestamps", process)
    out = cw.convert_intraday_time_values(pd.Series(naive("2024-03-01"), index=[5]), output_tz=UTC)
    assert list(out) == [pd.Timestamp("2000-01-01")] and list(out.index) == [5]
    assert isinstance(seen["timestamps"], pd.DatetimeIndex)
    assert seen["exchange_tz"] is None and seen["output_tz"] == UTC


# ---------------------------------------------------------------- apply_intraday_index_level


def tokyo_frame(order=None, repeat=1):
    stamps = aware("Asia/Tokyo", "2024-03-01 09:00", "2024-03-01 10:00", "2024-03-01 11:00")
    stamps = stamps.repeat(repeat)
    index = pd.MultiIndex.from_product([["PX_LAST", "PX_VOLUME"], stamps], names=["FLDS", "DATETIME"])
    frame = pd.DataFrame(
        {"7203 JT": np.arange(len(index), dtype=float), "6758 JT": -np.arange(len(index))}, index=index
    )
    if order is not None:
        frame = frame.iloc[order]
    return frame


def expected_rows(frame):
    return [(f, t.tz_convert("UTC").tz_localize(None)) for f, t in frame.index]


@pytest.mark.parametrize(
    "order, repeat",
    [
        (None, 1),
        ([5, 0, 3, 1, 4, 2], 1),  # rows out of order
        ([1, 4, 0, 3, 2, 5], 1),  # interleaved by time
        (None, 3),  # many rows share each timestamp
        ([17, 0, 9, 9, 3, 12, 1, 1], 3),  # repeated rows, shuffled
    ],
)
def test_apply_tokyo_level_to_utc(order, repeat):
    df = tokyo_frame(order, repeat)
    before = df.copy(deep=True)
    out = cw.apply_intraday_index_level(df, "DATETIME", output_tz=UTC)

    assert out is not df
    assert list(out.index) == expected_rows(df)
    assert out.index.names == ["FLDS", "DATETIME"]
    assert out.index.get_level_values("DATETIME").tz is None
    assert list(out.columns) == list(df.columns)
    np.testing.assert_array_equal(out.to_numpy(), df.to_numpy())
    # the input keeps its index and values
    pd.testing.assert_frame_equal(df, before)
    assert df.index.get_level_values("DATETIME").tz is not None


def test_apply_exchange_local_output_drops_zone_only():
    df = tokyo_frame()
    out = cw.apply_intraday_index_level(df, level_name="DATETIME")
    assert [t for _, t in out.index] == [t.tz_localize(None) for _, t in df.index]


def test_apply_level_in_any_position_and_naive_values():
    index = pd.MultiIndex.from_arrays(
        [naive("2024-11-03 01:30", "2024-11-03 01:30", "2024-11-03 01:30"), ["a", "b", "c"], [1, 2, 3]],
        names=["DATETIME", "FLDS", "N"],
    )
    df = pd.DataFrame({"x": [1, 2, 3]}, index=index)
    out = cw.apply_intraday_index_level(df, "DATETIME", exchange_tz="Asia/Shanghai", output_tz=UTC)
    assert list(out.index) == [
        (pd.Timestamp("2024-11-02 17:30"), "a", 1),
        (pd.Timestamp("2024-11-02 17:30"), "b", 2),
        (pd.Timestamp("2024-11-02 17:30"), "c", 3),
    ]
    assert out.index.names == ["DATETIME", "FLDS", "N"]


def test_apply_values_that_collide_after_processing():
    # 02:30 does not exist in New York and shifts onto 03:00.
    index = pd.MultiIndex.from_arrays(
        [["A", "A", "B"], naive("2024-03-10 02:30", "2024-03-10 03:00", "2024-03-10 02:30")], names=["FLDS", "DATETIME"]
    )
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0]}, index=index)
    out = cw.apply_intraday_index_level(df, "DATETIME", exchange_tz="America/New_York", output_tz=UTC)
    assert list(out.index) == [("A", pd.Timestamp("2024-03-10 07:00"))] * 2 + [("B", pd.Timestamp("2024-03-10 07:00"))]
    assert list(out["x"]) == [1.0, 2.0, 3.0]


def test_apply_keeps_attrs():
    df = tokyo_frame()
    df.attrs["pelorin_meta"] = {"freq": "1H"}
    out = cw.apply_intraday_index_level(df, "DATETIME", output_tz=UTC)
    assert out.attrs["pelorin_meta"] == {"freq": "1H"}


def test_apply_errors_leave_input_alone():
    df = tokyo_frame()
    before = df.copy(deep=True)
    with pytest.raises(KeyError):
        cw.apply_intraday_index_level(df, "DATE")
    naive_df = df.set_axis(df.index.set_levels(df.index.levels[1].tz_localize(None), level=1))
    with pytest.raises(ValueError, match=f"^{NAIVE_MESSAGE}$"):
        cw.apply_intraday_index_level(naive_df, "DATETIME", output_tz=UTC)
    with pytest.raises(TypeError, match="multi-level row index"):
        cw.apply_intraday_index_level(df.droplevel("FLDS"), "DATETIME")
    with pytest.raises(TypeError, match=r"^Argument 'level_name' has incorrect type \(expected str, got int\)"):
        cw.apply_intraday_index_level(df, 1)
    pd.testing.assert_frame_equal(df, before)


def test_apply_calls_process_through_module(module_attr):
    df = tokyo_frame()
    module_attr("process_intraday_timestamps", lambda values, **zones: values.tz_localize(None) + pd.Timedelta("1D"))
    out = cw.apply_intraday_index_level(df, "DATETIME")
    assert [t for _, t in out.index] == [t.tz_localize(None) + pd.Timedelta("1D") for _, t in df.index]
    module_attr("process_intraday_timestamps", lambda values, **zones: values[:2])
    with pytest.raises(ValueError):
        cw.apply_intraday_index_level(df, "DATETIME")


@pytest.mark.parametrize(
    "name, doc",
    [
        (
            "process_intraday_timestamps",
            (
                "process_intraday_timestamps(timestamps: pd.DatetimeIndex, *, exchange_tz: Optional[str] = None, "
                "output_tz: Optional[str] = None) -> pd.DatetimeIndex\n"
                "Normalize intraday timestamps per the index/timezone contract."
            ),
        ),
        (
            "convert_intraday_time_values",
            (
                "convert_intraday_time_values(values, *, exchange_tz: Optional[str] = None, "
                "output_tz: Optional[str] = None)\n"
                "Convert a naive intraday timestamp column/series when ``output_tz='UTC'``."
            ),
        ),
        (
            "apply_intraday_index_level",
            (
                "apply_intraday_index_level(df: pd.DataFrame, level_name: str, *, exchange_tz: Optional[str] = None, "
                "output_tz: Optional[str] = None) -> pd.DataFrame"
            ),
        ),
    ],
)
def test_docstrings(name, doc):
    assert getattr(cw, name).__doc__ == doc
