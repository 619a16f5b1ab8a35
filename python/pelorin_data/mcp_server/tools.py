"""The tools an agent sees: one per runnable channel operation plus the catalog and listing tools.

Each tool has a JSON Schema its arguments are checked against before anything runs,
and a body run off the event loop, in a worker thread.
"""

from __future__ import annotations

import functools
import json
import os
import re
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Set

from pelorin_data import agent_tools
from pelorin_data._errors import one_line, one_line_text
from pelorin_data.mcp_server.results import FRAME_RESULT_SCHEMA, TEXT_FORMATS, frame_result
from pelorin_data.mcp_server.settings import (
    DEFAULT_MAX_LOAD_FILES, DEFAULT_MAX_LOADS, DEFAULT_MAX_PAGE_BYTES, ToolError, permitted_path,
)
from pelorin_data.vendors import registry


# The server's own argument of every operation tool: where the page of a result over --max-rows starts.
PAGE_OFFSET = "offset"
_PAGE_OFFSET_SCHEMA = {
    "type": ["integer", "null"], "minimum": 0,
    "description": "A result over the server's row limit comes in pages of whole times (every field and ticker "
                   "of each date or bar time); pass the page's next_offset to get the next one (default 0)",
}


@dataclass
class Tool:
    name: str
    description: str
    schema: Dict[str, Any]
    run: Callable[..., Any]  # (arguments, progress) -> result, called off the event loop
    validator: Any = None
    load: bool = False  # a channel operation: counted against --max-loads and --max-load-files
    title: str = ""
    # Whether the tool reaches a vendor outside this machine (MCP's openWorldHint). Every tool here only
    # reads, and calling it again with the same arguments changes nothing (readOnlyHint, idempotentHint).
    open_world: bool = False
    output_schema: Optional[Dict[str, Any]] = None  # what the structured result holds


@dataclass
class ServerState:
    roots: List[str]
    max_rows: int
    settings: Dict[str, Dict[str, Any]]
    tools: Dict[str, Tool] = field(default_factory=dict)
    status: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    max_loads: int = DEFAULT_MAX_LOADS
    max_load_files: int = DEFAULT_MAX_LOAD_FILES
    max_page_bytes: int = DEFAULT_MAX_PAGE_BYTES
    # The HTTP sessions that have called a tool: they keep the long idle time (see ``sessions``).
    used_sessions: Set[str] = field(default_factory=set)


def channel_states() -> Dict[str, Dict[str, Any]]:
    """Each channel's status; a channel reported runnable is loaded once, so a broken install shows here."""
    from pelorin_data.api import channel_statuses, load_api

    states = {}
    for status in channel_statuses():
        if status["runnable"]:
            try:
                load_api(status["source"])
            except Exception as exc:  # an installed package that fails to import: the channel cannot run
                status = dict(status, runnable=False, reason=one_line(exc), install=None)
        states[status["source"]] = status
    return states


def build_state(roots: List[str], max_rows: int, settings: Dict[str, Dict[str, Any]],
                max_loads: int = DEFAULT_MAX_LOADS, max_load_files: int = DEFAULT_MAX_LOAD_FILES,
                max_page_bytes: int = DEFAULT_MAX_PAGE_BYTES) -> ServerState:
    import jsonschema

    from pelorin_data.capabilities import catalog_as_dict

    state = ServerState(roots=roots, max_rows=max_rows, settings=settings, status=channel_states(),
                        max_loads=max_loads, max_load_files=max_load_files, max_page_bytes=max_page_bytes)
    channels = catalog_as_dict()["channels"]
    runnable = [s for s, st in state.status.items() if st["runnable"]]
    for definition in agent_tools.tool_definitions("mcp", sources=runnable):
        source, _, operation = definition["name"].partition("__")
        description = definition["description"]
        if source == "localcsv":
            description += (" csv_path must lie inside the server's permitted roots; "
                             "localcsv__list_tickers lists them with their tickers.")
        schema = dict(definition["inputSchema"])
        schema["properties"] = {**schema["properties"], PAGE_OFFSET: dict(_PAGE_OFFSET_SCHEMA),
                                RESULT_FORMAT: dict(_RESULT_FORMAT_SCHEMA)}
        state.tools[definition["name"]] = Tool(
            definition["name"], description, schema, functools.partial(_run_operation, state, source, operation),
            load=True, title=f"{source}: {_operation(channels, source, operation)['description']}",
            open_world=registry.channel(source).reaches_vendor, output_schema=FRAME_RESULT_SCHEMA,
        )
    sources = list(channels)
    state.tools["list_channels"] = Tool(
        "list_channels",
        "Every data channel: description, ticker convention, operations, and whether it runs on this server.",
        _object_schema({}), functools.partial(_list_channels, state), title="List the data channels",
        output_schema=_listing_schema("channels"))
    state.tools["describe_channel"] = Tool(
        "describe_channel",
        "Full description of one channel: notes, documentation links, field map, operations and parameters.",
        _object_schema({"source": {"type": "string", "enum": sources, "description": "Channel key"}}, ["source"]),
        functools.partial(_describe_channel, state), title="Describe one channel",
        output_schema={"type": "object", "properties": {"source": {"type": "string"},
                                                        "operations": {"type": "array"}},
                       "required": ["source", "operations"]})
    if "localcsv" in runnable:
        state.tools["localcsv__list_tickers"] = Tool(
            "localcsv__list_tickers",
            "The ticker folders localcsv can read on this server, per csv_path under the permitted roots, "
            "with each ticker's first and last date.",
            _object_schema({"csv_path": {"type": ["string", "null"],
                                         "description": "One folder to list (default: every permitted root)"}}),
            functools.partial(_list_tickers, state), title="localcsv: the local tickers and their dates",
            output_schema=_listing_schema("folders"))
    for tool in state.tools.values():
        cls = jsonschema.validators.validator_for(tool.schema)
        cls.check_schema(tool.schema)
        tool.validator = jsonschema.validators.extend(cls, {"pattern": _ecma_pattern})(tool.schema)
    return state


