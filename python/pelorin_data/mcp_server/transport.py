"""Serving: stdio, or streamable HTTP on listening sockets bound before anything is announced, with a bearer guard."""

from __future__ import annotations

import hmac
import ipaddress
import socket
import sys
from typing import List, Optional, Set

from pelorin_data.mcp_server.operator_log import Throttled
from pelorin_data.mcp_server.sessions import SessionGuard
from pelorin_data.mcp_server.settings import HttpLimits, connection_cap, is_loopback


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


def guarded_hosts(host: str, port: int, sockets: List[socket.socket]) -> List[str]:
    """The ``Host`` values a server on a loopback ``host`` answers: the name it was given and each address it
    is bound to, with its port; empty for any other host.

    A page of another site that a DNS server points at a loopback address sends its own
    name as ``Host`` (DNS rebinding): only names that cannot be rebound are accepted. The
    SDK's own check covers 127.0.0.1, localhost and ::1 on any port; this one covers every
    loopback address, on the server's port alone.
    """
    if not is_loopback(host):
        return []
    names = [host] + [sock.getsockname()[0] for sock in sockets]
    found = []
    for name in names:
        try:
            name = ipaddress.ip_address(name).compressed
        except ValueError:
            pass
        shown = f"[{name}]" if ":" in name else name
        found += [f"{shown}:{port}"] + ([shown] if port == 80 else [])
    return list(dict.fromkeys(found))


def transport_security(host: str, port: int, sockets: List[socket.socket]):
    """The SDK's Host/Origin guard for ``host`` (see ``guarded_hosts``); off for a host that is not loopback,
    which is served only with a bearer token."""
    from mcp.server.transport_security import TransportSecuritySettings

    hosts = guarded_hosts(host, port, sockets)
    if not hosts:
        return TransportSecuritySettings(enable_dns_rebinding_protection=False)
    return TransportSecuritySettings(enable_dns_rebinding_protection=True, allowed_hosts=hosts,
                                     allowed_origins=[f"http://{h}" for h in hosts])


def guarded_protocol(max_connections: int, header_timeout: float):
    """uvicorn's h11 protocol with a cap on open connections and a time limit on each request's headers.

    uvicorn keeps a connection whose headers never finish for as long as the peer wants,
    and accepts until the process runs out of files; then it answers nobody. Here a
    connection past ``max_connections`` is answered 503 and closed at once, and one that
    has not sent a whole request head ``header_timeout`` seconds after it began one (or
    after it opened) is answered 408 and closed.
    """
    import h11
    from uvicorn.protocols.http.h11_impl import H11Protocol

    refused = Throttled()

    class GuardedH11Protocol(H11Protocol):
        def connection_made(self, transport) -> None:
            super().connection_made(transport)
            self._header_timer = None
            if len(self.connections) > max_connections:
                refused(f"refused a connection: {max_connections} open (--max-connections)")
                self._close_with(b"503 Service Unavailable")
                return
            self._arm_header_timer()

        def data_received(self, data: bytes) -> None:
            waiting = self.conn.their_state is h11.IDLE
            super().data_received(data)
            if self.conn.their_state is not h11.IDLE:
                self._disarm_header_timer()
            elif waiting and self._header_timer is None and not self.transport.is_closing():
                self._arm_header_timer()

        def connection_lost(self, exc) -> None:
            self._disarm_header_timer()
            super().connection_lost(exc)

        def _arm_header_timer(self) -> None:
            self._header_timer = self.loop.call_later(header_timeout, self._headers_too_slow)

        def _disarm_header_timer(self) -> None:
            timer = getattr(self, "_header_timer", None)
            if timer is not None:
                timer.cancel()
                self._header_timer = None

        def _headers_too_slow(self) -> None:
            self._header_timer = None
            if self.conn.their_state is h11.IDLE and not self.transport.is_closing():
                self._close_with(b"408 Request Timeout")

        def _close_with(self, status: bytes) -> None:
            self.transport.write(b"HTTP/1.1 " + status + b"\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
            self.transport.close()

    return GuardedH11Protocol


def accept_errors_logged_once_per_interval(loop) -> None:
    """Route the event loop's "cannot accept" reports (out of files, say) to one line per interval.

    The loop reports every failed accept with a traceback, retrying each second, on every
    listening socket; others keep their default handling.
    """
    accept_failed = Throttled()
    previous = loop.get_exception_handler()

    def handler(loop, context) -> None:
        exc = context.get("exception")
        if str(context.get("message", "")).startswith("socket.accept()"):
            accept_failed(f"cannot accept connections: {exc if exc is not None else context['message']}")
            return
        if previous is not None:
            previous(loop, context)
        else:
            loop.default_exception_handler(context)

    loop.set_exception_handler(handler)


async def serve_http(server, sockets: List[socket.socket], host: str, port: int, token: Optional[str],
                     limits: Optional[HttpLimits] = None, used_sessions: Optional[Set[str]] = None) -> None:
    import asyncio

    import uvicorn

    limits = limits or HttpLimits()
    app = server.streamable_http_app(host=host, transport_security=transport_security(host, port, sockets))
    app = SessionGuard(app, server.session_manager, used_sessions if used_sessions is not None else set(),
                       limits.sessions_per_client, limits.unused_session_idle)
    if token:
        app = BearerGuard(app, token)
    protocol = guarded_protocol(connection_cap(limits.max_connections), limits.header_timeout)
    config = uvicorn.Config(app, host=host, port=port, log_level="warning", lifespan="on", http=protocol)
    accept_errors_logged_once_per_interval(asyncio.get_running_loop())
    shown = f"[{host}]" if ":" in host else host
    # The sockets are already bound: the line below is printed only once requests can arrive.
    print(f"pelorin-data mcp: serving http://{shown}:{port}/mcp", file=sys.stderr, flush=True)
    await uvicorn.Server(config).serve(sockets=sockets)
