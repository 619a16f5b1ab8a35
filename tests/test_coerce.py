import collections
import inspect

import pandas as pd
import pytest

import pelorin_data.coerce as coerce
from pelorin_data import _clockwork, fields


@pytest.fixture
def restore_coerce():
    saved = dict(vars(coerce))
    yield coerce
    for name, value in saved.items():
        setattr(coerce, name, value)


def test_module_imports_and_docs():
    assert coerce.__doc__ == "Coerce vendor-shaped frames into the Pelorin DataFrame contract."
    assert coerce.pd is pd
    assert coerce.VENDOR_BAR_TO_PX is fields.VENDOR_BAR_TO_PX
    assert coerce.PX_TO_OHLCV is fields.PX_TO_OHLCV
    assert coerce.normalize_daily_index is _clockwork.normalize_daily_index
    from typing import Dict, Optional, Union

    assert (coerce.Dict, coerce.Optional, coerce.Union) == (Dict, Optional, Union)
    assert str(inspect.signature(coerce.rename_with_map)) == "(df, mapping, *, columns=True)"
    assert str(inspect.signature(coerce.px_to_ohlcv_columns)) == "(df, extra=None)"
    assert str(inspect.signature(coerce.coerce_historical_ohlcv)) == (
        "(df, *, freq=None, output_tz=None, exchange_tz=None, frame_schema=None)"
    )
    assert coerce.coerce_historical_ohlcv.__doc__.splitlines() == [
        "coerce_historical_ohlcv(df: pd.DataFrame, *, freq: Optional[str] = None, output_tz: Optional[str] = None, "
        "exchange_tz: Optional[Union[str, Dict[str, str]]] = None, frame_schema: Optional[str] = None) "
        "-> pd.DataFrame",
        "Normalize daily index when applicable and attach ``pelorin_meta``.",
        "",
        "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` \u00d7 ``ID``.",
    ]
    assert coerce.map_px_fields_to_vendor.__doc__ == (
        "map_px_fields_to_vendor(flds, mapping: Dict[str, str]) -> list\n"
        "Translate requested PX_* fields to vendor names; raise on unknown."
    )


@pytest.fixture
def bars():
    return pd.DataFrame(
        [[1, 2, 3, 4, 5, 6, 7, 8, 9]],
        columns=["open", "high", "low", "close", "volume", "Open", "amount", "num_ticks", "num_trds"],
        index=["r0"],
    )


def test_rename_with_map_columns_and_index(bars):
    before = bars.copy()
    out = coerce.rename_with_map(bars, {"open": "O", "missing": "X"})
    assert list(out.columns)[:2] == ["O", "high"]
    for falsy in (False, 0, "", None, []):
        out = coerce.rename_with_map(bars, {"r0": "row", "open": "O"}, columns=falsy)
        assert list(out.index) == ["row"] and "open" in out.columns
    pd.testing.assert_frame_equal(bars, before)


@pytest.mark.parametrize("bad", [None, collections.OrderedDict(), [("a", "b")]])
def test_rename_with_map_refuses_non_dicts(bars, bad):
    with pytest.raises(TypeError, match="Argument 'mapping' has incorrect type"):
        coerce.rename_with_map(bars, bad)


def test_rename_vendor_bars_to_px(bars):
    out = coerce.rename_vendor_bars_to_px(bars)
    assert list(out.columns) == [
        "PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "Open", "amount", "NUM_TRDS", "NUM_TRDS",
    ]
    assert list(bars.columns)[0] == "open"


def test_rename_vendor_bars_reads_the_map_at_call_time(restore_coerce, bars):
    coerce.VENDOR_BAR_TO_PX = {"open": "FIRST"}
    assert list(coerce.rename_vendor_bars_to_px(bars).columns)[0] == "FIRST"


@pytest.mark.parametrize(
    "flds, expected",
    [([], []), (["PX_LAST", "PX_LAST"], ["close", "close"]), (("PX_OPEN", "PX_VOLUME"), ["open", "volume"]),
     (iter(["PX_HIGH"]), ["high"]), ({"PX_LOW": 1}, ["low"])],
)
def test_map_px_fields_to_vendor(flds, expected):
    assert coerce.map_px_fields_to_vendor(flds, fields.QMT_FLD_TO_VENDOR) == expected


ALLOWED = "['PX_HIGH', 'PX_LAST', 'PX_LOW', 'PX_OPEN', 'PX_VOLUME']"


@pytest.mark.parametrize(
    "flds, shown",
    [(["PX_LAST", "PX_TURNOVER", 5], "PX_TURNOVER"), ("PX_LAST", "P"), (["px_last"], "px_last"), ([7], "7")],
)
def test_map_px_fields_to_vendor_refuses_unsupported(flds, shown):
    with pytest.raises(ValueError) as err:
        coerce.map_px_fields_to_vendor(flds, fields.QMT_FLD_TO_VENDOR)
    assert str(err.value) == f"Unsupported field `{shown}`. Allowed: {ALLOWED}"


