"""Wrong-type sweep: every public function and constructor, each argument in turn
replaced by values of other types. A typed argument refuses every value that is
not exactly its type with the binder's TypeError before any work is done (no
frame touched, nothing sent, no vendor layer loaded); an untyped argument may
only produce the errors its contract names. Nothing crashes, and no call
changes the objects it was given."""

import copy
import json
import sys
import types
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Tuple

import pandas as pd
import pytest
import redis

import pelorin_data.capabilities as caps
import pelorin_data.coerce as coerce
from pelorin_data import _clockwork as cw
from pelorin_data import fields
from pelorin_data.from_qmt import column_alias, queue_wire, statement_tables


class StrSub(str):
    pass


class DictSub(dict):
    pass


class Boom(Exception):
    """Raised by BadStr.__str__: shows that a value was converted to text."""


class BadStr:
    def __str__(self):
        raise Boom("__str__ refused")

    __repr__ = object.__repr__


# Fresh values per call, so that a call which changes its argument is caught.
FOREIGN: Dict[str, Callable[[], Any]] = {
    "None": lambda: None,
    "int": lambda: 7,
    "float": lambda: 2.5,
    "bytes": lambda: b"PX_LAST",
    "list": lambda: ["PX_LAST"],
    "tuple": lambda: ("PX_LAST",),
    "dict": lambda: {"PX_LAST": "close"},
    "str_subclass": lambda: StrSub("PX_LAST"),
    "dict_subclass": lambda: DictSub({"PX_LAST": "close"}),
    "bad_str": BadStr,
}

# ---------------------------------------------------------------- the stand-ins

EVENTS: list = []


class FakeRedis:
    """redis.Redis stand-in: records construction and commands, answers BRPOP with a success envelope."""

    def __init__(self, **settings):
        EVENTS.append(("Redis", settings))

    def delete(self, key):
        EVENTS.append(("delete", key))

    def rpush(self, key, value):
        EVENTS.append(("rpush", key, value))

    def brpop(self, key, timeout):
        EVENTS.append(("brpop", key, timeout))
        return key, json.dumps({"ok": True, "data": {"pong": True}})

    def close(self):
        EVENTS.append(("close",))


def vendor_get_data(**kwargs):
    EVENTS.append(("get_data", kwargs))
    return pd.DataFrame()


@pytest.fixture(autouse=True)
def stand_ins(monkeypatch):
    """The bridge client gets a recording redis; run_operation a recording vendor layer."""
    monkeypatch.setattr(
        queue_wire, "redis", types.SimpleNamespace(Redis=FakeRedis, retry=redis.retry, backoff=redis.backoff)
    )
    api = types.ModuleType("pelorin_data.api")

    def load_api(source):
        EVENTS.append(("load_api", source))
        return types.SimpleNamespace(get_data=vendor_get_data)

    api.load_api = load_api
    monkeypatch.setitem(sys.modules, "pelorin_data.api", api)
    EVENTS.clear()
    yield
    EVENTS.clear()


def wire():
    """A client over the stand-in redis, with the construction forgotten."""
    w = queue_wire.QmtQueueWire()
    EVENTS.clear()
    return w


# ---------------------------------------------------------------- frames


def daily_frame():
    index = pd.MultiIndex.from_arrays(
        [["PX_LAST", "PX_LAST"], pd.DatetimeIndex(["2024-01-02 10:00", "2024-01-03"], tz="Asia/Tokyo")],
        names=["FLDS", "DATE"],
    )
    return pd.DataFrame({"A": [1.0, 2.0]}, index=index)


def intraday_frame():
    index = pd.MultiIndex.from_arrays(
        [["PX_LAST", "PX_LAST"], pd.DatetimeIndex(["2024-01-02 10:00", "2024-01-02 10:01"], tz="Asia/Tokyo")],
        names=["FLDS", "DATETIME"],
    )
    return pd.DataFrame({"A": [1.0, 2.0]}, index=index)


def bars():
    frame = pd.DataFrame([[1.0, 2.0, 3.0]], columns=["open", "close", "PX_LAST"])
    frame.attrs["pelorin_meta"] = {"freq": "before"}
    return frame


def stamps():
    return pd.Series(pd.to_datetime(["2024-03-01 09:30", "2024-03-01 09:31"]))


# ---------------------------------------------------------------- the table

