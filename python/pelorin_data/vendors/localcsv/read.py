"""Reading every requested file: the compiled reader or joined parses where the files allow it, the exact
reader otherwise."""

from __future__ import annotations

import datetime
import io
import os
import threading
from typing import Dict, List, Optional

import numpy as np
import pandas as pd

from pelorin_data import fields
from pelorin_data.vendors import _frames, _pool
from pelorin_data.vendors.localcsv import _daybars, csvread
from pelorin_data.vendors.localcsv.layout import Folder, open_inside
from pelorin_data.vendors.localcsv.parse import (
    DAILY_TIME_COLUMNS, INTRADAY_TIME_COLUMNS, KNOWN_COLUMNS, REPRESENTABLE, FileBars, bad_bytes_error, bar_columns,
    bars_from, where_of,
)

# Day files go through the compiled reader where the folder can be opened as a descriptor. Switched off to
# compare the readers.
COMPILED = True


def read_all(paths, root_real: str, wanted, daily: bool, lo, hi, progress, workers: int,
             wide: bool = False) -> Dict[str, FileBars]:
    """Every ticker's bars from its files, read on ``workers`` threads, joined in file order.

    With the compiled reader each ticker's day files are one task, read file by
    file into the ticker's columns; otherwise day files are read in groups (each
    group joined into one parse where the files allow it). A daily file is read
    block by block, keeping only the days in [lo, hi]. Progress counts files.

    ``wide``: the bars only go into the wide frame, whose columns mix the fields:
    a field of whole numbers may then stay float64 beside fields that are not
    (the wide column's values and dtype are the same either way).
    """
    schema = csvread.Schema(
        time_columns=DAILY_TIME_COLUMNS if daily else INTRADAY_TIME_COLUMNS,
        columns=tuple(vendor for vendor, px in fields.VENDOR_BAR_TO_PX.items() if px in wanted),
        known=KNOWN_COLUMNS,
    )
    tickers = list(paths)
    if daily:
        # Tickers in batches: the compiled reader lets go of the GIL once per batch, not once per file.
        size = daily_batch(len(tickers), workers) if COMPILED else 1
        batches = [tickers[k:k + size] for k in range(0, len(tickers), size)]
        shared: dict = {}  # the tickers' labels, one index for every file with the same times
        jobs = [lambda b=b: _read_daily_batch([(t, paths[t][0]) for t in b], root_real, wanted, schema, lo, hi, wide,
                                              shared)
                for b in batches]
        results = _pool.run_tasks(jobs, [len(b) for b in batches], progress=progress, workers=workers,
                                  name="pelorin-csv")
        read = dict(zip(tickers, (bars for batch in results for bars in batch)))
        del results
        return {t: _join([read.pop(t)], t) for t in tickers}
    else:
        if COMPILED:
            size = max([len(p) for p in paths.values()] + [1])
        else:
            size = csvread.files_per_read(sum(len(p) for p in paths.values()), workers)
        tasks = [(t, paths[t][k:k + size]) for t in tickers for k in range(0, len(paths[t]), size)]
        jobs = [lambda t=t, p=p: _read_day_files(p, root_real, t, wanted, schema, wide) for t, p in tasks]
    results = _pool.run_tasks(jobs, [len(p) for _, p in tasks], progress=progress, workers=workers, name="pelorin-csv")
    parts: Dict[str, list] = {t: [] for t in tickers}
    for (ticker, _), read in zip(tasks, results):
        parts[ticker].extend(read)
    del results
    return {t: _join(parts.pop(t), t) for t in tickers}


def _read_day_files(paths: List[str], root_real: str, ticker: str, wanted, schema, wide: bool = False
                    ) -> List[FileBars]:
    """The bars of consecutive day files of one ticker folder, in file order."""
    with Folder(os.path.dirname(paths[0]), root_real) as folder:
        if COMPILED and folder.fd is not None:
            return _compiled_day_files(folder, paths, ticker, wanted, schema, wide)
        return _joined_day_files(folder, paths, ticker, wanted, schema)


