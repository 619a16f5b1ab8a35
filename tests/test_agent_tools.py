"""Agent tool definitions: channel status, the three formats, and schemas strict enough to refuse bad calls."""

import dataclasses
import json
import subprocess
import sys

import jsonschema
import pytest

import pelorin_data.api as api
from pelorin_data import agent_tools, fields
from pelorin_data.vendors import registry
from pelorin_data.capabilities import CHANNEL_CAPABILITIES, catalog_as_dict

CHANNELS = catalog_as_dict()["channels"]


def cli_json(*args):
    proc = subprocess.run([sys.executable, "-m", "pelorin_data", *args], capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def by_name(tools, fmt):
    if fmt == "openai":
        return {t["function"]["name"]: t["function"]["parameters"] for t in tools}
    key = "inputSchema" if fmt == "mcp" else "input_schema"
    return {t["name"]: t[key] for t in tools}


# -- channel status ----------------------------------------------------------------------------------------------------


def test_status_follows_the_adapters_and_packages(monkeypatch):
    statuses = api.channel_statuses()
    assert [s["source"] for s in statuses] == list(CHANNEL_CAPABILITIES)
    for status in statuses:
        assert status == api.channel_status(status["source"])
        if status["source"] not in api._ADAPTERS:
            assert status["runnable"] is False
            assert status["reason"] == "no adapter in this release"
    assert api.channel_status("localcsv") == {"source": "localcsv", "runnable": True, "reason": None, "install": None}

    monkeypatch.setitem(sys.modules, "redis", None)  # redis-py missing
    assert api.channel_status("qmt") == {
        "source": "qmt", "runnable": False, "reason": "redis is not installed",
        "install": "Install with: pip install 'pelorin-data[qmt]'  or  pip install redis",
    }
    monkeypatch.delitem(api._ADAPTERS, "localcsv")
    assert api.channel_status("localcsv")["reason"] == "no adapter in this release"


def test_status_finds_a_package_without_importing_it(monkeypatch):
    monkeypatch.delitem(sys.modules, "this", raising=False)
    qmt = registry.CHANNELS["qmt"]
    monkeypatch.setitem(registry.CHANNELS, "qmt",
                        dataclasses.replace(qmt, package="this", install="Install with: nothing"))
    assert api.channel_status("qmt")["runnable"] is True
    assert "this" not in sys.modules  # found, not imported (importing it would print)
    monkeypatch.setitem(registry.CHANNELS, "qmt", dataclasses.replace(qmt, package="pelorin_no_such_package"))
    assert api.channel_status("qmt")["reason"] == "pelorin_no_such_package is not installed"


@pytest.mark.parametrize("source, error", [("nope", ValueError), ("Yahoo", ValueError), (None, TypeError)])
def test_status_of_an_unknown_channel(source, error):
    with pytest.raises(error):
        api.channel_status(source)


# -- formats -----------------------------------------------------------------------------------------------------------


def test_mcp_format_passes_tool_validation_by_wire_names():
    from mcp import types

    tools = cli_json("tools", "--format", "mcp")
    assert len(tools) == sum(len(c["operations"]) for c in CHANNELS.values())
    for tool in tools:
        assert set(tool) == {"name", "description", "inputSchema"}
        model = types.Tool.model_validate(tool, by_alias=True, by_name=False)
        assert model.model_dump(by_alias=True, exclude_none=True) == tool


def test_available_emits_only_runnable_channels_in_each_format():
    runnable = [s["source"] for s in api.channel_statuses() if s["runnable"]]
    expected = [agent_tools.tool_name(s, op["name"]) for s in runnable for op in CHANNELS[s]["operations"]]
    for fmt in agent_tools.FORMATS:
        assert list(by_name(cli_json("tools", "--available", "--format", fmt), fmt)) == expected


def test_default_format_keeps_input_schema_and_openai_shape():
    default = cli_json("tools")
    assert default == agent_tools.tool_definitions("anthropic")
    assert all(set(t) == {"name", "description", "input_schema"} for t in default)
    for tool in agent_tools.tool_definitions("openai"):
        assert tool["type"] == "function"
        assert set(tool["function"]) == {"name", "description", "parameters", "strict"}


@pytest.mark.parametrize("fmt", agent_tools.FORMATS)
def test_every_schema_is_valid_against_its_meta_schema(fmt):
    for name, schema in by_name(agent_tools.tool_definitions(fmt), fmt).items():
        if fmt == "openai":
            assert "$schema" not in schema
            jsonschema.Draft202012Validator.check_schema(schema)
        else:
            assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
            jsonschema.validators.validator_for(schema).check_schema(schema)
        assert schema["type"] == "object" and schema["additionalProperties"] is False, name


def _objects(schema):
    """Every object-typed sub-schema."""
    if isinstance(schema, dict):
        types_ = schema.get("type")
        if types_ == "object" or (isinstance(types_, list) and "object" in types_):
            yield schema
        for value in schema.values():
            yield from _objects(value)
    elif isinstance(schema, list):
        for value in schema:
            yield from _objects(value)


def test_openai_strict_where_the_types_allow():
    strict = {}
    for tool in agent_tools.tool_definitions("openai"):
        fn = tool["function"]
        strict[fn["name"]] = fn["strict"]
        if fn["strict"]:
            params = fn["parameters"]
            assert params["required"] == list(params["properties"])
            for obj in _objects(params):
                assert obj["additionalProperties"] is False
            assert all("default" not in prop for prop in params["properties"].values())
    assert strict["qmt__get_historical_data"] is True
    assert strict["yahoo__get_historical_data"] is True
    # {ticker: zone} maps and free-form dicts cannot be written in strict mode.
    assert strict["localcsv__get_historical_data"] is False
    assert strict["bqia__get_historical_data"] is False


# -- what the schemas accept -------------------------------------------------------------------------------------------


def test_flds_are_the_channels_canonical_fields():
    canonical = {*fields.OHLCV_FIELDS, fields.PX_TURNOVER, fields.NUM_TRDS}
    schemas = by_name(agent_tools.tool_definitions("mcp"), "mcp")
    for source, channel in CHANNELS.items():
        key = CHANNEL_CAPABILITIES[source].field_map_key
        mapping = fields.FIELD_MAPS.get(key) if key else None
        for op in channel["operations"]:
            flds = schemas[agent_tools.tool_name(source, op["name"])]["properties"].get("flds")
            if flds is None:
                continue
            if mapping is None:
                assert flds["items"] == {"type": "string"}
                continue
            request_map = mapping if set(mapping) <= canonical else fields.invert_map(mapping)
            assert flds["items"]["enum"] == list(request_map)
    assert agent_tools.canonical_fields("localcsv") == ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME",
                                                        "NUM_TRDS"]
    assert agent_tools.canonical_fields("tushare")[-1] == "PX_TURNOVER"


