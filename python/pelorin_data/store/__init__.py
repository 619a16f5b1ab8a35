"""The bar store: fetched history kept as Parquet, served again without asking the vendor.

Turned on by the PELORIN_STORE setting, a channel call's ``store=`` or the
command line's ``--store``: a local folder, or ``s3://bucket/prefix`` through
the s3 channel's settings (endpoint, credentials, timeouts). Off by default.

Every history channel that fetches from a vendor reads through it (see
:mod:`pelorin_data.store._serve` for what is served and when); each channel
states in its package which of its bars may be kept and for how long.
:func:`fill` fills it in bulk, on a Dask cluster when given one; :func:`ls`
and :func:`clear` look after it. The layout (:mod:`pelorin_data.store._parts`)
is Hive-partitioned Parquet that DuckDB, polars, pyarrow and Dask read as is.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence

if TYPE_CHECKING:
    import pandas as pd

if TYPE_CHECKING:
    from pelorin_data.store._serve import MAX_AGE, MAX_AGE_ENV, STORE_ENV, Rule, location, stored

_LAZY = ("MAX_AGE", "MAX_AGE_ENV", "STORE_ENV", "Rule", "location", "stored")


def __getattr__(name: str) -> Any:
    # The command line builds its parser from this package: pandas loads only when the store is used.
    if name in _LAZY:
        from pelorin_data.store import _serve

        return getattr(_serve, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = ["MAX_AGE", "MAX_AGE_ENV", "STORE_ENV", "Rule", "clear", "fill", "location", "ls", "stored"]

# The fields a fill keeps when none are named.
FILL_FIELDS = ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME")


def _required(store) -> str:
    from pelorin_data.store import _serve

    where = _serve.location(store)
    if where is None:
        raise ValueError(f"no store is set: give store= (a folder or s3://bucket/prefix) or set {_serve.STORE_ENV}")
    return where


def _groups(tickers: List[str], size: int) -> List[List[str]]:
    return [tickers[i:i + size] for i in range(0, len(tickers), size)]


def fill(
    source: str,
    tickers: Sequence[str],
    start,
    end,
    *,
    flds: Optional[Sequence[str]] = None,
    freq: Optional[str] = None,
    store: Optional[str] = None,
    client: Any = None,
    group_size: int = 20,
    progress: Optional[Callable[[int, int], object]] = None,
    **params: Any,
) -> Dict[str, int]:
    """Fetch ``tickers`` from channel ``source`` into the store, a group of tickers at a time.

    Only what the store lacks is fetched, so a fill that was stopped resumes
    where it stopped (what was written stays). ``client``: a
    ``dask.distributed.Client``; each group then runs on the cluster, its worker
    writing its own objects straight to the store (which must be one every
    worker reaches: a shared folder or S3). ``progress(done_groups,
    total_groups)`` is called as groups finish. ``params`` are the channel's own
    (``csv_path`` for localcsv, ``host`` for futu, ...). Returns
    ``{"tickers": n, "groups": m}``.
    """
    from pelorin_data.store import _fill

    where = _required(store)
    if type(group_size) is not int or group_size < 1:
        raise ValueError(f"group_size must be a positive integer, got {group_size!r}")
    from pelorin_data.vendors import _history

    names = _history.ticker_names(tickers)  # the pipeline's own rule and message
    fields = list(flds) if flds is not None else list(FILL_FIELDS)
    groups = _groups(names, group_size)
    job = _fill.Job(source, fields, start, end, freq, where, dict(params))
    _fill.check(job, groups[0])
    if client is None:
        for done, group in enumerate(groups, 1):
            _fill.fill_group(job, group)
            if progress is not None:
                progress(done, len(groups))
    else:
        _fill.on_cluster(client, job, groups, progress)
    return {"tickers": len(names), "groups": len(groups)}


def ls(store: Optional[str] = None, channel: Optional[str] = None) -> "pd.DataFrame":
    """One row per channel, frequency and ticker held: first and last covered day, objects, bytes."""
    from pelorin_data.store import _fill

    return _fill.listing(_required(store), channel)


def clear(store: Optional[str] = None, channel: Optional[str] = None,
          tickers: Optional[Sequence[str]] = None) -> int:
    """Remove the stored bars of ``channel`` (every channel when None), of ``tickers`` only when given.

    Returns the number of objects removed.
    """
    from pelorin_data.store import _serve

    where = _required(store)
    return _serve.clear(_serve.backend(where), channel, None if tickers is None else list(tickers))