def _joined_day_files(folder: Folder, paths: List[str], ticker: str, wanted, schema) -> List[FileBars]:
    """The bars of day files of ``folder``; files of one plain layout are parsed together, a large file block by
    block."""
    out: List[FileBars] = []
    small: List[str] = []
    for path in paths:
        fd = folder.open_fd(path)
        try:
            if os.fstat(fd).st_size <= csvread.LARGE_FILE_BYTES:
                small.append(path)
                continue
            out.extend(_small_day_files(folder, small, ticker, wanted, schema))
            small = []
            out.append(_large_day_file(fd, path, ticker, wanted, schema))
        finally:
            os.close(fd)
    out.extend(_small_day_files(folder, small, ticker, wanted, schema))
    return out


def _small_day_files(folder: Folder, paths: List[str], ticker: str, wanted, schema) -> List[FileBars]:
    blobs = []
    for path in paths:
        try:
            blobs.append(_file_bytes(folder, path))
        except csvread.BadBytes as exc:
            raise bad_bytes_error(where_of(path, ticker), exc) from None
    out = []
    for part in csvread.read_files(blobs, schema):
        if part.frame is not None:
            files = tuple((paths[k], csvread.data_lines(blobs[k])) for k in range(part.first, part.first + part.count))
            if sum(rows for _, rows in files) != len(part.frame):
                files = ()
            out.append(FileBars(bar_columns(part.frame, wanted, ""), None, (), files))
            continue
        for k in range(part.first, part.first + part.count):
            handle = io.BufferedReader(io.BytesIO(blobs[k]))
            out.append(bars_from(handle, paths[k], ticker, INTRADAY_TIME_COLUMNS, wanted))
    return out


def _large_day_file(fd: int, path: str, ticker: str, wanted, schema) -> FileBars:
    """A day file too large to hold whole, read block by block (the exact reader's if it must)."""
    try:
        part = csvread.read_blocks(fd, schema, lambda times: np.ones(len(times), dtype=bool))
    except csvread.BadBytes as exc:
        raise bad_bytes_error(where_of(path, ticker), exc) from None
    if part is not None:
        return FileBars(bar_columns(part.frame, wanted, ""), None, (), ((path, len(part.frame)),))
    os.lseek(fd, 0, os.SEEK_SET)
    with os.fdopen(os.dup(fd), "rb") as handle:
        return bars_from(handle, path, ticker, INTRADAY_TIME_COLUMNS, wanted)


# Per (schema, fields): each header line met, laid out for the compiled reader (fast_columns' answer).
_LAYOUTS: Dict[tuple, Dict[bytes, Optional[tuple]]] = {}
_MAX_LAYOUTS = 256


def _layouts(schema, wanted) -> Dict[bytes, Optional[tuple]]:
    key = (schema, tuple(wanted))
    layouts = _LAYOUTS.get(key)
    if layouts is None or len(layouts) > _MAX_LAYOUTS:
        layouts = _LAYOUTS[key] = {}
    return layouts


def _positions(layouts) -> Dict[bytes, Optional[tuple]]:
    """The header positions of each laid-out header, as the compiled reader takes them."""
    return {header: None if found is None else found[2] for header, found in list(layouts.items())}


