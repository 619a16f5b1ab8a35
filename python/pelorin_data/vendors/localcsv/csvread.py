"""Fast reading of many CSV files of one declared shape.

The K-line folders hold thousands of small files of the same layout: a time
column, then numeric bar columns. Reading them one ``read_csv`` at a time spends
most of the time on per-call overhead, so here the files of one layout are joined
into one buffer (one header, the data lines of every file in order) and parsed
by a single call: pyarrow's CSV reader when pyarrow is installed, else pandas' C
parser. Times are read straight from the bytes when every row holds one of the
fixed forms below; the bar columns the caller did not ask for are never converted.

The joined read is only a faster way to the frame that reading the files one by
one and joining them would give. Whenever a file's shape could make the two
differ (quotes, blank or ragged lines, stray carriage returns, NUL bytes, a
header that is not a plain list of distinct names, times that are not in a fixed
form, cells that are not plain numbers, whole numbers the parsers could type
differently), the fast path declines and the caller reads those files one by one
with its own reader, which also raises the precise error for a bad file.

Work is spread over a thread pool (the parsers and numpy release the GIL); the
caller's progress callback always runs on the caller's own thread.
"""

from __future__ import annotations

import functools
import io
import os
import re
from dataclasses import dataclass
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from pelorin_data import fields
from pelorin_data.vendors.localcsv import _daybars

# Use pyarrow's CSV reader when it can be imported. Switched off to compare the two readers.
USE_ARROW = True
# Files joined into one read: at least the first (below that, a thread costs more than it
# saves), at most the second (smaller reads keep every worker busy).
MIN_FILES_PER_READ = 16
MAX_FILES_PER_READ = 128
# The limits are the compiled reader's, so that every reader keeps the same.
# A large file is read in blocks of about this many bytes, so memory follows the rows kept.
BLOCK_BYTES = _daybars.BLOCK_BYTES
# A day file larger than this is read block by block, never held whole (the compiled reader leaves it out).
LARGE_FILE_BYTES = _daybars.LARGE_FILE_BYTES
# No bar line comes near this; a longer line (its newline not counted) means the file is not bar text
# (zeros, binary, no line ends).
MAX_LINE_BYTES = _daybars.MAX_LINE_BYTES

# What read_csv is given so that each number is the double its text names, as float() gives it: pandas 2's
# default float parser is off by one unit in the last place for about a tenth of 17-digit reprs, its round-trip
# parser is not. pandas 3's default is exact, and it deprecates the choice.
EXACT_FLOATS = {"float_precision": "round_trip"} if int(pd.__version__.split(".")[0]) < 3 else {}
# Time forms read from the bytes: the text of each cell must match a template exactly
# ("d" is any digit). Other forms go to the caller's own reader.
TIME_TEMPLATES = _daybars.TIME_TEMPLATES

# The only bytes pyarrow may see: plain decimal numbers, separators and the time forms above.
# Anything else (signs, exponents, hex, inf, NA words) is left to pandas, whose reading is the rule.
_ARROW_SAFE = b"0123456789.-,:\r\n T"
# Digits and dots become "0", everything else ",": a run of 16 zeros marks a number with 16 or
# more digits. Both parsers round decimals exactly, but such a run may be a whole number past int64,
# which pandas types uint64 or float where pyarrow has its own rules: pandas reads those.
_DIGIT_RUNS = bytes(0x30 if (0x30 <= b <= 0x39 or b == 0x2E) else 0x2C for b in range(256))
_LONG_NUMBER = b"0" * 16
# A cell of "-0": 0 in a column of whole numbers, -0.0 in one of decimals. Files read together, or blocks
# read apart, could give it the other one than the file read whole.
_NEGATIVE_ZERO = re.compile(rb"(?:^|,)-0+(?=[,\r\n]|\Z)", re.M)
# Weights turning the 14 digits of "YYYY-MM-DD HH:MM:SS" (fewer for the shorter forms) into
# year, month, day, hour, minute and second; a missing part is 0.
_PLACES = np.zeros((14, 6))
for _col, _first, _width in ((0, 0, 4), (1, 4, 2), (2, 6, 2), (3, 8, 2), (4, 10, 2), (5, 12, 2)):
    _PLACES[_first:_first + _width, _col] = 10.0 ** np.arange(_width - 1, -1, -1)
