"""QmtQueueWire against a real redis-server and the bridge peer serving its wire-level ops in a thread."""

import json
import threading
import types
import uuid

import pytest
import redis

from pelorin_data.from_qmt import queue_wire
from pelorin_data.vendors.qmt.standin import BridgeSimulator, echo_handler

QmtQueueWire = queue_wire.QmtQueueWire


@pytest.fixture
def prefix(redis_server):
    return redis_server.new_prefix("wire")


@pytest.fixture
def wire(redis_server, prefix):
    client = QmtQueueWire(redis_server.host, redis_server.port, key_prefix=prefix + ":", timeout=5.0)
    yield client
    client.close()


@pytest.fixture
def agent(redis_server, prefix):
    peer = BridgeSimulator(redis_server.host, redis_server.port, key_prefix=prefix, handler=echo_handler,
                           poll_seconds=0.1, keep_requests=1000)
    with peer as a:
        yield a


@pytest.fixture
def inspector(redis_server):
    r = redis.Redis(host=redis_server.host, port=redis_server.port, db=5, decode_responses=True)
    yield r
    r.close()


def test_round_trip(wire, agent):
    assert wire.ping() == {"pong": True}
    params = {"code": "600000.SH", "fields": ["open", "close"], "count": 3, "adjust": None}
    assert wire.call("echo", params) == params
    envelope = json.loads(agent.received[-1])
    assert list(envelope) == ["id", "op", "params", "ts"] and envelope["op"] == "echo"


def test_failure_reply(wire, agent):
    with pytest.raises(RuntimeError) as e:
        wire.call("fail", {"why": "account not logged in"})
    assert e.value.args == ("account not logged in",)
    with pytest.raises(RuntimeError) as e:
        wire.call("fail", {"why": ""})
    assert e.value.args == ("RPC op=fail failed",)


def test_timeout_without_agent_leaves_the_request_queued(wire, prefix, inspector):
    with pytest.raises(TimeoutError) as e:
        wire.call("ping", timeout=0.2)
    message = str(e.value)
    assert message.startswith("QMT Redis RPC timeout after 0.2s (op=ping, id=")
    assert message.endswith("). Is the Big QMT bridge agent running?")
    queued = inspector.lrange(prefix + ":req", 0, -1)
    assert len(queued) == 1
    req_id = json.loads(queued[0])["id"]
    assert f"id={req_id})" in message
    assert not inspector.exists(f"{prefix}:res:{req_id}")


def test_non_ascii_params_arrive_intact(wire, agent):
    params = {"name": "浦发银行", "note": "größe — ½ ✓", "emoji": "📈", "ctrl": 'tab\tquote"back\\'}
    assert wire.call("echo", params) == params
    raw = agent.received[-1]
    assert "浦发银行" in raw and "📈" in raw and "\\u" not in raw
    assert json.loads(raw)["params"] == params


def test_a_leftover_reply_list_cannot_answer(wire, agent, prefix, inspector, monkeypatch):
    fixed = uuid.uuid4()
    monkeypatch.setattr(queue_wire, "uuid", types.SimpleNamespace(uuid4=lambda: fixed))
    inspector.rpush(f"{prefix}:res:{fixed.hex}", json.dumps({"ok": True, "data": "stale"}))
    assert wire.call("echo", {"fresh": 1}) == {"fresh": 1}


def test_twenty_threads_share_one_client(wire, agent):
    threads, calls = 20, 5
    start = threading.Barrier(threads)
    results, errors = {}, []

    def worker(n):
        try:
            start.wait(timeout=10)
            results[n] = [wire.call("echo", {"thread": n, "call": i, "pad": "x" * n}) for i in range(calls)]
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    pool = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(timeout=60)
    assert errors == []
    assert results == {n: [{"thread": n, "call": i, "pad": "x" * n} for i in range(calls)] for n in range(threads)}
    assert len(agent.received) == threads * calls


def test_connection_errors_propagate(unused_port):
    wire = QmtQueueWire(port=unused_port, timeout=1.0)
    with pytest.raises(redis.ConnectionError):
        wire.call("ping")
    assert wire.close() is None
