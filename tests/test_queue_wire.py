"""QmtQueueWire against a recording stand-in for the redis-py client."""

import gc
import inspect
import json
import subprocess
import sys
import textwrap
import types
import typing
import uuid

import pytest
import redis

from pelorin_data.from_qmt import queue_wire

QmtQueueWire = queue_wire.QmtQueueWire

REQ_ID = "0123456789abcdef0123456789abcdef"
NOW = 1700000000.25


class RecordingRedis:
    """Records the constructor's keyword arguments and every command, and answers BRPOP from a script."""

    instances: typing.ClassVar[list] = []

    def __init__(self, **kwargs):
        self.settings = list(kwargs.items())
        self.commands = []
        self.replies = []  # what brpop returns, first to last; None when empty
        self.fail = {}  # command name -> exception to raise
        RecordingRedis.instances.append(self)

    def _do(self, name, *args):
        self.commands.append((name, *args))
        if name in self.fail:
            raise self.fail[name]

    def delete(self, key):
        self._do("delete", key)
        return 0

    def rpush(self, key, value):
        self._do("rpush", key, value)
        return 1

    def brpop(self, key, timeout):
        self._do("brpop", key, {"timeout": timeout})
        return self.replies.pop(0) if self.replies else None

    def close(self):
        self._do("close")


@pytest.fixture
def fake(monkeypatch):
    """Substitutes the module's redis, uuid and time; yields a factory for wired clients."""
    RecordingRedis.instances = []
    monkeypatch.setattr(
        queue_wire, "redis", types.SimpleNamespace(Redis=RecordingRedis, retry=redis.retry, backoff=redis.backoff)
    )
    monkeypatch.setattr(queue_wire, "uuid", types.SimpleNamespace(uuid4=lambda: uuid.UUID(REQ_ID)))
    monkeypatch.setattr(queue_wire, "time", types.SimpleNamespace(time=lambda: NOW))

    def make(*args, replies=(), **kwargs):
        wire = QmtQueueWire(*args, **kwargs)
        wire._r.replies = list(replies)
        return wire

    return make


def reply(text, key="pelorin:qmt:res:" + REQ_ID):
    return (key, text)


# ---------------------------------------------------------------- module


def test_module_surface():
    assert queue_wire.__doc__ == (
        "Redis RPC client for the Big QMT bridge agent (pelorin-trader).\n"
        "\n"
        "Protocol matches ``pelorin_trader.gateways.qmt.queue_wire.QmtQueueWire``:\n"
        "- Requests: RPUSH ``{prefix}:req`` with JSON ``{id, op, params, ts}``\n"
        "- Replies:  BRPOP ``{prefix}:res:{id}`` (agent RPUSH + EXPIRE)\n"
        "\n"
        "Kept as a thin copy so pelorin-data does not depend on pelorin-trader."
    )
    assert queue_wire.json is json and queue_wire.redis is redis and queue_wire.uuid is uuid
    assert queue_wire.time is sys.modules["time"]
    assert (queue_wire.Any, queue_wire.Dict, queue_wire.Optional) == (typing.Any, typing.Dict, typing.Optional)  # noqa: UP006


def test_class_surface():
    cls = QmtQueueWire
    assert cls.__module__ == "pelorin_data.from_qmt.queue_wire" and cls.__qualname__ == "QmtQueueWire"
    assert cls.__doc__ == "Thin Redis request/reply client for Big QMT bridge ops."
    assert str(inspect.signature(cls)) == (
        "(host='127.0.0.1', port=6379, password=None, db=5, key_prefix='pelorin:qmt', timeout=30.0)"
    )
    assert isinstance(cls.__dict__["req_key"], types.GetSetDescriptorType)


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("res_key", "(req_id)", "res_key(req_id: str) -> str"),
        (
            "call",
            "(op, params=None, timeout=None)",
            "call(op: str, params: Optional[Dict[str, Any]] = None, timeout: Optional[float] = None) -> Any",
        ),
        ("ping", "()", "ping() -> Dict[str, Any]"),
        ("close", "()", "close() -> None"),
    ],
)
def test_method_docs(fake, name, signature, doc):
    bound = getattr(fake(), name)
    assert str(inspect.signature(bound)) == signature
    assert bound.__doc__ == doc and getattr(QmtQueueWire, name).__doc__ == doc