del _col, _first, _width
# Bounds of those parts; the years are those whose times fit a nanosecond timestamp.
_LOWEST = np.array([_daybars.YEAR_SPAN[0], 1, 1, 0, 0, 0])
_HIGHEST = np.array([_daybars.YEAR_SPAN[1], 12, 31, 23, 59, 59])
# Rows whose times are parsed together.
_TIME_ROWS = 1 << 15
# What may follow a time cell: the next field or the end of the line.
_ENDS = np.array([0x2C, 0x0D, 0x0A], dtype=np.uint8)


@dataclass(frozen=True)
class Schema:
    """What to read from every file: its time column and the numeric columns wanted.

    ``time_columns`` are candidates in order of preference; the first one a header
    holds is that file's time column, read as text in one of ``TIME_TEMPLATES``.
    ``columns`` are the numeric columns to keep, by header name; other columns are
    skipped unconverted. A numeric column comes back int64 when every cell is a
    whole number and float64 otherwise, as pandas would read it.
    """

    time_columns: Tuple[str, ...]
    columns: Tuple[str, ...]
    # Names the caller's reader matches ignoring case and surrounding spaces: a header that spells
    # one of them otherwise is left to that reader.
    known: Tuple[str, ...] = ()


@dataclass
class Part:
    """Rows of consecutive files read together: numeric columns in file order, indexed by time."""

    first: int  # index of the first file in the caller's list
    count: int  # number of files
    frame: Optional[pd.DataFrame]  # None: read these files one by one
    dtypes: Optional[dict] = None  # for filtered reads: each column's dtype over every row read


# -- engine and workers --------------------------------------------------------------------------------------------


def arrow_csv():
    """``pyarrow.csv`` when pyarrow is installed and enabled, else None."""
    if not USE_ARROW:
        return None
    try:
        import pyarrow.csv as csv
    except ImportError:
        return None
    return csv


# Threads used when the caller names none, at most: for day files read by the compiled reader,
# which holds the GIL only to start and end a ticker, and for the joined parses, where opening and
# checking files and building frames hold it for more than half of a read, so that past about four
# threads they only queue for it (measured in bench/bench_localcsv.py).
COMPILED_WORKERS = 8
DEFAULT_WORKERS = 4


