"""Serving: stdio, or streamable HTTP on listening sockets bound before anything is announced, with a bearer guard."""

from __future__ import annotations

import hmac
import socket
import sys
from typing import List, Optional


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
