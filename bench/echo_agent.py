"""A minimal bridge agent for the benchmarks: answers "ping" on a local Redis, nothing else.

It takes request envelopes from ``{prefix}:req`` and answers each with RPUSH + EXPIRE on
``{prefix}:res:{id}``, as the real agent does; requests waiting together are answered in one
pipeline so the agent is not the bottleneck of a many-thread run. It stops by itself after
``--max-seconds`` or once it has answered ``--max-requests``.

    python bench/echo_agent.py --port 6390 --prefix bench:qmt
"""

import argparse
import json
import time

import redis

REPLY_TTL_SECONDS = 60
BATCH = 64


def reply_for(text):
    request = json.loads(text)
    if request.get("op") == "ping":
        return request["id"], {"ok": True, "data": {"pong": True}}
    return request["id"], {"ok": False, "error": f"unknown op {request.get('op')}"}


def serve(host, port, db, prefix, max_seconds, max_requests):
    r = redis.Redis(host=host, port=port, db=db, decode_responses=True)
    req_key = f"{prefix}:req"
    deadline = time.monotonic() + max_seconds
    answered = 0
    while answered < max_requests and time.monotonic() < deadline:
        item = r.blpop(req_key, timeout=1)
        if item is None:
            continue
        batch = [item[1]]
        more = r.lpop(req_key, BATCH)
        if more:
            batch.extend(more)
        pipe = r.pipeline(transaction=False)
        for text in batch:
            req_id, reply = reply_for(text)
            res_key = f"{prefix}:res:{req_id}"
            pipe.rpush(res_key, json.dumps(reply, ensure_ascii=False))
            pipe.expire(res_key, REPLY_TTL_SECONDS)
        pipe.execute()
        answered += len(batch)
    r.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--db", type=int, default=5)
    parser.add_argument("--prefix", default="pelorin:qmt")
    parser.add_argument("--max-seconds", type=float, default=900.0)
    parser.add_argument("--max-requests", type=int, default=10_000_000)
    args = parser.parse_args()
    serve(args.host, args.port, args.db, args.prefix, args.max_seconds, args.max_requests)


if __name__ == "__main__":
    main()