# Typed kinds: the binder's exact-type rule (a "?" admits None), or the bridge
# client's number rules.
TEXT, OPT_TEXT, DICT, OPT_DICT, LIST, OPT_LIST = "str", "str?", "dict", "dict?", "list", "list?"
INT_NUMBER = "int number"  # any number, converted with int()
FLOAT_LIKE = "float()-able"  # anything float() takes; text that is no number keeps float()'s ValueError
OPT_NUMBER = "number?"  # None or any number, converted with float()

# What the frame and timestamp parameters may raise: pandas' own errors for a
# value that is no frame (or no timestamps), and whatever the value's own
# methods raise when pandas converts it.
PANDAS = (AttributeError, TypeError, ValueError, KeyError, Boom)


@dataclass
class Entry:
    name: str
    func: Callable[..., Any]
    good: Callable[[], Dict[str, Any]]  # keyword arguments of one successful call
    typed: Dict[str, str] = field(default_factory=dict)
    untyped: Dict[str, Tuple[type, ...]] = field(default_factory=dict)  # parameter -> errors it may cause
    raises: Tuple[type, ...] = ()  # errors the function may raise for accepted values


def meta(**kw):
    return {"freq": "1D", "index_semantics": "calendar_date", **kw}


ENTRIES = [
    # fields
    Entry("invert_map", fields.invert_map, lambda: {"mapping": {"a": "b"}}, {"mapping": DICT}),
    # _clockwork: frequencies and the frame metadata record
    Entry("is_intraday_freq", cw.is_intraday_freq, lambda: {"freq": "5m"}, {"freq": OPT_TEXT}),
    Entry("index_time_level", cw.index_time_level, lambda: {"freq": "5m"}, {"freq": OPT_TEXT}),
    Entry(
        "make_pelorin_meta",
        cw.make_pelorin_meta,
        lambda: meta(output_tz="UTC", exchange_tz="Asia/Tokyo", frame_schema="ohlcv_wide"),
        {"freq": TEXT, "index_semantics": TEXT, "output_tz": OPT_TEXT, "frame_schema": OPT_TEXT},
        {"exchange_tz": ()},
    ),
    Entry(
        "attach_pelorin_meta",
        cw.attach_pelorin_meta,
        lambda: {"df": bars(), **meta(output_tz="UTC", exchange_tz="Asia/Tokyo", frame_schema="ohlcv_wide")},
        {"freq": TEXT, "index_semantics": TEXT, "output_tz": OPT_TEXT, "frame_schema": OPT_TEXT},
        {"df": (AttributeError,), "exchange_tz": ()},
    ),
    Entry(
        "normalize_daily_index",
        cw.normalize_daily_index,
        lambda: {"df": daily_frame(), "date_level": "DATE"},
        {"date_level": TEXT},
        {"df": PANDAS},
    ),
    # _clockwork: exchange zones
    Entry("infer_exchange_tz", cw.infer_exchange_tz, lambda: {"ticker": "700.HK"}, {"ticker": TEXT}),
    Entry(
        "resolve_ticker_exchange_tz",
        cw.resolve_ticker_exchange_tz,
        lambda: {"ticker": "700.HK", "timestamps": pd.DatetimeIndex(["2024-01-02"], tz="Asia/Tokyo")},
        {"ticker": TEXT},
        {"timestamps": ()},
    ),
    Entry(
        "lookup_ticker_exchange_tz",
        cw.lookup_ticker_exchange_tz,
        lambda: {"ticker": "700.HK", "exchange_tz": {"700.HK": "Asia/Hong_Kong"}, "timestamps": None},
        {"ticker": TEXT},
        # A zone setting given as one value is returned as its text form.
        {"exchange_tz": (Boom,), "timestamps": ()},
    ),
    Entry(
        "summarize_exchange_tz_meta",
        cw.summarize_exchange_tz_meta,
        lambda: {"exchange_tz_by_ticker": {"A": "Asia/Tokyo", "B": "Asia/Tokyo"}},
        {"exchange_tz_by_ticker": DICT},
    ),
    # _clockwork: intraday timestamps
    Entry(
        "process_intraday_timestamps",
        cw.process_intraday_timestamps,
        lambda: {"timestamps": ["2024-03-01 09:30"], "exchange_tz": "Asia/Hong_Kong", "output_tz": "UTC"},
        {"exchange_tz": OPT_TEXT, "output_tz": OPT_TEXT},
        {"timestamps": PANDAS},
        # Naive input with UTC output and no exchange zone.
        raises=(ValueError,),
    ),
    Entry(
        "convert_intraday_time_values",
        cw.convert_intraday_time_values,
        lambda: {"values": stamps(), "exchange_tz": "Asia/Hong_Kong", "output_tz": "UTC"},
        {"exchange_tz": OPT_TEXT, "output_tz": OPT_TEXT},
        {"values": PANDAS},
        raises=(ValueError,),
    ),
    Entry(
        "apply_intraday_index_level",
        cw.apply_intraday_index_level,
        lambda: {"df": intraday_frame(), "level_name": "DATETIME", "exchange_tz": None, "output_tz": "UTC"},
        {"level_name": TEXT, "exchange_tz": OPT_TEXT, "output_tz": OPT_TEXT},
        {"df": PANDAS},
    ),
    # _clockwork: Yahoo
    Entry("yf_interval_for_freq", cw.yf_interval_for_freq, lambda: {"freq": "1m"}, {"freq": TEXT}),
    Entry(
        "validate_yahoo_1m_range",
        cw.validate_yahoo_1m_range,
        lambda: {"start": "2024-03-01", "end": "2024-03-02", "now": pd.Timestamp("2024-03-05")},
        {"start": TEXT, "end": TEXT},
        # `now` must offer .normalize(); None means today, and then 2024 lies beyond the look-back.
        {"now": (AttributeError,)},
        raises=(ValueError,),
    ),
    # coerce
    Entry(
        "rename_with_map",
        coerce.rename_with_map,
        lambda: {"df": bars(), "mapping": {"open": "O"}, "columns": True},
        {"mapping": DICT},
        {"df": (AttributeError,), "columns": ()},
    ),
    Entry("rename_vendor_bars_to_px", coerce.rename_vendor_bars_to_px, lambda: {"df": bars()}, {},
          {"df": (AttributeError,)}),
    Entry(
        "map_px_fields_to_vendor",
        coerce.map_px_fields_to_vendor,
        lambda: {"flds": ["PX_LAST"], "mapping": {"PX_LAST": "close"}},
        {"mapping": DICT},
        # Not iterable, or elements that are no field of the map.
        {"flds": (TypeError, ValueError)},
    ),
    Entry(
        "coerce_historical_ohlcv",
        coerce.coerce_historical_ohlcv,
        lambda: {"df": daily_frame(), "freq": "1D", "output_tz": "UTC", "exchange_tz": "Asia/Tokyo",
                 "frame_schema": "ohlcv_wide"},
        {"freq": OPT_TEXT, "output_tz": OPT_TEXT, "frame_schema": OPT_TEXT},
        {"df": (AttributeError,), "exchange_tz": ()},
    ),
    Entry(
        "px_to_ohlcv_columns",
        coerce.px_to_ohlcv_columns,
        lambda: {"df": bars(), "extra": {"PX_TURNOVER": "turnover"}},
        {"extra": OPT_DICT},
        {"df": (AttributeError,)},
    ),
    # capabilities: records (plain frozen dataclasses: they store whatever they are given)
    Entry(
        "ParamSpec",
        caps.ParamSpec,
        lambda: {"name": "x", "required": True, "type": "str", "description": "d", "default": None},
        {},
        {"name": (), "required": (), "type": (), "description": (), "default": ()},
    ),
    Entry(
        "OperationSpec",
        caps.OperationSpec,
        lambda: {"name": "n", "function": "f", "description": "d", "params": (), "frame_schema": "raw",
                 "convenience": None},
        {},
        {k: () for k in ("name", "function", "description", "params", "frame_schema", "convenience")},
    ),
    Entry(
        "DocsLink",
        caps.DocsLink,
        lambda: {"title": "t", "url": "u", "note": ""},
        {},
        {"title": (), "url": (), "note": ()},
    ),
    Entry(
        "ChannelCapability",
        caps.ChannelCapability,
        lambda: {"source": "s", "description": "d", "ticker_convention": "t", "operations": (), "notes": (),
                 "field_map_key": None, "docs_urls": (), "search_hints": ()},
        {},
        {k: () for k in ("source", "description", "ticker_convention", "operations", "notes", "field_map_key",
                         "docs_urls", "search_hints")},
    ),
    # capabilities: shorthand constructors and converters
    Entry("_doc", caps._doc, lambda: {"title": "t", "url": "u", "note": "n"},
          {"title": TEXT, "url": TEXT, "note": TEXT}),
    Entry(
        "_p",
        caps._p,
        lambda: {"name": "x", "required": True, "type": "str", "description": "d", "default": [1]},
        {"name": TEXT, "type": TEXT, "description": TEXT},
        # `required` is taken by its truth value; `default` is stored as it is.
        {"required": (), "default": ()},
    ),
    Entry("_docs_to_dict", caps._docs_to_dict, lambda: {"doc": caps.DocsLink("t", "u", "n")}, {},
          {"doc": (AttributeError,)}),
    Entry("_op_to_dict", caps._op_to_dict, lambda: {"op": caps.get_operation("yahoo", "get_data")}, {},
          {"op": (AttributeError,)}),
    Entry("_channel_to_dict", caps._channel_to_dict, lambda: {"cap": caps.CHANNEL_CAPABILITIES["qmt"]}, {},
          {"cap": (AttributeError,)}),
    # capabilities: queries and dispatch
    Entry("list_channels", caps.list_channels, dict),
    Entry("catalog_as_dict", caps.catalog_as_dict, dict),
    Entry("describe_channel", caps.describe_channel, lambda: {"source": "yahoo"}, {"source": TEXT}),
    Entry("get_operation", caps.get_operation, lambda: {"source": "yahoo", "operation": "get_data"},
          {"source": TEXT, "operation": TEXT}),
    Entry(
        "unsupported_operation_message",
        caps.unsupported_operation_message,
        lambda: {"source": "s3", "convenience": "get_data"},
        {"source": TEXT, "convenience": TEXT},
    ),
    Entry(
        "run_operation",
        caps.run_operation,
        lambda: {"source": "yahoo", "operation": "get_data", "params": {"tickers": ["A"], "flds": ["PX_LAST"]}},
        {"source": TEXT, "operation": TEXT, "params": OPT_DICT},
        # params None leaves the required parameters missing.
        raises=(TypeError,),
    ),
    # queue_wire
    Entry(
        "QmtQueueWire",
        queue_wire.QmtQueueWire,
        lambda: {"host": "127.0.0.1", "port": 6379, "password": "pw", "db": 5, "key_prefix": "p:", "timeout": 2.0},
        {"host": TEXT, "port": INT_NUMBER, "password": OPT_TEXT, "db": INT_NUMBER, "key_prefix": TEXT,
         "timeout": FLOAT_LIKE},
    ),
    Entry("QmtQueueWire.res_key", lambda **kw: wire().res_key(**kw), lambda: {"req_id": "abc"}, {"req_id": TEXT}),
    Entry(
        "QmtQueueWire.call",
        lambda **kw: wire().call(**kw),
        lambda: {"op": "ping", "params": {"a": 1}, "timeout": 2.5},
        {"op": TEXT, "params": OPT_DICT, "timeout": OPT_NUMBER},
    ),
    Entry("QmtQueueWire.ping", lambda **kw: wire().ping(**kw), dict),
    Entry("QmtQueueWire.close", lambda **kw: wire().close(**kw), dict),
    # statement_tables
    Entry("resolve_table", statement_tables.resolve_table, lambda: {"name": "balance"}, {"name": TEXT}),
    Entry(
        "field_list_for_tables",
        statement_tables.field_list_for_tables,
        lambda: {"tables": ["ASHAREINCOME"], "columns": ["revenue"]},
        {"tables": LIST, "columns": OPT_LIST},
    ),
    # The list items are not type-tested: a table is looked up as it is (an
    # unhashable one cannot be), a column is converted with str().
    Entry(
        "field_list_for_tables/items",
        lambda table, column: statement_tables.field_list_for_tables([table], [column]),
        lambda: {"table": "ASHAREINCOME", "column": "revenue"},
        {},
        {"table": (TypeError,), "column": (Boom,)},
    ),
    Entry("table_of_field", statement_tables.table_of_field, lambda: {"field": "ASHAREINCOME.revenue"},
          {"field": TEXT}),
]

