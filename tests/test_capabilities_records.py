"""The four frozen catalog records, _doc / _p and the converters to plain mappings."""

import copy
import dataclasses
import typing
from types import SimpleNamespace

import pytest

import pelorin_data.capabilities as cap
from pelorin_data.fields import FIELD_MAPS

ANNOTATIONS = {
    "ParamSpec": {"name": "str", "required": "bool", "type": "str", "description": "str", "default": "Any"},
    "OperationSpec": {
        "name": "str",
        "function": "str",
        "description": "str",
        "params": "Sequence[ParamSpec]",
        "frame_schema": "str",
        "convenience": "Optional[str]",
    },
    "DocsLink": {"title": "str", "url": "str", "note": "str"},
    "ChannelCapability": {
        "source": "str",
        "description": "str",
        "ticker_convention": "str",
        "operations": "Sequence[OperationSpec]",
        "notes": "Sequence[str]",
        "field_map_key": "Optional[str]",
        "docs_urls": "Sequence[DocsLink]",
        "search_hints": "Sequence[str]",
    },
}

MISSING = dataclasses.MISSING
DEFAULTS = {
    "ParamSpec": {"name": MISSING, "required": False, "type": "any", "description": "", "default": None},
    "OperationSpec": {
        "name": MISSING,
        "function": MISSING,
        "description": MISSING,
        "params": tuple,
        "frame_schema": "ohlcv_wide",
        "convenience": None,
    },
    "DocsLink": {"title": MISSING, "url": MISSING, "note": ""},
    "ChannelCapability": {
        "source": MISSING,
        "description": MISSING,
        "ticker_convention": MISSING,
        "operations": MISSING,
        "notes": tuple,
        "field_map_key": None,
        "docs_urls": tuple,
        "search_hints": tuple,
    },
}


def op(**kw):
    base = {"name": "get_x", "function": "get_x", "description": "d"}
    return cap.OperationSpec(**{**base, **kw})


def channel(**kw):
    base = {"source": "s", "description": "d", "ticker_convention": "t", "operations": ()}
    return cap.ChannelCapability(**{**base, **kw})


# ---------------------------------------------------------------- the records


@pytest.mark.parametrize("name", list(ANNOTATIONS))
def test_record_is_a_frozen_dataclass_with_the_listed_fields(name):
    cls = getattr(cap, name)
    assert dataclasses.is_dataclass(cls) and isinstance(cls, type)
    assert cls.__dataclass_params__.frozen and cls.__dataclass_params__.eq
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "pelorin_data.capabilities")
    assert cls.__annotations__ == ANNOTATIONS[name]
    assert list(cls.__annotations__) == list(ANNOTATIONS[name])
    fields = dataclasses.fields(cls)
    assert [(f.name, f.type) for f in fields] == list(ANNOTATIONS[name].items())
    for f in fields:
        want = DEFAULTS[name][f.name]
        if want is tuple:
            assert f.default is MISSING and f.default_factory is tuple, f.name
        else:
            assert f.default_factory is MISSING, f.name
            assert f.default == want and type(f.default) is type(want), f.name
    assert cls.__bases__ == (object,)


def test_docstrings():
    assert cap.DocsLink.__doc__ == "Official or primary reference for a channel (LLM starting points)."
    # Without a docstring of their own the host's dataclass supplies its usual signature text.
    assert cap.ParamSpec.__doc__ == (
        "ParamSpec(name: 'str', required: 'bool' = False, type: 'str' = 'any', "
        "description: 'str' = '', default: 'Any' = None)"
    )
    assert cap.OperationSpec.__doc__.startswith("OperationSpec(name: 'str', function: 'str'")
    assert cap.ChannelCapability.__doc__.startswith("ChannelCapability(source: 'str'")


def test_type_hints_resolve_against_the_module():
    hints = typing.get_type_hints(cap.ChannelCapability)
    assert hints["operations"] == typing.Sequence[cap.OperationSpec]
    assert hints["field_map_key"] == typing.Optional[str]
    assert typing.get_type_hints(cap.ParamSpec)["default"] is typing.Any


def test_construction_defaults_and_fresh_tuples():
    p = cap.ParamSpec("x")
    assert (p.name, p.required, p.type, p.description, p.default) == ("x", False, "any", "", None)
    o = op()
    assert o.params == () and type(o.params) is tuple
    assert (o.frame_schema, o.convenience) == ("ohlcv_wide", None)
    c = channel()
    assert (c.notes, c.field_map_key, c.docs_urls, c.search_hints) == ((), None, (), ())
    assert cap.DocsLink("t", "u").note == ""
    with pytest.raises(TypeError):
        cap.OperationSpec("a", "b")
    with pytest.raises(TypeError):
        cap.DocsLink(title="t")


