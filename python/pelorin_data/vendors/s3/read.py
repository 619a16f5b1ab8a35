"""Reading dataset partitions: pick each dataset's partition, read its objects on a pool, one frame out."""

from __future__ import annotations

import datetime as _dt
import functools
import io
import time
import weakref
from typing import Callable, Dict, List, Optional, Tuple

import pandas as pd

from pelorin_data import _clockwork
from pelorin_data.vendors import _history, _inputs, _pool
from pelorin_data.vendors.s3 import layout

DEFAULT_WORKERS = 16


def get_datasets(
    tickers,
    datasets,
    start=None,
    end=None,
    as_of_date=None,
    *,
    bucket: Optional[str] = None,
    prefix: Optional[str] = None,
    progress: Optional[Callable[[int, int], object]] = None,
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
    the objects read at once (default ``DEFAULT_WORKERS``). ``progress(done_files,
    total_files)``, when given, is called on the caller's thread with 0 once the
    partitions are listed, and again as their objects are read; an exception from
    it stops the read (objects not started are not fetched) and passes on.
    """
    names = layout.dataset_names(datasets)
    wanted = _history.ticker_names(tickers)
    lo = _day(start, "start")
    hi = _day(end, "end")
    as_of = _day(as_of_date, "as_of_date")
    if lo is not None and hi is not None and hi < lo:
        raise _history.start_after_end(start, end)
    bucket = layout.bucket_name(bucket)
    prefix = layout.key_prefix(prefix)
    _pool.check_progress(progress, "files")
    pool = _pool.check_workers(max_workers, DEFAULT_WORKERS)

    s3 = layout.client(pool)
    chosen: Dict[str, _dt.date] = {}
    jobs: List[Tuple[str, str, int]] = []
    for name in names:
        day = layout.pick_partition(layout.partitions(s3, bucket, prefix, name), as_of, name, bucket, prefix)
        chosen[name] = day
        folder = layout.partition_prefix(prefix, name, day)
        found_objects = layout.objects(s3, bucket, folder)
        if not found_objects:
            raise ValueError(f"Partition {layout.url(bucket, folder)} of dataset {name!r} holds no .parquet object")
        jobs += [(name, key, size) for key, size in found_objects]

    tables = _read_all(s3, bucket, jobs, chosen, wanted, lo, hi, pool, progress)
    frames = []
    found = set()
    for name in names:
        mine = [(key, t) for (n, key, _), t in zip(jobs, tables) if n == name]
        folder = layout.url(bucket, layout.partition_prefix(prefix, name, chosen[name]))
        table = _in_request_order(_concat(mine, bucket, folder), wanted)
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


def _read_all(s3, bucket: str, jobs, chosen, wanted, lo, hi, workers: int, progress):
    """Each job's filtered table, in job order, on the shared pool: the first failure (in job order) is raised,
    the jobs after it are not started."""
    import pyarrow as pa

    tickers = pa.array(wanted, type=pa.string())
    tasks = [functools.partial(_read_object, s3, bucket, key, size, name, chosen[name], tickers, lo, hi)
             for name, key, size in jobs]
    return _pool.run_tasks(tasks, [1] * len(tasks), progress=progress, workers=workers, name="pelorin-s3")


def _read_object(s3, bucket: str, key: str, size: int, dataset: str, day: _dt.date, tickers, lo, hi):
    """The rows of one object for ``tickers`` (and dates in [lo, hi]), selected before any pandas conversion.

    A large object is read by ranges: its footer first, then only the row groups whose ticker
    statistics may hold a requested ticker (files sorted by ticker prune well).
    """
    where = layout.url(bucket, key)
    for _ in range(_ATTEMPTS):
        source = _Ranges(s3, bucket, key)
        handed = []
        try:
            table = _read_ranges(source, handed, size, where, dataset, day, tickers, lo, hi)
        except _Replaced:
            # Replaced between our GETs (a publish with overwrite): read the new object from its start.
            continue
        finally:
            source.settle()
        _let_go(handed)
        return table
    raise RuntimeError(f"{where} was replaced {_ATTEMPTS} times while it was being read; call again")


def _read_ranges(source, handed, listed: int, where: str, dataset: str, day: _dt.date, tickers, lo, hi):
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        source.open(listed)
        handle = _Handle(source)
        handed.append(weakref.ref(handle))
        parquet = pq.ParquetFile(handle)
        del handle  # pyarrow's alone from here on: _let_go sees when it lets go
        schema = parquet.schema_arrow
    except (pa.ArrowException, OSError) as exc:
        raise _unreadable(source, where, exc) from None
    _check_schema(schema, where, dataset, lo, hi)
    kept = []
    try:
        groups = _row_groups(parquet.metadata, schema, tickers.to_pylist())
        # Row group by row group: what is held at once is one span of row groups, not the object decoded.
        for batch in source.spans(parquet.metadata, groups):
            for number in batch:
                kept.append(_selected(parquet.read_row_group(number, use_threads=False), tickers, lo, hi))
        table = pa.concat_tables(kept) if kept else _selected(schema.empty_table(), tickers, lo, hi)
    except (pa.ArrowException, OSError) as exc:
        raise _unreadable(source, where, exc) from None
    del kept, parquet
    return _without_partition_column(table, where, day)


def _let_go(handed) -> None:
    """Wait (bounded) until pyarrow holds none of the file handles it was given: the last reference let go on
    a thread of pyarrow takes the GIL there, which aborts the process when the interpreter is finalizing by then."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while any(alive() is not None for alive in handed) and time.monotonic() < deadline:
        time.sleep(0.001)


class _Handle(io.RawIOBase):
    """The file pyarrow reads a ``_Ranges`` through, and the only reference to it that pyarrow holds."""

    def __init__(self, source):
        super().__init__()
        self._source = source

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._source.tell()

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._source.seek(offset, whence)

    def size(self) -> int:
        return self._source.size()

    def read(self, size: int = -1):
        return self._source.read(size)

    def readinto(self, buffer) -> int:
        return self._source.readinto(buffer)


def _unreadable(source, where: str, exc: BaseException) -> BaseException:
    """The S3 failure behind a failed read when there was one (pyarrow may have wrapped or replaced it),
    else a decoding failure."""
    if source.failure is not None:
        return source.failure
    return RuntimeError(f"{where} is not a readable Parquet object ({_first_line(exc)})")


class _Replaced(Exception):
    """The object's ETag changed between two ranged GETs."""


_ATTEMPTS = 3
# How long a read waits for pyarrow's threads to hand back what it lent them (they do within moments).
SETTLE_SECONDS = 1.0
# Up to this size one GET of the whole object beats a footer GET and range GETs (a GET's latency is worth megabytes).
WHOLE_OBJECT_BYTES = 8 << 20
FOOTER_BYTES = 64 << 10
_GAP_BYTES = 256 << 10  # ranges closer than this are fetched as one
# Row groups are fetched in spans of up to this size (a single larger row group alone), each dropped once read:
# a worker holds one span and the row group it decodes, whatever the object's size.
SPAN_BYTES = 8 << 20


def _row_groups(metadata, schema, wanted) -> List[int]:
    """Row groups whose ticker statistics (min, max) may hold one of ``wanted``; all when there are none."""
    import bisect

    # Statistics are kept per Parquet leaf column, which a nested column before the ticker's shifts away from
    # the Arrow field's index.
    paths = [metadata.schema.column(i).path for i in range(metadata.num_columns)]
    column = paths.index(layout.TICKER) if layout.TICKER in paths else -1
    ordered = sorted(wanted)
    keep = []
    for number in range(metadata.num_row_groups):
        group = metadata.row_group(number)
        if group.num_rows == 0:
            continue
        stats = group.column(column).statistics if column >= 0 else None
        if stats is None or not stats.has_min_max or not isinstance(stats.min, str):
            keep.append(number)
            continue
        at = bisect.bisect_left(ordered, stats.min)
        if at < len(ordered) and ordered[at] <= stats.max:
            keep.append(number)
    return keep


class _Ranges(io.RawIOBase):
    """A read-only file over one S3 object that holds the byte ranges fetched so far (ranged GETs)."""

    def __init__(self, s3, bucket: str, key: str):
        super().__init__()
        self._s3, self._bucket, self._key = s3, bucket, key
        self._size = 0
        self._etag: Optional[str] = None
        self._pos = 0
        self._pieces: List[Tuple[int, bytes]] = []
        # Views handed to pyarrow by read(); pyarrow reads on threads of its own and lets go of them there.
        self._lent: List[memoryview] = []
        # The S3 failure of a GET: pyarrow, reading through this file, may hand it back as an error of its own.
        self.failure: Optional[BaseException] = None

    def open(self, listed: int) -> None:
        """The first GET: the whole object when the listing says it is small, else its last bytes.

        The size and ETag are taken from this reply, not from the listing, which a publish may have outdated;
        later ranged GETs ask for this ETag, so they never mix two versions of the object.
        """
        whole = listed <= WHOLE_OBJECT_BYTES
        reply, data = self._get({} if whole else {"Range": f"bytes=-{FOOTER_BYTES}"})
        self._etag = reply.get("ETag")
        if whole:
            self._size = len(data)
            self._pieces.append((0, data))
            return
        total = str(reply.get("ContentRange", "")).rpartition("/")[2]
        self._size = int(total) if total.isdigit() else len(data)
        self._pieces.append((self._size - len(data), data))

    def _get(self, extra):
        try:
            return self._fetched(extra)
        except BaseException as exc:
            self.failure = exc
            raise

    def _fetched(self, extra):
        from botocore.exceptions import ClientError

        try:
            reply = self._s3.get_object(Bucket=self._bucket, Key=self._key, **extra)
            body = reply["Body"]
            try:
                return reply, body.read()
            finally:
                body.close()
        except Exception as exc:
            if isinstance(exc, ClientError) and exc.response.get("Error", {}).get("Code") == "PreconditionFailed":
                raise _Replaced() from None
            error = layout.reported(exc, self._s3, self._bucket, self._key)
            if error is None:
                raise
            raise error from None

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._pos

    def seek(self, offset: int, whence: int = 0) -> int:
        base = {0: 0, 1: self._pos, 2: self._size}[whence]
        self._pos = max(0, base + offset)
        return self._pos

    def size(self) -> int:
        return self._size

    def fetch(self, start: int, end: int) -> None:
        if end <= start:
            return
        extra = {"Range": f"bytes={start}-{end - 1}"}
        if self._etag:
            extra["IfMatch"] = self._etag
        _, data = self._get(extra)
        if len(data) != end - start:
            raise OSError(f"object changed while it was read (asked bytes {start}-{end - 1}, got {len(data)})")
        self._pieces.append((start, data))

    def spans(self, metadata, groups):
        """Yield ``groups`` in runs whose bytes are fetched (neighbours joined, up to ``SPAN_BYTES`` a run) and
        dropped again once the caller has read the run; what the first GET brought stays."""
        runs: List[List] = []
        for number in groups:
            start, end = _group_bytes(metadata.row_group(number))
            end = min(end, self._size)
            if runs and start - runs[-1][1] <= _GAP_BYTES and end - runs[-1][0] <= SPAN_BYTES:
                runs[-1][1] = max(runs[-1][1], end)
                runs[-1][2].append(number)
            else:
                runs.append([start, end, [number]])
        held = len(self._pieces)
        for start, end, numbers in runs:
            if not self._holds(start, end):
                self.fetch(start, end)
            yield numbers
            # pyarrow keeps the last view it read until its next read or its end: only the others go here.
            self.settle(wait=False)
            del self._pieces[held:]

    def settle(self, wait: bool = True) -> None:
        """Let go of the views pyarrow is done with; with ``wait``, wait (bounded) until it is done with all,
        so that no thread of pyarrow holds Python memory once a read is over (one still held at the deadline
        is left to it)."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            held = []
            for view in self._lent:
                try:
                    view.release()
                except BufferError:  # still exported to pyarrow
                    held.append(view)
            self._lent = held
            if not held or not wait or time.monotonic() >= deadline:
                return
            time.sleep(0.001)

    def _holds(self, start: int, end: int) -> bool:
        return any(p <= start and end <= p + len(d) for p, d in self._pieces)

    def _piece(self, start: int, end: int):
        for p, data in self._pieces:
            if p <= start and end <= p + len(data):
                return p, data
        self.fetch(start, end)  # a read outside the ranges fetched (pyarrow asks for what it needs)
        return self._pieces[-1]

    def read(self, size: int = -1):
        # A view of the piece, not a copy (the default read() copies twice); settle() knows when pyarrow is done.
        n = self._size - self._pos if size is None or size < 0 else min(size, self._size - self._pos)
        if n <= 0:
            return b""
        start, end = self._pos, self._pos + n
        p, data = self._piece(start, end)
        self._pos = end
        view = memoryview(data)[start - p:end - p]
        self._lent.append(view)
        return view

    def readinto(self, buffer) -> int:
        n = min(len(buffer), self._size - self._pos)
        if n <= 0:
            return 0
        start, end = self._pos, self._pos + n
        p, data = self._piece(start, end)
        buffer[:n] = memoryview(data)[start - p:end - p]
        self._pos = end
        return n


def _group_bytes(group):
    """The byte span of one row group's column chunks (dictionary pages included)."""
    starts, ends = [], []
    for c in range(group.num_columns):
        chunk = group.column(c)
        first = chunk.data_page_offset
        if chunk.has_dictionary_page and chunk.dictionary_page_offset:
            first = min(first, chunk.dictionary_page_offset)
        starts.append(first)
        ends.append(first + chunk.total_compressed_size)
    return min(starts), max(ends)


def _is_text(kind) -> bool:
    import pyarrow as pa

    view = getattr(pa.types, "is_string_view", None)  # pyarrow 16 and later
    return pa.types.is_string(kind) or pa.types.is_large_string(kind) or (view is not None and view(kind))


def _check_schema(schema, where: str, dataset: str, lo, hi) -> None:
    import pyarrow as pa

    names = schema.names
    if layout.TICKER not in names:
        raise RuntimeError(f"{where} has no {layout.TICKER!r} column (every object of a dataset holds one)")
    kind = schema.field(layout.TICKER).type
    if not (_is_text(kind) or pa.types.is_dictionary(kind)):
        raise RuntimeError(f"{where}: column {layout.TICKER!r} must hold text, it holds {kind}")
    # A stored partition column (Hive writers may keep it) is checked against the folder instead.
    clash = [c for c in layout.FRAME_COLUMNS if c not in (layout.TICKER, layout.PARTITION_KEY) and c in names]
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


def _selected(table, tickers, lo, hi):
    """The rows of ``table`` for ``tickers`` with dates in [lo, hi], its ticker column as plain text.

    Compute kernels on the calling thread, not a filter expression: that would run on pyarrow's own threads.
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    ticker = table.column(layout.TICKER)
    if _is_text(ticker.type) and not (pa.types.is_string(ticker.type) or pa.types.is_large_string(ticker.type)):
        ticker = ticker.cast(pa.string())  # a string view: kernels and pandas take the plain form
        table = table.set_column(table.schema.get_field_index(layout.TICKER), layout.TICKER, ticker)
    mask = pc.is_in(ticker, value_set=tickers)
    if lo is not None or hi is not None:
        date = table.column(layout.DATE)
        kind = date.type
        if lo is not None:
            mask = pc.and_(mask, pc.greater_equal(date, _bound(lo, kind, pa)))
        if hi is not None:
            if pa.types.is_date(kind):
                mask = pc.and_(mask, pc.less_equal(date, _bound(hi, kind, pa)))
            else:  # a timestamp anywhere on the end day is inside
                mask = pc.and_(mask, pc.less(date, _bound(hi + _dt.timedelta(days=1), kind, pa)))
    return table.filter(mask)


def _bound(day: _dt.date, kind, pa):
    if pa.types.is_date(kind):
        return pa.scalar(day, type=kind)
    return pa.scalar(_dt.datetime(day.year, day.month, day.day), type=kind)


def _without_partition_column(table, where: str, day: _dt.date):
    """``table`` without a stored ``as_of`` column, once every value kept equals the folder's date."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if layout.PARTITION_KEY not in table.column_names:
        return table
    column = table.column(layout.PARTITION_KEY)
    kind = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
    for value in pc.unique(column).to_pylist():
        if not _same_day(value, kind, day, pa):
            raise RuntimeError(
                f"{where} stores {layout.PARTITION_KEY}={value} in its {layout.PARTITION_KEY!r} column, "
                f"which differs from its folder's {layout.PARTITION_KEY}={day.isoformat()}"
            )
    return table.drop_columns([layout.PARTITION_KEY])


def _same_day(value, kind, day: _dt.date, pa) -> bool:
    if value is None:
        return False
    if pa.types.is_date(kind):
        return value == day
    if pa.types.is_timestamp(kind):
        # The day as a Hive writer stores a date partition value in a timestamp: its midnight, without zone.
        return kind.tz is None and value == _dt.datetime(day.year, day.month, day.day)
    if _is_text(kind):
        return value == day.isoformat()
    return False


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return text[0] if text else type(exc).__name__


# -- tables to the frame -----------------------------------------------------------------------------------------------


def _concat(tables, bucket: str, folder: str):
    """One table of a partition's objects (``(key, table)`` pairs), columns met by name.

    Objects of several writers may order, widen or encode their columns differently: a dictionary column
    meets a plain one as its values and a date meets a timestamp as a timestamp, as DuckDB unifies them;
    widening (int32 and int64, string and large_string) is pyarrow's permissive promotion.
    """
    import pyarrow as pa

    if len(tables) == 1:
        return tables[0][1]
    target = _shared_types(tables, bucket, folder)
    cast = []
    for _, table in tables:
        schema = pa.schema([pa.field(f.name, target[f.name], f.nullable, f.metadata) for f in table.schema],
                           metadata=table.schema.metadata)
        cast.append(table if schema.equals(table.schema) else table.cast(schema))
    return pa.concat_tables(cast, promote_options="permissive")


def _shared_types(tables, bucket: str, folder: str):
    """Column name -> the one type its objects' types unify to; a conflict names both objects."""
    import pyarrow as pa

    seen = {}  # name -> [(type, key), ...], one entry per distinct type
    for key, table in tables:
        for f in table.schema:
            kinds = seen.setdefault(f.name, [])
            if all(not kind.equals(f.type) for kind, _ in kinds):
                kinds.append((f.type, key))
    target = {}
    for name, kinds in seen.items():
        if len(kinds) == 1:
            target[name] = kinds[0][0]
            continue
        plain = [(_decoded(kind, pa), key) for kind, key in kinds]
        if any(pa.types.is_timestamp(k) for k, _ in plain):
            # A date is the timestamp of its midnight, without zone.
            unit = next(k.unit for k, _ in plain if pa.types.is_timestamp(k))
            plain = [(pa.timestamp(unit) if pa.types.is_date(k) else k, key) for k, key in plain]
        kind, first = plain[0]
        for other, key in plain[1:]:
            try:
                kind = pa.unify_schemas([pa.schema([(name, kind)]), pa.schema([(name, other)])],
                                        promote_options="permissive").field(name).type
            except (pa.ArrowException, TypeError):
                raise RuntimeError(
                    f"The objects of partition {folder} do not share column types: {name!r} is "
                    f"{_stored(kinds, first)} in {layout.url(bucket, first)} and {_stored(kinds, key)} in "
                    f"{layout.url(bucket, key)}"
                ) from None
        target[name] = kind
    return target


def _decoded(kind, pa):
    """The type an object's column meets the others' as: dictionaries as their values, text views as text."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    if _is_text(kind) and not (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
        kind = pa.string()
    return kind


def _stored(kinds, key) -> str:
    return str(next(kind for kind, k in kinds if k == key))


def _in_request_order(table, wanted):
    """Rows by requested ticker, then by date where there is one; the stored order within (the sort is stable)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    rank = pc.index_in(table.column(layout.TICKER).cast(pa.string()), value_set=pa.array(wanted, type=pa.string()))
    if _in_order(table, rank, np):
        return table  # objects sorted by ticker, tickers asked in that order: nothing to move
    keys = [("__rank", "ascending")]
    work = table.append_column("__rank", rank)
    if _dated(table) is not None:
        keys.append((layout.DATE, "ascending"))
    order = pc.sort_indices(work, sort_keys=keys)
    return table.take(order)


def _dated(table):
    """How the ``date`` column sorts: "ticks" for dates and timestamps, "values" for other orderable
    types (text, numbers), None when there is no such column or its values have no order."""
    import pyarrow as pa

    if layout.DATE not in table.column_names:
        return None
    kind = table.schema.field(layout.DATE).type
    if pa.types.is_date(kind) or pa.types.is_timestamp(kind):
        return "ticks"
    orderable = (pa.types.is_string, pa.types.is_large_string, pa.types.is_integer, pa.types.is_floating,
                 pa.types.is_time, pa.types.is_duration, pa.types.is_boolean)
    return "values" if any(test(kind) for test in orderable) else None


def _in_order(table, rank, np) -> bool:
    dated = _dated(table)
    if rank.null_count or (dated is not None and table.column(layout.DATE).null_count):
        return False
    steps = np.diff(rank.to_numpy())
    if not (steps >= 0).all():
        return False
    if dated is None:
        return True
    if dated != "ticks":
        return False  # the sort finds out
    dates = table.column(layout.DATE).to_numpy().view(np.int64)  # days or ticks since the epoch, by the unit stored
    return bool((np.diff(dates)[steps == 0] >= 0).all())


def _frame(table, dataset: str, day: _dt.date) -> pd.DataFrame:
    stored = [c for c in table.column_names if c not in (layout.TICKER, layout.DATE)]
    leading = [layout.TICKER] + ([layout.DATE] if layout.DATE in table.column_names else [])
    table = table.select(leading + stored)
    frame = table.to_pandas(date_as_object=False, coerce_temporal_nanoseconds=True, split_blocks=True,
                            self_destruct=True)
    del table
    frame.insert(0, "dataset", dataset)
    frame.insert(2, layout.PARTITION_KEY, pd.Timestamp(day).as_unit("ns"))
    return frame
