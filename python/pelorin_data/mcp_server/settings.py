"""What the operator decides when starting the server: the HTTP address, operator settings, localcsv's roots."""

from __future__ import annotations

import ipaddress
import math
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

from pelorin_data import agent_tools

SERVER_NAME = "pelorin-data"
TOKEN_ENV = "PELORIN_MCP_TOKEN"
DEFAULT_MAX_ROWS = 1000
# Loads run at once; more wait for a slot. Each big localcsv load holds a few hundred MB while it runs.
DEFAULT_MAX_LOADS = 2
# The most a single call may load, in the units its progress counts (localcsv: files).
DEFAULT_MAX_LOAD_FILES = 20000
# Bytes of one page (structured rows and text together). The SDK's HTTP client refuses an event over 1 MiB.
DEFAULT_MAX_PAGE_BYTES = 512 * 1024
MAX_PAGE_BYTES_ENV = "PELORIN_MCP_MAX_PAGE_BYTES"
# HTTP sessions one client address may hold open, and how long one that never called a tool lives idle.
DEFAULT_SESSIONS_PER_CLIENT = 16
SESSIONS_PER_CLIENT_ENV = "PELORIN_MCP_SESSIONS_PER_CLIENT"
DEFAULT_UNUSED_SESSION_IDLE = 60.0
UNUSED_SESSION_IDLE_ENV = "PELORIN_MCP_UNUSED_SESSION_IDLE"
# Seconds a connection may take to send a request's headers, and connections open at once (held to half
# the open-file limit, so that accepting never runs the process out of files).
DEFAULT_HEADER_TIMEOUT = 10.0
HEADER_TIMEOUT_ENV = "PELORIN_MCP_HEADER_TIMEOUT"
DEFAULT_MAX_CONNECTIONS = 512
MAX_CONNECTIONS_ENV = "PELORIN_MCP_MAX_CONNECTIONS"
INSTALL = "The MCP server needs the mcp package. Install with: pip install 'pelorin-data[mcp]'  or  pip install mcp"


@dataclass(frozen=True)
class HttpLimits:
    """What one HTTP client may hold of the server: sessions, connections, time to send its headers."""

    sessions_per_client: int = DEFAULT_SESSIONS_PER_CLIENT
    unused_session_idle: float = DEFAULT_UNUSED_SESSION_IDLE
    header_timeout: float = DEFAULT_HEADER_TIMEOUT
    max_connections: int = DEFAULT_MAX_CONNECTIONS


def connection_cap(max_connections: int) -> int:
    """``max_connections``, held to half the process's open-file limit: the rest is for the files loads read."""
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (ImportError, OSError, ValueError):
        return max_connections
    if soft == resource.RLIM_INFINITY or soft <= 0:
        return max_connections
    return max(1, min(max_connections, soft // 2))


class ToolError(Exception):
    """A call refused before it ran; its text is the tool result."""


def from_environment(option: str, given: Optional[float], variable: str, default: float, kind=int):
    """The value of ``--option``: as given, else from ``variable`` in the environment, else ``default``;
    at least 1 (a number of seconds: more than 0)."""
    if given is None:
        raw = os.environ.get(variable, "").strip()
        if not raw:
            return default
        try:
            given = kind(raw)
        except ValueError:
            raise ValueError(f"{variable} must be {'an integer' if kind is int else 'a number of seconds'}, "
                             f"got {raw!r}") from None
        option = variable
    else:
        option = f"--{option.replace('_', '-')}"
    if kind is int and given < 1:
        raise ValueError(f"{option} must be at least 1, got {given}")
    if kind is not int and not (math.isfinite(given) and given > 0):
        raise ValueError(f"{option} must be a number of seconds above 0, got {given}")
    return given


def parse_http(text: str) -> Tuple[str, int]:
    """HOST:PORT, [IPv6]:PORT, :PORT or PORT (host 127.0.0.1)."""
    host, port_text = "127.0.0.1", text
    if text.startswith("["):
        close = text.find("]")
        if close < 0 or text[close + 1:close + 2] != ":":
            raise ValueError(f"--http expects HOST:PORT, got {text!r}")
        host, port_text = text[1:close], text[close + 2:]
    elif ":" in text:
        head, _, port_text = text.rpartition(":")
        host = head or host
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise ValueError(f"--http expects HOST:PORT with a port from 1 to 65535, got {text!r}")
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
            raise ValueError(f"--setting expects SOURCE.NAME=VALUE, got {entry.split('=', 1)[0]!r}")
        known = agent_tools.OPERATOR_SETTINGS.get(source, {})
        if name not in known:
            names = ", ".join(f"{s}.{n}" for s, ns in agent_tools.OPERATOR_SETTINGS.items()
                              for n in ns if n not in agent_tools.SECRET_SETTINGS)
            raise ValueError(f"--setting: `{key}` is not an operator setting. Known: {names}")
        if name in agent_tools.SECRET_SETTINGS:
            raise ValueError(f"--setting: `{key}` is a secret; set it in the environment ({known[name]}) instead")
        kind = next(p.type for op in CHANNEL_CAPABILITIES[source].operations for p in op.params if p.name == name)
        read = {"int": int, "float": float}.get(kind, str)
        try:
            value = read(raw)
        except ValueError:
            raise ValueError(
                f"--setting: `{key}` must be {'an integer' if read is int else 'a number'}, got {raw!r}") from None
        settings.setdefault(source, {})[name] = value
    return settings


def csv_roots(dirs: List[str]) -> List[str]:
    """The real paths of the ``--csv-root`` folders (the bundled sample data when none is given)."""
    from pelorin_data.api import sample_data_path

    roots = []
    for folder in dirs or [sample_data_path()]:
        real = os.path.realpath(folder)
        if not os.path.isdir(real):
            raise ValueError(f"--csv-root {folder!r} is not a folder")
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
