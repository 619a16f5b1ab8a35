"""The compiled functions take shortcuts for their common inputs (ASCII text, plain dicts and
lists, their own sibling functions, the catalog's own records); every input that falls outside a
shortcut must still give what the plain rules give. These tests hold both sides to one answer."""

import builtins
import copy
import dataclasses
import sys
import types

import oracles
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pelorin_data.capabilities as cap
import pelorin_data.coerce as coerce
import pelorin_data.from_qmt.statement_tables as tables
from pelorin_data import _clockwork as cw
from pelorin_data import fields

# ---------------------------------------------------------------- frequencies


class LooseEq(str):
    """A DAILY_FREQ whose own __eq__ says every text is daily."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "daily, freq, intraday",
    [
        ("1D", "1d", False),
        ("1D", "ß", True),  # "SS"
        ("SS", "ß", False),  # non-ASCII text is upper-cased as Python does
        ("ÄD", "äd", False),
        ("ÄD", "AD", True),  # an ASCII text never equals a non-ASCII daily code
        ("1D", "\ud800", True),  # a lone surrogate takes the general path without crashing
        ("\ud800", "\ud800", False),
    ],
)
def test_is_intraday_freq_outside_ascii(monkeypatch, daily, freq, intraday):
    monkeypatch.setattr(cw, "DAILY_FREQ", daily)
    assert cw.is_intraday_freq(freq) is intraday


def test_is_intraday_freq_honours_a_daily_code_with_its_own_eq(monkeypatch):
    monkeypatch.setattr(cw, "DAILY_FREQ", LooseEq("1D"))
    assert cw.is_intraday_freq("5m") is False


class Intervals:
    """A mapping that is not a dict: the lookup must go through its own protocol."""

    def __init__(self, d):
        self.d = d

    def __contains__(self, key):
        return key in self.d

    def __getitem__(self, key):
        return self.d[key]

    def __iter__(self):
        return iter(self.d)


@pytest.mark.parametrize("freq", ["5m", "5M", "1h"])
def test_yf_interval_for_freq_with_a_mapping_that_is_not_a_dict(monkeypatch, freq):
    monkeypatch.setattr(cw, "YF_INTERVAL_MAP", Intervals({"5M": "five", "1H": "hour"}))
    assert cw.yf_interval_for_freq(freq) == {"5M": "five", "1H": "hour"}[freq.upper()]


def test_yf_interval_for_freq_returns_the_maps_value_for_either_case(monkeypatch):
    value = object()
    monkeypatch.setattr(cw, "YF_INTERVAL_MAP", {"5M": value})
    assert cw.yf_interval_for_freq("5m") is value and cw.yf_interval_for_freq("5M") is value


class Folded(str):
    """A key equal to any text that matches it case-insensitively, hashing as its upper-case form."""

    def __eq__(self, other):
        return isinstance(other, str) and str.upper(self) == str.upper(other)

    def __hash__(self):
        return hash(str.upper(self))


@pytest.mark.parametrize("mapping", [{Folded("5m"): "folded"}, {Folded("1h"): "a", "5M": "b"}, {"2M": "two", "5M": "x"}])
@pytest.mark.parametrize("freq", ["5m", "1h", "2m", "5M"])
def test_yf_interval_for_freq_looks_keys_up_as_the_dict_does(monkeypatch, mapping, freq):
    monkeypatch.setattr(cw, "YF_INTERVAL_MAP", mapping)
    if freq.upper() in mapping:
        assert cw.yf_interval_for_freq(freq) is mapping[freq.upper()]
    else:
        with pytest.raises(ValueError, match="Unsupported intraday freq"):
            cw.yf_interval_for_freq(freq)


# ---------------------------------------------------------------- exchange zones

reference_zone = oracles.infer_exchange_tz


PIECES = st.sampled_from(
    ["HK", "US", "JP", "hk", ".", " ", "CME", "CBOT", "NYMEX", "COMEX", "Equity", "EQUITY", "700", "x", "ß", "é"]
)


@settings(max_examples=400, deadline=None)
@given(st.lists(PIECES, max_size=12).map("".join))
def test_infer_exchange_tz_matches_the_rules(ticker):
    assert cw.infer_exchange_tz(ticker) == reference_zone(ticker)


@pytest.mark.parametrize(
    "ticker",
    [
        "A" * 70 + " CME Comdty",  # longer than the stack buffer
        "a" * 63 + ".HK",
        "a" * 64 + ".HK",
        "HK." + "9" * 100,
        "x" * 200 + " US Equity",
        "x" * 200,
    ],
)
def test_infer_exchange_tz_long_tickers(ticker):
    assert cw.infer_exchange_tz(ticker) == reference_zone(ticker)


def test_lookup_falls_back_to_a_rebound_infer_exchange_tz(monkeypatch):
    monkeypatch.setattr(cw, "infer_exchange_tz", lambda ticker: "Zone/" + ticker)
    assert cw.lookup_ticker_exchange_tz("AAPL", {"MSFT": "America/New_York"}) == "Zone/AAPL"
    assert cw.resolve_ticker_exchange_tz("AAPL", [1, 2]) == "Zone/AAPL"


# ---------------------------------------------------------------- coerce


@pytest.mark.parametrize(
    "flds",
    [
        ["PX_LAST", "PX_OPEN"],
        ("PX_LAST", "PX_OPEN"),
        iter(["PX_LAST", "PX_OPEN"]),
        {"PX_LAST": 1, "PX_OPEN": 2},
    ],
)
def test_map_px_fields_to_vendor_walks_any_iterable_in_order(flds):
    assert coerce.map_px_fields_to_vendor(flds, fields.QMT_FLD_TO_VENDOR) == ["close", "open"]


def test_map_px_fields_to_vendor_survives_a_list_emptied_while_it_walks():
    flds = []

    class Clears(str):
        def __hash__(self):
            flds.clear()
            return str.__hash__(self)

        __eq__ = str.__eq__

    flds.extend([Clears("PX_LAST"), "PX_OPEN", "PX_HIGH"])
    # As a list iterator would: the elements removed before they are reached are never read.
    assert coerce.map_px_fields_to_vendor(flds, {"PX_LAST": "close", "PX_OPEN": "open"}) == ["close"]


# ---------------------------------------------------------------- statement tables


def reference_fields(tbls, columns=None):
    return oracles.field_list_for_tables(tables._TABLE_FIELDS, tbls, columns)


COLUMN_PIECES = st.sampled_from(
    ["revenue", "tot_assets", "ASHAREINCOME.", " ", "\t", "\x1c", "\x85", "\u3000", ".", "é", "total_capital", "x"]
)


@settings(max_examples=300, deadline=None)
@given(
    st.lists(st.sampled_from(list(tables._TABLE_FIELDS) + ["NOPE"]), max_size=3),
    st.lists(st.one_of(st.lists(COLUMN_PIECES, max_size=4).map("".join), st.integers(-5, 5)), max_size=8),
)
def test_field_list_for_tables_matches_the_rules(tbls, columns):
    assert tables.field_list_for_tables(tbls, columns) == reference_fields(tbls, columns)


@pytest.mark.parametrize("change", ["none", "replaced list", "changed item", "appended item", "list under a new key",
                                    "rebound map"])
def test_field_list_for_tables_follows_the_tables_it_reads(monkeypatch, change):
    income = tables._TABLE_FIELDS["ASHAREINCOME"]
    saved = list(income)
    if change == "replaced list":
        monkeypatch.setitem(tables._TABLE_FIELDS, "ASHAREINCOME", ["revenue", "extra"])
    elif change == "changed item":
        income[0] = "changed"
    elif change == "appended item":
        income.append("extra")
    elif change == "list under a new key":
        monkeypatch.setitem(tables._TABLE_FIELDS, "ALIAS", income)
    elif change == "rebound map":
        monkeypatch.setattr(tables, "_TABLE_FIELDS", {**tables._TABLE_FIELDS, "ASHAREINCOME": ["x", "revenue"]})
    try:
        tbls = ["ASHAREINCOME", "ALIAS", "ASHAREBALANCESHEET", "ASHAREINCOME"]
        for columns in (None, ["revenue", "extra", "changed", "x", "tot_assets", "revenue"],
                        ["ALIAS.revenue", "ASHAREINCOME.extra", "ASHAREINCOME.revenue", "a.b", "a.b", "revenue"]):
            assert tables.field_list_for_tables(tbls, columns) == reference_fields(tbls, columns)
    finally:
        income[:] = saved


@pytest.mark.parametrize("ws", [" ", "\t", "\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\u3000"])
def test_resolve_table_strips_what_str_strip_strips(ws):
    assert tables.resolve_table(ws + "Balance" + ws * 2) == "ASHAREBALANCESHEET"


# ---------------------------------------------------------------- catalog converters


def all_params():
    return [p for c in cap.CHANNEL_CAPABILITIES.values() for op in c.operations for p in op.params]


def test_op_to_dict_params_equal_asdict_for_the_whole_catalog():
    for c in cap.CHANNEL_CAPABILITIES.values():
        for op in c.operations:
            got = cap._op_to_dict(op)["params"]
            assert got == [dataclasses.asdict(p) for p in op.params]
            for entry, p in zip(got, op.params):
                assert type(entry["required"]) is bool
                if isinstance(p.default, (list, dict)):
                    assert entry["default"] is not p.default


class Copied:
    """A default that deepcopy copies: asdict hands out a copy, never the object itself."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, Copied) and other.v == self.v

    def __deepcopy__(self, memo):
        return Copied(copy.deepcopy(self.v, memo))

    def __repr__(self):  # the test id: the same in every process, so parallel workers agree on what they collected
        return f"Copied({self.v!r})"


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "default",
    [None, "", 0, 1.5, True, ("a", ["b"]), [["x"]], {"k": {"n": 1}}, Copied([1]), StrSub("s"), 2**80, b"raw"],
    ids=repr,
)
def test_op_to_dict_params_equal_asdict_for_any_default(default):
    op = cap.OperationSpec("n", "n", "d", params=(cap._p("x", default=default),))
    got = cap._op_to_dict(op)["params"][0]
    want = dataclasses.asdict(op.params[0])
    assert got == want and type(got["default"]) is type(want["default"])
    if isinstance(default, (list, dict, tuple, Copied)):
        assert got["default"] is not default


