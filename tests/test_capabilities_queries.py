"""list_channels, describe_channel, get_operation, unsupported_operation_message, catalog_as_dict."""

import copy
import json

import pytest

import pelorin_data.capabilities as cap
from pelorin_data.fields import FIELD_MAPS

KEYS = ["yahoo", "localcsv", "bql", "blpapi", "bqia", "xtdata", "qmt", "tushare", "futu", "s3"]
KNOWN = "blpapi, bqia, bql, futu, localcsv, qmt, s3, tushare, xtdata, yahoo"


def unknown(source):
    return f"Unknown channel `{source}`. Known: {KNOWN}"


# ---------------------------------------------------------------- list_channels


def test_list_channels_summaries():
    got = cap.list_channels()
    assert type(got) is list and [c["source"] for c in got] == KEYS
    for summary, key in zip(got, KEYS):
        assert list(summary) == [
            "source", "description", "ticker_convention", "operations", "notes", "docs_urls", "search_hints",
        ]  # fmt: skip
        full = cap.describe_channel(key)
        assert summary["operations"] == full["operation_names"]
        for k in ("source", "description", "ticker_convention", "notes", "docs_urls", "search_hints"):
            assert summary[k] == full[k]
        assert all(type(summary[k]) is list for k in ("operations", "notes", "docs_urls", "search_hints"))
    assert got[6]["operations"] == ["get_historical_data", "get_datasets", "get_divid_factors", "get_instrumentdetail"]


# ---------------------------------------------------------------- describe_channel / get_operation errors


@pytest.mark.parametrize("source", ["Yahoo", "", "nope", " yahoo", "yahoo\udc80", "迅投"])
def test_unknown_channel(source):
    with pytest.raises(ValueError) as e:
        cap.describe_channel(source)
    assert str(e.value) == unknown(source)
    with pytest.raises(ValueError) as e:
        cap.get_operation(source, "get_data")
    assert str(e.value) == unknown(source)


@pytest.mark.parametrize(
    "source, operation, available",
    [
        ("yahoo", "get_datasets", "get_data, get_historical_data"),
        ("yahoo", "GET_DATA", "get_data, get_historical_data"),
        ("s3", "get_data", "get_datasets"),
        ("qmt", "", "get_historical_data, get_datasets, get_divid_factors, get_instrumentdetail"),
    ],
)
def test_get_operation_unknown_operation(source, operation, available):
    with pytest.raises(ValueError) as e:
        cap.get_operation(source, operation)
    assert str(e.value) == (
        f"Channel `{source}` has no operation `{operation}`. Available: {available}. "
        f"Call describe_channel('{source}') for params."
    )


def test_get_operation_returns_the_catalog_record():
    op = cap.get_operation("blpapi", "run_query")
    assert op is cap.CHANNEL_CAPABILITIES["blpapi"].operations[4]
    assert op.frame_schema == "raw"
    assert [(p.name, p.required) for p in op.params] == [("query", True)]
    assert cap.get_operation("qmt", "get_divid_factors").convenience is None


def test_get_operation_by_function_and_first_match_wins(monkeypatch):
    ops = (
        cap.OperationSpec("alpha", "beta_fn", "first"),
        cap.OperationSpec("beta_fn", "gamma", "second"),
        cap.OperationSpec("delta", "gamma", "third"),
    )
    fake = cap.ChannelCapability("fake", "d", "t", ops)
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", {"fake": fake})
    assert cap.get_operation("fake", "alpha") is ops[0]
    # "beta_fn" is the first operation's function before it is the second one's name.
    assert cap.get_operation("fake", "beta_fn") is ops[0]
    assert cap.get_operation("fake", "gamma") is ops[1]
    assert cap.get_operation("fake", "delta") is ops[2]
    with pytest.raises(ValueError, match=r"^Unknown channel `yahoo`\. Known: fake$"):
        cap.get_operation("yahoo", "get_data")


def test_get_operation_channel_without_operations(monkeypatch):
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", {"empty": cap.ChannelCapability("empty", "d", "t", ())})
    with pytest.raises(ValueError) as e:
        cap.get_operation("empty", "x")
    assert str(e.value) == (
        "Channel `empty` has no operation `x`. Available: . Call describe_channel('empty') for params."
    )
    assert cap.unsupported_operation_message("empty", "get_data") == (
        "`get_data` is not supported on channel `empty`. Available operations: (none). "
        "Use describe_channel('empty') then client.run_operation('empty', '<operation>', params)."
    )


