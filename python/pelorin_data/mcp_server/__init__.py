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
host is named. On a loopback address (all of 127.0.0.0/8, ::1, localhost) it
answers only requests whose ``Host`` and ``Origin`` name that address and port
(DNS rebinding); on any other address it serves only with a bearer token
(``--token``, or its environment variable: see ``settings.TOKEN_ENV``). With a token every request must carry it.

The ``mcp`` SDK is imported only when the server starts (``pip install 'pelorin-data[mcp]'``).

The package reads by job: ``settings`` (what the operator gives on the command
line), ``tools`` (the tool list, argument checks and tool bodies), ``results``
(frames as structured rows and text, pages held in rows and bytes), ``server`` (the MCP
handlers), ``calls`` (a call's worker thread), ``transport`` (stdio, HTTP, the bearer
guard, the connection cap and header time limit), ``sessions`` (HTTP sessions per client
address) and ``operator_log`` (the operator's stderr lines). Error texts come from
``pelorin_data._errors``, the formatter the command line uses too; the listing of
localcsv folders from ``pelorin_data.vendors.localcsv.layout``.
"""

from __future__ import annotations

import argparse
import os

from pelorin_data._errors import one_line
from pelorin_data.mcp_server.calls import Call, CallCancelled, LoadTooLarge, end_process
from pelorin_data.mcp_server.results import TEXT_ROWS, frame_result, json_safe
from pelorin_data.mcp_server.server import CATALOG_URI, CHANNEL_URI, build_server
from pelorin_data.mcp_server.settings import (
    DEFAULT_HEADER_TIMEOUT, DEFAULT_MAX_CONNECTIONS, DEFAULT_MAX_LOAD_FILES, DEFAULT_MAX_LOADS, DEFAULT_MAX_PAGE_BYTES,
    DEFAULT_MAX_ROWS, DEFAULT_SESSIONS_PER_CLIENT, DEFAULT_UNUSED_SESSION_IDLE, HEADER_TIMEOUT_ENV, INSTALL,
    MAX_CONNECTIONS_ENV, MAX_PAGE_BYTES_ENV, SERVER_NAME, SESSIONS_PER_CLIENT_ENV, TOKEN_ENV, UNUSED_SESSION_IDLE_ENV,
    HttpLimits, ToolError, csv_roots, from_environment, is_loopback, parse_http, parse_settings, permitted_path,
)
from pelorin_data.mcp_server.tools import ServerState, Tool, build_state, channel_states, validation_error
from pelorin_data.mcp_server.transport import BearerGuard, listen, serve_http, serve_stdio

__all__ = [
    "CATALOG_URI", "CHANNEL_URI", "DEFAULT_MAX_LOADS", "DEFAULT_MAX_LOAD_FILES", "DEFAULT_MAX_ROWS", "SERVER_NAME",
    "TEXT_ROWS", "TOKEN_ENV", "BearerGuard", "Call", "CallCancelled", "LoadTooLarge", "ServerState", "Tool",
    "ToolError", "add_arguments", "build_server", "build_state", "channel_states", "csv_roots", "frame_result",
    "is_loopback", "json_safe", "listen", "main", "one_line", "parse_http", "parse_settings", "permitted_path",
    "serve_http", "serve_stdio", "validation_error",
]


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--http", metavar="HOST:PORT",
                        help="serve streamable HTTP on HOST:PORT (or PORT: 127.0.0.1) instead of stdio")
    parser.add_argument("--token", help=f"bearer token HTTP clients must send (default: ${TOKEN_ENV}); "
                        "required when HOST is not a loopback address")
    parser.add_argument("--csv-root", action="append", default=[], metavar="DIR",
                        help="folder localcsv may read below (repeatable; default: the bundled sample data)")
    parser.add_argument("--max-rows", type=int, default=DEFAULT_MAX_ROWS, metavar="N",
                        help=f"rows of a frame returned to the agent (default {DEFAULT_MAX_ROWS}); the rest is cut")
    parser.add_argument("--max-page-bytes", type=int, default=None, metavar="N",
                        help=f"bytes of one page of a result, rows and text together (default ${MAX_PAGE_BYTES_ENV} "
                             f"or {DEFAULT_MAX_PAGE_BYTES}); a bigger frame comes in more pages and links to "
                             "the whole as CSV or Parquet")
    parser.add_argument("--max-loads", type=int, default=DEFAULT_MAX_LOADS, metavar="N",
                        help=f"channel operations run at once (default {DEFAULT_MAX_LOADS}); further calls wait")
    parser.add_argument("--max-load-files", type=int, default=DEFAULT_MAX_LOAD_FILES, metavar="N",
                        help=f"files one localcsv call may read (default {DEFAULT_MAX_LOAD_FILES}); "
                             "a larger call is refused before it reads any")
    parser.add_argument("--max-sessions-per-client", type=int, default=None, metavar="N",
                        help=f"HTTP sessions one client address may hold open (default ${SESSIONS_PER_CLIENT_ENV} "
                             f"or {DEFAULT_SESSIONS_PER_CLIENT}); more are refused with 429")
    parser.add_argument("--unused-session-idle", type=float, default=None, metavar="SECONDS",
                        help="idle time after which an HTTP session that never called a tool ends (default "
                             f"${UNUSED_SESSION_IDLE_ENV} or {DEFAULT_UNUSED_SESSION_IDLE:g})")
    parser.add_argument("--header-timeout", type=float, default=None, metavar="SECONDS",
                        help=f"time an HTTP connection may take to send a request's headers before it is closed "
                             f"(default ${HEADER_TIMEOUT_ENV} or {DEFAULT_HEADER_TIMEOUT:g})")
    parser.add_argument("--max-connections", type=int, default=None, metavar="N",
                        help=f"HTTP connections open at once (default ${MAX_CONNECTIONS_ENV} or "
                             f"{DEFAULT_MAX_CONNECTIONS}, and never more than half the open-file limit); "
                             "further ones are answered 503 and closed")
    parser.add_argument("--setting", action="append", default=[], metavar="SOURCE.NAME=VALUE",
                        help="an operator setting that is not a secret, e.g. qmt.redis_host=10.0.0.5 "
                             "(secrets such as qmt.redis_password come from the environment only)")


def main(args: argparse.Namespace) -> int:
    try:
        import mcp  # noqa: F401
    except ImportError as exc:
        raise ImportError(INSTALL, name="mcp") from exc
    import anyio

    for option in ("max_rows", "max_loads", "max_load_files"):
        if getattr(args, option) < 1:
            raise ValueError(f"--{option.replace('_', '-')} must be at least 1, got {getattr(args, option)}")
    max_page_bytes = from_environment("max_page_bytes", args.max_page_bytes, MAX_PAGE_BYTES_ENV,
                                      DEFAULT_MAX_PAGE_BYTES)
    limits = HttpLimits(
        sessions_per_client=from_environment("max_sessions_per_client", args.max_sessions_per_client,
                                             SESSIONS_PER_CLIENT_ENV, DEFAULT_SESSIONS_PER_CLIENT),
        unused_session_idle=from_environment("unused_session_idle", args.unused_session_idle,
                                             UNUSED_SESSION_IDLE_ENV, DEFAULT_UNUSED_SESSION_IDLE, float),
        header_timeout=from_environment("header_timeout", args.header_timeout, HEADER_TIMEOUT_ENV,
                                        DEFAULT_HEADER_TIMEOUT, float),
        max_connections=from_environment("max_connections", args.max_connections, MAX_CONNECTIONS_ENV,
                                         DEFAULT_MAX_CONNECTIONS),
    )
    settings = parse_settings(args.setting)
    roots = csv_roots(args.csv_root)
    token = args.token or os.environ.get(TOKEN_ENV) or None
    endpoint = parse_http(args.http) if args.http is not None else None
    if endpoint is not None and not is_loopback(endpoint[0]) and not token:
        raise ValueError(f"--http on {endpoint[0]} (not a loopback address) needs a bearer token: "
                         f"set {TOKEN_ENV} or pass --token")
    state = build_state(roots, args.max_rows, settings, max_loads=args.max_loads,
                        max_load_files=args.max_load_files, max_page_bytes=max_page_bytes)
    server = build_server(state)
    try:
        if endpoint is None:
            anyio.run(serve_stdio, server)
        else:
            sockets = listen(*endpoint)
            try:
                # A name is checked by the addresses it was bound to: "localhost" may lead elsewhere.
                bound = [sock.getsockname()[0] for sock in sockets]
                if not token and not all(is_loopback(address) for address in bound):
                    raise ValueError(f"--http on {endpoint[0]} (bound to {', '.join(bound)}, not only loopback "
                                     f"addresses) needs a bearer token: set {TOKEN_ENV} or pass --token")
                anyio.run(serve_http, server, sockets, endpoint[0], endpoint[1], token, limits,
                          state.used_sessions)
            finally:
                for sock in sockets:
                    sock.close()
    except KeyboardInterrupt:
        return end_process(130)
    return end_process(0)
