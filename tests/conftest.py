"""Shared fixtures: a private redis-server for the tests that need a real Redis. And the
``vendor_layer`` marker, which scripts/test uses to run the compiled-module and wire tests alone."""

import os
import random
import shutil
import socket
import subprocess
import time
import uuid
from dataclasses import dataclass

import processes
import pytest

_START_TIMEOUT = 15.0

# Files that test the pure-Python layer above the compiled modules: the vendor channels, the facade, the
# command line, the MCP server, the benchmark runner. They carry the ``vendor_layer`` marker; scripts/test
# runs them on the lowest-pinned and the newest Python, and deselects them (-m "not vendor_layer") on the
# other interpreters and under the sanitizers. A file not named here runs everywhere, unless it marks
# itself (pytestmark = pytest.mark.vendor_layer); test_vendor_* files are vendor channel tests by name.
VENDOR_LAYER_FILES = frozenset({
    "test_agent_tools.py",
    "test_bench_smoke.py",
    "test_cli.py",
    "test_csvread.py",
    "test_facade.py",
    "test_localcsv_reading.py",
    "test_mcp_server.py",
    "test_store.py",
})
VENDOR_LAYER_PREFIX = "test_vendor_"


@pytest.fixture(autouse=True)
def _no_bar_store_from_the_shell(monkeypatch):
    """A PELORIN_STORE set where the suite runs would send every history call through that store."""
    monkeypatch.delenv("PELORIN_STORE", raising=False)
    monkeypatch.delenv("PELORIN_STORE_MAX_AGE", raising=False)


def pytest_collection_modifyitems(items):
    for item in items:
        name = os.path.basename(str(item.fspath))
        if name in VENDOR_LAYER_FILES or name.startswith(VENDOR_LAYER_PREFIX):
            item.add_marker(pytest.mark.vendor_layer)


def _ephemeral_ports():
    """The range the kernel picks client ports from (Linux's default when it cannot be read)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as handle:
            low, high = (int(x) for x in handle.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port() -> int:
    """A loopback TCP port that nothing listens on right now.

    Taken below the kernel's range of client ports when there is room: a port from that range may be
    given to any test's outgoing connection between this check and the server's bind, which then fails.
    """
    low, _ = _ephemeral_ports()
    rng = random.SystemRandom()
    for _ in range(50 if low > 11024 else 0):
        port = rng.randrange(10000, low)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers_ping(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


@dataclass(frozen=True)
class RedisServer:
    host: str
    port: int

    def new_prefix(self, name: str = "t") -> str:
        """A key prefix no other test uses, so tests can share the server."""
        return f"pelorin-test:{name}:{uuid.uuid4().hex[:12]}"


def _start(workdir, host: str, port: int = 0, extra=()):
    port = port or free_port()
    argv = ["redis-server", "--port", str(port), "--bind", host, "--dir", str(workdir)]
    argv += ["--save", "", "--appendonly", "no", "--daemonize", "no", *extra]
    with open(workdir / "redis.log", "wb") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + _START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None, port
        if _answers_ping(host, port):
            return proc, port
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    return None, port


@pytest.fixture
def unused_port() -> int:
    return free_port()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A redis-server on a free loopback port for the whole session, stopped afterwards."""
    if shutil.which("redis-server") is None:
        pytest.fail("redis-server is not installed (Debian package redis-server)")
    host = "127.0.0.1"
    workdir = tmp_path_factory.mktemp("redis")
    proc = None
    for _ in range(3):  # the chosen port may be taken between choosing and binding
        proc, port = _start(workdir, host)
        if proc is not None:
            break
    if proc is None:
        pytest.fail("redis-server did not start:\n" + (workdir / "redis.log").read_text(errors="replace"))
    try:
        yield RedisServer(host, port)
    finally:
        processes.stop(proc)


class PrivateRedisServer:
    """A redis-server of one test's own, for faults that would disturb the shared one (pauses,
    DEBUG SLEEP, killed clients, restarts). ``stop`` and ``start`` restart it on the same port."""

    new_prefix = RedisServer.new_prefix

    def __init__(self, workdir):
        self.host, self.port, self._workdir, self._proc = "127.0.0.1", free_port(), workdir, None

    def start(self):
        self._proc, _ = _start(self._workdir, self.host, self.port, ("--enable-debug-command", "yes"))
        if self._proc is None:
            pytest.fail("redis-server did not start:\n" + (self._workdir / "redis.log").read_text(errors="replace"))

    def stop(self):
        processes.stop(self._proc)


@pytest.fixture
def private_redis(tmp_path):
    server = PrivateRedisServer(tmp_path)
    server.start()
    try:
        yield server
    finally:
        server.stop()
