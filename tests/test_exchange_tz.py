import inspect
import zoneinfo
from collections import OrderedDict

import pandas as pd
import pytest

from pelorin_data import _clockwork as cw


@pytest.fixture
def module_attr(monkeypatch):
    """Rebind a module attribute for one test."""

    def rebind(name, value):
        monkeypatch.setattr(cw, name, value)

    return rebind


# ---------------------------------------------------------------- infer_exchange_tz


@pytest.mark.parametrize(
    "ticker, zone",
    [
        # market prefixes, any letter case
        ("HK.00700", "Asia/Hong_Kong"),
        ("hk.00700", "Asia/Hong_Kong"),
        ("US.AAPL", "America/New_York"),
        ("SH.600000", "Asia/Shanghai"),
        ("SZ.000001", "Asia/Shanghai"),
        ("CN.000300", "Asia/Shanghai"),
        ("SG.D05", "Asia/Singapore"),
        ("JP.7203", "Asia/Tokyo"),
        ("MY.1155", "Asia/Kuala_Lumpur"),
        ("CA.RY", "America/Toronto"),
        ("au.bhp", "Australia/Sydney"),
        # markers
        ("700.HK", "Asia/Hong_Kong"),
        ("700 HK Equity", "Asia/Hong_Kong"),
        ("AAPL US Equity", "America/New_York"),
        ("aapl us equity", "America/New_York"),
        ("IBM US EQUITYX", "America/New_York"),  # " US EQUITY" needs no trailing blank, " US " does
        ("ESZ4 CME Comdty", "America/Chicago"),
        ("ZC.CBOT.H24", "America/Chicago"),
        ("gc.comex.z24", "America/Chicago"),
        ("CL NYMEX X", "America/Chicago"),
        # overlaps settled by precedence
        ("HK.CME.", "Asia/Hong_Kong"),
        ("US.X CME Y", "America/New_York"),
        ("X CME HK Equity", "America/Chicago"),
        ("X.CBOT. US Equity", "America/Chicago"),
        ("5 HK US Equity", "Asia/Hong_Kong"),
        ("5.HK US Equity", "Asia/Hong_Kong"),
        # only the part before the first dot is a prefix
        ("XX.HK.1", "Asia/Hong_Kong"),
        ("X.US.1", None),
        ("\ud800.HK\udfff", "Asia/Hong_Kong"),  # lone surrogates do not get in the way
    ],
)
def test_infer_exchange_tz(ticker, zone):
    assert cw.infer_exchange_tz(ticker) == zone


@pytest.mark.parametrize(
    "ticker",
    ["AAPL", "AAPL.US", "IBM US", "CL.NYMEX", "", "CME", " CME", "HKEX", "USD", ".", "HK", "HK 700", "\ud800", "é.ü"],
)
def test_infer_exchange_tz_unknown_is_none(ticker):
    assert cw.infer_exchange_tz(ticker) is None


def test_infer_exchange_tz_upper_cases_like_python():
    # The long s upper-cases to S, so these are Futu codes; the Kelvin sign stays
    # itself and is no K.
    assert cw.infer_exchange_tz("u\u017f.x") == "America/New_York"
    assert cw.infer_exchange_tz("\u017fg.d05") == "Asia/Singapore"
    assert cw.infer_exchange_tz("h\u212a.700") is None
    assert cw.infer_exchange_tz("x c\u212ame y") is None


@pytest.mark.parametrize("ticker", [None, 700, b"HK.700", ["HK.700"]])
def test_infer_exchange_tz_refuses_non_text(ticker):
    with pytest.raises(TypeError, match=r"Argument 'ticker' has incorrect type \(expected str, got "):
        cw.infer_exchange_tz(ticker)


def test_ticker_str_subclass_refused():
    class Ticker(str):
        pass

    for f, args in [
        (cw.infer_exchange_tz, ()),
        (cw.resolve_ticker_exchange_tz, (None,)),
        (cw.lookup_ticker_exchange_tz, ()),
    ]:
        with pytest.raises(TypeError, match="got Ticker"):
            f(Ticker("HK.700"), *args)


# ---------------------------------------------------------------- resolve_ticker_exchange_tz


def tokyo_index():
    return pd.DatetimeIndex(["2024-03-01 09:00"]).tz_localize("Asia/Tokyo")


def test_resolve_prefers_index_zone():
    assert cw.resolve_ticker_exchange_tz("HK.00700", tokyo_index()) == "Asia/Tokyo"
    assert cw.resolve_ticker_exchange_tz(ticker="AAPL", timestamps=tokyo_index()) == "Asia/Tokyo"