@pytest.mark.parametrize(
    "record, field",
    [
        (cap.ParamSpec("x"), "name"),
        (op(), "params"),
        (cap.DocsLink("t", "u"), "note"),
        (channel(), "operations"),
        (cap._TICKERS, "required"),
        (cap.CHANNEL_CAPABILITIES["qmt"], "notes"),
    ],
)
def test_records_are_frozen(record, field):
    before = getattr(record, field)
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(record, field, "changed")
    with pytest.raises(dataclasses.FrozenInstanceError):
        delattr(record, field)
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.new_attribute = 1
    assert getattr(record, field) is before


def test_equality_repr_hash_replace_asdict():
    a = cap.ParamSpec("x", True, "str", "d", 1)
    b = cap.ParamSpec(name="x", required=True, type="str", description="d", default=1)
    assert a == b and a is not b and hash(a) == hash(b)
    assert a != cap.ParamSpec("x")
    assert a != ("x", True, "str", "d", 1)
    assert repr(a) == "ParamSpec(name='x', required=True, type='str', description='d', default=1)"
    assert repr(cap.DocsLink("t", "u")) == "DocsLink(title='t', url='u', note='')"
    c = dataclasses.replace(a, required=False)
    assert c.required is False and a.required is True and type(c) is cap.ParamSpec
    assert dataclasses.asdict(a) == {"name": "x", "required": True, "type": "str", "description": "d", "default": 1}
    assert dataclasses.astuple(cap.DocsLink("t", "u", "n")) == ("t", "u", "n")
    assert copy.deepcopy(a) == a


def test_records_holding_a_mapping_default_cannot_be_hashed():
    bqia_op = cap.get_operation("bqia", "get_historical_data")
    with pytest.raises(TypeError):
        hash(bqia_op)
    with pytest.raises(TypeError):
        hash(cap.CHANNEL_CAPABILITIES["bqia"])
    assert hash(cap.CHANNEL_CAPABILITIES["yahoo"]) == hash(cap.CHANNEL_CAPABILITIES["yahoo"])


# ---------------------------------------------------------------- _doc and _p


