"""HTTP sessions per client address: a cap on how many one address holds, and a short life for unused ones.

The SDK keeps a session from its ``initialize`` until the client ends it or it has been
idle for half an hour, and refuses new ones past a total for the whole server: one
client posting bare ``initialize`` requests would fill that table and lock every other
client out. Here an address holds at most ``--max-sessions-per-client`` sessions, and a
session that has not called a tool ends after ``--unused-session-idle`` seconds without
a request in flight (an open event stream counts as one); once it calls a tool it keeps
the SDK's idle time.
"""

from __future__ import annotations

import json
import math
from typing import Dict, Optional, Set

from pelorin_data.mcp_server.operator_log import Throttled

SESSION_HEADER = b"mcp-session-id"


def _header(headers, name: bytes) -> Optional[bytes]:
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


class SessionGuard:
    """ASGI wrapper around the SDK's streamable HTTP app applying the per-address cap and the unused-session
    idle time; ``used`` holds the ids of the sessions that called a tool (the tool handler adds them)."""

    def __init__(self, app, manager, used: Set[str], per_client: int, unused_idle: float):
        self.app = app
        self.manager = manager
        self.used = used
        self.per_client = per_client
        self.unused_idle = unused_idle
        self.owners: Dict[str, str] = {}  # open session id -> the client address that opened it
        self.opening: Dict[str, int] = {}  # client address -> its opening requests being answered
        self.log_refusal = Throttled()

    def _live(self) -> Dict[str, object]:
        # The SDK's table of open sessions (id -> transport): sessions also end there on their own.
        return getattr(self.manager, "_server_instances", {})

    def _forget_ended(self) -> None:
        live = self._live()
        for session in [s for s in self.owners if s not in live]:
            del self.owners[session]
            self.used.discard(session)

    def _expire_if_unused(self, session: str) -> None:
        """Bring an unused session's end forward to ``unused_idle`` seconds from now, when nothing of it is
        in flight (the SDK's idle deadline is infinite while a request or an event stream is open)."""
        import anyio

        if session in self.used:
            return
        idle = getattr(self._live().get(session), "idle_scope", None)
        if idle is not None and math.isfinite(idle.deadline):
            idle.deadline = min(idle.deadline, anyio.current_time() + self.unused_idle)

    async def _refuse(self, send, address: str) -> None:
        message = (f"Too many open sessions from {address}: at most {self.per_client} "
                   "(--max-sessions-per-client); end one (DELETE) or wait until an unused one expires")
        self.log_refusal(f"refused a new session from {address}: {self.per_client} open "
                         "(--max-sessions-per-client)")
        body = json.dumps({"jsonrpc": "2.0", "id": None,
                           "error": {"code": -32600, "message": message}}).encode("utf-8")
        await send({"type": "http.response.start", "status": 429, "headers": [
            (b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
            (b"retry-after", str(math.ceil(self.unused_idle)).encode())]})
        await send({"type": "http.response.body", "body": body})

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        given = _header(scope.get("headers", ()), SESSION_HEADER)
        if given is not None:
            session = given.decode("latin-1")
            await self.app(scope, receive, send)
            if session in self.owners:
                self._expire_if_unused(session)
            return
        if scope.get("method") != "POST":
            await self.app(scope, receive, send)
            return
        client = scope.get("client")
        address = client[0] if client else ""
        self._forget_ended()
        held = sum(1 for owner in self.owners.values() if owner == address) + self.opening.get(address, 0)
        if held >= self.per_client:
            await self._refuse(send, address)
            return
        opened = []

        async def watch(message):
            if message["type"] == "http.response.start" and message["status"] < 400:
                session = _header(message.get("headers", ()), SESSION_HEADER)
                if session is not None:
                    opened.append(session.decode("latin-1"))
            await send(message)

        self.opening[address] = self.opening.get(address, 0) + 1
        try:
            await self.app(scope, receive, watch)
        finally:
            self.opening[address] -= 1
            if not self.opening[address]:
                del self.opening[address]
            for session in opened:
                if session in self._live():
                    self.owners[session] = address
        for session in opened:
            if session in self.owners:
                self._expire_if_unused(session)