def default_workers(compiled: bool = False) -> int:
    """Threads used when the caller names none: one per available core, at most ``COMPILED_WORKERS``
    for the compiled reader, else ``DEFAULT_WORKERS``."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(COMPILED_WORKERS if compiled else DEFAULT_WORKERS, cores))


def files_per_read(total_files: int, workers: int) -> int:
    """How many files one task joins: about two tasks per worker, within the limits above."""
    share = -(-total_files // (2 * workers)) if total_files else 1
    return max(1, min(MAX_FILES_PER_READ, max(MIN_FILES_PER_READ, share)))


class BadBytes(ValueError):
    """Bytes no bar file holds: a NUL byte, or a line longer than ``MAX_LINE_BYTES``; ``line`` counts from 1."""

    def __init__(self, kind: str, line: int) -> None:
        super().__init__(kind, line)
        self.kind = kind
        self.line = line


class _LineCheck:
    """Refuses NUL bytes and overlong lines block by block, counting lines, holding no more than one line."""

    def __init__(self) -> None:
        self.lines = 0  # complete lines seen
        self.tail = 0  # length of the line still open at the end of the bytes seen

    def feed(self, block: bytes) -> None:
        at = block.find(b"\x00")
        if at >= 0:
            raise BadBytes("nul", self.lines + block.count(b"\n", 0, at) + 1)
        ends = np.flatnonzero(np.frombuffer(block, dtype=np.uint8) == 0x0A)
        if not len(ends):
            self.tail += len(block)
        else:
            lengths = np.diff(ends, prepend=-1) - 1
            lengths[0] += self.tail
            long = np.flatnonzero(lengths > MAX_LINE_BYTES)
            if len(long):
                raise BadBytes("long", self.lines + int(long[0]) + 1)
            self.lines += len(ends)
            self.tail = len(block) - int(ends[-1]) - 1
        if self.tail > MAX_LINE_BYTES:
            raise BadBytes("long", self.lines + 1)


def read_fd(fd: int) -> bytes:
    """Everything left to read from a descriptor open on a regular file, in blocks, each checked as it
    comes: the first block that shows a NUL byte or an overlong line raises ``BadBytes``."""
    check = _LineCheck()
    chunks = []
    while True:
        chunk = os.read(fd, BLOCK_BYTES)
        if not chunk:
            break
        check.feed(chunk)
        chunks.append(chunk)
    return chunks[0] if len(chunks) == 1 else b"".join(chunks)


# -- headers -------------------------------------------------------------------------------------------------------


def _plain(blob: bytes) -> bool:
    """No quotes, no NUL bytes, no carriage return but before a newline."""
    if b'"' in blob or b"\x00" in blob:
        return False
    return b"\r" not in blob or blob.count(b"\r") == blob.count(b"\r\n")


def _header(blob: bytes):
    """(header line, offset of the first data line) of a plain file, None for any other."""
    if not _plain(blob):
        return None
    start = 3 if blob.startswith(b"\xef\xbb\xbf") else 0
    end = blob.find(b"\n", start)
    line = blob[start:] if end < 0 else blob[start:end]
    line = line[:-1] if line.endswith(b"\r") else line
    try:
        names = line.decode("utf-8").split(",")
    except UnicodeDecodeError:
        return None
    if not line.strip() or len(set(names)) != len(names) or any(not n or n != n.strip() for n in names):
        return None
    return line, (len(blob) if end < 0 else end + 1)


def data_lines(blob: bytes) -> int:
    """The number of data rows of a file that a joined read took in (one per line after the header)."""
    head = _header(blob)
    if head is None:
        return -1
    body = memoryview(blob)[head[1]:]
    return bytes(body).count(b"\n") + (1 if len(body) and body[-1] != 0x0A else 0)


def _negative_zero(data: bytes) -> bool:
    return b"-0" in data and _NEGATIVE_ZERO.search(data) is not None


def _join(blobs: Sequence[bytes], header: bytes, offsets: Sequence[int]) -> bytes:
    pieces = [header, b"\n"]
    for blob, offset in zip(blobs, offsets):
        if offset < len(blob):
            pieces.append(memoryview(blob)[offset:])
            if not blob.endswith(b"\n"):
                pieces.append(b"\n")
    return b"".join(pieces)


# -- one joined read -----------------------------------------------------------------------------------------------


def _lines(buf: np.ndarray, header_len: int):
    """Start and end (newline position) of every data line of a joined buffer."""
    ends = np.flatnonzero(buf == 0x0A)
    starts = ends[:-1] + 1
    ends = ends[1:]
    if header_len + 1 != (starts[0] if len(starts) else header_len + 1):
        raise _Decline
    return starts, ends


class _Decline(Exception):
    """The fast path does not read these bytes; the caller's reader does."""


@functools.lru_cache(maxsize=None)
def _unit(template: bytes) -> str:
    """The resolution pandas gives times of this form read with its exact format (ns in pandas 2, us in 3)."""
    digits = iter("20000101000000")
    sample = "".join(next(digits) if c == "d" else c for c in template.decode())
    form = template.decode().replace("dddd", "%Y", 1)
    for code in ("%m", "%d", "%H", "%M", "%S"):
        form = form.replace("dd", code, 1)
    if template == b"dddddddd":
        form = "%Y%m%d"
    parsed = pd.to_datetime(pd.Series([sample]), format=form)
    return np.datetime_data(parsed.dtype)[0]


def time_unit(template: bytes) -> str:
    """The resolution pandas gives times of the form ``template`` (see ``TIME_TEMPLATES``)."""
    return _unit(template)


def _respelled(names: Sequence[str], schema: Schema) -> bool:
    """True when a header name spells a known column in another case or with spaces around it.

    The exact reader renames such a column to the one it spells; the fast paths only take names as they
    stand, so a file with one is theirs to leave alone.
    """
    return any(n.strip().lower() != n and n.strip().lower() in schema.known for n in names)


