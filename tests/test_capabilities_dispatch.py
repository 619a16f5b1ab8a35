"""run_operation against a stand-in vendor layer (a fake ``pelorin_data.api`` in sys.modules)."""

import sys
import types
from collections import OrderedDict

import pytest

import pelorin_data.capabilities as cap

KNOWN = "blpapi, bqia, bql, futu, localcsv, qmt, s3, tushare, xtdata, yahoo"


class Recorder:
    """A vendor object whose callables record their keyword arguments."""

    def __init__(self, result="FRAME"):
        self.calls = []
        self.result = result

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def fn(*args, **kwargs):
            self.calls.append((name, args, dict(kwargs)))
            kwargs.clear()  # a vendor that consumes its keywords must not reach the caller's dict
            return self.result

        return fn


@pytest.fixture
def events():
    return []


@pytest.fixture
def vendor():
    return Recorder()


@pytest.fixture
def fake_api(monkeypatch, events, vendor):
    mod = types.ModuleType("pelorin_data.api")

    def load_api(*args, **kwargs):
        events.append(("load_api", args, kwargs))
        return vendor

    mod.load_api = load_api
    monkeypatch.setitem(sys.modules, "pelorin_data.api", mod)
    real_get_operation = cap.get_operation

    def get_operation(source, operation):
        events.append(("get_operation", source, operation))
        return real_get_operation(source, operation)

    monkeypatch.setattr(cap, "get_operation", get_operation)
    return mod


def test_dispatches_with_params_as_keywords(fake_api, events, vendor):
    params = {"tickers": ["AAPL"], "flds": ["PX_LAST"], "extra": object()}
    snapshot = dict(params)
    assert cap.run_operation("yahoo", "get_data", params) == "FRAME"
    assert events == [("get_operation", "yahoo", "get_data"), ("load_api", ("yahoo",), {})]
    assert vendor.calls == [("get_data", (), snapshot)]
    assert params == snapshot and list(params) == list(snapshot)


def test_result_is_returned_unchanged(fake_api, vendor):
    vendor.result = sentinel = object()
    assert cap.run_operation("blpapi", "run_query", {"query": "bdp"}) is sentinel


def test_vendor_gets_a_copy_never_the_callers_dict(fake_api, monkeypatch):
    seen = []

    def get_data(**kwargs):
        seen.append(kwargs)
        kwargs["tickers"].append("MUTATED-INSIDE")  # shallow copies: nested values are shared
        kwargs["flds"] = None
        return 1

    monkeypatch.setattr(fake_api, "load_api", lambda source: types.SimpleNamespace(get_data=get_data))
    params = {"tickers": ["A"], "flds": ["PX_LAST"]}
    cap.run_operation("yahoo", "get_data", params)
    assert seen[0] is not params
    assert list(params) == ["tickers", "flds"] and params["flds"] == ["PX_LAST"]


@pytest.mark.parametrize("params", [None, {}])
def test_missing_required_params(fake_api, vendor, params):
    with pytest.raises(TypeError) as e:
        cap.run_operation("yahoo", "get_data", params)
    assert str(e.value) == (
        "Operation `yahoo.get_data` missing required params: ['tickers', 'flds']. See describe_channel('yahoo')."
    )
    with pytest.raises(TypeError) as e:
        cap.run_operation("bql", "get_mem_weights")
    assert str(e.value) == (
        "Operation `bql.get_mem_weights` missing required params: ['index', 'start', 'end']. "
        "See describe_channel('bql')."
    )
    assert vendor.calls == []


def test_missing_lists_only_absent_required_ones_in_order(fake_api):
    with pytest.raises(TypeError, match=r"missing required params: \['flds', 'end', 'csv_path'\]\."):
        cap.run_operation("localcsv", "get_historical_data", {"tickers": [], "start": "2024-01-01", "freq": "1D"})


