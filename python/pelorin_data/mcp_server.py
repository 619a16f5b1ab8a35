"""``pelorin-data mcp``: the runnable channels served to agents over the Model Context Protocol.

Tools: one per operation of each channel that can run here (``<source>__<operation>``),
plus ``list_channels``, ``describe_channel`` and ``localcsv__list_tickers``.
Resources: the catalog and each channel's description.

What an agent cannot do through this server:

- set an operator setting (QMT bridge connection, Tushare token, OpenD address):
  those come from the server's environment, or from ``--setting`` for the ones
  that are not secrets;
- read a folder outside the ``--csv-root`` roots (the bundled sample data when
  none is given), through a symbolic link or otherwise;
- pass an argument its tool's schema does not accept: every call is validated
  before anything runs, and every failure comes back as a tool error of one line.

Over HTTP (``--http HOST:PORT``) the server binds to 127.0.0.1 unless another
host is named, and then only with a bearer token (``--token`` or
``PELORIN_MCP_TOKEN``); with a token every request must carry it.

The ``mcp`` SDK is imported only when the server starts (``pip install pelorin-data[mcp]``).
"""

from __future__ import annotations

import argparse
import datetime as _dt
import functools
import hmac
import ipaddress
import json
import math
import os
import re
import socket
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

from pelorin_data import agent_tools

SERVER_NAME = "pelorin-data"
TOKEN_ENV = "PELORIN_MCP_TOKEN"
DEFAULT_MAX_ROWS = 1000
TEXT_ROWS = 20
CATALOG_URI = "pelorin://catalog"
CHANNEL_URI = "pelorin://channels/{source}"
_INSTALL = "The MCP server needs the mcp package. Install with: pip install pelorin-data[mcp]  or  pip install mcp"
_DAY_FILE = re.compile(r"(\d{8})\.csv")


class ToolError(Exception):
    """A call refused before it ran; its text is the tool result."""


# -- command line ------------------------------------------------------------------------------------------------------


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--http", metavar="HOST:PORT",
                        help="serve streamable HTTP on HOST:PORT (or PORT: 127.0.0.1) instead of stdio")
    parser.add_argument("--token", help=f"bearer token HTTP clients must send (default: ${TOKEN_ENV}); "
                        "required when HOST is not a loopback address")
    parser.add_argument("--csv-root", action="append", default=[], metavar="DIR",
                        help="folder localcsv may read below (repeatable; default: the bundled sample data)")
    parser.add_argument("--max-rows", type=int, default=DEFAULT_MAX_ROWS, metavar="N",
                        help=f"rows of a frame returned to the agent (default {DEFAULT_MAX_ROWS}); the rest is cut")
    parser.add_argument("--setting", action="append", default=[], metavar="SOURCE.NAME=VALUE",
                        help="an operator setting that is not a secret, e.g. qmt.redis_host=10.0.0.5 "
                             "(secrets such as qmt.redis_password come from the environment only)")


def _fail(message: str) -> ValueError:
    return ValueError(message)


def parse_http(text: str) -> Tuple[str, int]:
    """HOST:PORT, [IPv6]:PORT, :PORT or PORT (host 127.0.0.1)."""
    host, port_text = "127.0.0.1", text
    if text.startswith("["):
        close = text.find("]")
        if close < 0 or text[close + 1:close + 2] != ":":
            raise _fail(f"--http expects HOST:PORT, got {text!r}")
        host, port_text = text[1:close], text[close + 2:]
    elif ":" in text:
        head, _, port_text = text.rpartition(":")
        host = head or host
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise _fail(f"--http expects HOST:PORT with a port from 1 to 65535, got {text!r}")
    return host, int(port_text)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def parse_settings(entries: List[str]) -> Dict[str, Dict[str, Any]]:
    """``SOURCE.NAME=VALUE`` entries to per-channel operator settings, typed by the catalog."""
    from pelorin_data.capabilities import CHANNEL_CAPABILITIES

    settings: Dict[str, Dict[str, Any]] = {}
    for entry in entries:
        key, sep, raw = entry.partition("=")
        source, dot, name = key.partition(".")
        if not sep or not dot:
            raise _fail(f"--setting expects SOURCE.NAME=VALUE, got {entry.split('=', 1)[0]!r}")
        known = agent_tools.OPERATOR_SETTINGS.get(source, {})
        if name not in known:
            names = ", ".join(f"{s}.{n}" for s, ns in agent_tools.OPERATOR_SETTINGS.items()
                              for n in ns if n not in agent_tools.SECRET_SETTINGS)
            raise _fail(f"--setting: `{key}` is not an operator setting. Known: {names}")
        if name in agent_tools.SECRET_SETTINGS:
            raise _fail(f"--setting: `{key}` is a secret; set it in the environment ({known[name]}) instead")
        kind = next(p.type for op in CHANNEL_CAPABILITIES[source].operations for p in op.params if p.name == name)
        read = {"int": int, "float": float}.get(kind, str)
        try:
            value = read(raw)
        except ValueError:
            raise _fail(
                f"--setting: `{key}` must be {'an integer' if read is int else 'a number'}, got {raw!r}") from None
        settings.setdefault(source, {})[name] = value
    return settings


