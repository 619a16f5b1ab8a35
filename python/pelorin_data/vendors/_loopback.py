"""A threaded HTTP server on 127.0.0.1 that hands every request to one handler function."""

from __future__ import annotations

import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Dict, Optional, Tuple

# (method, path with query, headers, body) -> (status, content type, body), optionally followed by a list of
# extra (header, value) pairs.
Handler = Callable[[str, str, Dict[str, str], bytes], Tuple]


def stop_on_sigint() -> None:
    """Make Ctrl-C (SIGINT) raise KeyboardInterrupt in the main thread, as it does by default.

    A shell that starts a command in the background (``&`` in a script) starts it with
    SIGINT ignored, and Python keeps it so: a stand-in would then not stop on SIGINT.
    """
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.default_int_handler)


class LoopbackServer:
    """``with LoopbackServer(handler) as server: server.url ...`` serves until the block ends."""

    def __init__(self, handler: Handler, port: int = 0):
        if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError(f"port must be an integer from 0 (any free port) to 65535, got {port!r}")
        self._handler = handler
        self._port = port
        self._httpd: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    @property
    def url(self) -> str:
        if self._httpd is None:
            raise RuntimeError("the stand-in server is not running; start() it first")
        host, port = self._httpd.server_address[:2]
        return f"http://{host!s}:{port}"

    def start(self) -> "LoopbackServer":
        handler = self._handler

        class _Request(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in two writes: without TCP_NODELAY the second waits for the client's
            # delayed ACK (some 40 ms a request on Linux), which no real server adds.
            disable_nagle_algorithm = True

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, ctype, payload, *more = handler(self.command, self.path, dict(self.headers.items()), body)
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                for name, value in more[0] if more else ():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = _answer

            def log_message(self, format, *args):  # quiet: tests and samples read the data, not the access log
                pass

        httpd = ThreadingHTTPServer(("127.0.0.1", self._port), _Request)
        httpd.daemon_threads = True
        self._httpd = httpd
        self._thread = threading.Thread(
            # A short poll keeps stop() quick: shutdown() waits for the serving loop's next look.
            target=httpd.serve_forever,
            kwargs={"poll_interval": 0.05},
            name="pelorin-standin",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            if self._thread is not None:
                self._thread.join()
            self._httpd = self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class StandIn:
    """Start/stop and the context-manager protocol of a stand-in serving through ``self._server``."""

    _server: LoopbackServer

    @property
    def url(self) -> str:
        return self._server.url

    def serve_until_interrupted(self, banner: str) -> None:
        """Serve, print ``banner`` (``{url}`` in it is the address), and return on Ctrl-C (SIGINT)."""
        stop_on_sigint()
        with self:
            try:
                # A Ctrl-C as soon as the banner is out (a script that waits for it) stops the server as well.
                print(banner.format(url=self.url), flush=True)
                threading.Event().wait()
            except KeyboardInterrupt:
                pass

    def start(self):
        self._server.start()
        return self

    def stop(self) -> None:
        self._server.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Dropped(Exception):
    """Raised by a stand-in's handler to close the connection without a reply, as a server that went away does."""


def quiet_drops(server: LoopbackServer) -> None:
    """Make the running ``server`` quiet about a connection ended on purpose: its handler raised Dropped, or the
    client gave up on a hung reply before it went out. Anything else is still reported."""
    httpd = server._httpd
    report = httpd.handle_error

    def handle_error(request, client_address):
        if not isinstance(sys.exc_info()[1], (Dropped, BrokenPipeError, ConnectionResetError)):
            report(request, client_address)

    httpd.handle_error = handle_error


class FaultyStandIn(StandIn):
    """A stand-in whose replies may hang (waiting on ``self._released``) or be dropped (``Dropped``)."""

    _released: threading.Event

    def start(self):
        super().start()
        self._released.clear()
        quiet_drops(self._server)
        return self

    def stop(self) -> None:
        self._released.set()  # a hung reply ends now, so the server can stop
        super().stop()