@functools.lru_cache(maxsize=64)
def ecma_regex(pattern: str) -> "re.Pattern[str]":
    """``pattern`` compiled to mean what it means under ECMA-262 rules, which JSON Schema names and clients apply.

    Only the patterns the tools advertise need translating: they keep to ASCII classes
    (``[0-9]``, never ``\\d``, which also takes other digits under Python's rules), and
    their ``$`` is the end of the text, where Python's would also match before a final
    newline. A ``$`` outside a class and not escaped becomes ``\\Z``.
    """
    out, in_class, escaped = [], False, False
    for char in pattern:
        if escaped:
            escaped = False
        elif char == "\\":
            escaped = True
        elif char == "[":
            in_class = True
        elif char == "]":
            in_class = False
        elif char == "$" and not in_class:
            char = r"\Z"
        out.append(char)
    return re.compile("".join(out))


def _ecma_pattern(validator, pattern, instance, schema):
    import jsonschema

    if validator.is_type(instance, "string") and not ecma_regex(pattern).search(instance):
        yield jsonschema.ValidationError(f"{instance!r} does not match {pattern!r}")


def _operation(channels: Dict[str, Any], source: str, operation: str) -> Dict[str, Any]:
    return next(op for op in channels[source]["operations"] if op["name"] == operation)


def _object_schema(properties: Dict[str, Any], required: Optional[List[str]] = None) -> Dict[str, Any]:
    return {"$schema": agent_tools.JSON_SCHEMA_DIALECT, "type": "object", "properties": properties,
            "required": required or [], "additionalProperties": False}


# The server's own argument of every operation tool: how the text part of the result shows the page (the
# structured result is the same whichever is asked for).
RESULT_FORMAT = "result_format"
_RESULT_FORMAT_SCHEMA = {
    "type": ["string", "null"], "enum": [*TEXT_FORMATS, None],
    "description": "How the text of the result shows the rows: table (default; the first rows), csv or markdown "
                   "(every row of the page)",
}


def _listing_schema(key: str) -> Dict[str, Any]:
    return {"type": "object", "properties": {key: {"type": "array", "items": {"type": "object"}}}, "required": [key]}


# -- tool bodies (run in worker threads) -------------------------------------------------------------------------------


def _run_operation(state: ServerState, source: str, operation: str, arguments: Dict[str, Any], progress):
    # JSON Schema takes 1.0 for an integer: the page starts at the whole number it stands for.
    offset = int(arguments.get(PAGE_OFFSET) or 0)
    text_format = arguments.get(RESULT_FORMAT) or TEXT_FORMATS[0]
    frame = _load(state, source, operation, arguments, progress)
    return frame_result(frame, state.max_rows, f"{source}.{operation}", offset, text_format, state.max_page_bytes)