# -- configuration and tools -------------------------------------------------------------------------------------------


@dataclass
class Tool:
    name: str
    description: str
    schema: Dict[str, Any]
    run: Callable[..., Any]  # (arguments, progress) -> result, called off the event loop
    validator: Any = None


@dataclass
class ServerState:
    roots: List[str]
    max_rows: int
    settings: Dict[str, Dict[str, Any]]
    tools: Dict[str, Tool] = field(default_factory=dict)
    status: Dict[str, Dict[str, Any]] = field(default_factory=dict)


def _roots(dirs: List[str]) -> List[str]:
    from pelorin_data.api import sample_data_path

    roots = []
    for folder in dirs or [sample_data_path()]:
        real = os.path.realpath(folder)
        if not os.path.isdir(real):
            raise _fail(f"--csv-root {folder!r} is not a folder")
        roots.append(real)
    return roots


def permitted_path(path: str, roots: List[str]) -> str:
    """``path`` when it resolves (links followed) inside one of ``roots``; ToolError otherwise."""
    shown = ", ".join(roots)
    if "\x00" in path or not os.path.isabs(path):
        raise ToolError(f"csv_path must be an absolute path inside the permitted roots ({shown}); got {path!r}")
    real = os.path.realpath(path)
    for root in roots:
        if os.path.commonpath([root, real]) == root:
            return path
    raise ToolError(f"csv_path {path!r} is outside the permitted roots ({shown})")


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


def build_state(roots: List[str], max_rows: int, settings: Dict[str, Dict[str, Any]]) -> ServerState:
    import jsonschema

    from pelorin_data.capabilities import catalog_as_dict

    state = ServerState(roots=roots, max_rows=max_rows, settings=settings, status=channel_states())
    channels = catalog_as_dict()["channels"]
    runnable = [s for s, st in state.status.items() if st["runnable"]]
    for definition in agent_tools.tool_definitions("mcp", sources=runnable):
        source, _, operation = definition["name"].partition("__")
        description = definition["description"]
        if source == "localcsv":
            description += (" csv_path must lie inside the server's permitted roots; "
                             "localcsv__list_tickers lists them with their tickers.")
        state.tools[definition["name"]] = Tool(
            definition["name"], description, definition["inputSchema"],
            functools.partial(_run_operation, state, source, operation),
        )
    sources = list(channels)
    state.tools["list_channels"] = Tool(
        "list_channels",
        "Every data channel: description, ticker convention, operations, and whether it runs on this server.",
        _object_schema({}), functools.partial(_list_channels, state))
    state.tools["describe_channel"] = Tool(
        "describe_channel",
        "Full description of one channel: notes, documentation links, field map, operations and parameters.",
        _object_schema({"source": {"type": "string", "enum": sources, "description": "Channel key"}}, ["source"]),
        functools.partial(_describe_channel, state))
    if "localcsv" in runnable:
        state.tools["localcsv__list_tickers"] = Tool(
            "localcsv__list_tickers",
            "The ticker folders localcsv can read on this server, per csv_path under the permitted roots, "
            "with each ticker's first and last date.",
            _object_schema({"csv_path": {"type": ["string", "null"],
                                         "description": "One folder to list (default: every permitted root)"}}),
            functools.partial(_list_tickers, state))
    for tool in state.tools.values():
        cls = jsonschema.validators.validator_for(tool.schema)
        cls.check_schema(tool.schema)
        tool.validator = cls(tool.schema)
    return state


