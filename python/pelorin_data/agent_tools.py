"""Tool definitions for language-model agents, built from the channel catalog.

One tool per channel operation, named ``<source>__<operation>``, in three
formats: ``mcp`` (``name``, ``description``, ``inputSchema``), ``anthropic``
(``input_schema``) and ``openai`` (``{"type": "function", "function": {...}}``,
strict mode where the parameter types allow it).

The schemas are stricter than the catalog's type labels: ``flds`` items are
the channel's canonical fields, dates are text of the accepted forms, values
with a fixed set of choices are enums, and no argument outside the schema is
accepted. Operator settings (the QMT bridge connection, the Tushare token, the
OpenD address) are not agent input: they are left out of every schema and come
from the environment of whoever runs the tools.
"""

from __future__ import annotations

import copy
from typing import Any, Dict, Iterable, List, Optional

from pelorin_data.vendors import registry

__all__ = [
    "FORMATS",
    "JSON_SCHEMA_DIALECT",
    "OPERATOR_SETTINGS",
    "SECRET_SETTINGS",
    "agent_params",
    "canonical_fields",
    "input_schema",
    "param_schema",
    "tool_definitions",
    "tool_name",
]

FORMATS = ("mcp", "anthropic", "openai")
JSON_SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema"

# Derived from the channel registry, where these facts live; kept as names of this module for its users.
# Channel -> operator setting -> the environment variable the vendor layer reads it from.
OPERATOR_SETTINGS: Dict[str, Dict[str, str]] = {
    source: {s.name: s.env for s in registry.operator_settings(source)}
    for source in registry.CHANNELS
    if registry.operator_settings(source)
}
# Settings that are secrets: only ever taken from the environment.
SECRET_SETTINGS = frozenset(s.name for c in registry.CHANNELS.values() for s in c.settings if s.secret and s.param)

# Parameters holding a date or date-time, and the text forms the adapters read.
DATE_PARAMS = frozenset({"start", "end", "as_of_date"})
DATE_PATTERN = r"^([0-9]{8}|[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,9})?)?)?)$"
DATE_HINT = "YYYY-MM-DD, YYYYMMDD or YYYY-MM-DDTHH:MM[:SS]"

# Text parameters with a fixed set of values, over every channel (a schema reads its own channel's).
CHOICES: Dict[str, tuple] = {name: values for c in registry.CHANNELS.values() for name, values in c.choices.items()}

_STRING_LIST = {"type": "array", "items": {"type": "string"}}
_ZONE_MAP = {"type": "object", "additionalProperties": {"type": "string"}}

# Catalog type label -> JSON Schema, and whether OpenAI strict mode can express it.
_TYPES: Dict[str, tuple] = {
    "list[str]": (_STRING_LIST, True),
    "str": ({"type": "string"}, True),
    "bool": ({"type": "boolean"}, True),
    "int": ({"type": "integer"}, True),
    "float": ({"type": "number"}, True),
    "dict": ({"type": "object"}, False),
    "str|dict": ({"anyOf": [{"type": "string"}, {"type": "object"}]}, False),
    "list[str]|str": ({"anyOf": [_STRING_LIST, {"type": "string"}]}, True),
    "any": ({}, False),
}


def tool_name(source: str, operation: str) -> str:
    return f"{source}__{operation}"


def canonical_fields(source: str) -> Optional[List[str]]:
    """The canonical field names channel ``source`` can be asked for, in its map's order; None without a map."""
    from pelorin_data import fields
    from pelorin_data.capabilities import CHANNEL_CAPABILITIES

    key = CHANNEL_CAPABILITIES[source].field_map_key
    mapping = fields.FIELD_MAPS.get(key) if key else None
    if mapping is None:
        return None
    canonical = {*fields.OHLCV_FIELDS, fields.PX_TURNOVER, fields.NUM_TRDS}
    # Request maps run canonical -> vendor; the bar map shared by localcsv and bqia runs the other way.
    requestable = mapping if set(mapping) <= canonical else fields.invert_map(mapping)
    return [name for name in requestable if name in canonical]


def agent_params(source: str, op: Dict[str, Any]) -> List[Dict[str, Any]]:
    """The parameters of one operation (as ``describe_channel`` exports it) an agent may set."""
    operator = {s.name for s in registry.operator_settings(source)}
    return [p for p in op["params"] if p["name"] not in operator]


