"""Writing results to a file, a device, a fifo or standard output, in the command line's formats.

Where output goes (``-o TARGET``):

* ``-`` (or no ``-o``) is standard output;
* a regular file (or a symlink to one, or a new name) is replaced atomically: a temporary file beside
  the real file is filled, then renamed over it, so a reader sees the old file or the new one, never
  half of one; a symlink keeps pointing at the file it names;
* anything else that exists (a character device such as ``/dev/null``, a fifo, a socket, ``/dev/stdout``)
  is opened and written through in place: renaming over it would destroy the node and deliver nothing.

Formats: ``csv``, ``json`` (records carrying ``pelorin_meta``), ``parquet`` (``pelorin_meta`` in the
schema's metadata; needs pyarrow) and ``table`` (pandas' text form, followed by a ``pelorin_meta:``
line when the frame carries the record). Without ``--format``: the extension of ``-o`` decides
(``.csv``, ``.json``, ``.parquet``, ``.txt`` for table), anything else is CSV; on standard output a
terminal gets a table and anything else CSV. Off a terminal the whole frame is written, never pandas'
abbreviated display.
"""

from __future__ import annotations

import errno
import json
import math
import os
import signal
import stat
import sys
import tempfile
import threading
import uuid
from typing import Any, Callable, Dict, IO, List, Optional, Union

FORMATS = ("csv", "json", "parquet", "table")

# -o extensions that choose a format when --format is not given; any other name is CSV.
_EXTENSIONS = {".csv": "csv", ".json": "json", ".parquet": "parquet", ".txt": "table"}

# A whole table of more cells than this is slow to format (pandas takes many times longer than for CSV):
# the command line says so, and follows it a block of columns at a time.
TABLE_BLOCK_CELLS = 200_000

# Signals that end the process and would otherwise leave the temporary file behind.
_ENDING_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

STDOUT = "-"

Dest = Union[str, IO[bytes]]


class Terminated(BaseException):
    """The process received a signal that ends it (SIGTERM, SIGHUP) while writing output."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum

    def __str__(self) -> str:
        return f"terminated by {signal.Signals(self.signum).name}"


class ReaderGone(Exception):
    """The reader of a pipe written to (standard output, a fifo) closed its end before the output was all written:
    it has what it wanted (``| head``), which is no failure."""


def write_stdout(text: str) -> None:
    """``text`` on standard output, now: a reader gone away is raised as ``ReaderGone``."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        silence_stdout()
        raise ReaderGone("<stdout>") from None


def _raise_terminated(signum: int, frame: Any) -> None:
    raise Terminated(signum)


class _EndingSignalsRaise:
    """While active, SIGTERM and SIGHUP raise ``Terminated`` so cleanup code runs (main thread only)."""

    def __enter__(self) -> "_EndingSignalsRaise":
        self.saved: Dict[int, Any] = {}
        if threading.current_thread() is threading.main_thread():
            for signum in _ENDING_SIGNALS:
                previous = signal.getsignal(signum)
                if previous in (signal.SIG_DFL, None):  # a handler someone else set is theirs to run
                    self.saved[signum] = signal.signal(signum, _raise_terminated)
        return self

    def __exit__(self, *exc: Any) -> None:
        for signum, previous in self.saved.items():
            signal.signal(signum, previous)


def _named(exc: OSError, name: str) -> OSError:
    """``exc`` naming ``name`` (the target the user gave), not a temporary file or no file at all."""
    if exc.errno is None:
        return exc
    return type(exc)(exc.errno, exc.strerror, name)