def test_required_param_given_as_none_counts_as_present(fake_api, vendor):
    cap.run_operation("blpapi", "run_query", {"query": None})
    assert vendor.calls == [("run_query", (), {"query": None})]


def test_optional_params_are_never_required(fake_api, vendor):
    cap.run_operation("tushare", "get_historical_data", {"tickers": [], "flds": [], "start": "a", "end": "b"})
    assert vendor.calls[0][2] == {"tickers": [], "flds": [], "start": "a", "end": "b"}


def test_missing_rule_with_a_fake_catalog(fake_api, monkeypatch, vendor):
    ops = (
        cap.OperationSpec(
            "op_name",
            "fn_name",
            "d",
            (
                cap._p("needs", required=True),
                cap._p("has_default", required=True, default=0),
                cap._p("optional"),
                cap._p("also_needed", required=1),
            ),
        ),
    )
    fake = {"chan": cap.ChannelCapability("chan", "d", "t", ops)}
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", fake)
    with pytest.raises(TypeError) as e:
        cap.run_operation("chan", "fn_name", {"optional": 1})
    # The caller's operation string is what the message shows.
    assert str(e.value) == (
        "Operation `chan.fn_name` missing required params: ['needs', 'also_needed']. See describe_channel('chan')."
    )
    cap.run_operation("chan", "fn_name", {"needs": 1, "also_needed": 2})
    cap.run_operation("chan", "op_name", {"needs": 1, "also_needed": 2})
    assert [c[0] for c in vendor.calls] == ["fn_name", "fn_name"]


def test_by_function_name_dispatches_like_by_name(fake_api, vendor):
    cap.run_operation("blpapi", "run_query", {"query": "bdh", "x": 1})
    assert vendor.calls == [("run_query", (), {"query": "bdh", "x": 1})]


# ---------------------------------------------------------------- step order


@pytest.mark.parametrize(
    "source, operation, message",
    [
        ("nope", "get_data", f"Unknown channel `nope`. Known: {KNOWN}"),
        ("Yahoo", "get_data", f"Unknown channel `Yahoo`. Known: {KNOWN}"),
        (
            "yahoo",
            "get_datasets",
            "Channel `yahoo` has no operation `get_datasets`. Available: get_data, get_historical_data. "
            "Call describe_channel('yahoo') for params.",
        ),
    ],
)
def test_catalog_errors_never_reach_load_api(fake_api, events, source, operation, message):
    params = {"tickers": ["A"]}
    with pytest.raises(ValueError) as e:
        cap.run_operation(source, operation, params)
    assert str(e.value) == message
    assert [ev[0] for ev in events] == ["get_operation"]
    assert params == {"tickers": ["A"]}


@pytest.mark.parametrize(
    "api",
    [
        types.SimpleNamespace(),
        types.SimpleNamespace(get_data=None),
        types.SimpleNamespace(get_data=42),
        types.SimpleNamespace(get_data="get_data"),
    ],
)
def test_no_callable_is_reported_before_missing_params(fake_api, monkeypatch, api):
    monkeypatch.setattr(fake_api, "load_api", lambda source: api)
    with pytest.raises(AttributeError) as e:
        cap.run_operation("yahoo", "get_data")
    assert str(e.value) == "Channel `yahoo` module has no callable `get_data`."


def test_attribute_errors_mean_absent_other_errors_propagate(fake_api, monkeypatch):
    class Api:
        @property
        def get_data(self):
            raise AttributeError("inner")

        @property
        def get_historical_data(self):
            raise KeyError("boom")

    monkeypatch.setattr(fake_api, "load_api", lambda source: Api())
    with pytest.raises(AttributeError, match=r"^Channel `yahoo` module has no callable `get_data`\.$"):
        cap.run_operation("yahoo", "get_data")
    with pytest.raises(KeyError, match="boom"):
        cap.run_operation("yahoo", "get_historical_data")


