"""Filling the store in bulk (one process, or a Dask cluster) and listing what it holds."""

from __future__ import annotations

import inspect
import json
import urllib.parse
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

import pandas as pd

from pelorin_data.store import _parts, _serve


class Job(NamedTuple):
    """What a fill asks of every ticker group: picklable, so that a cluster's workers get it whole."""

    source: str
    fields: List[str]
    start: Any
    end: Any
    freq: Optional[str]
    where: str
    params: Dict[str, Any]


def _channel(source: str) -> Tuple[Callable[..., Any], _serve.Rule]:
    from pelorin_data.api import load_api
    from pelorin_data.capabilities import get_operation

    api = load_api(source)
    function = getattr(api, get_operation(source, "get_historical_data").function)
    rule = getattr(function, "__store_rule__", None) or _serve.Rule()
    return getattr(function, "__wrapped__", function), rule


def _call(job: Job, tickers: List[str]) -> "_serve._Call":
    function, rule = _channel(job.source)
    signature = inspect.signature(function)
    kwargs = dict(job.params, tickers=list(tickers), flds=list(job.fields), start=job.start, end=job.end)
    if job.freq is not None or "freq" in signature.parameters:
        kwargs["freq"] = job.freq
    return _serve._Call(job.source, rule, function, signature, (), kwargs, job.where)


def check(job: Job, tickers: List[str]) -> None:
    """The channel's own checks of the fill's parameters, before anything is fetched or sent to a cluster."""
    call = _call(job, tickers)
    _serve.plan(call.function, call.args, call.kwargs)


def fill_group(job: Job, tickers: List[str]) -> int:
    """One group fetched into the store (what it already holds is not asked again); the tickers' count."""
    _call(job, tickers).run(fill_only=True)
    return len(tickers)


def on_cluster(client, job: Job, groups: List[List[str]], progress) -> None:
    """Every group as one task on the cluster; the first failure cancels the tasks not yet done and passes on."""
    from distributed import as_completed

    futures = [client.submit(fill_group, job, group, pure=False) for group in groups]
    done = 0
    try:
        for future in as_completed(futures):
            future.result()
            done += 1
            if progress is not None:
                progress(done, len(groups))
    except BaseException:
        client.cancel(futures)
        raise


def listing(where: str, channel: Optional[str]) -> pd.DataFrame:
    """One row per (channel, freq, ticker): the first and last day covered, objects and bytes."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    store = _serve.backend(where)
    prefix = "" if channel is None else f"channel={_parts._quoted(channel)}/"
    rows: Dict[Tuple[str, str, str], Dict[str, Any]] = {}
    for key, size in store.list(prefix):
        bits = dict(p.partition("=")[::2] for p in key.split("/")[:3])
        if not {"channel", "freq", "ticker"} <= set(bits):
            continue
        name = tuple(urllib.parse.unquote(bits[k]) for k in ("channel", "freq", "ticker"))
        row = rows.setdefault(name, {"first": None, "last": None, "objects": 0, "bytes": 0})  # type: ignore[arg-type]
        row["objects"] += 1
        row["bytes"] += size
        data = store.get(key)
        if data is None:
            continue
        raw = (pq.read_schema(pa.BufferReader(data)).metadata or {}).get(_parts.META_KEY)
        for a, b in json.loads(raw).get("covered", ()) if raw else ():
            first, last = pd.Timestamp(a), pd.Timestamp(b)
            row["first"] = first if row["first"] is None else min(row["first"], first)
            row["last"] = last if row["last"] is None else max(row["last"], last)
    # Covered days: the first, and the last (ranges end before their bound).
    records = [
        {"channel": c, "freq": f, "ticker": t, "first": None if r["first"] is None else r["first"].date(),
         "last": None if r["last"] is None else (r["last"] - pd.Timedelta(1)).date(), "objects": r["objects"],
         "bytes": r["bytes"]}
        for (c, f, t), r in sorted(rows.items())
    ]
    frame = pd.DataFrame(records, columns=["channel", "freq", "ticker", "first", "last", "objects", "bytes"])
    return frame