def test_op_to_dict_uses_a_rebound_asdict_and_duck_typed_params(monkeypatch):
    op = cap.OperationSpec("n", "n", "d", params=(cap._p("x"),))
    monkeypatch.setattr(cap, "asdict", lambda p: {"rebound": p.name})
    assert cap._op_to_dict(op)["params"] == [{"rebound": "x"}]
    monkeypatch.undo()

    @dataclasses.dataclass
    class Other:
        name: str
        extra: list

    duck = types.SimpleNamespace(name="n", function="n", description="d", frame_schema="raw", convenience=None,
                                 params=[Other("y", [1])])
    assert cap._op_to_dict(duck)["params"] == [{"name": "y", "extra": [1]}]


def test_converters_called_through_a_rebound_channel_to_dict(monkeypatch):
    monkeypatch.setattr(cap, "_channel_to_dict", lambda c: c.source.upper())
    assert cap.describe_channel("qmt") == "QMT"
    assert cap.catalog_as_dict()["channels"]["yahoo"] == "YAHOO"


def test_describe_channel_equals_the_plain_conversion():
    for key, c in cap.CHANNEL_CAPABILITIES.items():
        got = cap.describe_channel(key)
        assert got["operations"] == [
            {"name": op.name, "function": op.function, "description": op.description,
             "frame_schema": op.frame_schema, "convenience": op.convenience,
             "params": [dataclasses.asdict(p) for p in op.params]}
            for op in c.operations
        ]
        assert got is not cap.describe_channel(key)