def fast_columns(header: bytes, schema: Schema, wanted: Sequence[str]):
    """(time column, fields, header positions) for files with this header line, for the compiled reader;
    None when such files need a joined parse or the exact reader.

    ``fields`` are the requested fields the header holds, in requested order, each at the position the
    exact reader takes it from (the first of two names for one field).
    """
    if b'"' in header or b"\r" in header or b"\x00" in header or not header.strip():
        return None
    try:
        names = header.decode("utf-8").split(",")
    except UnicodeDecodeError:
        return None
    if len(set(names)) != len(names) or any(not n or n != n.strip() for n in names):
        return None
    if _respelled(names, schema):
        return None
    time_column = next((c for c in schema.time_columns if c in names), None)
    if time_column is None or names[0] != time_column:
        return None
    at: dict = {}
    for position, name in enumerate(names):
        field = fields.VENDOR_BAR_TO_PX.get(name)
        if field in wanted and field not in at and position:
            at[field] = position
    picked = [f for f in wanted if f in at]
    return time_column, picked, tuple(at[f] for f in picked)


def _fits(cell: bytes, template: bytes) -> bool:
    return len(cell) == len(template) and all(
        (48 <= c <= 57) if t == 100 else c == t for c, t in zip(cell, template)
    )


def _times(buf: np.ndarray, starts: np.ndarray, ends: np.ndarray, template: Optional[bytes]):
    """(template, datetime64[ns] of the first field of every line), every cell in the form of the first.

    ``template`` None takes the form of the first line, else every line must be in that form.
    """
    if not len(starts):
        return template, np.empty(0, dtype="datetime64[ns]")
    if template is None:
        first = bytes(buf[starts[0]:ends[0]]).split(b",", 1)[0].rstrip(b"\r")
        template = next((t for t in TIME_TEMPLATES if _fits(first, t)), None)
        if template is None:
            raise _Decline
    width = len(template)
    if ((ends - starts) < width).any():
        raise _Decline
    cells = np.lib.stride_tricks.sliding_window_view(buf, width + 1)[starts]
    shape = np.frombuffer(template, dtype=np.uint8)
    digit_at = shape == ord("d")
    if (cells[:, :width][:, ~digit_at] != shape[~digit_at]).any() or not np.isin(cells[:, width], _ENDS).all():
        raise _Decline
    digits = cells[:, :width][:, digit_at] - np.uint8(0x30)
    if (digits > 9).any():
        raise _Decline
    # Year, month, day, hour, minute, second from the digits in one product (exact in float64).
    parts = (digits.astype(np.float64) @ _PLACES[: digits.shape[1]]).astype(np.int64)
    if ((parts < _LOWEST) | (parts > _HIGHEST)).any():
        raise _Decline
    year, month, day = parts[:, 0], parts[:, 1], parts[:, 2]
    months = ((year - 1970) * 12 + month - 1).astype("datetime64[M]")
    days = months.astype("datetime64[D]") + (day - 1).astype("timedelta64[D]")
    if (days.astype("datetime64[M]") != months).any():
        raise _Decline  # 30 February and the like
    seconds = parts[:, 3:] @ np.array([3600, 60, 1], dtype=np.int64)
    return template, days.astype("datetime64[ns]") + (seconds * 10**9).astype("timedelta64[ns]")


def _arrow_owned(pa, data: bytes):
    """A copy of ``data`` in memory pyarrow owns, for its CSV reader.

    The reader reads ahead on pyarrow's own I/O threads, and one of them may drop the last
    reference to its input after the read has returned. A buffer over Python bytes takes the GIL
    to let go of them, and a thread that asks for it while the interpreter finalizes is ended
    inside pyarrow, which aborts the process (``terminate called without an active exception``).
    A buffer of pyarrow's own is freed without Python. The copy costs a small part of the parse
    (bench/bench_localcsv.py).
    """
    owned = pa.allocate_buffer(len(data), memory_pool=pa.system_memory_pool())
    with memoryview(owned) as view, view.cast("B") as dest:
        dest[:] = data
    return owned