def _object_schema(properties: Dict[str, Any], required: Optional[List[str]] = None) -> Dict[str, Any]:
    return {"$schema": agent_tools.JSON_SCHEMA_DIALECT, "type": "object", "properties": properties,
            "required": required or [], "additionalProperties": False}


# -- tool bodies (run in worker threads) -------------------------------------------------------------------------------


def _run_operation(state: ServerState, source: str, operation: str, arguments: Dict[str, Any], progress):
    from pelorin_data.api import takes_progress
    from pelorin_data.capabilities import run_operation

    # Null stands for "not given": the vendor function's own default applies.
    params = {k: v for k, v in arguments.items() if v is not None}
    if "csv_path" in params:
        permitted_path(params["csv_path"], state.roots)
    params.update(state.settings.get(source, {}))
    if progress is not None and takes_progress(source, operation):
        params["progress"] = progress
    frame = run_operation(source, operation, params)
    return frame_result(frame, state.max_rows, f"{source}.{operation}")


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
        listing = _ticker_folders(folder)
        if listing or given is not None:
            folders.append({"csv_path": folder, "layout": "daily" if "K_1D" in folder else "intraday",
                            "tickers": listing})
    lines = [f"{f['csv_path']} ({f['layout']}): "
             + ", ".join(f"{t['ticker']} {t['first']}..{t['last']}" for t in f["tickers"]) for f in folders]
    return {"folders": folders}, "\n".join(lines) or "no ticker folders under the permitted roots"


def _ticker_folders(folder: str) -> List[Dict[str, Any]]:
    """Ticker folders of one csv_path with the dates they cover.

    Only what localcsv would read counts: a ticker folder or data file whose link leads
    out of ``folder`` is skipped, as localcsv refuses it.
    """
    daily = "K_1D" in folder
    real = os.path.realpath(folder)
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isdir(path) or not _inside(real, path):
            continue
        first, last = _daily_range(path, real) if daily else _intraday_range(path, real)
        if first is not None:
            found.append({"ticker": name, "first": first, "last": last})
    return found


def _inside(real_folder: str, path: str) -> bool:
    return os.path.commonpath([real_folder, os.path.realpath(path)]) == real_folder


def _daily_range(path: str, real_folder: str):
    import pandas as pd

    file = os.path.join(path, "ohlcv.csv")
    if not os.path.isfile(file) or not _inside(real_folder, file):
        return None, None
    try:
        head = pd.read_csv(file, nrows=0)
        column = "date" if "date" in head.columns else "datetime"
        days = pd.to_datetime(pd.read_csv(file, usecols=[column], dtype=str)[column])
    except (ValueError, OSError):
        return None, None
    if days.empty:
        return None, None
    return days.min().date().isoformat(), days.max().date().isoformat()


def _intraday_range(path: str, real_folder: str):
    days = sorted(m.group(1) for m in map(_DAY_FILE.fullmatch, os.listdir(path))
                  if m and _inside(real_folder, os.path.join(path, m.group(0))))
    if not days:
        return None, None
    return tuple(f"{d[:4]}-{d[4:6]}-{d[6:]}" for d in (days[0], days[-1]))


# -- results -----------------------------------------------------------------------------------------------------------


def json_safe(value: Any, date_only: bool = False) -> Any:
    """A JSON value for one cell or record: NaN and NaT become null, times ISO text."""
    import numpy as np
    import pandas as pd

    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (np.bool_,)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [json_safe(v) for v in value]
    if value is pd.NaT or value is pd.NA:
        return None
    if isinstance(value, (pd.Timestamp, _dt.datetime)):
        stamp = pd.Timestamp(value)
        if date_only and stamp.tzinfo is None and stamp == stamp.normalize():
            return stamp.date().isoformat()
        return value.isoformat()
    if isinstance(value, (_dt.date, _dt.time)):
        return value.isoformat()
    try:
        if pd.isna(value):
            return None
    except (TypeError, ValueError):
        pass
    return str(value)


