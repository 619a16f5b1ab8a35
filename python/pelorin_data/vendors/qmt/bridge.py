"""The qmt channel's bridge connection: settings, the kept bridge clients and the check of each reply.

Each setting comes from the call, else the environment variable the channel
registry names for it, else the catalog default. One client is kept per distinct
setting, for the ``MAX_KEPT_BRIDGES`` settings used last; the password is handed
to the Redis client and to nothing else.
"""

from __future__ import annotations

import atexit
import collections
import contextlib
import hashlib
import json
import math
import numbers
import os
import threading
from typing import Any, Dict, Optional

# Without redis-py this import fails with the install command for the channel.
from pelorin_data.from_qmt.queue_wire import QmtQueueWire
from pelorin_data.vendors import registry

SOURCE = "qmt"

# How long one bridge call may wait for its answer, in seconds: a day is far beyond any real answer,
# and the Redis client and the socket layer refuse or overflow on larger, infinite or non-positive values.
RPC_TIMEOUT_MAX = 86400.0


# -- bridge settings ---------------------------------------------------------------------------------------------------


def given(redis_host, redis_port, redis_password, redis_db, key_prefix, rpc_timeout) -> Dict[str, Any]:
    """The bridge parameters as given by the call (None meaning not given)."""
    return {
        "redis_host": redis_host,
        "redis_port": redis_port,
        "redis_password": redis_password,
        "redis_db": redis_db,
        "key_prefix": key_prefix,
        "rpc_timeout": rpc_timeout,
    }


def bridge_settings(operation: str, given: Dict[str, Any]) -> Dict[str, Any]:
    """Each bridge parameter from the call, else its environment variable, else the catalog default.

    A variable holding text of the wrong kind is refused without echoing it: this
    family of settings also carries the password. An rpc_timeout the connection could
    not use is refused before any connection is made.
    """
    defaults = registry.defaults(SOURCE, operation)
    settings = {s.name: s.resolve(given.get(s.name), defaults[s.name]) for s in registry.operator_settings(SOURCE)}
    timeout = registry.setting(SOURCE, "rpc_timeout")
    from_env = given.get("rpc_timeout") is None and timeout.read() is not None
    _check_rpc_timeout(settings["rpc_timeout"], timeout.env if from_env else None)
    return settings


