"""Serving: stdio, or streamable HTTP on listening sockets bound before anything is announced, with a bearer guard."""

from __future__ import annotations

import hmac
import ipaddress
import socket
import sys
from typing import List, Optional

from pelorin_data.mcp_server.settings import is_loopback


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


async def serve_http(server, sockets: List[socket.socket], host: str, port: int, token: Optional[str]) -> None:
    import uvicorn

    app = server.streamable_http_app(host=host, transport_security=transport_security(host, port, sockets))
    if token:
        app = BearerGuard(app, token)
    config = uvicorn.Config(app, host=host, port=port, log_level="warning", lifespan="on")
    shown = f"[{host}]" if ":" in host else host
    # The sockets are already bound: the line below is printed only once requests can arrive.
    print(f"pelorin-data mcp: serving http://{shown}:{port}/mcp", file=sys.stderr, flush=True)
    await uvicorn.Server(config).serve(sockets=sockets)
