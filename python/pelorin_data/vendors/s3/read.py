"""Reading dataset partitions: pick each dataset's partition, read its objects on a pool, one frame out."""

from __future__ import annotations

import datetime as _dt
from concurrent.futures import ThreadPoolExecutor
from typing import Dict, List, Optional, Tuple

import pandas as pd

from pelorin_data import _clockwork
from pelorin_data.vendors import _frames, _inputs
from pelorin_data.vendors.s3 import layout


def get_datasets(
    tickers,
    datasets,
    start=None,
    end=None,
    as_of_date=None,
    *,
    bucket: Optional[str] = None,
    prefix: Optional[str] = None,
    max_workers: Optional[int] = None,
) -> pd.DataFrame:
    """Rows of the requested datasets for the tickers, as they stood at ``as_of_date``.

    Per dataset the latest partition on or before ``as_of_date`` is read (None:
    the latest); a later partition is never read. ``start``/``end`` keep the rows
    whose ``date`` lies between them, inclusive. The frame has one row per record:
    ``dataset``, ``ticker``, ``as_of`` (the partition's date), then the stored
    columns (``date`` first where the dataset has it), rows in the order of
    ``datasets`` and then of ``tickers``. ``pelorin_meta`` names the partition read
    for each dataset under "partitions".

    ``bucket``/``prefix`` default to the channel's settings; ``max_workers`` bounds
    the objects read at once (default 16).
    """
    names = layout.dataset_names(datasets)
    wanted = _frames.as_name_list(tickers, "tickers")
    if not wanted:
        raise ValueError("tickers must name at least one ticker")
    lo = _day(start, "start")
    hi = _day(end, "end")
    as_of = _day(as_of_date, "as_of_date")
    if lo is not None and hi is not None and hi < lo:
        raise ValueError(f"end ({end}) must be on or after start ({start})")
    bucket = layout.bucket_name(bucket)
    prefix = layout.key_prefix(prefix)
    pool = layout.workers(max_workers)

    s3 = layout.client(pool)
    chosen: Dict[str, _dt.date] = {}
    jobs: List[Tuple[str, str]] = []
    for name in names:
        day = layout.pick_partition(layout.partitions(s3, bucket, prefix, name), as_of, name, bucket, prefix)
        chosen[name] = day
        folder = layout.partition_prefix(prefix, name, day)
        keys = [key for key, _ in layout.objects(s3, bucket, folder)]
        if not keys:
            raise ValueError(f"Partition {layout.url(bucket, folder)} of dataset {name!r} holds no .parquet object")
        jobs += [(name, key) for key in keys]

    tables = _read_all(s3, bucket, jobs, wanted, lo, hi, pool)
    frames = []
    found = set()
    for name in names:
        table = _in_request_order(_concat([t for (n, _), t in zip(jobs, tables) if n == name], bucket, name), wanted)
        found.update(table.column(layout.TICKER).unique().to_pylist())
        frames.append(_frame(table, name, chosen[name]))
        del table
    del tables
    missing = [t for t in wanted if t not in found]
    if missing:
        within = "" if lo is None and hi is None else f" with a date between {lo or '...'} and {hi or '...'}"
        read = ", ".join(f"{n} {layout.PARTITION_KEY}={d.isoformat()}" for n, d in chosen.items())
        shown = ", ".join(map(repr, missing))
        raise ValueError(f"No rows{within} for {shown} in {read} ({layout.url(bucket, prefix)})")
    frame = frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True, sort=False)
    del frames
    meta = _clockwork.make_pelorin_meta("1D", index_semantics="calendar_date", frame_schema="datasets")
    meta["partitions"] = layout.meta_partitions(chosen)
    frame.attrs["pelorin_meta"] = meta
    return frame


def _day(value, name: str) -> Optional[_dt.date]:
    if value is None:
        return None
    return _inputs.as_timestamp(value, name).normalize().date()


# -- objects -----------------------------------------------------------------------------------------------------------


def _read_all(s3, bucket: str, jobs, wanted, lo, hi, pool: int):
    """Each job's filtered table, in job order; the first failure (in job order) is raised, the rest cancelled."""
    import pyarrow as pa

    tickers = pa.array(wanted, type=pa.string())
    with ThreadPoolExecutor(max_workers=min(pool, max(len(jobs), 1)), thread_name_prefix="pelorin-s3") as ex:
        futures = [ex.submit(_read_object, s3, bucket, key, name, tickers, lo, hi) for name, key in jobs]
        try:
            return [f.result() for f in futures]
        except BaseException:
            for f in futures:
                f.cancel()
            raise


