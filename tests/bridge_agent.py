"""A small stand-in for the Big QMT bridge agent, run in a thread by the tests.

It takes request envelopes from ``{prefix}:req`` and answers each with RPUSH + EXPIRE on
``{prefix}:res:{id}``, as the real agent does. Requests that are waiting together are answered
in reverse order, so concurrent callers never get their replies in the order they asked.
"""

import json
import threading

import redis

REPLY_TTL_SECONDS = 60


def default_handler(op, params):
    if op == "ping":
        return {"ok": True, "data": {"pong": True}}
    if op == "echo":
        return {"ok": True, "data": params}
    if op == "fail":
        return {"ok": False, "error": params.get("why", "")}
    return {"ok": False, "error": f"unknown op {op}"}


class BridgeAgent:
    def __init__(self, host, port, prefix, db=5, handler=default_handler):
        self.prefix = prefix
        self.handler = handler
        self.received = []  # raw request texts, in the order taken
        self._r = redis.Redis(host=host, port=port, db=db, decode_responses=True)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"bridge-agent {prefix}", daemon=True)
        self.error = None

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=10)
        self._r.close()
        if self.error is not None and exc[0] is None:
            raise self.error

    def _run(self):
        req_key = f"{self.prefix}:req"
        try:
            while not self._stop.is_set():
                item = self._r.blpop(req_key, timeout=0.1)
                if item is None:
                    continue
                batch = [item[1]]
                while (more := self._r.lpop(req_key)) is not None:
                    batch.append(more)
                for text in reversed(batch):
                    self._answer(text)
        except Exception as e:  # noqa: BLE001 - surfaced by __exit__
            self.error = e

    def _answer(self, text):
        self.received.append(text)
        request = json.loads(text)
        reply = self.handler(request["op"], request["params"])
        res_key = f"{self.prefix}:res:{request['id']}"
        pipe = self._r.pipeline()
        pipe.rpush(res_key, json.dumps(reply, ensure_ascii=False))
        pipe.expire(res_key, REPLY_TTL_SECONDS)
        pipe.execute()