def write_atomic(path: str, fill: Callable[[str], None]) -> None:
    """Let ``fill`` write a temporary file beside ``path``, then rename it over ``path``.

    On any failure (a signal that ends the process included) the temporary file is removed and
    ``path`` is left as it was. A new file gets the usual permissions (0666 less the umask); a
    replaced one keeps its own. A symlink is followed: the file it points to is replaced and the
    link kept.
    """
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    # Errors name the file the user gave, not the temporary one beside it.
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    with _EndingSignalsRaise():
        try:
            fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
        except OSError as exc:
            raise _named(exc, path) from None
        os.close(fd)
        try:
            try:
                mode = os.stat(target).st_mode & 0o7777
            except FileNotFoundError:
                umask = os.umask(0)
                os.umask(umask)
                mode = 0o666 & ~umask
            os.chmod(tmp, mode)
            try:
                fill(tmp)
            except OSError as exc:
                raise _named(exc, path) from None
            os.replace(tmp, target)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise


def _in_place(path: str) -> bool:
    """True when ``path`` names something that exists and is neither a regular file nor a folder."""
    try:
        st = os.stat(path)  # follows symlinks: /dev/stdout is judged by what it points to
    except FileNotFoundError:
        return False
    return not stat.S_ISREG(st.st_mode) and not stat.S_ISDIR(st.st_mode)