@pytest.mark.parametrize(
    "timestamps",
    [
        pd.DatetimeIndex(["2024-03-01 09:00"]),
        [pd.Timestamp("2024-03-01 09:00", tz="Asia/Tokyo")],  # a list has no tz: guess
        pd.Series(pd.DatetimeIndex(["2024-03-01"]).tz_localize("Asia/Tokyo")),  # nor has a series
        None,
    ],
)
def test_resolve_falls_back_to_guess(timestamps):
    assert cw.resolve_ticker_exchange_tz("700.HK", timestamps) == "Asia/Hong_Kong"
    assert cw.resolve_ticker_exchange_tz("AAPL", timestamps) is None


def test_resolve_returns_text_of_any_zone():
    class Stamps:
        tz = zoneinfo.ZoneInfo("Europe/London")

    zone = cw.resolve_ticker_exchange_tz("AAPL", Stamps())
    assert type(zone) is str and zone == "Europe/London"
    utc = pd.DatetimeIndex(["2024-03-01"], tz="UTC")
    assert cw.resolve_ticker_exchange_tz("AAPL", utc) == "UTC"


def test_resolve_propagates_non_attribute_errors():
    class Broken:
        @property
        def tz(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        cw.resolve_ticker_exchange_tz("AAPL", Broken())


def test_resolve_calls_infer_through_module(module_attr):
    module_attr("infer_exchange_tz", lambda ticker: "Zone/" + ticker)
    assert cw.resolve_ticker_exchange_tz("abc", None) == "Zone/abc"
    module_attr("infer_exchange_tz", lambda ticker: 5)
    with pytest.raises(TypeError, match="str or None"):
        cw.resolve_ticker_exchange_tz("abc", None)


def test_resolve_requires_both_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'timestamps'"):
        cw.resolve_ticker_exchange_tz("AAPL")


# ---------------------------------------------------------------- lookup_ticker_exchange_tz


class ZoneDict(dict):
    pass


@pytest.mark.parametrize("mapping_type", [dict, ZoneDict, OrderedDict])
def test_lookup_mapping_hit_wins(mapping_type):
    setting = mapping_type({"HK.00700": "Asia/Tokyo", "AAPL": None})
    assert cw.lookup_ticker_exchange_tz("HK.00700", setting, pd.DatetimeIndex([], tz="UTC")) == "Asia/Tokyo"
    assert cw.lookup_ticker_exchange_tz("AAPL US Equity", setting) == "America/New_York"
    assert cw.lookup_ticker_exchange_tz("AAPL", setting, tokyo_index()) is None  # mapped None is kept


def test_lookup_mapping_keys_match_exactly():
    setting = {"hk.00700": "Asia/Tokyo"}
    assert cw.lookup_ticker_exchange_tz("HK.00700", setting) == "Asia/Hong_Kong"
    assert cw.lookup_ticker_exchange_tz("hk.00700", setting) == "Asia/Tokyo"


def test_lookup_mapping_miss_falls_back_to_index_then_guess():
    setting = {"OTHER": "Asia/Singapore"}
    assert cw.lookup_ticker_exchange_tz("AAPL US Equity", setting, tokyo_index()) == "Asia/Tokyo"
    assert cw.lookup_ticker_exchange_tz("AAPL US Equity", setting, pd.DatetimeIndex([])) == "America/New_York"
    assert cw.lookup_ticker_exchange_tz("AAPL US Equity", {}) == "America/New_York"
    assert cw.lookup_ticker_exchange_tz("AAPL", setting) is None


def test_lookup_dict_subclass_own_lookup_is_honoured():
    class Everywhere(dict):
        def __contains__(self, key):
            return True

        def __missing__(self, key):
            return "Asia/Seoul"

    assert cw.lookup_ticker_exchange_tz("AAPL", Everywhere()) == "Asia/Seoul"


@pytest.mark.parametrize("ticker", ["AAPL", "HK.00700", "ZC.CBOT.H24"])
def test_lookup_single_zone_applies_to_every_ticker(ticker):
    assert cw.lookup_ticker_exchange_tz(ticker, "Asia/Singapore", tokyo_index()) == "Asia/Singapore"
    assert cw.lookup_ticker_exchange_tz(ticker=ticker, exchange_tz="Asia/Singapore") == "Asia/Singapore"


def test_lookup_single_zone_given_as_object_comes_back_as_text():
    zone = cw.lookup_ticker_exchange_tz("AAPL", zoneinfo.ZoneInfo("Asia/Tokyo"))
    assert type(zone) is str and zone == "Asia/Tokyo"


@pytest.mark.parametrize("falsy", [None, "", 0, []])
def test_lookup_falsy_setting_behaves_as_none(falsy):
    assert cw.lookup_ticker_exchange_tz("700.HK", falsy) == "Asia/Hong_Kong"
    assert cw.lookup_ticker_exchange_tz("700.HK", falsy, tokyo_index()) == "Asia/Tokyo"


@pytest.mark.parametrize("bad", [zoneinfo.ZoneInfo("Asia/Tokyo"), 9, ["Asia/Tokyo"]])
def test_lookup_refuses_non_text_result(bad):
    with pytest.raises(TypeError, match="`AAPL` must be str or None"):
        cw.lookup_ticker_exchange_tz("AAPL", {"AAPL": bad})


def test_lookup_calls_siblings_through_module(module_attr):
    calls = []

    def resolve(ticker, timestamps):
        calls.append(("resolve", ticker, timestamps))
        return "Res/zone"

    def infer(ticker):
        calls.append(("infer", ticker))
        return "Inf/zone"

    module_attr("resolve_ticker_exchange_tz", resolve)
    module_attr("infer_exchange_tz", infer)
    assert cw.lookup_ticker_exchange_tz("T", None, "stamps") == "Res/zone"
    assert cw.lookup_ticker_exchange_tz("T", {"U": "x"}) == "Inf/zone"
    assert calls == [("resolve", "T", "stamps"), ("infer", "T")]
    module_attr("infer_exchange_tz", lambda ticker: b"zone")
    with pytest.raises(TypeError, match="got bytes"):
        cw.lookup_ticker_exchange_tz("T")


def test_lookup_signature():
    params = inspect.signature(cw.lookup_ticker_exchange_tz).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("ticker", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("exchange_tz", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("timestamps", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
    ]


# ---------------------------------------------------------------- summarize_exchange_tz_meta


def test_summarize_collapses_shared_zone():
    assert cw.summarize_exchange_tz_meta({}) is None
    assert cw.summarize_exchange_tz_meta({"A": "Asia/Tokyo", "B": "Asia/Tokyo"}) == "Asia/Tokyo"
    assert cw.summarize_exchange_tz_meta({"A": None, "B": None}) is None


def test_summarize_mixed_zones_give_a_distinct_equal_dict():
    by_ticker = {"A": "Asia/Tokyo", "B": "Asia/Hong_Kong", "C": None}
    out = cw.summarize_exchange_tz_meta(exchange_tz_by_ticker=by_ticker)
    assert out == by_ticker and out is not by_ticker and type(out) is dict
    assert list(out) == ["A", "B", "C"]
    out["D"] = "x"
    assert "D" not in by_ticker


@pytest.mark.parametrize("bad", [None, ZoneDict(A="Asia/Tokyo"), OrderedDict(), [("A", "x")], "Asia/Tokyo"])
def test_summarize_refuses_anything_but_a_plain_dict(bad):
    with pytest.raises(TypeError, match=r"Argument 'exchange_tz_by_ticker' has incorrect type \(expected dict, got "):
        cw.summarize_exchange_tz_meta(bad)


def test_summarize_unhashable_values_raise_the_host_error():
    by_ticker = {"A": ["Asia/Tokyo"]}
    with pytest.raises(TypeError, match="unhashable"):
        cw.summarize_exchange_tz_meta(by_ticker)
    assert by_ticker == {"A": ["Asia/Tokyo"]}


# ---------------------------------------------------------------- docstrings


@pytest.mark.parametrize(
    "name, doc",
    [
        (
            "infer_exchange_tz",
            (
                "infer_exchange_tz(ticker: str) -> Optional[str]\n"
                "Best-effort exchange timezone from ticker naming conventions."
            ),
        ),
        (
            "resolve_ticker_exchange_tz",
            (
                "resolve_ticker_exchange_tz(ticker: str, timestamps: pd.DatetimeIndex) -> Optional[str]\n"
                "Exchange IANA zone for a ticker: index tz when aware, else ticker heuristics."
            ),
        ),
        (
            "lookup_ticker_exchange_tz",
            (
                "lookup_ticker_exchange_tz(ticker: str, exchange_tz: Optional[Union[str, Dict[str, str]]] = None, "
                "timestamps: Optional[pd.DatetimeIndex] = None) -> Optional[str]\n"
                "Resolve exchange zone for one ticker from explicit param or heuristics."
            ),
        ),
        (
            "summarize_exchange_tz_meta",
            (
                "summarize_exchange_tz_meta(exchange_tz_by_ticker: Dict[str, str]) -> "
                "Optional[Union[str, Dict[str, str]]]\n"
                "Collapse per-ticker zones to a string when all tickers share one zone."
            ),
        ),
    ],
)
def test_docstrings(name, doc):
    assert getattr(cw, name).__doc__ == doc