def _check_rpc_timeout(value: Any, env: Optional[str]) -> None:
    """Refuse a timeout the connection could not use, before any connection is made."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        if math.isfinite(value) and 0 < value <= RPC_TIMEOUT_MAX:
            return
    where = f" (from {env})" if env else ""
    raise ValueError(
        f"rpc_timeout{where} must be a number of seconds greater than 0 and at most {RPC_TIMEOUT_MAX:g}, "
        f"got {value!r}"
    )


def call(operation: str, op: str, params: Dict[str, Any], given: Dict[str, Any]):
    settings = bridge_settings(operation, given)
    key = _bridge_key(settings)
    try:
        if key is None:
            wire = _new_bridge(settings)
            try:
                return wire.call(op, params)
            finally:
                wire.close()
        with _using(key, settings) as wire:
            return wire.call(op, params)
    except _MalformedReply as exc:
        raise RuntimeError(f"Bridge reply to {op} from {_bridge_named(settings)} {exc}") from None


# -- bridge replies ----------------------------------------------------------------------------------------------------

# How much of a malformed reply its error shows: enough to recognise it, never a whole payload.
REPLY_EXCERPT_CHARS = 120


class _MalformedReply(Exception):
    """A reply the bridge client must not read; its text says what is wrong and shows the start of the reply."""


class _CheckedReplies:
    """The Redis client a bridge client talks through: each reply it pops is checked before the client reads it.

    The client would read any JSON value with a truthy ``ok`` as a success (``"false"`` included, the
    agent's error text lost) and let a reply that is no JSON object out as a bare decoding error; only
    an object whose ``ok`` is true or false reaches it.
    """

    def __init__(self, client):
        self._client = client

    def __getattr__(self, name):
        return getattr(self._client, name)

    def brpop(self, *args, **kwargs):
        try:
            item = self._client.brpop(*args, **kwargs)
        except UnicodeDecodeError as exc:  # the client's connection decodes replies as UTF-8
            raise _MalformedReply(f"is not UTF-8 text: {_excerpt(exc.object)}") from None
        if item:
            _check_reply(item[1])
        return item


def _check_reply(text: str) -> None:
    try:
        reply = json.loads(text)
    except ValueError:
        raise _MalformedReply(f"is not JSON: {_excerpt(text)}") from None
    if type(reply) is not dict:
        raise _MalformedReply(f"is not a JSON object: {_excerpt(text)}")
    if type(reply.get("ok")) is not bool:
        what = "has an `ok` that is neither true nor false" if "ok" in reply else "has no `ok`"
        error = reply.get("error")
        agent = f"; the agent's error: {_excerpt(error)}" if isinstance(error, str) and error else ""
        raise _MalformedReply(f"{what}: {_excerpt(text)}{agent}")


def _excerpt(reply) -> str:
    """The start of a reply (text or bytes) on one line, escapes shown."""
    if len(reply) <= REPLY_EXCERPT_CHARS:
        return repr(reply)
    unit = "bytes" if isinstance(reply, (bytes, bytearray)) else "characters"
    return f"{reply[:REPLY_EXCERPT_CHARS]!r}... ({len(reply)} {unit} in all)"


def _bridge_named(settings: Dict[str, Any]) -> str:
    """The bridge as its errors name it: where its Redis is and the keys it uses; never the password."""
    host = settings["redis_host"]
    host = f"[{host}]" if ":" in host else host
    where = f"{host}:{settings['redis_port']}"
    return f"the QMT bridge at {where} (db {settings['redis_db']}, key prefix {settings['key_prefix']!r})"


# -- bridge clients ----------------------------------------------------------------------------------------------------

# One client per distinct bridge setting: its connection pool is reused by every later call (and by
# every thread) instead of a new connection per call. Only the settings used last are kept, so that a
# caller who varies one (an rpc_timeout worked out from a deadline) does not pile up connections.
MAX_KEPT_BRIDGES = 16
_BRIDGES: "collections.OrderedDict[tuple, QmtQueueWire]" = collections.OrderedDict()
_BRIDGES_LOCK = threading.Lock()
# Calls running on each client now, and the clients no longer kept that such calls still use.
_USERS: Dict[int, int] = {}
_RETIRED: Dict[int, QmtQueueWire] = {}
# Keys the password digest, so that a digest seen in a key cannot be matched against guesses.
_DIGEST_KEY = os.urandom(32)


def _new_bridge(settings: Dict[str, Any]) -> QmtQueueWire:
    wire = QmtQueueWire(
        host=settings["redis_host"],
        port=settings["redis_port"],
        # The empty text means no password, as the catalog default says.
        password=settings["redis_password"] or None,
        db=settings["redis_db"],
        key_prefix=settings["key_prefix"],
        timeout=settings["rpc_timeout"],
    )
    wire._r = _CheckedReplies(wire._r)
    return wire


def _bridge_key(settings: Dict[str, Any]) -> Optional[tuple]:
    """What tells two bridge settings apart, or None for values no key can hold.

    Each value goes with its type, so that a value the client would refuse never finds a client
    made for an equal value it accepts. The password is held only as its keyed digest: the key
    may be shown (a debugger, a repr), the password may not.
    """
    password = settings["redis_password"] or None
    if isinstance(password, str):
        password = hashlib.blake2b(password.encode("utf-8", "surrogatepass"), key=_DIGEST_KEY).hexdigest()
    elif password is not None:
        return None  # refused by the client; built once so that it says so
    names = ("redis_host", "redis_port", "redis_db", "key_prefix", "rpc_timeout")
    values = [settings[n] for n in names]
    try:
        hash(tuple(values))
        if any(v != v for v in values):  # NaN would never find its client again
            return None
    except (TypeError, ValueError):
        return None
    return tuple((type(v), v) for v in values) + (password,)


def _kept(key: tuple, settings: Dict[str, Any]):
    """(the kept client for ``key``, made now if there is none; the clients let go that no call uses), under the
    lock. The least recently used beyond MAX_KEPT_BRIDGES is let go: closed now, or when the last call on it ends."""
    wire = _BRIDGES.get(key)
    if wire is None:
        wire = _BRIDGES[key] = _new_bridge(settings)
    _BRIDGES.move_to_end(key)
    idle = []
    while len(_BRIDGES) > MAX_KEPT_BRIDGES:
        _, old = _BRIDGES.popitem(last=False)
        if _USERS.get(id(old)):
            _RETIRED[id(old)] = old
        else:
            idle.append(old)
    return wire, idle


def _close(wires) -> None:
    for wire in wires:
        wire.close()


@contextlib.contextmanager
def _using(key: tuple, settings: Dict[str, Any]):
    """The kept client for ``key`` during one call: a client let go meanwhile is closed when the call ends."""
    with _BRIDGES_LOCK:
        wire, idle = _kept(key, settings)
        _USERS[id(wire)] = _USERS.get(id(wire), 0) + 1
    _close(idle)
    del idle  # not held for the length of the call (redis-py before 5.0.1 lets go of connections when collected)
    try:
        yield wire
    finally:
        with _BRIDGES_LOCK:
            left = _USERS[id(wire)] - 1
            if left:
                _USERS[id(wire)] = left
            else:
                del _USERS[id(wire)]
            done = [_RETIRED.pop(id(wire))] if not left and id(wire) in _RETIRED else []
        _close(done)


def close_bridges() -> None:
    """Closes every bridge client kept so far; later calls open new ones.

    Safe to call at any time and more than once; a call running on one of the clients at that
    moment may end with the Redis client's connection error.
    """
    with _BRIDGES_LOCK:
        wires = list(_BRIDGES.values()) + list(_RETIRED.values())
        _BRIDGES.clear()
        _RETIRED.clear()
    _close(wires)


atexit.register(close_bridges)

