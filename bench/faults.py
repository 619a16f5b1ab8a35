"""How long QmtQueueWire.call takes to give up when the link or the server fails, and how many
copies of the request reach the request list, with the client's zero-retry policy and, side by
side, with redis-py's own default policy (what a client gets when it passes none).

    python bench/faults.py            # about two minutes with a recent redis-py

A private redis-server (with DEBUG enabled) runs on a free loopback port; the link faults go
through the loopback proxy of tests/redis_proxy.py. Measured only: the tests hold the bounds.
"""

from __future__ import annotations

import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import redis  # noqa: E402
from redis_proxy import RedisProxy  # noqa: E402

from pelorin_data.from_qmt import queue_wire  # noqa: E402


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(workdir, port):
    argv = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--dir", str(workdir), "--save", "",
            "--appendonly", "no", "--daemonize", "no", "--enable-debug-command", "yes"]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    admin = redis.Redis(port=port, socket_timeout=30, retry=redis.retry.Retry(redis.backoff.NoBackoff(), 0))
    for _ in range(300):
        try:
            admin.ping()
            return proc, admin
        except redis.ConnectionError:
            time.sleep(0.05)
    raise RuntimeError("redis-server did not start")


def library_default_policy():
    """The redis namespace as the client sees it, but handing out redis-py's default policy."""
    default = redis.Redis().connection_pool.connection_kwargs.get("retry")
    return types.SimpleNamespace(
        Redis=redis.Redis, backoff=redis.backoff, retry=types.SimpleNamespace(Retry=lambda *a: default)
    )


def run_case(port, proxy, admin, case, n):
    name, constructed, wait, via_proxy, fault = case
    prefix = f"pelorin-bench-faults:{n}"
    admin.delete(prefix + ":req")
    target = proxy.port if via_proxy else port
    wire = queue_wire.QmtQueueWire("127.0.0.1", target, key_prefix=prefix, timeout=constructed)
    injector = fault(proxy, admin)
    start = time.monotonic()
    try:
        wire.call("ping", timeout=wait)
        outcome = "reply"
    except Exception as e:  # noqa: BLE001 - what the caller sees is the measurement
        outcome = f"{type(e).__module__}.{type(e).__name__}"
    took = time.monotonic() - start
    if injector is not None:
        injector.join()
    proxy.delay, proxy._drop = 0.0, None
    if proxy._listener is None:
        proxy.accept()
    time.sleep(0.2)
    queued = redis.Redis(port=port, db=5).llen(prefix + ":req")
    wire.close()
    return name, took, outcome, queued


def later(seconds, fn):
    t = threading.Timer(seconds, fn)
    t.start()
    return t


CASES = [
    # name, constructor timeout, call wait, through the proxy, fault (returns the injector thread)
    ("link cut after RPUSH, T=5 W=5", 5.0, 5, True, lambda p, a: p.drop_after("RPUSH")),
    ("connection refused, T=5 W=5", 5.0, 5, True, lambda p, a: p.refuse()),
    ("server stops answering, T=1 W=1", 1.0, 1, True, lambda p, a: setattr(p, "delay", 30.0)),
    ("DEBUG SLEEP 6 at 0.5 s, T=1 W=3", 1.0, 3, False,
     lambda p, a: later(0.5, lambda: a.execute_command("DEBUG", "SLEEP", 6))),
    ("CLIENT PAUSE 5 s at 0.5 s, T=1 W=3", 1.0, 3, False,
     lambda p, a: later(0.5, lambda: a.execute_command("CLIENT", "PAUSE", 5000, "ALL"))),
    ("CLIENT KILL at 0.5 s, T=1 W=3", 1.0, 3, False,
     lambda p, a: later(0.5, lambda: a.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"))),
    ("no agent, T=1 W=5 (sliced wait)", 1.0, 5, False, lambda p, a: None),
]


def main():
    if shutil.which("redis-server") is None:
        raise SystemExit("redis-server is not installed")
    print(f"redis-py {redis.__version__}")
    with tempfile.TemporaryDirectory(prefix="pelorin-bench-faults-") as tmp:
        port = free_port()
        proc, admin = start_server(tmp, port)
        try:
            with RedisProxy("127.0.0.1", port) as proxy:
                real = queue_wire.redis
                rows = {}
                n = 0
                for policy, namespace in (("ours", real), ("library default", library_default_policy())):
                    queue_wire.redis = namespace
                    try:
                        for case in CASES:
                            n += 1
                            rows.setdefault(case[0], {})[policy] = run_case(port, proxy, admin, case, n)[1:]
                            time.sleep(0.3)
                    finally:
                        queue_wire.redis = real
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    print(f"{'case':<36} {'ours: s, outcome, copies':<52} library default: s, outcome, copies")
    for name, by in rows.items():
        cells = [f"{t:6.2f}  {o:<32} {q}" for t, o, q in (by["ours"], by["library default"])]
        print(f"{name:<36} {cells[0]:<52} {cells[1]}")


if __name__ == "__main__":
    main()