def test_operator_settings_are_not_agent_input():
    schemas = by_name(agent_tools.tool_definitions("mcp"), "mcp")
    for source, settings in agent_tools.OPERATOR_SETTINGS.items():
        catalog_params = {p["name"] for op in CHANNELS[source]["operations"] for p in op["params"]}
        assert set(settings) <= catalog_params  # the table names real parameters
        for op in CHANNELS[source]["operations"]:
            props = schemas[agent_tools.tool_name(source, op["name"])]["properties"]
            assert not set(settings) & set(props)
            assert set(props) == {p["name"] for p in op["params"]} - set(settings)


def test_localcsv_choices_match_the_adapter():
    from pelorin_data.vendors import localcsv

    assert agent_tools.CHOICES["bar_convention"] == localcsv.BAR_CONVENTIONS


LOCAL_CALL = {"tickers": ["FUT.CBOT.ZC"], "flds": ["PX_LAST"], "start": "2024-01-02", "end": "2024-01-31",
              "csv_path": "/data/K_1D"}


@pytest.mark.parametrize("fmt", ["mcp", "anthropic"])
@pytest.mark.parametrize(
    "change, accepted",
    [
        ({}, True),
        ({"output_tz": "UTC", "bar_convention": "start", "exchange_tz": {"FUT.CBOT.ZC": "America/Chicago"}}, True),
        ({"output_tz": None, "freq": None, "start": "20240102", "end": "2024-01-31T15:00:00.5"}, True),
        ({"flds": ["close"]}, False),
        ({"flds": []}, False),
        ({"output_tz": "utc"}, False),
        ({"bar_convention": "middle"}, False),
        ({"bar_convention": None}, False),
        ({"invented": 1}, False),
        ({"start": "last monday"}, False),
        ({"start": 20240102}, False),
        ({"return_ohlcv": "false"}, False),
        ({"tickers": "FUT.CBOT.ZC"}, False),
    ],
)
def test_localcsv_schema_refuses_what_the_catalog_types_let_through(fmt, change, accepted):
    schema = by_name(agent_tools.tool_definitions(fmt, sources=["localcsv"]), fmt)["localcsv__get_historical_data"]
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors({**LOCAL_CALL, **change}))
    assert (not errors) == accepted, errors


def test_missing_required_argument_is_refused():
    schema = agent_tools.input_schema("localcsv", CHANNELS["localcsv"]["operations"][0])
    assert schema["required"] == ["tickers", "flds", "start", "end", "csv_path"]
    with pytest.raises(jsonschema.ValidationError, match="'csv_path' is a required property"):
        jsonschema.validate({k: v for k, v in LOCAL_CALL.items() if k != "csv_path"}, schema)


def test_unknown_format_is_refused():
    with pytest.raises(ValueError, match="Unknown tool format `xml`. Known: mcp, anthropic, openai"):
        agent_tools.tool_definitions("xml")