IMPORT_WITHOUT_REDIS = textwrap.dedent(
    """
    import sys
    sys.modules["redis"] = None  # makes `import redis` fail like a missing package
    try:
        import pelorin_data.from_qmt.queue_wire
    except ImportError as e:
        print(repr(str(e)))
        print(type(e).__name__, type(e.__cause__).__name__, e.__suppress_context__)
        print("redis" in str(e.__cause__))
    else:
        print("imported")
    """
)


def test_import_without_redis_fails_with_install_hint(tmp_path):
    out = subprocess.run(
        [sys.executable, "-c", IMPORT_WITHOUT_REDIS], cwd=tmp_path, capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert out == [
        repr("redis is required for source='qmt'. Install with: pip install pelorin-data[qmt]  or  pip install redis"),
        "ImportError ModuleNotFoundError True",
        "True",
    ]


# ---------------------------------------------------------------- construction


NO_RETRY = ("Retry", "NoBackoff", 0)  # what `described` makes of the zero-retry policy


def described(settings):
    """The settings with a retry policy shown as its class, backoff class and retry count (redis-py 5
    and 6 do not compare policies by value)."""
    return [
        (k, (type(v).__name__, type(v._backoff).__name__, v._retries)) if isinstance(v, redis.retry.Retry) else (k, v)
        for k, v in settings
    ]

DEFAULT_SETTINGS = [
    ("host", "127.0.0.1"),
    ("port", 6379),
    ("db", 5),
    ("decode_responses", True),
    ("socket_connect_timeout", 5.0),
    ("socket_timeout", 31.0),
    ("protocol", 2),
    ("retry", NO_RETRY),
]


def with_settings(**changes):
    return [(k, changes.pop(k, v)) for k, v in DEFAULT_SETTINGS] + list(changes.items())


@pytest.mark.parametrize(
    "args, kwargs, settings",
    [
        ((), {}, DEFAULT_SETTINGS),
        ((), {"password": "s3cret"}, with_settings(password="s3cret")),
        ((), {"password": ""}, DEFAULT_SETTINGS),
        ((), {"password": None}, DEFAULT_SETTINGS),
        ((), {"timeout": 2.0}, with_settings(socket_connect_timeout=2.0, socket_timeout=3.0)),
        ((), {"timeout": 5}, with_settings(socket_connect_timeout=5.0, socket_timeout=6.0)),
        ((), {"timeout": "7.5"}, with_settings(socket_timeout=8.5)),
        ((), {"port": 6380.9, "db": True}, with_settings(port=6380, db=1)),
        (
            ("bridge-host", 7000, "pw", 3, "p", 1.5),
            {},
            with_settings(
                host="bridge-host", port=7000, db=3, socket_connect_timeout=1.5, socket_timeout=2.5, password="pw"
            ),
        ),
    ],
)
def test_redis_settings_in_order(fake, args, kwargs, settings):
    wire = fake(*args, **kwargs)
    assert described(wire._r.settings) == settings
    assert [type(v) for _, v in described(wire._r.settings)] == [type(v) for _, v in settings]
    assert wire._r.commands == []  # the constructor sends nothing


def test_instance_attributes(fake):
    wire = fake(timeout=3)
    assert vars(wire) == {"key_prefix": "pelorin:qmt", "timeout": 3.0, "_r": wire._r}
    assert type(wire.timeout) is float
    with pytest.raises(AttributeError):
        wire.req_key = "x"


@pytest.mark.parametrize(
    "given, prefix",
    [
        ("pelorin:qmt", "pelorin:qmt"),
        ("pelorin:qmt:", "pelorin:qmt"),
        ("pelorin:qmt:::", "pelorin:qmt"),
        (":", ""),
        ("::a::b::", "::a::b"),
        ("行情:", "行情"),
    ],
)
def test_key_forming(fake, given, prefix):
    wire = fake(key_prefix=given)
    assert wire.key_prefix == prefix
    assert wire.req_key == prefix + ":req"
    assert wire.res_key("abc") == prefix + ":res:abc"


def test_keys_and_default_wait_follow_later_attribute_changes(fake):
    wire = fake(replies=[reply('{"ok": true}', key="")])
    wire.key_prefix, wire.timeout = "other", 4.5
    assert wire.req_key == "other:req" and wire.res_key("x") == "other:res:x"
    wire.call("ping")
    assert [c[:2] for c in wire._r.commands[:2]] == [("delete", "other:res:" + REQ_ID), ("rpush", "other:req")]
    assert wire._r.commands[2] == ("brpop", "other:res:" + REQ_ID, {"timeout": 4})


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"host": b"localhost"}, "Argument 'host' has incorrect type (expected str, got bytes)"),
        ({"host": StrSub("h")}, "Argument 'host' has incorrect type (expected str, got StrSub)"),
        ({"port": "6379"}, "Argument 'port' has incorrect type (expected int, got str)"),
        ({"password": b"pw"}, "Argument 'password' has incorrect type (expected str, got bytes)"),
        ({"db": None}, "Argument 'db' has incorrect type (expected int, got NoneType)"),
        ({"db": 1j}, "Argument 'db' has incorrect type (expected int, got complex)"),
        ({"key_prefix": StrSub("p")}, "Argument 'key_prefix' has incorrect type (expected str, got StrSub)"),
        ({"timeout": None}, "Argument 'timeout' has incorrect type (expected float, got NoneType)"),
        ({"timeout": [1]}, "Argument 'timeout' has incorrect type (expected float, got list)"),
        ({"host": 1, "timeout": None}, "Argument 'host' has incorrect type (expected str, got int)"),
        ({"nope": 1}, "QmtQueueWire() got an unexpected keyword argument 'nope'"),
    ],
)
def test_constructor_type_errors(fake, kwargs, message):
    with pytest.raises(TypeError) as e:
        QmtQueueWire(**kwargs)
    assert str(e.value) == message
    assert RecordingRedis.instances == []