def _numeric_arrow(csv, data: bytes, body: int, columns: List[str]) -> Optional[pd.DataFrame]:
    rows = data[body:]
    if rows.translate(None, _ARROW_SAFE) or _LONG_NUMBER in rows.translate(_DIGIT_RUNS):
        return None
    del rows
    import pyarrow as pa

    try:
        # The streaming reader, with the whole buffer as its one block so that types are inferred
        # from every row; read_csv would also do, but on Python 3.10 it pays for a garbage-collector
        # walk on every call.
        # The system allocator: memory freed here goes back at once instead of staying in
        # pyarrow's own pool for later reads.
        table = csv.open_csv(
            _arrow_owned(pa, data),
            read_options=csv.ReadOptions(use_threads=False, block_size=len(data) + 1),
            convert_options=csv.ConvertOptions(include_columns=columns, null_values=[""], strings_can_be_null=False),
            memory_pool=pa.system_memory_pool(),
        ).read_all()
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None
    out = {}
    for name in columns:
        column = table.column(name)
        if pa.types.is_null(column.type):
            out[name] = np.full(len(column), np.nan)
        elif pa.types.is_int64(column.type) or pa.types.is_float64(column.type):
            out[name] = column.to_numpy(zero_copy_only=False)  # int64 with gaps comes back float64, as in pandas
        else:
            return None
    return pd.DataFrame(out, columns=columns, copy=False)


# Time forms pyarrow reads itself: every cell has the first row's width and its separators in the same
# places (checked here), and pyarrow's own ISO parser takes only digits between them and refuses
# impossible dates and times. YYYYMMDD stays with numpy.
_ARROW_TIMES = tuple(t for t in TIME_TEMPLATES if t != b"dddddddd")


def _first_time(data: bytes, body: int) -> Optional[bytes]:
    """The form of the first data line's time cell, None when it has none of ``TIME_TEMPLATES``."""
    end = data.find(b"\n", body)
    cell = data[body:end if end >= 0 else len(data)].split(b",", 1)[0].rstrip(b"\r")
    return next((t for t in TIME_TEMPLATES if _fits(cell, t)), None)


def _one_time_shape(data: bytes, header_len: int, template: bytes) -> bool:
    """Every data line starts with a cell as wide as ``template``, with its separators where it has them."""
    buf = np.frombuffer(data, dtype=np.uint8)
    try:
        starts, ends = _lines(buf, header_len)
    except _Decline:
        return False
    width = len(template)
    if not len(starts) or ((ends - starts) < width).any():
        return False
    if not np.isin(buf[starts + width], _ENDS).all():
        return False
    for at, byte in enumerate(template):
        if byte != ord("d") and (buf[starts + at] != byte).any():
            return False
    return True


def _long_number(data: bytes) -> bool:
    """True when 16 or more digits and dots follow each other somewhere (see ``_LONG_NUMBER``).

    numpy's element-wise steps release the GIL, where searching the translated bytes would hold it.
    """
    buf = np.frombuffer(data, dtype=np.uint8)
    run = ((buf - np.uint8(0x30)) < 10) | (buf == 0x2E)
    for step in (1, 2, 4, 8):  # run[i]: the 2, 4, 8, then 16 bytes from i are all digits or dots
        run = run[:-step] & run[step:]
    return bool(run.any())