@pytest.mark.parametrize("change", ["field set past the freeze", "class __getattribute__", "class __getattr__"])
def test_converters_read_records_as_getattr_does(monkeypatch, change):
    link = cap._doc("Title", "https://example.invalid", "a note")
    op = cap.CHANNEL_CAPABILITIES["yahoo"].operations[0]
    name = op.name
    if change == "field set past the freeze":
        object.__setattr__(link, "url", "changed")
        object.__setattr__(op, "name", "renamed")
    elif change == "class __getattribute__":

        def getattribute(self, attr):
            return "changed" if attr in ("url", "name") else object.__getattribute__(self, attr)

        monkeypatch.setattr(cap.DocsLink, "__getattribute__", getattribute, raising=False)
        monkeypatch.setattr(cap.OperationSpec, "__getattribute__", getattribute, raising=False)
    else:
        monkeypatch.setattr(cap.DocsLink, "__getattr__", lambda self, attr: "from __getattr__", raising=False)
    try:
        assert cap._docs_to_dict(link) == {"title": link.title, "url": link.url, "note": "a note"}
        assert cap._op_to_dict(op)["name"] == op.name
        assert cap.list_channels()[0]["operations"][0] == op.name
        assert cap.get_operation("yahoo", op.name) is op
    finally:
        object.__setattr__(op, "name", name)


# ---------------------------------------------------------------- dispatch


@pytest.fixture
def vendor_layer(monkeypatch):
    module = types.ModuleType("pelorin_data.api")
    module.load_api = lambda source: types.SimpleNamespace(get_data=lambda **kw: ("ran", kw))
    monkeypatch.setitem(sys.modules, "pelorin_data.api", module)
    return module


def test_run_operation_honours_a_replaced_import(monkeypatch, vendor_layer):
    seen = []
    host_import = builtins.__import__

    def spying_import(name, *args, **kwargs):
        seen.append(name)
        return host_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", spying_import)
    assert cap.run_operation("yahoo", "get_data", {"tickers": [], "flds": []}) == ("ran", {"tickers": [], "flds": []})
    assert "pelorin_data.api" in seen


def test_run_operation_runs_a_rebound_get_operation(monkeypatch, vendor_layer):
    calls = []
    real = cap.get_operation

    def counting(source, operation):
        calls.append((source, operation))
        return real(source, operation)

    monkeypatch.setattr(cap, "get_operation", counting)
    cap.run_operation("yahoo", "get_data", {"tickers": [], "flds": []})
    assert calls == [("yahoo", "get_data")]