def test_constructor_errors_never_show_the_password(fake):
    with pytest.raises(TypeError) as e:
        QmtQueueWire(password="hunter2-secret", port="x")
    assert "hunter2" not in str(e.value)
    wire = fake(password="hunter2-secret")
    assert "hunter2" not in repr(wire)


def test_python_subclass(fake):
    class Wire(QmtQueueWire):
        pass

    wire = Wire(key_prefix="sub:")
    wire._r.replies = [reply('{"ok": true, "data": 7}')]
    assert wire.call("op") == 7 and wire.req_key == "sub:req"


def test_instances_in_cycles_are_collected(fake):
    class Finalised(RecordingRedis):
        collected = 0

        def __del__(self):
            Finalised.collected += 1

    queue_wire.redis.Redis = Finalised
    wire = QmtQueueWire()
    wire._r.owner = wire  # client -> instance -> its __dict__ -> client
    del wire
    RecordingRedis.instances.clear()
    gc.collect()
    assert Finalised.collected == 1


# ---------------------------------------------------------------- call


def test_request_envelope_byte_for_byte(fake):
    params = {"code": "600000.SH", "name": "浦发银行", "n": [1, 2.5, None, True]}
    before = dict(params)
    wire = fake(replies=[reply('{"ok": true, "data": {"x": 1}}')])
    assert wire.call("get_bars", params) == {"x": 1}
    text = (
        '{"id": "0123456789abcdef0123456789abcdef", "op": "get_bars", '
        '"params": {"code": "600000.SH", "name": "浦发银行", "n": [1, 2.5, null, true]}, "ts": 1700000000.25}'
    )
    assert wire._r.commands == [
        ("delete", "pelorin:qmt:res:" + REQ_ID),
        ("rpush", "pelorin:qmt:req", text),
        ("brpop", "pelorin:qmt:res:" + REQ_ID, {"timeout": 30}),
    ]
    assert params == before