def _load(state: ServerState, source: str, operation: str, arguments: Dict[str, Any], progress):
    from pelorin_data.api import takes_progress
    from pelorin_data.capabilities import run_operation

    # Null stands for "not given": the vendor function's own default applies.
    params = {k: v for k, v in arguments.items() if v is not None and k not in (PAGE_OFFSET, RESULT_FORMAT)}
    if "csv_path" in params:
        permitted_path(params["csv_path"], state.roots)
    params.update(state.settings.get(source, {}))
    if progress is not None and takes_progress(source, operation):
        params["progress"] = progress
    return run_operation(source, operation, params)


# The whole frame of an operation, as a resource: its formats and their media types.
WHOLE_FORMATS = {"csv": "text/csv", "parquet": "application/vnd.apache.parquet"}


def whole_frame(state: ServerState, source: str, operation: str, arguments: Dict[str, Any], fmt: str,
                progress) -> bytes:
    """Every row of the operation's frame for ``arguments`` (run again: nothing is kept between calls),
    as CSV or Parquet bytes."""
    import io

    from pelorin_data.frame_output import render

    frame = _load(state, source, operation, arguments, progress)
    buffer = io.BytesIO()
    render(frame, fmt, True)(buffer)
    del frame
    return buffer.getvalue()


def _list_channels(state: ServerState, arguments, progress):
    from pelorin_data.capabilities import list_channels

    channels = []
    for channel in list_channels():
        status = state.status[channel["source"]]
        tools = [n for n in state.tools if n.partition("__")[0] == channel["source"]]
        channels.append({**channel, "runnable": status["runnable"], "reason": status["reason"],
                         "install": status["install"], "tools": tools})
    lines = [f"{c['source']}: {'runnable' if c['runnable'] else 'not runnable (' + c['reason'] + ')'}"
             f" - {c['description']}" for c in channels]
    return {"channels": channels}, "\n".join(lines)


def _describe_channel(state: ServerState, arguments, progress):
    from pelorin_data.capabilities import describe_channel

    source = arguments["source"]
    description = describe_channel(source)
    status = state.status[source]
    description.update(
        runnable=status["runnable"], reason=status["reason"], install=status["install"],
        tools={op["name"]: (agent_tools.tool_name(source, op["name"])
                            if agent_tools.tool_name(source, op["name"]) in state.tools else None)
               for op in description["operations"]},
        operator_settings=sorted(agent_tools.OPERATOR_SETTINGS.get(source, {})),
    )
    return description, json.dumps(description, ensure_ascii=False, indent=1)


def _list_tickers(state: ServerState, arguments, progress):
    from pelorin_data.vendors.localcsv import layout

    given = arguments.get("csv_path")
    folders = []
    if given is not None:
        permitted_path(given, state.roots)
        if not os.path.isdir(given):
            raise ToolError(f"csv_path {given!r} is not a folder")
        candidates = [given]
    else:
        candidates = []
        for root in state.roots:
            candidates.append(root)
            candidates += [os.path.join(root, n) for n in sorted(os.listdir(root))
                           if os.path.isdir(os.path.join(root, n))]
    for folder in candidates:
        try:  # a folder linked in from outside the roots is not listed, nor looked into
            permitted_path(folder, state.roots)
        except ToolError:
            continue
        listing = layout.list_tickers(folder)
        if listing or given is not None:
            folders.append({"csv_path": folder, "layout": layout.layout_name(folder), "tickers": listing})
    lines = [f"{f['csv_path']} ({f['layout']}): "
             + ", ".join(f"{t['ticker']} {t['first']}..{t['last']}" for t in f["tickers"]) for f in folders]
    return {"folders": folders}, "\n".join(lines) or "no ticker folders under the permitted roots"


def validation_error(tool: Tool, arguments: Dict[str, Any]) -> Optional[str]:
    """One line for the first problem of ``arguments`` against the tool's schema, None when they pass."""
    import jsonschema

    error = jsonschema.exceptions.best_match(tool.validator.iter_errors(arguments))
    if error is None:
        return None
    where = "".join(f"[{p}]" if isinstance(p, int) else (f".{p}" if i else str(p))
                    for i, p in enumerate(error.absolute_path))
    message = error.message
    if error.validator == "additionalProperties":
        allowed = ", ".join(tool.schema["properties"]) or "none"
        message = f"{message}; accepted arguments: {allowed}"
    elif error.validator == "pattern" and error.absolute_path and error.absolute_path[-1] in agent_tools.DATE_PARAMS:
        message = f"{error.instance!r} is not a date; expected {agent_tools.DATE_HINT}"
    text = f"Invalid arguments for {tool.name}: " + (f"`{where}`: " if where else "") + message
    return one_line_text(text)