def test_doc_builds_a_link():
    d = cap._doc("T", "https://x/")
    assert type(d) is cap.DocsLink and d == cap.DocsLink("T", "https://x/", "")
    assert cap._doc(title="T", url="u", note="n") == cap.DocsLink("T", "u", "n")


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, param, got",
    [
        ((None, "u"), {}, "title", "NoneType"),
        (("t", 1), {}, "url", "int"),
        (("t", "u", None), {}, "note", "NoneType"),
        (("t", "u"), {"note": Text("n")}, "note", "Text"),
        ((b"t", "u"), {}, "title", "bytes"),
    ],
)
def test_doc_refuses_non_text(args, kwargs, param, got):
    with pytest.raises(TypeError) as e:
        cap._doc(*args, **kwargs)
    assert str(e.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"


def test_p_defaults_and_truth_of_required():
    p = cap._p("x")
    assert type(p) is cap.ParamSpec
    assert (p.name, p.required, p.type, p.description, p.default) == ("x", False, "any", "", None)
    assert cap._p("x", required=1).required is True
    assert cap._p("x", required=[]).required is False
    assert cap._p("x", required="no").required is True
    default = {"a": [1]}
    assert cap._p("x", default=default).default is default
    full = cap._p(name="n", required=True, type="int", description="d", default=3)
    assert full == cap.ParamSpec("n", True, "int", "d", 3)


def test_p_keyword_only_and_type_rules():
    with pytest.raises(TypeError):
        cap._p("x", True)
    with pytest.raises(TypeError):
        cap._p()
    for kwargs, param, got in [
        ({"name": None}, "name", "NoneType"),
        ({"name": "x", "type": None}, "type", "NoneType"),
        ({"name": "x", "description": 3}, "description", "int"),
        ({"name": Text("x")}, "name", "Text"),
    ]:
        with pytest.raises(TypeError) as e:
            cap._p(**kwargs)
        assert str(e.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"


def test_p_required_truth_errors_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        cap._p("x", required=Bad())


# ---------------------------------------------------------------- converters


def test_docs_to_dict_note_only_when_set():
    assert cap._docs_to_dict(cap.DocsLink("t", "u")) == {"title": "t", "url": "u"}
    got = cap._docs_to_dict(cap.DocsLink("t", "u", "n"))
    assert list(got.items()) == [("title", "t"), ("url", "u"), ("note", "n")]
    assert cap._docs_to_dict(SimpleNamespace(title="a", url="b", note=None)) == {"title": "a", "url": "b"}


def test_op_to_dict_keys_and_params():
    assert cap._op_to_dict(op()) == {
        "name": "get_x",
        "function": "get_x",
        "description": "d",
        "frame_schema": "ohlcv_wide",
        "convenience": None,
        "params": [],
    }
    got = cap._op_to_dict(cap.get_operation("bqia", "get_historical_data"))
    assert list(got) == ["name", "function", "description", "frame_schema", "convenience", "params"]
    assert type(got["params"]) is list
    assert all(list(p) == ["name", "required", "type", "description", "default"] for p in got["params"])


def test_op_to_dict_copies_container_defaults():
    bqia = cap.get_operation("bqia", "get_historical_data")
    params = {p["name"]: p for p in cap._op_to_dict(bqia)["params"]}
    params["packages"]["default"].append("crypto")
    params["pcs"]["default"]["X"] = "Y"
    params["tickers"]["required"] = False
    originals = {p.name: p for p in bqia.params}
    assert originals["packages"].default == ["equity", "macro", "fixed-income"]
    assert originals["pcs"].default == {}
    assert cap._TICKERS.required is True


def test_channel_to_dict_key_order_and_field_map_copy():
    got = cap._channel_to_dict(cap.CHANNEL_CAPABILITIES["yahoo"])
    assert list(got) == [
        "source", "description", "ticker_convention", "notes", "docs_urls",
        "search_hints", "field_map", "operations", "operation_names",
    ]  # fmt: skip
    assert all(type(got[k]) is list for k in ("notes", "docs_urls", "search_hints", "operations", "operation_names"))
    assert got["field_map"] == FIELD_MAPS["yahoo"] and got["field_map"] is not FIELD_MAPS["yahoo"]
    assert got["operation_names"] == ["get_data", "get_historical_data"]


@pytest.mark.parametrize("key", [None, "", "nope", "YAHOO"])
def test_channel_to_dict_field_map_none_when_unset_or_unknown(key):
    assert cap._channel_to_dict(channel(field_map_key=key))["field_map"] is None


def test_channel_to_dict_accepts_any_object_with_the_attributes():
    duck = SimpleNamespace(
        source="s",
        description="d",
        ticker_convention="t",
        notes=["n"],
        docs_urls=[SimpleNamespace(title="a", url="b", note="")],
        search_hints=iter(["h"]),
        field_map_key="bqia",
        operations=[op(params=(cap._p("q", required=True),))],
    )
    got = cap._channel_to_dict(duck)
    assert got["notes"] == ["n"] and got["notes"] is not duck.notes
    assert got["docs_urls"] == [{"title": "a", "url": "b"}]
    assert got["search_hints"] == ["h"]
    assert got["field_map"] == FIELD_MAPS["bqia"]
    assert got["operations"][0]["params"][0]["name"] == "q"
    del duck.ticker_convention
    with pytest.raises(AttributeError):
        cap._channel_to_dict(duck)


def test_mutating_converter_results_leaves_the_catalog_alone():
    qmt = cap.CHANNEL_CAPABILITIES["qmt"]
    snapshot = copy.deepcopy(qmt)
    maps_before = copy.deepcopy(FIELD_MAPS)
    got = cap._channel_to_dict(qmt)
    got["field_map"]["PX_OPEN"] = "changed"
    got["field_map"]["NEW"] = "x"
    got["notes"].append("extra")
    got["docs_urls"][0]["title"] = "changed"
    got["operations"][0]["params"].clear()
    got["operation_names"].pop()
    assert qmt == snapshot
    assert FIELD_MAPS == maps_before
    assert cap._channel_to_dict(qmt) == cap.describe_channel("qmt")
    assert cap._channel_to_dict(qmt)["field_map"]["PX_OPEN"] == "open"


def test_converters_read_module_globals_at_call_time(monkeypatch):
    monkeypatch.setattr(cap, "FIELD_MAPS", {"yahoo": {"A": "b"}})
    assert cap._channel_to_dict(cap.CHANNEL_CAPABILITIES["yahoo"])["field_map"] == {"A": "b"}
    monkeypatch.setattr(cap, "_op_to_dict", lambda o: o.name.upper())
    monkeypatch.setattr(cap, "_docs_to_dict", lambda d: d.title)
    got = cap._channel_to_dict(cap.CHANNEL_CAPABILITIES["yahoo"])
    assert got["operations"] == ["GET_DATA", "GET_HISTORICAL_DATA"]
    assert got["docs_urls"][0] == "yfinance documentation"