BY_NAME = {e.name: e for e in ENTRIES}

# ---------------------------------------------------------------- the checks


def typed_rejection(kind, value):
    """How a typed parameter answers `value`: None (accepted), or (exception type, expected type name)."""
    exact = {TEXT: str, OPT_TEXT: str, DICT: dict, OPT_DICT: dict, LIST: list, OPT_LIST: list}
    if kind in exact:
        if type(value) is exact[kind] or (kind.endswith("?") and value is None):
            return None
        return TypeError, exact[kind].__name__
    is_number = isinstance(value, (int, float))
    if kind == INT_NUMBER:
        return None if is_number else (TypeError, "int")
    if kind == FLOAT_LIKE:
        if is_number:
            return None
        return (ValueError, None) if isinstance(value, (str, bytes)) else (TypeError, "float")
    if kind == OPT_NUMBER:
        return None if value is None or is_number else (TypeError, "float")
    raise AssertionError(kind)


def snapshot(value):
    if isinstance(value, pd.DataFrame):
        return "frame", value.copy(deep=True), copy.deepcopy(value.attrs)
    if isinstance(value, pd.Series):
        return "series", value.copy(deep=True)
    if isinstance(value, (dict, list, tuple, str, bytes)):
        return "plain", copy.deepcopy(value)
    return "other", None