@pytest.mark.parametrize("params", [None, {}])
def test_empty_params_send_an_empty_object(fake, params):
    wire = fake(replies=[reply('{"ok": true}')])
    wire.call("ping", params)
    assert json.loads(wire._r.commands[1][2])["params"] == {}
    assert '"params": {}' in wire._r.commands[1][2]


def test_real_uuid_gives_32_lower_hex_digits(fake, monkeypatch):
    monkeypatch.setattr(queue_wire, "uuid", uuid)
    wire = fake()
    with pytest.raises(TimeoutError):
        wire.call("ping", timeout=0)
    req_id = json.loads(wire._r.commands[1][2])["id"]
    assert len(req_id) == 32 and set(req_id) <= set("0123456789abcdef")
    assert uuid.UUID(req_id).version == 4
    assert wire._r.commands[0] == ("delete", "pelorin:qmt:res:" + req_id)


@pytest.mark.parametrize(
    "timeout, seconds, shown",
    [
        (0.4, 1, "0.4"),
        (2.9, 2, "2.9"),
        (0, 1, "0.0"),
        (-3.5, 1, "-3.5"),
        (7, 7, "7.0"),
        (None, 30, "30.0"),
    ],
)
def test_brpop_wait_and_timeout_message(fake, timeout, seconds, shown):
    wire = fake()
    with pytest.raises(TimeoutError) as e:
        wire.call("get", {"a": 1}, timeout)
    assert str(e.value) == (
        f"QMT Redis RPC timeout after {shown}s (op=get, id={REQ_ID}). Is the Big QMT bridge agent running?"
    )
    assert wire._r.commands[2] == ("brpop", "pelorin:qmt:res:" + REQ_ID, {"timeout": seconds})
    assert type(wire._r.commands[2][2]["timeout"]) is int
    assert described(wire._r.settings) == DEFAULT_SETTINGS  # a per-call wait leaves the socket time-outs alone


@pytest.mark.parametrize(
    "constructed, wait, answered, slices",
    [
        (1, 4, None, [1, 1, 1, 1]),
        (1, 1.9, None, [1]),  # fits the 2-second socket time-out: one pop
        (2.5, 7.9, 3, [1, 2, 2]),  # the odd second first, then slices of 2
        (30, 30.9, None, [30]),
        (30, 31, None, [1, 30]),
        (30, 95, 1, [5]),
    ],
)
def test_a_wait_longer_than_the_socket_timeout_is_popped_in_slices(fake, constructed, wait, answered, slices):
    replies = [None] * (answered - 1) + [reply('{"ok": true, "data": "late"}')] if answered else []
    wire = fake(timeout=constructed, replies=replies)
    if answered:
        assert wire.call("op", timeout=wait) == "late"
    else:
        with pytest.raises(TimeoutError, match=rf"^QMT Redis RPC timeout after {float(wait)}s \(op=op, id={REQ_ID}\)"):
            wire.call("op", timeout=wait)
    assert wire._r.commands[2:] == [("brpop", "pelorin:qmt:res:" + REQ_ID, {"timeout": s}) for s in slices]
    assert all(type(c[2]["timeout"]) is int for c in wire._r.commands[2:])
    assert [c[0] for c in wire._r.commands[:2]] == ["delete", "rpush"]  # one request, however many pops