def _compiled_day_files(folder: Folder, paths: List[str], ticker: str, wanted, schema, wide: bool
                        ) -> List[FileBars]:
    """The bars of day files of ``folder`` through the compiled reader; the files it leaves out (a
    header of another layout, anything unusual) are read by the joined parse or the exact reader."""
    layouts = _layouts(schema, wanted)
    # Every path is the folder's path, a separator and the file's name (see layout.day_files).
    cut = len(os.path.dirname(paths[0])) + 1
    names = [p[cut:] for p in paths]
    for _ in range(len(paths) + 1):
        got = _daybars.read_day_files(folder.fd, names, _positions(layouts))
        header = got.get("header") if got["bad"] is None else None
        if header is None:
            break
        # A header not met before: laid out, then the files are read again.
        layouts[header] = csvread.fast_columns(header, schema, wanted)
    if got["bad"] is not None:
        kind, k, line = got["bad"]
        raise bad_bytes_error(where_of(paths[k], ticker), csvread.BadBytes(kind, line))
    rows = got["rows"]
    taken = sum(r for r in rows if r > 0)
    layout = layouts[got["layout"]] if got["layout"] is not None else None
    time_column, names = (layout[0], layout[1]) if layout is not None else (None, [])
    times = np.frombuffer(got["times"], dtype="datetime64[ns]")
    unit = csvread.time_unit(got["form"]) if got["form"] is not None else "ns"
    values = np.frombuffer(got["values"], dtype=np.int64 if got["int64"] else np.float64).reshape(len(names), taken)
    del got["times"], got["values"]

    def bars(a: int, b: int, files: tuple) -> FileBars:
        return _compiled_bars(got, times, values, unit, time_column, names, a, b, wanted, wide, files)

    out: List[FileBars] = []
    at = 0
    k = 0
    while k < len(paths):
        j = k
        if rows[k] < 0:
            while j < len(paths) and rows[j] < 0:
                j += 1
            out.extend(_joined_day_files(folder, paths[k:j], ticker, wanted, schema))
        else:
            while j < len(paths) and rows[j] >= 0:
                j += 1
            count = sum(rows[k:j])
            if count:
                out.append(bars(at, at + count, tuple(f for f in zip(paths[k:j], rows[k:j]) if f[1])))
            at += count
        k = j
    if not out:
        out.append(FileBars(pd.DataFrame(index=pd.DatetimeIndex([])), None))
    return out


def _shared_index(shared: dict, raw: bytearray, unit: str, name: str) -> pd.DatetimeIndex:
    """The labels of ``raw`` (int64 nanoseconds), the same index object as an earlier file's with the same times."""
    key = (len(raw), bytes(raw[:8]), bytes(raw[-8:]), unit, name)
    held = shared.get(key)
    if held is not None and held[0] == raw:
        return held[1]
    index = _labels(np.frombuffer(raw, dtype="datetime64[ns]"), unit, name)
    shared[key] = (raw, index)
    return index


def _labels(stamps: np.ndarray, unit: str, name: str) -> pd.DatetimeIndex:
    return pd.DatetimeIndex(stamps if unit == "ns" else stamps.astype(f"datetime64[{unit}]"), name=name)


def _compiled_bars(got: dict, times: Optional[np.ndarray], values: np.ndarray, unit: str, time_column: str, names: list,
                   a: int, b: int, wanted, wide: bool, files: tuple = (), laid_out: bool = False,
                   index: Optional[pd.DatetimeIndex] = None, dates: bool = False) -> FileBars:
    """The bars of rows [a, b) of a compiled read's columns (``values``: one row per field).

    ``laid_out``: bars that only go into the wide frame come as the frame takes them, no DataFrame built
    for them (see ``_frames.LaidOut``). ``index``: the rows' labels, when the caller has them; ``dates``:
    the labels are dates (midnights)."""
    if index is None:
        index = _labels(times[a:b], unit, time_column)
    single = a == 0 and b == values.shape[1]
    if laid_out and wide and names and single:
        column = values.reshape(-1) if len(names) == len(wanted) else None
        return FileBars(_frames.LaidOut(index, values, list(names)), None, (), files, column, got["rising"], dates)
    if names and (wide or got["int64"] or not any(got["whole"])):
        # Fields of one dtype: the rows' values are the frame's one block as they stand, no copy.
        frame = pd.DataFrame(values[:, a:b].T, index=index, columns=names, copy=False)
    else:
        columns = {}
        for k, name in enumerate(names):
            field = values[k, a:b]
            # A field of whole numbers is int64, as the exact reader gives it; bars that only go into the
            # wide frame keep it float64 beside the fields that are not, as that frame's column holds it.
            if got["whole"][k] and field.dtype != np.int64 and not wide:
                field = field.astype(np.int64)
            columns[name] = field
        # The columns in the dict's order: naming them again would have pandas reindex the frame it just made.
        frame = pd.DataFrame(columns, index=index, copy=False) if names else pd.DataFrame(index=index)
    column = values.reshape(-1) if single and len(names) == len(wanted) else None
    return FileBars(frame, None, (), files, column, got["rising"] and single, dates and single)