def frame_result(result: Any, max_rows: int, label: str):
    """Structured content and a short text rendering of an operation's result."""
    import pandas as pd

    if isinstance(result, pd.Series):
        result = result.to_frame()
    if not isinstance(result, pd.DataFrame):
        value = json_safe(result)
        return {"value": value}, json.dumps(value, ensure_ascii=False)[:2000]
    index = result.index
    plain_index = isinstance(index, pd.RangeIndex) and index.name is None
    names = [] if plain_index else [n if n is not None else f"level_{i}" for i, n in enumerate(index.names)]
    head = result.iloc[:max_rows]
    rows = []
    index_values = [] if plain_index else list(head.index)
    cells = head.to_numpy(dtype=object).tolist()
    # Calendar dates are the DATE level of a wide frame and the date column of a long one.
    dated = [c == "date" for c in result.columns]
    for i, values in enumerate(cells):
        row = []
        if names:
            key = index_values[i] if isinstance(index_values[i], tuple) else (index_values[i],)
            row = [json_safe(v, date_only=(n == "DATE")) for n, v in zip(names, key, strict=True)]
        rows.append(row + [json_safe(v, date_only=d) for v, d in zip(values, dated, strict=True)])
    meta = json_safe(result.attrs.get("pelorin_meta"))
    structured = {
        "pelorin_meta": meta,
        "index": names,
        "columns": [json_safe(c) for c in result.columns],
        "rows": rows,
        "row_count": len(result),
        "truncated": len(result) > max_rows,
    }
    shown = min(len(result), TEXT_ROWS, max_rows)
    with pd.option_context("display.width", 160, "display.max_columns", 12):
        table = result.iloc[:shown].to_string()
    text = f"{label}: {len(result)} rows x {len(result.columns)} columns"
    if shown < len(result):
        text += f" (first {shown} shown here; {len(rows)} in the structured result"
        text += ", truncated by --max-rows)" if structured["truncated"] else ")"
    text += f"\n{table}\npelorin_meta: {json.dumps(meta, ensure_ascii=False)}"
    return structured, text


def one_line(exc: BaseException) -> str:
    """One line naming what went wrong, for a tool result."""
    if isinstance(exc, ToolError):
        text = str(exc)
    else:
        text = exc.args[0] if len(exc.args) == 1 and isinstance(exc.args[0], str) else str(exc)
        if not text:
            text = type(exc).__name__
        elif not isinstance(exc, (ValueError, TypeError, ImportError, FileNotFoundError)):
            text = f"{type(exc).__name__}: {text}"
    return " ".join(text.split())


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
    text = " ".join(text.split())
    return text if len(text) <= 400 else text[:397] + "..."


# -- the MCP server ----------------------------------------------------------------------------------------------------


def build_server(state: ServerState):
    import anyio
    import anyio.from_thread
    import anyio.to_thread
    from mcp import types
    from mcp.server.lowlevel import Server

    from pelorin_data import __version__
    from pelorin_data.capabilities import catalog_as_dict, describe_channel

    def error_result(text: str):
        return types.CallToolResult(content=[types.TextContent(type="text", text=text)], is_error=True)

    async def list_tools(ctx, params):
        return types.ListToolsResult(tools=[
            types.Tool(name=t.name, description=t.description, input_schema=t.schema)
            for t in state.tools.values()
        ])

    async def call_tool(ctx, params):
        tool = state.tools.get(params.name)
        if tool is None:
            # The name is the agent's text: control characters are shown escaped, the reply stays one line.
            shown = params.name if params.name.isprintable() else repr(params.name)[1:-1]
            return error_result(f"Unknown tool `{shown}`. Available: {', '.join(state.tools)}")
        arguments = params.arguments or {}
        problem = validation_error(tool, arguments)
        if problem is not None:
            return error_result(problem)

        def progress(done, total=None):
            # Called by the vendor function on its worker thread. Progress is advisory: a
            # notification that cannot be sent (the client went away) must not fail the load.
            try:
                anyio.from_thread.run(ctx.session.report_progress, float(done),
                                      None if total is None else float(total))
            except Exception:
                pass

        try:
            structured, text = await anyio.to_thread.run_sync(tool.run, arguments, progress)
        except Exception as exc:  # every failure is the agent's tool result; the server keeps serving
            return error_result(one_line(exc))
        return types.CallToolResult(content=[types.TextContent(type="text", text=text)],
                                    structured_content=structured)

    resources = {CATALOG_URI: ("catalog", "The whole channel catalog with its output contract", catalog_as_dict)}
    for source in state.status:
        resources[CHANNEL_URI.format(source=source)] = (
            f"channel {source}", f"Full description of channel {source}", functools.partial(describe_channel, source))

    async def list_resources(ctx, params):
        return types.ListResourcesResult(resources=[
            types.Resource(uri=uri, name=name, description=text, mime_type="application/json")
            for uri, (name, text, _) in resources.items()
        ])

    async def read_resource(ctx, params):
        entry = resources.get(str(params.uri))
        if entry is None:
            from mcp.shared.exceptions import MCPError

            raise MCPError(code=types.INVALID_PARAMS, message=f"Unknown resource {params.uri}")
        text = json.dumps(entry[2](), ensure_ascii=False, indent=1)
        return types.ReadResourceResult(contents=[
            types.TextResourceContents(uri=str(params.uri), mime_type="application/json", text=text)])

    return Server(
        SERVER_NAME, version=__version__,
        instructions="Market data channels. Call list_channels, then describe_channel for the parameters; "
                     "localcsv__list_tickers shows the local tickers and their dates.",
        on_list_tools=list_tools, on_call_tool=call_tool,
        on_list_resources=list_resources, on_read_resource=read_resource,
    )