def test_map_px_fields_to_vendor_errors():
    with pytest.raises(TypeError, match="Argument 'mapping'"):
        coerce.map_px_fields_to_vendor(["PX_LAST"], None)
    with pytest.raises(TypeError):
        coerce.map_px_fields_to_vendor(5, {})
    with pytest.raises(TypeError, match="unhashable"):
        coerce.map_px_fields_to_vendor([["PX_LAST"]], fields.QMT_FLD_TO_VENDOR)


class _StrRaises:
    def __str__(self):
        raise KeyError("from __str__")


class _StrNotText:
    def __str__(self):
        return 5


@pytest.mark.parametrize("field, error, message", [(_StrRaises(), KeyError, "from __str__"),
                                                    (_StrNotText(), TypeError, "__str__ returned non-string")])
def test_an_unsupported_field_whose_text_fails_raises_that_failure(field, error, message):
    with pytest.raises(error, match=message):
        coerce.map_px_fields_to_vendor([field], fields.QMT_FLD_TO_VENDOR)


def _wide(level="DATE", values=("2024-01-02 10:00", "2024-01-03 00:00")):
    index = pd.MultiIndex.from_arrays(
        [["PX_LAST"] * len(values), pd.DatetimeIndex(list(values), tz="Asia/Hong_Kong")], names=["FLDS", level]
    )
    return pd.DataFrame({"HK.00700": [1.0] * len(values)}, index=index)


@pytest.mark.parametrize("freq", [None, "", "d", "D", "1d", "1D"])
def test_coerce_daily(freq):
    df = _wide()
    out = coerce.coerce_historical_ohlcv(df, freq=freq, frame_schema="ohlcv_wide")
    assert out is not df and "pelorin_meta" not in df.attrs
    assert out.attrs["pelorin_meta"] == {
        "freq": "1D", "index_semantics": "calendar_date", "output_tz": None, "frame_schema": "ohlcv_wide",
    }
    assert list(out.index.get_level_values("DATE")) == [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")]


@pytest.mark.parametrize("freq, recorded", [("5m", "5M"), ("1W", "1W"), ("1h", "1H")])
def test_coerce_intraday_leaves_index(freq, recorded):
    df = _wide("DATETIME")
    zones = {"HK.00700": "Asia/Hong_Kong"}
    out = coerce.coerce_historical_ohlcv(df, freq=freq, output_tz="UTC", exchange_tz=zones)
    assert out is df
    assert out.attrs["pelorin_meta"] == {
        "freq": recorded, "index_semantics": "timestamp", "output_tz": "UTC", "exchange_tz": zones,
    }
    assert out.attrs["pelorin_meta"]["exchange_tz"] is zones
    assert out.index.get_level_values("DATETIME").tz is not None


def test_coerce_daily_without_date_level_is_the_callers_frame():
    df = _wide("date")
    out = coerce.coerce_historical_ohlcv(df)
    assert out is df and out.attrs["pelorin_meta"]["index_semantics"] == "calendar_date"
    plain = pd.DataFrame({"A": [1]})
    assert coerce.coerce_historical_ohlcv(plain) is plain


@pytest.mark.parametrize("kw", ["freq", "output_tz", "frame_schema"])
@pytest.mark.parametrize("bad", [1, b"x", ["1D"]])
def test_coerce_type_rule(kw, bad):
    df = _wide()
    with pytest.raises(TypeError, match=f"Argument '{kw}'"):
        coerce.coerce_historical_ohlcv(df, **{kw: bad})
    assert "pelorin_meta" not in df.attrs


def test_coerce_looks_its_helpers_up_at_call_time(restore_coerce):
    calls = []
    coerce.normalize_daily_index = lambda df, date_level: calls.append(date_level) or df
    coerce.attach_pelorin_meta = lambda df, **kw: calls.append(kw) or "attached"
    assert coerce.coerce_historical_ohlcv(_wide()) == "attached"
    assert calls == ["DATE", {"freq": "1D", "index_semantics": "calendar_date", "output_tz": None,
                              "exchange_tz": None, "frame_schema": None}]


def test_px_to_ohlcv_columns():
    df = pd.DataFrame([[1, 2, 3, 4, 5, 6]], columns=["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME",
                                                      "PX_TURNOVER"])
    plain = ["open", "high", "low", "close", "volume"]
    assert list(coerce.px_to_ohlcv_columns(df).columns) == plain + ["PX_TURNOVER"]
    assert list(coerce.px_to_ohlcv_columns(df, {}).columns) == plain + ["PX_TURNOVER"]
    assert list(coerce.px_to_ohlcv_columns(df, {"PX_TURNOVER": "turnover"}).columns) == plain + ["turnover"]
    assert list(coerce.px_to_ohlcv_columns(df, extra={"PX_LAST": "last"}).columns)[3] == "last"
    assert list(fields.PX_TO_OHLCV.items()) == [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                                                ("PX_LAST", "close"), ("PX_VOLUME", "volume")]
    with pytest.raises(TypeError, match="Argument 'extra'"):
        coerce.px_to_ohlcv_columns(df, collections.OrderedDict())