def _file_bytes(folder: Folder, path: str) -> bytes:
    """Every byte of one day file of ``folder``, read through a descriptor known to lie inside csv_path."""
    fd = folder.open_fd(path)
    try:
        return csvread.read_fd(fd)
    finally:
        os.close(fd)


# Daily files read by one compiled call, at most.
MAX_DAILY_BATCH = 64


def daily_batch(tickers: int, workers: int) -> int:
    """Daily files per compiled call: about four calls per worker, at most ``MAX_DAILY_BATCH`` files each."""
    return max(1, min(MAX_DAILY_BATCH, -(-tickers // (4 * workers))))


def _read_daily_batch(batch, root_real: str, wanted, schema, lo, hi, wide: bool, shared: Optional[dict] = None
                      ) -> List[FileBars]:
    """The bars of each (ticker, daily file) of ``batch``, in order, only the days in [lo, hi] kept. The
    compiled reader opens and reads the files it can; every other is opened here and read by the block
    reader. As if they were read one by one, the first file that fails (to open, or to read) raises."""
    compiled = (_compiled_daily([path for _, path in batch], root_real, wanted, schema, lo, hi, wide,
                                {} if shared is None else shared) if COMPILED else {})
    out: List[FileBars] = []
    for k, (ticker, path) in enumerate(batch):
        bars = compiled.get(k)
        if bars is None:
            with open_inside(path, root_real) as handle:
                bars = _block_daily(handle, path, ticker, wanted, schema, lo, hi)
        out.append(bars)
    return out


def _block_daily(handle, path: str, ticker: str, wanted, schema, lo, hi) -> FileBars:
    """A daily file's bars through the block reader (the exact reader's if it must), from its start."""
    try:
        part = csvread.read_blocks(
            handle.fileno(), schema, lambda times: _in_days(times.normalize(), lo, hi)
        )
    except csvread.BadBytes as exc:
        raise bad_bytes_error(where_of(path, ticker), exc) from None
    if part is not None:
        return FileBars(bar_columns(part.frame, wanted, ""), None)
    handle.seek(0)
    return bars_from(handle, path, ticker, DAILY_TIME_COLUMNS, wanted)


_DAY_NS = 86_400 * 10**9
_EPOCH = datetime.date(1970, 1, 1)


class _DailyFacts:
    """What whole reads of daily files learnt of them (see read_daily_files), by path, so that a later read of
    another range reads only that range's lines while a file stays unchanged. The compiled reader checks that
    the facts are still the file's; at most ``MAX_BYTES`` of them are kept, the oldest let go first."""

    MAX_BYTES = 16 << 20

    def __init__(self):
        self._facts: Dict[str, bytes] = {}
        self._bytes = 0
        self._lock = threading.Lock()

    def clear(self) -> None:
        with self._lock:
            self._facts.clear()
            self._bytes = 0

    def get(self, key: str) -> Optional[bytes]:
        return self._facts.get(key)

    def keep(self, key: str, facts: Optional[bytes]) -> None:
        if facts is not None and self._facts.get(key) is facts:
            return  # the facts it was read with
        with self._lock:
            old = self._facts.pop(key, None)
            self._bytes -= len(old) if old is not None else 0
            if facts is None or len(facts) > self.MAX_BYTES:
                return
            self._facts[key] = facts
            self._bytes += len(facts)
            while self._bytes > self.MAX_BYTES:
                self._bytes -= len(self._facts.pop(next(iter(self._facts))))


DAILY_FACTS = _DailyFacts()



def _compiled_daily(paths: List[str], root_real: str, wanted, schema, lo, hi, wide: bool, shared: dict
                    ) -> Dict[int, FileBars]:
    """The bars of the days in [lo, hi] of the daily files at ``paths``, by their place in the list, through one
    compiled call: it opens them inside csv_path, parses only the rows of those days and checks every other,
    with the GIL released, or reads only the lines of the range's years of a file it has read whole before.
    Files under a header not met before are laid out and read by a second call. A file it leaves out has no
    entry: the caller opens it and the block reader reads it. Files with the same times get one index, kept
    in ``shared``: the wide frame then tells them alike at a glance."""
    layouts = _layouts(schema, wanted)
    # The first and last days whose midnights lie within [lo, hi]: the days the block reader keeps.
    first = _EPOCH + datetime.timedelta(days=-(-lo.value // _DAY_NS))
    last = _EPOCH + datetime.timedelta(days=hi.value // _DAY_NS)
    days = (first.year * 10000 + first.month * 100 + first.day, last.year * 10000 + last.month * 100 + last.day)
    out: Dict[int, FileBars] = {}
    todo = list(range(len(paths)))
    for _ in range(2):
        results = _daybars.read_daily_files(root_real, [(paths[k], DAILY_FACTS.get(paths[k])) for k in todo],
                                            _positions(layouts), *days)
        again = []
        for k, got in zip(todo, results):
            header = got.get("header")
            if header is not None:
                # A header met for the first time in this call: laid out (once), and the file read again.
                if header not in layouts:
                    layouts[header] = csvread.fast_columns(header, schema, wanted)
                again.append(k)
                continue
            DAILY_FACTS.keep(paths[k], got.get("facts"))
            taken = got["rows"]
            if taken < 0:
                continue
            time_column, names, _ = layouts[got["layout"]]
            raw = got.pop("times")
            dtype = np.int64 if got["int64"] else np.float64
            values = np.frombuffer(got.pop("values"), dtype=dtype).reshape(len(names), taken)
            unit = csvread.time_unit(got["form"])
            out[k] = _compiled_bars(got, None, values, unit, time_column, names, 0, taken, wanted, wide,
                                    laid_out=True, index=_shared_index(shared, raw, unit, time_column),
                                    dates=len(got["form"]) <= 10)
        todo = again
        if not todo:
            break
    return out


def _in_days(days: pd.DatetimeIndex, lo, hi) -> np.ndarray:
    return np.asarray((days >= lo) & (days <= hi), dtype=bool)



def _join(parts, ticker: str = "") -> FileBars:
    """The files' bars in file order: a daylight-saving hour that repeats is told apart by its order.

    A time written in two files of one ticker is an error naming both: each bar belongs to one day file.
    """
    if len(parts) == 1 and parts[0].rising and not parts[0].beyond and len(parts[0].bars):
        return parts[0]  # one part, its times rising throughout: as it stands
    parts = _one_unit(parts)
    beyond: dict = {}
    for part in parts:
        for side, message in part.beyond:
            beyond.setdefault(side, message)
    parts = [p for p in parts if len(p.bars)]
    if not parts:
        return FileBars(pd.DataFrame(index=pd.DatetimeIndex([])), None, tuple(beyond.items()))
    if len(parts) == 1 and parts[0].rising:
        return parts[0]._replace(beyond=tuple(beyond.items()))  # times that rise throughout: in one file each
    bars = pd.concat([p.bars for p in parts]) if len(parts) > 1 else parts[0].bars
    files = sum((p.files for p in parts), ())
    if all(p.offsets is None for p in parts):
        offsets = None
    else:
        offsets = np.concatenate([np.full(len(p.bars), np.nan) if p.offsets is None else p.offsets for p in parts])
    if len(files) > 1 and sum(rows for _, rows in files) == len(bars):
        _check_one_file_per_time(bars.index, offsets, files, ticker)
    column = parts[0].column if len(parts) == 1 else None
    return FileBars(bars, offsets, tuple(beyond.items()), files, column)


def _one_unit(parts):
    """The parts with times of one unit. pandas 3 reads each file's times at the unit they need, and joins
    nanoseconds with a coarser unit in nanoseconds: the times of a coarser part that nanoseconds cannot hold
    become NaT, each side's first kept as the error of a range reaching past that edge, as pandas 2 reads them."""
    indexes = [p.bars.index for p in parts if len(p.bars)]
    units = {i.unit for i in indexes if isinstance(i, pd.DatetimeIndex)}
    if "ns" not in units or len(units) == 1:
        return parts
    out = []
    for part in parts:
        labels = part.bars.index
        if not len(part.bars) or labels.unit == "ns":
            out.append(part)
            continue
        beyond = dict(part.beyond)
        outside = np.zeros(len(labels), dtype=bool)
        for side, past in ((-1, labels < pd.Timestamp.min), (1, labels > pd.Timestamp.max)):
            past = np.asarray(past, dtype=bool)
            if past.any():
                beyond.setdefault(side, _beyond_row(part, int(np.argmax(past))))
                outside |= past
        stamps = labels.to_numpy().copy()
        stamps[outside] = np.datetime64("NaT", labels.unit)
        bars = part.bars.copy(deep=False)
        bars.index = pd.DatetimeIndex(stamps.astype("datetime64[ns]"), name=labels.name)
        out.append(part._replace(bars=bars, beyond=tuple(beyond.items()), rising=False))
    return out


def _beyond_row(part: FileBars, position: int) -> str:
    where, row = "A file", position
    for path, rows in part.files:
        if row < rows:
            where = f"File {path!r}"
            break
        row -= rows
    return (
        f"{where}: data row {row + 1} holds {part.bars.index[position]}, outside the times pandas can hold "
        f"({REPRESENTABLE}), and the requested range reaches past that edge; ask for a range within it"
    )


def _check_one_file_per_time(labels: pd.DatetimeIndex, offsets, files, ticker: str) -> None:
    """Refuse a time (with its UTC offset, when written) that rows of two different files hold."""
    which = np.repeat(np.arange(len(files)), [rows for _, rows in files])
    stamps = labels.asi8
    order = np.lexsort((which, np.zeros(len(stamps)) if offsets is None else np.nan_to_num(offsets, nan=1e9),
                        stamps))
    keys = stamps[order]
    same = (keys[1:] == keys[:-1]) & (labels[order][1:].notna())
    if offsets is not None:
        written = np.nan_to_num(offsets, nan=1e9)[order]
        same &= written[1:] == written[:-1]
    across = same & (which[order][1:] != which[order][:-1])
    if across.any():
        at = int(np.argmax(across))
        _two_files(labels[order][at], files[which[order][at]][0], files[which[order][at + 1]][0], ticker)
    if offsets is None:
        return
    # A naive time and the same wall-clock time with an offset, in two files: one label, so one bar.
    naive = np.isnan(offsets) & labels.notna()
    if not naive.any() or naive.all():
        return
    common = np.intersect1d(stamps[naive], stamps[~naive & labels.notna()])
    if not len(common):
        return
    rows = np.flatnonzero(np.isin(stamps, common) & labels.notna())
    keys = pd.DataFrame({"stamp": stamps[rows], "which": which[rows]}).groupby("stamp", sort=True)["which"]
    spread = keys.agg(["min", "max"])
    spread = spread[spread["min"] != spread["max"]]
    if len(spread):
        stamp = spread.index[0]
        at = rows[stamps[rows] == stamp][0]
        _two_files(labels[at], files[spread["min"].iloc[0]][0], files[spread["max"].iloc[0]][0], ticker)


def _two_files(label, first: str, second: str, ticker: str) -> None:
    raise ValueError(
        f"Ticker {ticker!r}: bar time {label} is written in two files, {first!r} and {second!r}; "
        "each bar belongs to one day file"
    )