@pytest.mark.parametrize(
    "text, result",
    [
        ('{"ok": true, "data": {"a": [1, 2]}}', {"a": [1, 2]}),
        ('{"ok": true}', None),
        ('{"ok": 1, "data": "x", "extra": 5}', "x"),
        ('{"ok": "yes", "data": false}', False),
    ],
)
def test_success_replies(fake, text, result):
    assert fake(replies=[reply(text)]).call("op") == result


@pytest.mark.parametrize(
    "text, error",
    [
        ('{"ok": false, "error": "no such code"}', "no such code"),
        ('{"ok": 0, "error": "zero"}', "zero"),
        ('{"error": "ok missing"}', "ok missing"),
        ('{"ok": null, "data": 1}', "RPC op=get_bars failed"),
        ('{"ok": false}', "RPC op=get_bars failed"),
        ('{"ok": false, "error": null}', "RPC op=get_bars failed"),
        ('{"ok": false, "error": ""}', "RPC op=get_bars failed"),
        ('{"ok": "", "error": 0}', "RPC op=get_bars failed"),
        ('{"ok": [], "error": {"code": 7, "msg": "denied"}}', {"code": 7, "msg": "denied"}),
        ('{"ok": false, "error": ["a", 1]}', ["a", 1]),
        ('{"ok": false, "error": [1, 2]}', [1, 2]),
    ],
)
def test_failure_replies(fake, text, error):
    with pytest.raises(RuntimeError) as e:
        fake(replies=[reply(text)]).call("get_bars")
    assert type(e.value) is RuntimeError and e.value.args == (error,)


@pytest.mark.parametrize(
    "text, exc",
    [("not json", json.JSONDecodeError), ("[1, 2]", AttributeError), ('"ok"', AttributeError)],
)
def test_malformed_replies_raise_the_host_errors(fake, text, exc):
    with pytest.raises(exc):
        fake(replies=[reply(text)]).call("op")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"op": 1}, "Argument 'op' has incorrect type (expected str, got int)"),
        ({"op": StrSub("x")}, "Argument 'op' has incorrect type (expected str, got StrSub)"),
        ({"op": "x", "params": [("a", 1)]}, "Argument 'params' has incorrect type (expected dict, got list)"),
        ({"op": "x", "params": DictSub()}, "Argument 'params' has incorrect type (expected dict, got DictSub)"),
        ({"op": "x", "timeout": "1"}, "Argument 'timeout' has incorrect type (expected float, got str)"),
        ({"op": "x", "timeout": 1j}, "Argument 'timeout' has incorrect type (expected float, got complex)"),
        ({}, "call() missing 1 required positional argument: 'op'"),
    ],
)
def test_call_type_errors_send_nothing(fake, kwargs, message):
    wire = fake()
    with pytest.raises(TypeError) as e:
        wire.call(**kwargs)
    assert str(e.value) == message
    assert wire._r.commands == []


def test_res_key_type_error(fake):
    with pytest.raises(TypeError, match=r"^Argument 'req_id' has incorrect type \(expected str, got bytes\)$"):
        fake().res_key(b"x")


def test_unserialisable_params_fail_after_delete_before_push(fake):
    wire = fake()
    with pytest.raises(TypeError, match="not JSON serializable"):
        wire.call("op", {"when": object()})
    assert [c[0] for c in wire._r.commands] == ["delete"]


@pytest.mark.parametrize("command, sent", [("delete", 1), ("rpush", 2), ("brpop", 3)])
def test_client_errors_propagate_unchanged(fake, command, sent):
    wire = fake(replies=[reply('{"ok": true}')])
    error = redis.ConnectionError("refused")
    wire._r.fail[command] = error
    with pytest.raises(redis.ConnectionError) as e:
        wire.call("op")
    assert e.value is error
    assert len(wire._r.commands) == sent  # nothing retried, nothing after the failure