def _read_joined_arrow(csv, data: bytes, header: bytes, schema: Schema) -> Optional[pd.DataFrame]:
    """The numeric frame of one joined buffer from a single pyarrow parse, or None for ``_read_joined``.

    Splitting fields, parsing numbers and parsing and checking the times all happen inside pyarrow with
    the GIL released, so workers parse side by side. Only bytes both readers take the same way are
    accepted here; anything else goes the slower way, which decides as before.
    """
    names = header.decode("utf-8").split(",")
    if _respelled(names, schema):
        return None
    time_column = next((c for c in schema.time_columns if c in names), None)
    body = len(header) + 1
    if time_column is None or names[0] != time_column or body >= len(data):
        return None
    template = _first_time(data, body)
    if template not in _ARROW_TIMES or b"\n\n" in data or b"\n\r\n" in data:
        return None  # other forms, no rows or blank lines (which pandas skips)
    if not _one_time_shape(data, len(header), template):
        return None
    # The header's own bytes are not all in _ARROW_SAFE: the rows are safe when nothing else is left over.
    if len(data.translate(None, _ARROW_SAFE)) != len(header.translate(None, _ARROW_SAFE)):
        return None
    if _long_number(data):
        return None
    import pyarrow as pa

    wanted = set(schema.columns)
    columns = [n for n in names if n in wanted and n != time_column]
    try:
        # A ragged line is an error here, never a row filled with gaps: those go the slower way.
        table = csv.open_csv(
            _arrow_owned(pa, data),
            read_options=csv.ReadOptions(use_threads=False, block_size=len(data) + 1),
            parse_options=csv.ParseOptions(quote_char=False),
            convert_options=csv.ConvertOptions(
                column_types={time_column: pa.timestamp("ns")}, timestamp_parsers=[csv.ISO8601],
                include_columns=[time_column, *columns], null_values=[""], strings_can_be_null=False,
            ),
            memory_pool=pa.system_memory_pool(),
        ).read_all()
        stamps = table.column(time_column)
        if stamps.null_count:
            return None
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None
    out = {}
    for name in columns:
        column = table.column(name)
        if pa.types.is_null(column.type):
            out[name] = np.full(len(column), np.nan)
        elif pa.types.is_int64(column.type) or pa.types.is_float64(column.type):
            out[name] = column.to_numpy()  # int64 with gaps comes back float64, as in pandas
        else:
            return None
    del table
    if columns:
        frame = pd.DataFrame(out, columns=columns, copy=False)
    else:
        frame = pd.DataFrame(index=pd.RangeIndex(len(stamps)))
    times = stamps.to_numpy()
    unit = _unit(template)
    frame.index = pd.DatetimeIndex(times if unit == "ns" else times.astype(f"datetime64[{unit}]"), name=time_column)
    return frame


def _numeric_pandas(data: bytes, columns: List[str]) -> pd.DataFrame:
    frame = pd.read_csv(io.BytesIO(data), usecols=columns, engine="c", **EXACT_FLOATS)
    if not isinstance(frame.index, pd.RangeIndex):
        raise _Decline
    return frame[columns] if list(frame.columns) != columns else frame


def _utf8(data: bytes) -> bool:
    """Whether the bytes are UTF-8 text. The exact reader decodes every column; a parse of some columns
    may not look at the others' bytes at all (pandas 3 does not), so that is asked here."""
    if data.isascii():
        return True
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _read_joined(data: bytes, header: bytes, schema: Schema, template: Optional[bytes] = None):
    """(time template, numeric frame indexed by time) of one joined buffer; _Decline when it cannot."""
    names = header.decode("utf-8").split(",")
    if _respelled(names, schema):
        raise _Decline
    time_column = next((c for c in schema.time_columns if c in names), None)
    if time_column is None or names[0] != time_column:
        raise _Decline
    if not _utf8(data):
        raise _Decline  # the exact reader refuses the file, whichever column holds the byte
    wanted = set(schema.columns)
    columns = [n for n in names if n in wanted and n != time_column]
    buf = np.frombuffer(data, dtype=np.uint8)
    starts, ends = _lines(buf, len(header))
    if not len(starts):
        raise _Decline  # no rows: nothing tells the columns' types
    line_len = ends - starts
    if (line_len == 0).any() or ((line_len == 1) & (buf[starts] == 0x0D)).any():
        raise _Decline  # blank lines, which pandas skips
    per_line = np.add.reduceat((buf == 0x2C).view(np.uint8), starts, dtype=np.int64)
    if (per_line != len(names) - 1).any():
        raise _Decline  # a ragged line: an error, or an index column to pandas
    times = np.empty(len(starts), dtype="datetime64[ns]")
    for k in range(0, len(starts), _TIME_ROWS):
        # A slice of rows at a time: the digits of every row at once would take 14 bytes a row and more.
        template, times[k:k + _TIME_ROWS] = _times(buf, starts[k:k + _TIME_ROWS], ends[k:k + _TIME_ROWS], template)
    frame = None
    if columns:
        csv = arrow_csv()
        if csv is not None:
            frame = _numeric_arrow(csv, data, len(header) + 1, columns)
        if frame is None:
            try:
                frame = _numeric_pandas(data, columns)
            except (ValueError, pd.errors.ParserError):
                raise _Decline from None
        if len(frame) != len(times):
            raise _Decline
        for name in columns:
            dtype = frame[name].dtype
            if dtype != np.int64 and dtype != np.float64:
                raise _Decline  # text, bools, huge integers: the caller's reader decides
            if dtype == np.float64 and np.isinf(frame[name].to_numpy()).any() and _long_number(data):
                # pandas reads the digits of a number too large for a double as infinite or as text, by the
                # cells beside it.
                raise _Decline
    else:
        frame = pd.DataFrame(index=pd.RangeIndex(len(times)))
    unit = _unit(template)
    frame.index = pd.DatetimeIndex(times if unit == "ns" else times.astype(f"datetime64[{unit}]"), name=time_column)
    return template, frame