def _read_object(s3, bucket: str, key: str, dataset: str, tickers, lo, hi):
    """The rows of one object for ``tickers`` (and dates in [lo, hi]), selected before any pandas conversion."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    where = layout.url(bucket, key)
    reply = layout.call(s3, bucket, key, "get_object", Bucket=bucket, Key=key)
    body = reply["Body"]
    try:
        data = body.read()
    except Exception as exc:
        error = layout.reported(exc, s3, bucket, key)
        if error is None:
            raise
        raise error from None
    finally:
        body.close()
    try:
        schema = pq.read_schema(pa.BufferReader(data))
    except (pa.ArrowException, OSError) as exc:
        raise RuntimeError(f"{where} is not a readable Parquet object ({_first_line(exc)})") from None
    _check_schema(schema, where, dataset, lo, hi)
    condition = _condition(schema, tickers, lo, hi)
    try:
        # Row groups whose statistics exclude the tickers or dates are skipped, not decoded.
        return pq.read_table(pa.BufferReader(data), filters=condition)
    except (pa.ArrowException, OSError) as exc:
        raise RuntimeError(f"{where} is not a readable Parquet object ({_first_line(exc)})") from None


def _check_schema(schema, where: str, dataset: str, lo, hi) -> None:
    import pyarrow as pa

    names = schema.names
    if layout.TICKER not in names:
        raise RuntimeError(f"{where} has no {layout.TICKER!r} column (every object of a dataset holds one)")
    kind = schema.field(layout.TICKER).type
    if not (pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_dictionary(kind)):
        raise RuntimeError(f"{where}: column {layout.TICKER!r} must hold text, it holds {kind}")
    clash = [c for c in layout.FRAME_COLUMNS if c != layout.TICKER and c in names]
    if clash:
        raise RuntimeError(f"{where} holds column(s) {clash}, which the frame sets itself; rename them")
    if lo is None and hi is None:
        return
    if layout.DATE not in names:
        raise ValueError(f"start/end filter the {layout.DATE!r} column, and dataset {dataset!r} has none ({where})")
    kind = schema.field(layout.DATE).type
    if not (pa.types.is_date(kind) or (pa.types.is_timestamp(kind) and kind.tz is None)):
        raise ValueError(
            f"start/end need {layout.DATE!r} to be a date or a timestamp without zone; {where} stores it as {kind}"
        )


def _condition(schema, tickers, lo, hi):
    import pyarrow as pa
    import pyarrow.dataset as ds

    condition = ds.field(layout.TICKER).isin(tickers)
    if lo is None and hi is None:
        return condition
    kind = schema.field(layout.DATE).type
    column = ds.field(layout.DATE)
    if lo is not None:
        condition &= column >= _bound(lo, kind, pa)
    if hi is not None:
        if pa.types.is_date(kind):
            condition &= column <= _bound(hi, kind, pa)
        else:  # a timestamp anywhere on the end day is inside
            condition &= column < _bound(hi + _dt.timedelta(days=1), kind, pa)
    return condition


def _bound(day: _dt.date, kind, pa):
    if pa.types.is_date(kind):
        return pa.scalar(day, type=kind)
    return pa.scalar(_dt.datetime(day.year, day.month, day.day), type=kind)


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return text[0] if text else type(exc).__name__


# -- tables to the frame -----------------------------------------------------------------------------------------------


def _concat(tables, bucket: str, dataset: str):
    import pyarrow as pa

    if len(tables) == 1:
        return tables[0]
    try:
        # Objects of several writers may order or type their columns differently: columns meet by name.
        return pa.concat_tables(tables, promote_options="permissive")
    except (pa.ArrowException, TypeError) as exc:
        raise RuntimeError(
            f"The objects of dataset {dataset!r} in {layout.url(bucket)} do not share column types ({_first_line(exc)})"
        ) from None


def _in_request_order(table, wanted):
    """Rows by requested ticker, then by date where there is one; the stored order within (the sort is stable)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    rank = pc.index_in(table.column(layout.TICKER).cast(pa.string()), value_set=pa.array(wanted, type=pa.string()))
    keys = [("__rank", "ascending")]
    work = table.append_column("__rank", rank)
    if layout.DATE in table.column_names:
        keys.append((layout.DATE, "ascending"))
    order = pc.sort_indices(work, sort_keys=keys)
    return table.take(order)


def _frame(table, dataset: str, day: _dt.date) -> pd.DataFrame:
    stored = [c for c in table.column_names if c not in (layout.TICKER, layout.DATE)]
    leading = [layout.TICKER] + ([layout.DATE] if layout.DATE in table.column_names else [])
    table = table.select(leading + stored)
    frame = table.to_pandas(date_as_object=False, coerce_temporal_nanoseconds=True, split_blocks=True,
                            self_destruct=True)
    del table
    if frame[layout.TICKER].dtype != object:
        frame[layout.TICKER] = frame[layout.TICKER].astype(object)
    frame.insert(0, "dataset", dataset)
    frame.insert(2, layout.PARTITION_KEY, pd.Timestamp(day).as_unit("ns"))
    return frame