def assert_unchanged(value, snap):
    kind = snap[0]
    if kind == "frame":
        pd.testing.assert_frame_equal(value, snap[1])
        assert value.attrs == snap[2]
    elif kind == "series":
        pd.testing.assert_series_equal(value, snap[1])
    elif kind == "plain":
        assert value == snap[1] and type(value) is type(snap[1])


def call(entry, kwargs):
    EVENTS.clear()
    try:
        entry.func(**kwargs)
    except Exception as e:  # noqa: BLE001 - classified by the caller
        return e
    return None


def sweep_cases():
    for entry in ENTRIES:
        for param in [*entry.typed, *entry.untyped]:
            for label in FOREIGN:
                yield pytest.param(entry.name, param, label, id=f"{entry.name}-{param}-{label}")


def test_the_table_holds_every_callable_of_the_seven_modules():
    modules = [fields, column_alias, cw, coerce, caps, queue_wire, statement_tables]
    own = set()
    for module in modules:
        for attr in dir(module):
            obj = getattr(module, attr)
            if attr.startswith("__") or not callable(obj) or getattr(obj, "__module__", None) != module.__name__:
                continue
            own.add(attr)
            if attr == "QmtQueueWire":
                own |= {f"{attr}.{m}" for m in vars(obj) if not m.startswith("_") and callable(getattr(obj, m))}
    assert own == {name.split("/")[0] for name in BY_NAME}


