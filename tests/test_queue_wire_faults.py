"""QmtQueueWire when the link or the server fails mid-call: each request is pushed at most once,
the caller's wait holds, redis-py's error comes through at once, and the next call works."""

import json
import threading
import time

import pytest
import redis
from redis_proxy import RedisProxy

from pelorin_data.from_qmt.queue_wire import QmtQueueWire
from pelorin_data.vendors.qmt.standin import BridgeSimulator, echo_handler

# Upper bounds only, generous for a loaded 2-core machine.
SLACK = 3.0


def inspector(server):
    """A helper client of the tests' own that neither retries nor gives up while the server sleeps."""
    retry = redis.retry.Retry(redis.backoff.NoBackoff(), 0)
    return redis.Redis(host=server.host, port=server.port, db=5, decode_responses=True, socket_timeout=30, retry=retry)


def agent(server, prefix, handler=echo_handler):
    """The bridge peer with the wire-level ops (or ``handler``), in a thread for the ``with`` block."""
    return BridgeSimulator(server.host, server.port, key_prefix=prefix, handler=handler, poll_seconds=0.1,
                           keep_requests=100)


def timed(fn):
    start = time.monotonic()
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - handed to the test
        return e, time.monotonic() - start
    return None, time.monotonic() - start


@pytest.fixture
def proxy(redis_server):
    with RedisProxy(redis_server.host, redis_server.port) as p:
        yield p


def wire_over(proxy, prefix, timeout):
    return QmtQueueWire(proxy.host, proxy.port, key_prefix=prefix, timeout=timeout)


# ---------------------------------------------------------------- through the proxy


@pytest.mark.parametrize("command, queued", [("DEL", 0), ("RPUSH", 1)])
def test_a_link_cut_after_a_command_fails_at_once_and_sends_nothing_twice(redis_server, proxy, command, queued):
    prefix = redis_server.new_prefix("cut")
    wire = wire_over(proxy, prefix, timeout=5.0)
    look = inspector(redis_server)
    try:
        proxy.drop_after(command)
        error, took = timed(lambda: wire.call("ping", timeout=5))
        assert isinstance(error, redis.ConnectionError), error
        assert took < SLACK
        assert look.llen(prefix + ":req") == queued
        assert proxy.commands.count("RPUSH") == queued  # nothing resent
        with agent(redis_server, prefix):
            assert wire.call("echo", {"again": 1}) == {"again": 1}
    finally:
        wire.close()
        look.close()


def test_a_refused_connection_fails_at_once(redis_server, proxy):
    prefix = redis_server.new_prefix("refused")
    wire = wire_over(proxy, prefix, timeout=5.0)
    try:
        proxy.refuse()
        error, took = timed(lambda: wire.call("ping", timeout=5))
        assert isinstance(error, redis.ConnectionError), error
        assert took < SLACK
        proxy.accept()
        with agent(redis_server, prefix):
            assert wire.ping() == {"pong": True}
    finally:
        wire.close()


def test_a_server_that_stops_answering_ends_the_call_within_the_socket_timeout(redis_server, proxy):
    prefix = redis_server.new_prefix("stalled")
    wire = wire_over(proxy, prefix, timeout=1.0)  # socket time-out 2 s
    try:
        proxy.delay = 30.0
        error, took = timed(lambda: wire.call("ping", timeout=1))
        assert isinstance(error, redis.TimeoutError), error
        assert took < 2.0 + SLACK
        proxy.delay = 0.0
        with agent(redis_server, prefix):
            assert wire.ping() == {"pong": True}
    finally:
        wire.close()


# ---------------------------------------------------------------- a wait longer than the socket time-out


def slow_handler(op, params):
    time.sleep(2.5)
    return echo_handler(op, params)


def test_a_reply_later_than_the_socket_timeout_still_arrives(redis_server):
    prefix = redis_server.new_prefix("late")
    wire = QmtQueueWire(redis_server.host, redis_server.port, key_prefix=prefix, timeout=1.0)  # socket 2 s
    try:
        with agent(redis_server, prefix, handler=slow_handler) as peer:
            start = time.monotonic()
            result = wire.call("echo", {"late": True}, timeout=4)
            took = time.monotonic() - start
        assert result == {"late": True} and len(peer.received) == 1
        assert took < 4 + SLACK
    finally:
        wire.close()


@pytest.mark.parametrize("wait", [4, 6.5])
def test_a_long_wait_without_agent_ends_with_the_documented_timeout(redis_server, wait):
    prefix = redis_server.new_prefix("long")
    wire = QmtQueueWire(redis_server.host, redis_server.port, key_prefix=prefix, timeout=1.0)
    look = inspector(redis_server)
    try:
        error, took = timed(lambda: wire.call("ping", timeout=wait))
        assert isinstance(error, TimeoutError) and str(error).startswith(f"QMT Redis RPC timeout after {wait:.1f}s")
        assert int(wait) - 1 <= took < wait + SLACK
        assert look.llen(prefix + ":req") == 1
    finally:
        wire.close()
        look.close()


# ---------------------------------------------------------------- faults of a server of the test's own


def pause(server, admin):
    admin.execute_command("CLIENT", "PAUSE", 5000, "ALL")  # lifts itself; nothing else would get through


def debug_sleep(server, admin):
    admin.execute_command("DEBUG", "SLEEP", 4)


def kill_clients(server, admin):
    admin.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")


def restart(server, admin):
    server.stop()
    time.sleep(1.0)
    server.start()


@pytest.mark.parametrize(
    "fault, errors, queued",
    [
        (pause, (redis.TimeoutError, TimeoutError), 1),
        (debug_sleep, (redis.TimeoutError, TimeoutError), 1),
        (kill_clients, (redis.ConnectionError,), 1),
        (restart, (redis.ConnectionError,), 0),
    ],
)
def test_server_faults_end_the_call_in_time_without_a_second_request(private_redis, fault, errors, queued):
    prefix = private_redis.new_prefix("fault")
    wait = 3
    wire = QmtQueueWire(private_redis.host, private_redis.port, key_prefix=prefix, timeout=1.0)
    admin = inspector(private_redis)
    injector = threading.Timer(0.5, fault, (private_redis, admin))
    try:
        injector.start()
        error, took = timed(lambda: wire.call("ping", timeout=wait))
        assert isinstance(error, errors), error
        assert took < wait + SLACK
        injector.join(timeout=30)
        assert [json.loads(r)["op"] for r in admin.lrange(prefix + ":req", 0, -1)] == ["ping"] * queued
        with agent(private_redis, prefix):
            assert wire.call("echo", {"after": fault.__name__}) == {"after": fault.__name__}
    finally:
        injector.cancel()
        wire.close()
        admin.close()