def test_load_api_errors_propagate(fake_api, monkeypatch):
    def load_api(source):
        raise ImportError("yfinance is required")

    monkeypatch.setattr(fake_api, "load_api", load_api)
    with pytest.raises(ImportError, match="^yfinance is required$"):
        cap.run_operation("yahoo", "get_data", {"tickers": [], "flds": []})


def test_vendor_errors_propagate(fake_api, monkeypatch):
    def get_data(**kwargs):
        raise RuntimeError("vendor down")

    monkeypatch.setattr(fake_api, "load_api", lambda source: types.SimpleNamespace(get_data=get_data))
    with pytest.raises(RuntimeError, match="vendor down"):
        cap.run_operation("yahoo", "get_data", {"tickers": [], "flds": []})


def test_non_string_keys_are_the_hosts_keyword_error(fake_api, vendor):
    with pytest.raises(TypeError):
        cap.run_operation("yahoo", "get_data", {"tickers": [], "flds": [], 1: "x"})
    assert vendor.calls == []


# ---------------------------------------------------------------- importing the vendor layer


def test_import_happens_on_every_call(monkeypatch, vendor):
    loads = []
    for tag in ("first", "second"):
        mod = types.ModuleType("pelorin_data.api")
        mod.load_api = lambda source, tag=tag: loads.append(tag) or vendor
        monkeypatch.setitem(sys.modules, "pelorin_data.api", mod)
        cap.run_operation("blpapi", "run_query", {"query": "q"})
    assert loads == ["first", "second"]


def test_import_failure_comes_first_and_propagates(monkeypatch):
    monkeypatch.setitem(sys.modules, "pelorin_data.api", None)
    with pytest.raises(ImportError):
        cap.run_operation("nope", "nothing")
    # Argument types are checked before the import.
    with pytest.raises(TypeError, match=r"^Argument 'source' has incorrect type \(expected str, got int\)$"):
        cap.run_operation(1, "get_data")


def test_missing_load_api_is_the_hosts_import_error(monkeypatch):
    mod = types.ModuleType("pelorin_data.api")
    monkeypatch.setitem(sys.modules, "pelorin_data.api", mod)
    with pytest.raises(ImportError) as host:
        exec("from pelorin_data.api import load_api", {})
    with pytest.raises(ImportError) as ours:
        cap.run_operation("yahoo", "get_data")
    assert str(ours.value) == str(host.value)
    assert ours.value.name == host.value.name == "pelorin_data.api"
    mod.__file__ = "/somewhere/api.py"
    with pytest.raises(ImportError) as host:
        exec("from pelorin_data.api import load_api", {})
    with pytest.raises(ImportError) as ours:
        cap.run_operation("yahoo", "get_data")
    assert str(ours.value) == str(host.value)
    assert ours.value.path == host.value.path == "/somewhere/api.py"


# ---------------------------------------------------------------- argument rules


class Params(dict):
    pass


@pytest.mark.parametrize(
    "args, param, got",
    [
        ((None, "get_data"), "source", "NoneType"),
        (("yahoo", b"get_data"), "operation", "bytes"),
        (("yahoo", "get_data", []), "params", "list"),
        (("yahoo", "get_data", Params()), "params", "Params"),
        (("yahoo", "get_data", OrderedDict()), "params", "OrderedDict"),
    ],
)
def test_argument_types_checked_first(fake_api, events, args, param, got):
    expected = "dict" if param == "params" else "str"
    with pytest.raises(TypeError) as e:
        cap.run_operation(*args)
    assert str(e.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert events == []


def test_keyword_binding(fake_api, vendor):
    cap.run_operation(source="blpapi", operation="run_query", params={"query": "q"})
    assert vendor.calls == [("run_query", (), {"query": "q"})]
    with pytest.raises(TypeError, match="takes from 2 to 3 positional arguments but 4 were given"):
        cap.run_operation("a", "b", {}, {})