@pytest.mark.parametrize("name", list(BY_NAME))
def test_the_good_call_succeeds(name):
    entry = BY_NAME[name]
    assert call(entry, entry.good()) is None


@pytest.mark.parametrize("name, param, label", list(sweep_cases()))
def test_each_argument_replaced_by_other_types(name, param, label):
    entry = BY_NAME[name]
    kwargs = entry.good()
    kwargs[param] = value = FOREIGN[label]()
    others = {k: (v, snapshot(v)) for k, v in kwargs.items() if k != param}

    error = call(entry, kwargs)

    if param in entry.typed and (rejection := typed_rejection(entry.typed[param], value)):
        exc_type, expected = rejection
        assert type(error) is exc_type, f"{name}({param}={value!r}) gave {error!r}"
        if expected is not None:
            assert str(error) == (
                f"Argument '{param}' has incorrect type (expected {expected}, got {type(value).__name__})"
            )
        # Refused before any work: nothing constructed, sent or loaded, no argument touched.
        assert EVENTS == []
        for v, snap in others.values():
            assert_unchanged(v, snap)
    else:
        allowed = entry.untyped.get(param, ()) + entry.raises
        assert error is None or isinstance(error, allowed), f"{name}({param}={value!r}) gave {error!r}"
        if isinstance(error, TypeError):
            assert not str(error).startswith("Argument "), error

    # The replaced value itself is never changed.
    if label not in ("bad_str",):
        assert value == FOREIGN[label]() and type(value) is type(FOREIGN[label]())


@pytest.mark.parametrize("name", list(BY_NAME))
def test_unknown_keyword_is_refused(name):
    entry = BY_NAME[name]
    kwargs = entry.good()
    kwargs["no_such_parameter"] = 1
    error = call(entry, kwargs)
    assert isinstance(error, TypeError) and "no_such_parameter" in str(error), repr(error)


class _RenamingMeta(type):
    @property
    def __name__(cls):
        return 42


class OddlyNamed(metaclass=_RenamingMeta):
    pass


# A metaclass can make `type(value).__name__` answer anything (here an int);
# the message must still name the type, and formatting must not read past an object.
def test_a_type_renamed_by_its_metaclass_is_reported_by_its_own_name():
    with pytest.raises(TypeError) as e:
        fields.invert_map(OddlyNamed())
    assert str(e.value) == "Argument 'mapping' has incorrect type (expected dict, got OddlyNamed)"