def test_serialiser_and_decoder_come_from_the_module_namespace(fake, monkeypatch):
    seen = []

    def dumps(obj, **kw):
        seen.append(("dumps", kw))
        return json.dumps(obj, **kw)

    def loads(text):
        seen.append(("loads", text))
        return {"ok": True, "data": "swapped"}

    monkeypatch.setattr(queue_wire, "json", types.SimpleNamespace(dumps=dumps, loads=loads))
    assert fake(replies=[reply("anything")]).call("op") == "swapped"
    assert seen == [("dumps", {"ensure_ascii": False}), ("loads", "anything")]


@pytest.mark.parametrize("name", ["uuid", "time", "json"])
def test_a_missing_module_global_is_an_attribute_error(fake, monkeypatch, name):
    wire = fake(replies=[reply('{"ok": true}')])
    monkeypatch.delattr(queue_wire, name)
    with pytest.raises(AttributeError, match=name):
        wire.call("op")


@pytest.mark.parametrize("missing", ["retry", "backoff"])
def test_the_retry_policy_comes_from_the_module_namespace(monkeypatch, missing):
    names = {"Redis": RecordingRedis, "retry": redis.retry, "backoff": redis.backoff}
    del names[missing]
    monkeypatch.setattr(queue_wire, "redis", types.SimpleNamespace(**names))
    with pytest.raises(AttributeError, match=missing):  # never a client that would retry
        QmtQueueWire()


# ---------------------------------------------------------------- ping, close


@pytest.mark.parametrize("data", ['{"pong": true}', "null"])
def test_ping(fake, data):
    wire = fake(timeout=9.5, replies=[reply(f'{{"ok": true, "data": {data}}}')])
    assert wire.ping() == json.loads(data)
    envelope = json.loads(wire._r.commands[1][2])
    assert (envelope["op"], envelope["params"]) == ("ping", {})
    assert wire._r.commands[2][2] == {"timeout": 9}


@pytest.mark.parametrize("data", ["[1, 2]", '"pong"', "1"])
def test_ping_refuses_data_that_is_not_a_mapping(fake, data):
    with pytest.raises(TypeError):
        fake(replies=[reply(f'{{"ok": true, "data": {data}}}')]).ping()


def test_close(fake):
    wire = fake()
    assert wire.close() is None and wire.close() is None
    assert wire._r.commands == [("close",), ("close",)]


@pytest.mark.parametrize("error", [redis.ConnectionError("broken pipe"), OSError("gone"), ValueError("x")])
def test_close_on_a_broken_client(fake, error):
    wire = fake()
    wire._r.fail["close"] = error
    assert wire.close() is None


def test_close_without_a_client_and_with_interrupts(fake):
    wire = fake()
    client = wire._r
    del wire._r
    assert wire.close() is None
    wire._r = client
    client.fail["close"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        wire.close()


# ---------------------------------------------------------------- references


def test_no_reference_leaks(fake):
    ok = reply('{"ok": true, "data": {"rows": [1, 2, 3], "name": "浦发"}}')
    bad = reply('{"ok": false, "error": {"code": 1}}')
    params = {"code": "600000.SH"}

    def round_of_calls():
        wire = fake(password="pw", key_prefix="p:")
        wire._r.replies = [ok, bad, ok]
        wire.call("get", params, 1.5)
        try:
            wire.call("get")
        except RuntimeError:
            pass
        wire.ping()
        try:
            wire.call("get", timeout=0)
        except TimeoutError:
            pass
        try:
            wire.call("get", [])
        except TypeError:
            pass
        wire.res_key("x"), wire.req_key
        wire.close()

    for _ in range(500):  # lets the host's caches and free lists settle
        round_of_calls()
    RecordingRedis.instances.clear()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2500):  # 10,000 calls
        round_of_calls()
    RecordingRedis.instances.clear()
    gc.collect()
    assert sys.getallocatedblocks() - before < 500  # one leaked object per round would be 2,500