# -- what the callers use ------------------------------------------------------------------------------------------


def read_files(blobs: Sequence[bytes], schema: Schema) -> List[Part]:
    """The files' rows, grouped into parts of consecutive files that share a header.

    A part whose ``frame`` is None must be read file by file by the caller; every
    other part holds exactly the rows and values of its files read one by one and
    joined in order.
    """
    parts: List[Part] = []
    i = 0
    while i < len(blobs):
        head = _header(blobs[i])
        if head is None:
            parts.append(Part(i, 1, None))
            i += 1
            continue
        j = i + 1
        offsets = [head[1]]
        while j < len(blobs):
            more = _header(blobs[j])
            if more is None or more[0] != head[0]:
                break
            offsets.append(more[1])
            j += 1
        data = _join(blobs[i:j], head[0], offsets)
        frame = None
        if j - i == 1 or not _negative_zero(data):
            csv = arrow_csv()
            if csv is not None:
                frame = _read_joined_arrow(csv, data, head[0], schema)
            if frame is None:
                try:
                    _, frame = _read_joined(data, head[0], schema)
                except _Decline:
                    frame = None
        del data
        parts.append(Part(i, j - i, frame))
        i = j
    return parts


def read_blocks(fd: int, schema: Schema, keep: Callable[[pd.DatetimeIndex], np.ndarray]) -> Optional[Part]:
    """The rows of one large file whose times ``keep`` accepts, reading it block by block.

    Rows outside are dropped block by block, never all held at once. The part's
    ``dtypes`` give each column's dtype over every row read, kept or not, so the
    caller can give the kept rows the dtypes the whole file would have. None when
    the file needs the caller's own reader (the descriptor is then at an unknown
    position). Time and memory are linear in the file and bounded by the block
    size: the first block that shows a NUL byte or an overlong line raises
    ``BadBytes``, also when the file is left to the caller's reader.
    """
    header = None
    data = b""
    kept: List[pd.DataFrame] = []
    dtypes: dict = {}
    empty = None
    template = None
    eof = False
    declined = False
    check = _LineCheck()
    while not eof:
        more = os.read(fd, BLOCK_BYTES)
        eof = not more
        check.feed(more)
        if declined:
            continue  # only the checks above, so the caller's reader never meets such bytes
        # The open line carried over is at most MAX_LINE_BYTES long: each block is searched once.
        tail = more.rfind(b"\n")
        if eof:
            block, data = data, b""
        elif tail < 0:
            data += more
            continue
        else:
            block, data = data + more[:tail + 1], more[tail + 1:]
        if header is None:
            head = _header(block)
            if head is None:
                declined = True
                continue
            header, offset = head
            block = block[offset:]
        elif not _plain(block):
            declined = True
            continue
        if not block:
            continue
        if _negative_zero(block):
            declined = True
            continue
        try:
            # Every block in the form of the file's first row.
            template, frame = _read_joined(_join([block], header, [0]), header, schema, template)
        except _Decline:
            declined = True
            continue
        for name in frame.columns:
            dtype = frame[name].dtype
            dtypes[name] = np.result_type(dtypes[name], dtype) if name in dtypes else dtype
        mask = keep(frame.index)
        if mask.any():
            kept.append(frame[mask])
        elif empty is None:
            empty = frame.iloc[:0]
        del frame
    if declined:
        return None
    if not kept and empty is None:
        return None  # no rows at all: the caller's reader knows what an empty file gives
    frame = pd.concat(kept) if len(kept) > 1 else (kept[0] if kept else empty)
    for name, dtype in dtypes.items():
        if frame[name].dtype != dtype:
            frame[name] = frame[name].astype(dtype)
    return Part(0, 1, frame, dtypes)
