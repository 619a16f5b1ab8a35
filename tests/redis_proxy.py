"""A loopback TCP proxy in front of a redis-server, with link faults on demand.

Clients connect to ``proxy.port``; every connection gets its own link to the server. The proxy
reads the clients' commands (RESP arrays) so that it can fault a link at a chosen command:

- ``drop_after(name)``: the next ``name`` command reaches the server, the server's answer is held
  back and the link is cut both ways, so the client sees the connection close after the server
  has carried the command out. One shot: later connections and commands pass.
- ``delay``: seconds each answer from the server is held before it goes on (a server that
  stops answering, as the client sees it).
- ``refuse()`` / ``accept()``: stop and resume listening; a refused connect fails at once.
"""

import socket
import threading


def _command_end(buf: bytes):
    """(name, length) of the first whole command in ``buf``, or None while it is incomplete."""
    if not buf.startswith(b"*"):  # inline command: one line
        end = buf.find(b"\r\n")
        return None if end < 0 else (buf[:end].split(b" ", 1)[0].upper(), end + 2)
    line = buf.find(b"\r\n")
    if line < 0:
        return None
    count, pos, name = int(buf[1:line]), line + 2, b""
    for i in range(count):
        line = buf.find(b"\r\n", pos)
        if line < 0:
            return None
        size = int(buf[pos + 1 : line])
        start, pos = line + 2, line + 2 + size + 2
        if pos > len(buf):
            return None
        if i == 0:
            name = buf[start : start + size].upper()
    return name, pos


class _Link:
    def __init__(self, proxy, client, server):
        self.proxy, self.client, self.server = proxy, client, server
        self.cut_on_answer = False
        self.closed = False

    def start(self):
        for pump in (self._from_client, self._from_server):
            threading.Thread(target=pump, daemon=True).start()

    def close(self):
        self.closed = True
        for s in (self.client, self.server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.proxy._forget(self)

    def _from_client(self):
        buf = b""
        try:
            while chunk := self.client.recv(65536):
                buf += chunk
                while (found := _command_end(buf)) is not None:
                    name, end = found
                    command, buf = buf[:end], buf[end:]
                    self.proxy._seen(self, name.decode(errors="replace"))
                    self.server.sendall(command)
        except OSError:
            pass
        if not self.closed:
            self.close()

    def _from_server(self):
        try:
            while chunk := self.server.recv(65536):
                if self.cut_on_answer:
                    break
                if self.proxy.delay and self.proxy._closing.wait(self.proxy.delay):
                    break
                self.client.sendall(chunk)
        except OSError:
            pass
        if not self.closed:
            self.close()


class RedisProxy:
    def __init__(self, upstream_host: str, upstream_port: int):
        self.upstream = (upstream_host, upstream_port)
        self.host = "127.0.0.1"
        self.delay = 0.0
        self.commands = []  # names of the commands that went through, in order
        self._drop = None
        self._links = set()
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._listener = None
        self.port = 0
        self.accept()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def drop_after(self, name: str):
        self._drop = name.upper()

    def refuse(self):
        listener, self._listener = self._listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)  # wakes the accept() blocked in _serve
            except OSError:
                pass
            listener.close()

    def accept(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.host, self.port))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        self._listener = listener
        threading.Thread(target=self._serve, args=(listener,), daemon=True).start()

    def close(self):
        self._closing.set()
        self.refuse()
        with self._lock:
            links = list(self._links)
        for link in links:
            link.close()

    def _serve(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return  # refused or closed
            try:
                server = socket.create_connection(self.upstream, timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            link = _Link(self, client, server)
            with self._lock:
                self._links.add(link)
            link.start()

    def _seen(self, link, name):
        with self._lock:
            self.commands.append(name)
            if name == self._drop:
                self._drop = None
                link.cut_on_answer = True  # set before the command goes on, so its answer is caught

    def _forget(self, link):
        with self._lock:
            self._links.discard(link)
