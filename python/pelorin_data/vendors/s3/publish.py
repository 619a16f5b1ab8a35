"""Publishing a frame as one dataset partition: one object, sorted by ticker, written with one PUT.

A reader lists a partition's objects and reads them all; a partition written by
``put_dataset`` holds a single object, so a reader sees either no partition or
the whole of it. Replacing a partition (``overwrite=True``) puts the new object
under the same key, which S3 swaps in one step; objects of other writers in that
partition are deleted after the put.
"""

from __future__ import annotations

import datetime as _dt
import io
from typing import Optional

import pandas as pd

from pelorin_data.vendors import _inputs
from pelorin_data.vendors.s3 import layout

# Small enough that row-group statistics let a reader skip the tickers it did not ask for.
ROW_GROUP_ROWS = 65_536
CONTENT_TYPE = "application/vnd.apache.parquet"


def put_dataset(
    frame,
    dataset,
    as_of_date,
    *,
    bucket: Optional[str] = None,
    prefix: Optional[str] = None,
    overwrite: bool = False,
) -> str:
    """Write ``frame`` (a ``ticker`` column and the dataset's own) as partition ``as_of_date`` of ``dataset``.

    The rows are sorted by ticker (then ``date``, where there is one) and written
    as one Parquet object with one PUT. An existing partition is refused unless
    ``overwrite=True``. The frame's index is not written. Returns the object's
    ``s3://`` address.
    """
    return publish_frame(frame, dataset, as_of_date, bucket, prefix, overwrite, "overwrite=True")


def publish_frame(frame, dataset, as_of_date, bucket, prefix, overwrite, hint: str) -> str:
    """``put_dataset``'s work; ``hint`` is how a refusal says to replace the partition (the command line names
    its flag)."""
    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"frame must be a pandas DataFrame, got {type(frame).__name__}")
    if type(dataset) is not str:
        raise TypeError(f"dataset must be str, got {type(dataset).__name__}")
    (dataset,) = layout.dataset_names([dataset])
    day = _as_of(as_of_date)
    overwrite = _inputs.as_bool(overwrite, "overwrite")
    table = arrow_table(frame)
    bucket = layout.bucket_name(bucket)
    prefix = layout.key_prefix(prefix)
    body = parquet_bytes(table)

    return write_partition(layout.client(1), bucket, prefix, dataset, day, body, overwrite, hint)


def write_partition(s3, bucket: str, prefix: str, dataset: str, day: _dt.date, body: bytes, overwrite: bool,
                    hint: str = "overwrite=True") -> str:
    """Put ``body`` (a Parquet object) as the partition ``day`` of ``dataset`` through client ``s3``."""
    folder = layout.partition_prefix(prefix, dataset, day)
    key = folder + layout.PUBLISHED_OBJECT
    present = [k for k, _ in layout.objects(s3, bucket, folder)]
    if present and not overwrite:
        raise FileExistsError(
            f"Partition {layout.url(bucket, folder)} already exists ({len(present)} object(s)); "
            f"pass {hint} to replace it"
        )
    extra = {} if overwrite else {"IfNoneMatch": "*"}  # a publisher racing us to the same key loses, not both win
    try:
        s3.put_object(Bucket=bucket, Key=key, Body=body, ContentType=CONTENT_TYPE, **extra)
    except Exception as exc:
        if _precondition_failed(exc):
            raise FileExistsError(
                f"Partition {layout.url(bucket, folder)} was written by another publisher meanwhile; "
                f"pass {hint} to replace it"
            ) from None
        error = layout.reported(exc, s3, bucket, key)
        if error is None:
            raise
        raise error from None
    stale = [k for k in present if k != key]
    for start in range(0, len(stale), 1000):
        batch = {"Objects": [{"Key": k} for k in stale[start:start + 1000]], "Quiet": True}
        layout.call(s3, bucket, folder, "delete_objects", Bucket=bucket, Delete=batch)
    return layout.url(bucket, key)


def _precondition_failed(exc: BaseException) -> bool:
    from botocore.exceptions import ClientError

    return isinstance(exc, ClientError) and exc.response.get("Error", {}).get("Code") == "PreconditionFailed"


def _as_of(value) -> _dt.date:
    if value is None:
        raise ValueError("as_of_date is required: the date of the partition to write (YYYY-MM-DD)")
    stamp = _inputs.as_timestamp(value, "as_of_date")
    if stamp != stamp.normalize():
        raise ValueError(f"as_of_date {value!r} must be a calendar date (YYYY-MM-DD), not a time of day")
    return stamp.date()


def arrow_table(frame: pd.DataFrame):
    """The frame as an Arrow table sorted by ticker, after checking what a reader relies on."""
    import pyarrow as pa

    columns = list(frame.columns)
    if any(type(c) is not str for c in columns):
        raise ValueError(f"frame column names must be str, got {[c for c in columns if type(c) is not str][:3]}")
    if len(set(columns)) != len(columns):
        raise ValueError(f"frame has repeated column names: {sorted({c for c in columns if columns.count(c) > 1})}")
    if layout.TICKER not in columns:
        raise ValueError(f"frame must have a {layout.TICKER!r} column (the rows' tickers)")
    clash = [c for c in layout.FRAME_COLUMNS if c != layout.TICKER and c in columns]
    if clash:
        raise ValueError(f"frame column(s) {clash} are set by readers from the layout; rename them")
    if frame.empty:
        raise ValueError("frame holds no rows: a partition with no rows would hide every ticker from readers")
    tickers = frame[layout.TICKER]
    bad = tickers[~tickers.map(lambda v: type(v) is str and v != "")]
    if len(bad):
        raise ValueError(
            f"column {layout.TICKER!r} must hold non-empty text; row {bad.index[0]!r} holds {bad.iloc[0]!r}"
        )
    keys = [layout.TICKER]
    if layout.DATE in columns:
        dates = frame[layout.DATE]
        dated = pd.api.types.is_datetime64_dtype(dates.dtype) or (
            dates.dtype == object and dates.map(lambda v: type(v) is _dt.date).all()
        )
        if not dated:
            raise ValueError(
                f"column {layout.DATE!r} must hold dates (datetime64 without zone, or datetime.date), got {dates.dtype}"
            )
        keys.append(layout.DATE)
    ordered = frame.sort_values(keys, kind="stable")
    try:
        return pa.Table.from_pandas(ordered, preserve_index=False)
    except (pa.ArrowException, TypeError, ValueError) as exc:
        raise ValueError(f"frame cannot be written as Parquet: {str(exc).splitlines()[0]}") from None


def parquet_bytes(table) -> bytes:
    import pyarrow.parquet as pq

    sink = io.BytesIO()
    pq.write_table(table, sink, row_group_size=ROW_GROUP_ROWS)
    return sink.getvalue()