class BearerGuard:
    """ASGI wrapper refusing HTTP requests that do not carry ``Authorization: Bearer <token>``."""

    def __init__(self, app, token: str):
        self.app = app
        self.token = token.encode("utf-8")

    def authorized(self, scope) -> bool:
        header = b""
        for name, value in scope.get("headers", ()):
            if name.lower() == b"authorization":
                header = value
        scheme, _, credentials = header.partition(b" ")
        # compare_digest runs in time independent of where the texts differ.
        return scheme.lower() == b"bearer" and hmac.compare_digest(credentials.strip(), self.token)

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and not self.authorized(scope):
            body = b'{"error": "missing or wrong bearer token"}'
            await send({"type": "http.response.start", "status": 401, "headers": [
                (b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                (b"www-authenticate", b'Bearer realm="pelorin-data"')]})
            await send({"type": "http.response.body", "body": body})
            return
        await self.app(scope, receive, send)


async def serve_stdio(server) -> None:
    from mcp.server.stdio import stdio_server

    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def listen(host: str, port: int) -> List[socket.socket]:
    """The listening sockets of the HTTP server, one per address ``host`` has (``localhost``: IPv4 and IPv6,
    as the event loop would bind them); a host or port it cannot have is an OSError of one line."""
    shown = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    sockets: List[socket.socket] = []
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
        for family, kind, proto, _, address in dict.fromkeys(infos):
            sock = socket.socket(family, kind, proto)
            sockets.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            sock.bind(address)
            sock.listen()
    except OSError as exc:
        for sock in sockets:
            sock.close()
        raise OSError(f"--http cannot listen on {shown}: {exc.strerror or exc}") from None
    return sockets


async def serve_http(server, sockets: List[socket.socket], host: str, port: int, token: Optional[str]) -> None:
    import uvicorn

    app = server.streamable_http_app(host=host)
    if token:
        app = BearerGuard(app, token)
    config = uvicorn.Config(app, host=host, port=port, log_level="warning", lifespan="on")
    shown = f"[{host}]" if ":" in host else host
    # The sockets are already bound: the line below is printed only once requests can arrive.
    print(f"pelorin-data mcp: serving http://{shown}:{port}/mcp", file=sys.stderr, flush=True)
    await uvicorn.Server(config).serve(sockets=sockets)


def main(args: argparse.Namespace) -> int:
    try:
        import mcp  # noqa: F401
    except ImportError as exc:
        raise ImportError(_INSTALL, name="mcp") from exc
    import anyio

    if args.max_rows < 1:
        raise ValueError(f"--max-rows must be at least 1, got {args.max_rows}")
    settings = parse_settings(args.setting)
    roots = _roots(args.csv_root)
    token = args.token or os.environ.get(TOKEN_ENV) or None
    endpoint = parse_http(args.http) if args.http is not None else None
    if endpoint is not None and not is_loopback(endpoint[0]) and not token:
        raise ValueError(f"--http on {endpoint[0]} (not a loopback address) needs a bearer token: "
                         f"set {TOKEN_ENV} or pass --token")
    server = build_server(build_state(roots, args.max_rows, settings))
    try:
        if endpoint is None:
            anyio.run(serve_stdio, server)
        else:
            sockets = listen(*endpoint)
            try:
                anyio.run(serve_http, server, sockets, endpoint[0], endpoint[1], token)
            finally:
                for sock in sockets:
                    sock.close()
    except KeyboardInterrupt:
        return 130
    return 0