# ---------------------------------------------------------------- unsupported_operation_message


@pytest.mark.parametrize(
    "source, convenience, names",
    [
        ("s3", "get_data", "get_datasets"),
        ("qmt", "get_mem_weights", "get_historical_data, get_datasets, get_divid_factors, get_instrumentdetail"),
        ("yahoo", "get_data", "get_data, get_historical_data"),  # no check that it is really unsupported
    ],
)
def test_unsupported_operation_message(source, convenience, names):
    assert cap.unsupported_operation_message(source, convenience) == (
        f"`{convenience}` is not supported on channel `{source}`. Available operations: {names}. "
        f"Use describe_channel('{source}') then client.run_operation('{source}', '<operation>', params)."
    )


@pytest.mark.parametrize("source", ["nope", "YAHOO", ""])
def test_unsupported_operation_message_unknown_channel(source):
    assert cap.unsupported_operation_message(source, "get_data") == (
        f"`get_data` is not available for unknown channel `{source}`. Use list_channels() to see supported sources."
    )


# ---------------------------------------------------------------- catalog_as_dict


def test_catalog_as_dict():
    got = cap.catalog_as_dict()
    assert list(got) == ["channels", "output_contract"]
    assert list(got["channels"]) == KEYS
    for key in KEYS:
        assert got["channels"][key] == cap.describe_channel(key)
    assert list(got["output_contract"].items()) == [
        ("daily_index", "(FLDS, DATE) naive calendar dates"),
        ("intraday_index", "(FLDS, DATETIME) exchange-local or UTC via output_tz"),
        ("meta", "df.attrs['pelorin_meta'] with freq, index_semantics, output_tz, exchange_tz, frame_schema"),
    ]
    assert json.loads(json.dumps(got)) == got


# ---------------------------------------------------------------- argument rules


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda v: cap.describe_channel(v), "source"),
        (lambda v: cap.get_operation(v, "get_data"), "source"),
        (lambda v: cap.get_operation("yahoo", v), "operation"),
        (lambda v: cap.unsupported_operation_message(v, "get_data"), "source"),
        (lambda v: cap.unsupported_operation_message("yahoo", v), "convenience"),
    ],
)
@pytest.mark.parametrize("value, got", [(None, "NoneType"), (1, "int"), (Text("yahoo"), "Text"), (["yahoo"], "list")])
def test_text_arguments_must_be_exact_str(call, param, value, got):
    with pytest.raises(TypeError) as e:
        call(value)
    assert str(e.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"


def test_argument_binding():
    assert cap.describe_channel(source="s3")["source"] == "s3"
    assert cap.get_operation(operation="get_data", source="yahoo").name == "get_data"
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        cap.list_channels(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        cap.catalog_as_dict(x=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'operation'"):
        cap.get_operation("yahoo")


# ---------------------------------------------------------------- fresh results


def _deep_mutate(x):
    if isinstance(x, dict):
        for v in list(x.values()):
            _deep_mutate(v)
        x["__mutated__"] = True
    elif isinstance(x, list):
        for v in list(x):
            _deep_mutate(v)
        x.append("__mutated__")


@pytest.mark.parametrize(
    "fn",
    [
        cap.list_channels,
        lambda: cap.describe_channel("bqia"),
        lambda: cap.describe_channel("qmt"),
        cap.catalog_as_dict,
    ],
)
def test_results_are_fresh_every_call(fn):
    catalog_before = copy.deepcopy(cap.CHANNEL_CAPABILITIES)
    maps_before = copy.deepcopy(FIELD_MAPS)
    first = fn()
    pristine = copy.deepcopy(first)
    _deep_mutate(first)
    second = fn()
    assert second == pristine
    assert second is not first
    assert cap.CHANNEL_CAPABILITIES == catalog_before
    assert FIELD_MAPS == maps_before


def test_queries_read_the_catalog_at_call_time(monkeypatch):
    fake = cap.ChannelCapability("only", "d", "t", (cap.OperationSpec("get_data", "get_data", "x", ()),))
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", {"only": fake})
    assert [c["source"] for c in cap.list_channels()] == ["only"]
    assert list(cap.catalog_as_dict()["channels"]) == ["only"]
    assert cap.describe_channel("only")["operation_names"] == ["get_data"]
    with pytest.raises(ValueError, match=r"Known: only$"):
        cap.describe_channel("yahoo")