def silence_stdout() -> None:
    """Point file descriptor 1 at /dev/null, so the interpreter's last flush of a failed stdout is quiet."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _open_in_place(path: str) -> IO[bytes]:
    """``path`` opened for writing in place; a fifo without a reader is said on stderr before the wait for one.

    Opening a fifo for writing blocks until some process opens it for reading: without a word, a command
    waiting there looks hung. Ctrl-C ends the wait.
    """
    try:
        is_fifo = stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        is_fifo = False
    if is_fifo:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            if exc.errno != errno.ENXIO:  # ENXIO: nobody has it open for reading yet
                raise
            print(f"note: waiting for a reader of the fifo {path!r} (Ctrl-C stops)", file=sys.stderr, flush=True)
        else:
            os.set_blocking(fd, True)  # the reader may be slower than we are: writes wait for it
            return os.fdopen(fd, "wb")
    return open(path, "wb")


def write_target(target: Optional[str], fill: Callable[[Dest], None]) -> None:
    """Write through ``fill`` to ``target``: standard output (None or ``-``), a device or fifo in place,
    or a regular file atomically (see the module's notes).

    ``fill`` gets a path to write (the atomic case) or a binary file object (a stream); it writes
    the whole output. A write error (ENOSPC, ...) is raised as an OSError naming the target; a pipe whose
    reader has gone (EPIPE) as ``ReaderGone``.
    """
    if target is None or target == STDOUT:
        try:
            sys.stdout.flush()
            fill(sys.stdout.buffer)
            sys.stdout.buffer.flush()
        except OSError as exc:
            silence_stdout()
            if exc.errno == errno.EPIPE:
                raise ReaderGone("<stdout>") from None
            raise _named(exc, "<stdout>") from None
        return
    if _in_place(target):
        try:
            with _open_in_place(target) as fh:
                fill(fh)
        except OSError as exc:
            if exc.errno == errno.EPIPE:
                raise ReaderGone(target) from None
            raise _named(exc, target) from None
        return
    write_atomic(target, fill)


def choose_format(fmt: Optional[str], target: Optional[str], stdout_is_terminal: bool) -> str:
    """The output format: ``fmt`` when given, else by ``-o``'s extension, else table on a terminal, else CSV."""
    if fmt is not None:
        if fmt not in FORMATS:
            raise ValueError(f"--format takes one of {', '.join(FORMATS)}, got {fmt!r}")
        return fmt
    if target is None or target == STDOUT:
        return "table" if stdout_is_terminal else "csv"
    return _EXTENSIONS.get(os.path.splitext(target)[1].lower(), "csv")


def has_meta(frame: Any) -> bool:
    """True when ``frame`` carries a ``pelorin_meta`` record (frames that are no history have none)."""
    return frame.attrs.get("pelorin_meta") is not None


def meta_text(frame: Any) -> str:
    """The frame's ``pelorin_meta`` record as one line of JSON."""
    return json.dumps(frame.attrs.get("pelorin_meta"), ensure_ascii=False, default=str)


def _json_value(value: Any) -> Any:
    import pandas as pd

    if value is None or (not isinstance(value, (str, bytes)) and pd.api.types.is_scalar(value) and pd.isna(value)):
        return None
    if isinstance(value, pd.Timestamp):
        return value.isoformat()
    if hasattr(value, "item"):  # numpy scalars
        return value.item()
    return value


def to_records(frame: Any) -> Dict[str, Any]:
    """``frame`` as a JSON-ready object: ``pelorin_meta``, the index column names, the value columns
    and one record per row (index values included; a missing value is null; times in ISO 8601)."""
    import pandas as pd

    if isinstance(frame, pd.Series):
        frame = frame.to_frame(name=frame.name if frame.name is not None else "value")
    flat = frame.copy(deep=False)
    if isinstance(flat.columns, pd.MultiIndex):
        flat.columns = ["|".join(str(part) for part in col) for col in flat.columns]
    flat.columns = [str(c) for c in flat.columns]
    index_names = [str(n) if n is not None else f"level_{i}" for i, n in enumerate(flat.index.names)]
    if len(index_names) == 1 and flat.index.names[0] is None:
        index_names = ["index"]
    values = list(flat.columns)
    taken = set(values)
    for name in index_names:
        if name in taken:
            raise ValueError(f"cannot write JSON: index name {name!r} is also a column name")
    flat.index = flat.index.set_names(index_names)
    rows = flat.reset_index()
    records = [{k: _json_value(v) for k, v in zip(rows.columns, row)} for row in rows.itertuples(index=False)]
    return {
        "pelorin_meta": frame.attrs.get("pelorin_meta"),
        "index": index_names,
        "columns": values,
        "records": records,
    }


def json_text(obj: Dict[str, Any]) -> str:
    """``to_records``' object as JSON text; an infinite value is written 1e999 or -1e999.

    JSON has no infinity. Those two are valid JSON numbers beyond every float, which
    JSON readers (Python's, pandas', JavaScript's) read back as infinite.
    """
    def infinite(v):
        return isinstance(v, float) and math.isinf(v)

    if not any(infinite(v) for record in obj["records"] for v in record.values()):
        return json.dumps(obj, ensure_ascii=False, allow_nan=False)
    mark = "\x00" + uuid.uuid4().hex  # no value of the frame holds it: written in its place, then replaced
    records = [{k: mark + ("+" if v > 0 else "-") if infinite(v) else v for k, v in record.items()}
               for record in obj["records"]]
    text = json.dumps({**obj, "records": records}, ensure_ascii=False, allow_nan=False)
    quoted = json.dumps(mark, ensure_ascii=False)[:-1]
    return text.replace(quoted + '+"', "1e999").replace(quoted + '-"', "-1e999")


def _parquet_table(frame: Any) -> Any:
    import pandas as pd

    try:
        import pyarrow as pa
    except ImportError:
        from pelorin_data.vendors.registry import _pip

        raise ImportError(f"Writing Parquet needs pyarrow. {_pip('arrow', 'pyarrow')}") from None
    if isinstance(frame, pd.Series):
        frame = frame.to_frame(name=frame.name if frame.name is not None else "value")
    if isinstance(frame.columns, pd.MultiIndex) or any(not isinstance(c, str) for c in frame.columns):
        frame = frame.copy(deep=False)
        frame.columns = ["|".join(map(str, c)) if isinstance(c, tuple) else str(c) for c in frame.columns]
    table = pa.Table.from_pandas(frame, preserve_index=True)
    metadata = dict(table.schema.metadata or {})
    metadata[b"pelorin_meta"] = meta_text(frame).encode("utf-8")
    return table.replace_schema_metadata(metadata)


def table_is_slow(frame: Any) -> bool:
    """True when the whole table of ``frame`` takes long enough to format that a person should hear of it."""
    return int(getattr(frame, "size", 0)) > TABLE_BLOCK_CELLS


def _index_width(index: Any, columns_name: Any) -> Optional[int]:
    """Characters ``index`` takes at the start of each line of a ``to_string(sparsify=False)``, or None when the
    layout is not the one ``_stitched_table`` knows (the table is then formatted in one piece)."""
    import numpy as np
    import pandas as pd

    probe = pd.DataFrame({"x": np.zeros(len(index), dtype=np.int8)}, index=index)
    probe.columns.name = columns_name
    lines = probe.to_string(sparsify=False).split("\n")
    width = len(lines[0]) - 3  # the probe's column is " x" over " 0", after one space
    if width < 0 or any(len(line) != width + 3 for line in lines) or lines[0][width:] != "  x":
        return None
    return width


def _stitched_table(frame: Any, progress: Callable[[int, int], None]) -> str:
    """``frame.to_string(sparsify=False)``, formatted a block of columns at a time so that ``progress(done, total)``
    can follow it: pandas formats each column on its own, so the blocks side by side are the same text."""
    import pandas as pd

    total = frame.shape[1]
    step = max(1, TABLE_BLOCK_CELLS // max(len(frame), 1))
    width = None
    if total > step and not isinstance(frame.columns, pd.MultiIndex):
        # Past the first block a row number stands in for the index, cheaper to format; it is cut off again.
        named = any(name is not None for name in frame.index.names)
        stand_in = pd.RangeIndex(len(frame), name="row" if named else None)
        width = _index_width(stand_in, frame.columns.name)
    lines: List[str] = []
    if width is not None:
        for first in range(0, total, step):
            block = frame.iloc[:, first:first + step]
            if not lines:
                lines = block.to_string(sparsify=False).split("\n")
            else:
                more = block.set_axis(stand_in, axis=0).to_string(sparsify=False).split("\n")
                if len(more) != len(lines):  # not the layout this knows: the table in one piece instead
                    lines = []
                    break
                lines = [line + rest[width:] for line, rest in zip(lines, more)]
            if first + step < total:
                progress(first + step, total)
    text = "\n".join(lines) if lines else frame.to_string(sparsify=False)
    progress(total, total)
    return text


def render(
    frame: Any, fmt: str, whole: bool, progress: Optional[Callable[[int, int], None]] = None
) -> Callable[[Dest], None]:
    """A ``fill`` for ``write_target`` writing ``frame`` in ``fmt``.

    ``whole`` false allows pandas' abbreviated table (for a person at a terminal); true writes every row.
    ``progress(done, total)``, when given, follows the columns of a whole table as they are formatted.
    """
    import pandas as pd

    if not isinstance(frame, (pd.DataFrame, pd.Series)):
        raise TypeError(f"operation returned {type(frame).__name__}, which cannot be written as {fmt}")
    if fmt == "csv":
        return lambda dest: frame.to_csv(dest)
    if fmt == "parquet":
        table = _parquet_table(frame)  # fails before the target is touched when pyarrow is missing

        def fill_parquet(dest: Dest) -> None:
            import pyarrow.parquet as pq

            pq.write_table(table, dest)

        return fill_parquet
    if fmt == "json":
        text = json_text(to_records(frame)) + "\n"
    elif fmt == "table":
        if whole:
            # Every row, each with all its index values: text that grep and a whitespace split can read.
            table = frame.to_frame() if isinstance(frame, pd.Series) else frame
            body = table.to_string(sparsify=False) if progress is None else _stitched_table(table, progress)
        else:
            with pd.option_context("display.width", 200, "display.max_columns", 20):
                body = str(frame)
        text = body + "\n"
        if has_meta(frame):
            text += "pelorin_meta: " + meta_text(frame) + "\n"
    else:
        raise ValueError(f"--format takes one of {', '.join(FORMATS)}, got {fmt!r}")
    data = text.encode("utf-8")

    def fill_text(dest: Dest) -> None:
        if isinstance(dest, str):
            with open(dest, "wb") as fh:
                fh.write(data)
        else:
            dest.write(data)

    return fill_text