def _nullable(schema: Dict[str, Any]) -> Dict[str, Any]:
    if not schema:  # any value, null included
        return schema
    if "anyOf" in schema:
        schema["anyOf"].append({"type": "null"})
    else:
        schema["type"] = [schema["type"], "null"]
        if "enum" in schema:
            schema["enum"].append(None)
    return schema


def _schema_and_strictness(source: str, param: Dict[str, Any], strict: bool) -> tuple:
    base, strict_ok = _TYPES.get(param["type"], ({}, False))
    schema = copy.deepcopy(base)
    name = param["name"]
    if name == "exchange_tz" and "anyOf" in schema:
        schema["anyOf"][1] = copy.deepcopy(_ZONE_MAP)
    if name in ("tickers", "flds") and schema.get("type") == "array":
        schema["minItems"] = 1
    if name == "flds" and schema.get("type") == "array":
        names = canonical_fields(source)
        if names:
            schema["items"] = {"type": "string", "enum": names}
    if schema.get("type") == "string":
        choices = registry.choices(source)
        if name in choices:
            schema["enum"] = list(choices[name])
        elif name in DATE_PARAMS:
            schema["pattern"] = DATE_PATTERN
    description = param["description"]
    if name in DATE_PARAMS and schema.get("type") == "string":
        description = f"{description}. Format: {DATE_HINT}" if description else DATE_HINT
    if description:
        schema["description"] = description
    # Null means "not given": allowed where the catalog's default is None, and on every
    # optional parameter in strict mode, where all parameters must be listed as required.
    if not param["required"] and (strict or param["default"] is None):
        schema = _nullable(schema)
    if param["default"] is not None and not strict:
        schema["default"] = copy.deepcopy(param["default"])
    return schema, strict_ok


def param_schema(source: str, param: Dict[str, Any], strict: bool = False) -> Dict[str, Any]:
    """JSON Schema of one catalog parameter of channel ``source`` (as exported by ``describe_channel``)."""
    return _schema_and_strictness(source, param, strict)[0]


def input_schema(source: str, op: Dict[str, Any], fmt: str = "mcp") -> Dict[str, Any]:
    """The arguments object of one operation's tool: agent parameters only, nothing else accepted."""
    return _input_schema(source, op, fmt)[0]


def _input_schema(source: str, op: Dict[str, Any], fmt: str) -> tuple:
    params = agent_params(source, op)
    strict = fmt == "openai" and all(_TYPES.get(p["type"], (None, False))[1] for p in params)
    properties = {}
    for p in params:
        properties[p["name"]] = param_schema(source, p, strict)
    required = [p["name"] for p in params if p["required"] or strict]
    schema: Dict[str, Any] = {}
    if fmt != "openai":
        # The strict-mode subset of OpenAI names no $schema keyword.
        schema["$schema"] = JSON_SCHEMA_DIALECT
    schema.update(type="object", properties=properties, required=required, additionalProperties=False)
    return schema, strict


def _description(channel: Dict[str, Any], op: Dict[str, Any]) -> str:
    return f"{op['description']} Tickers: {channel['ticker_convention']}"


def tool_definitions(fmt: str = "anthropic", available: bool = False,
                     sources: Optional[Iterable[str]] = None) -> List[Dict[str, Any]]:
    """One tool per channel operation, in catalog order.

    ``available=True`` keeps the channels that can run here (``channel_status``);
    ``sources`` keeps only the named channels.
    """
    from pelorin_data.capabilities import catalog_as_dict

    if fmt not in FORMATS:
        raise ValueError(f"Unknown tool format `{fmt}`. Known: {', '.join(FORMATS)}")
    wanted = None if sources is None else set(sources)
    if available:
        from pelorin_data.api import channel_statuses

        runnable = {s["source"] for s in channel_statuses() if s["runnable"]}
        wanted = runnable if wanted is None else wanted & runnable
    tools = []
    for source, channel in catalog_as_dict()["channels"].items():
        if wanted is not None and source not in wanted:
            continue
        for op in channel["operations"]:
            name = tool_name(source, op["name"])
            description = _description(channel, op)
            schema, strict = _input_schema(source, op, fmt)
            if fmt == "mcp":
                tools.append({"name": name, "description": description, "inputSchema": schema})
            elif fmt == "anthropic":
                tools.append({"name": name, "description": description, "input_schema": schema})
            else:
                function = {"name": name, "description": description, "parameters": schema, "strict": strict}
                tools.append({"type": "function", "function": function})
    return tools
