import collections
import inspect

import pytest

import pelorin_data.fields as fields
from pelorin_data.from_qmt import column_alias

CANONICAL = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "PX_TURNOVER", "NUM_TRDS"]


def test_module_is_compiled_with_its_docstring():
    assert fields.__file__.endswith((".so", ".pyd"))
    assert fields.__doc__ == "Canonical Bloomberg-style field names and per-channel vendor maps."
    assert column_alias.__doc__ == (
        "Field map for Big QMT bridge \u2014 re-exported from the shared ``fields`` module."
    )


def test_constants_hold_their_own_names():
    for name in CANONICAL:
        assert getattr(fields, name) == name
        assert type(getattr(fields, name)) is str
    assert fields.OHLCV_FIELDS == ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME")
    assert type(fields.OHLCV_FIELDS) is tuple


@pytest.mark.parametrize(
    "name, items",
    [
        ("YAHOO_FLD_TO_VENDOR", [("PX_OPEN", "Open"), ("PX_HIGH", "High"), ("PX_LOW", "Low"),
                                 ("PX_LAST", "Close"), ("PX_VOLUME", "Volume")]),
        ("TUSHARE_FLD_TO_VENDOR", [("PX_HIGH", "high"), ("PX_LAST", "close"), ("PX_LOW", "low"),
                                   ("PX_OPEN", "open"), ("PX_VOLUME", "vol"), ("PX_TURNOVER", "amount")]),
        ("XTDATA_FLD_TO_VENDOR", [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                                  ("PX_LAST", "close"), ("PX_VOLUME", "volume")]),
        ("QMT_FLD_TO_VENDOR", [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                               ("PX_LAST", "close"), ("PX_VOLUME", "volume")]),
        ("FUTU_FLD_TO_VENDOR", [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                                ("PX_LAST", "close"), ("PX_VOLUME", "volume"), ("PX_TURNOVER", "turnover")]),
        ("FUTU_SNAPSHOT_FLD_TO_VENDOR", [("PX_OPEN", "open_price"), ("PX_HIGH", "high_price"),
                                         ("PX_LOW", "low_price"), ("PX_LAST", "last_price"),
                                         ("PX_VOLUME", "volume"), ("PX_TURNOVER", "turnover")]),
        ("VENDOR_BAR_TO_PX", [("open", "PX_OPEN"), ("high", "PX_HIGH"), ("low", "PX_LOW"),
                              ("close", "PX_LAST"), ("volume", "PX_VOLUME"), ("num_ticks", "NUM_TRDS"),
                              ("num_trds", "NUM_TRDS")]),
        ("PX_TO_OHLCV", [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                         ("PX_LAST", "close"), ("PX_VOLUME", "volume")]),
    ],
)
def test_maps_in_insertion_order(name, items):
    m = getattr(fields, name)
    assert type(m) is dict
    assert list(m.items()) == items


def test_canonical_names_in_maps_are_the_constants():
    for key in fields.YAHOO_FLD_TO_VENDOR:
        assert key is getattr(fields, key)
    for value in fields.VENDOR_BAR_TO_PX.values():
        assert value is getattr(fields, value)


def test_registry_shares_the_map_objects():
    fm = fields.FIELD_MAPS
    assert list(fm) == ["yahoo", "tushare", "xtdata", "qmt", "futu", "bqia", "localcsv"]
    assert fm["yahoo"] is fields.YAHOO_FLD_TO_VENDOR
    assert fm["tushare"] is fields.TUSHARE_FLD_TO_VENDOR
    assert fm["futu"] is fields.FUTU_FLD_TO_VENDOR
    assert fm["qmt"] is fields.QMT_FLD_TO_VENDOR is column_alias.QMT_FLD_TO_VENDOR is column_alias.FLDS
    assert fm["bqia"] is fm["localcsv"] is fields.VENDOR_BAR_TO_PX
    assert fm["xtdata"] is fields.XTDATA_FLD_TO_VENDOR
    assert fields.XTDATA_FLD_TO_VENDOR == fields.QMT_FLD_TO_VENDOR
    assert fields.XTDATA_FLD_TO_VENDOR is not fields.QMT_FLD_TO_VENDOR
    assert fm["localcsv"]["close"] == "PX_LAST" and "PX_LAST" not in fm["localcsv"]
    assert "px_last" not in fields.YAHOO_FLD_TO_VENDOR


def test_reimport_gives_the_same_objects():
    import importlib

    again = importlib.import_module("pelorin_data.fields")
    assert again is fields and again.FIELD_MAPS is fields.FIELD_MAPS


def test_invert_map_tie_rule_and_order():
    inverted = fields.invert_map(fields.VENDOR_BAR_TO_PX)
    assert list(inverted.items()) == [
        ("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"), ("PX_LAST", "close"),
        ("PX_VOLUME", "volume"), ("NUM_TRDS", "num_trds"),
    ]
    before = dict(fields.YAHOO_FLD_TO_VENDOR)
    inverted = fields.invert_map(fields.YAHOO_FLD_TO_VENDOR)
    assert list(inverted.items()) == [
        ("Open", "PX_OPEN"), ("High", "PX_HIGH"), ("Low", "PX_LOW"), ("Close", "PX_LAST"), ("Volume", "PX_VOLUME"),
    ]
    assert fields.YAHOO_FLD_TO_VENDOR == before
    empty = {}
    assert fields.invert_map(empty) == {} and fields.invert_map(empty) is not empty
    assert fields.invert_map(mapping={"a": "b"}) == {"b": "a"}


@pytest.mark.parametrize(
    "bad, type_name",
    [(None, "NoneType"), (collections.OrderedDict(a="b"), "OrderedDict"),
     (collections.defaultdict(str), "defaultdict"), ([("a", "b")], "list")],
)
def test_invert_map_refuses_anything_but_a_dict(bad, type_name):
    with pytest.raises(TypeError, match=rf"^Argument 'mapping' has incorrect type \(expected dict, got {type_name}\)$"):
        fields.invert_map(bad)


def test_invert_map_unhashable_value_raises_host_error():
    with pytest.raises(TypeError, match="unhashable"):
        fields.invert_map({"a": ["x"]})


def test_invert_map_signature_and_doc():
    assert str(inspect.signature(fields.invert_map)) == "(mapping)"
    assert fields.invert_map.__doc__ == "invert_map(mapping: Dict[str, str]) -> Dict[str, str]"
    with pytest.raises(TypeError):
        fields.invert_map()
    with pytest.raises(TypeError):
        fields.invert_map({}, {})
    with pytest.raises(TypeError):
        fields.invert_map(maping={})
