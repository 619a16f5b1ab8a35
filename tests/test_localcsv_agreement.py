"""The joined reads of day files agree with the exact per-file reader on generated files.

Each example writes a few day files of one ticker, plain or hostile (NUL bytes, a
byte-order mark, CRLF or lone carriage returns, ragged, quoted, blank and long
lines, cells no plain number reader agrees on, times in other forms), and reads
them twice: the way a read does (joined where the files allow it) and file by
file with the exact reader. Both give the same bars, or both fail with the same
message; and every value they give is the double its cell's text names, bit for bit
the one float() gives (a whole-number column: int() of the text).
"""

import csv
import io
import os
import tempfile

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from pelorin_data import fields
from pelorin_data.vendors.localcsv import csvread, read
from pelorin_data.vendors.localcsv.parse import (
    INTRADAY_TIME_COLUMNS, KNOWN_COLUMNS, bad_bytes_error, bars_from, where_of,
)

WANTED = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
SCHEMA = csvread.Schema(
    time_columns=INTRADAY_TIME_COLUMNS,
    columns=tuple(vendor for vendor, px in fields.VENDOR_BAR_TO_PX.items() if px in WANTED),
    known=KNOWN_COLUMNS,  # as a read builds it
)
HEADERS = [
    "datetime,open,high,low,close,volume",
    "datetime,open,high,low,close,volume,turnover,num_trds",
    "date,open,high,low,close,volume",
    "datetime,close,volume,extra",
    "open,datetime,close",
    "datetime,Open,high,low,Close,volume",  # bar columns the exact reader matches ignoring case
]
TIME_FORMS = ["%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%Y%m%d",
              "%Y-%m-%d %H:%M:%S+08:00"]
ODD_TIMES = ["", "2024-03-01 09:31", "2024-03-01T09:31:00", "2024-03-01", "20240301", "2024-03-01 09:31:00.5",
             "2024-02-30 09:31:00", "2024-03-01 24:00:00", "2024-3-1 09:31:00", " 2024-03-01 09:31:00",
             "2024-03-01 09:31:00Z", "2300-01-01 00:00:00", "1677-01-01 00:00:00", "2024-03-01 09:31:60",
             "2024-03-01 09:31: 0", "2024-03-01 09:31:+0", "2024-0a-01 09:31:00", "+024-03-01 09:31:00"]
ODD_NUMBERS = ["", "1e5", "inf", "-inf", "nan", "NA", "+1", " 1", "1 ", "-", ".5", "5.", "-0", "1,5", "0x10", "true",
               "12345678901234567", "0.1234567890123456789", "99999999999999999999", "1.5.2", "١٢", "é"]
HOSTILE = ["none", "nul", "bom", "crlf", "lone_cr", "ragged_short", "ragged_long", "quoted", "blank", "long_line",
           "bad_utf8", "no_final_newline", "header_only", "empty"]

# Numbers as programs write them: pandas' to_csv and repr (up to 17 digits, exponents such as 1e-06),
# spreadsheets and vendor exports (a leading sign, .5, 5., E).
written_number = st.one_of(
    st.floats(-1e6, 1e6, allow_nan=False).map(repr),
    st.floats(1e-9, 1e-3).map(repr),
    st.floats(1e15, 1e22).map(repr),
    st.tuples(st.integers(0, 10**20), st.integers(0, 24)).map(lambda x: f"{x[0] // 10**x[1]}.{x[0] % 10**x[1]}"),
    st.tuples(st.sampled_from(["", "+", "-"]), st.integers(0, 10**8), st.sampled_from(["", "0", "5"]),
              st.sampled_from(["", "e-3", "E+2", "e12", "e-320"]))
    .map(lambda x: f"{x[0]}{x[1]}.{x[2]}{x[3]}" if x[2] or x[1] % 2 else f"{x[0]}.{x[1]}{x[3]}"),
)
plain_number = st.one_of(
    st.integers(-10**6, 10**9).map(str),
    st.tuples(st.floats(-1e6, 1e6, allow_nan=False), st.integers(0, 3)).map(lambda x: f"{x[0]:.{x[1]}f}"),
    written_number,
)


@st.composite
def day_file(draw, day: int):
    # Most files are plain, so that joined reads happen; the rest hold odd cells or a hostile shape.
    odd = draw(st.integers(0, 3)) == 0
    kind = draw(st.sampled_from(["time", "number", "shape", "all"])) if odd else None
    header = draw(st.sampled_from(HEADERS)) if odd or draw(st.booleans()) else HEADERS[1]
    names = header.split(",")
    form = draw(st.sampled_from(TIME_FORMS)) if odd or draw(st.booleans()) else TIME_FORMS[0]
    rows = draw(st.integers(0 if odd else 1, 6))
    base = pd.Timestamp("2024-03-01 09:30") + pd.Timedelta(days=day)
    lines = []
    for r in range(rows):
        cells = []
        for name in names:
            if name in ("datetime", "date"):
                text = (base + pd.Timedelta(minutes=r + 1)).strftime(form)
                odd_cell = kind in ("time", "all") and draw(st.integers(0, 4)) == 0
                cells.append(draw(st.sampled_from(ODD_TIMES)) if odd_cell else text)
            else:
                odd_cell = kind in ("number", "all") and draw(st.integers(0, 4)) == 0
                cells.append(draw(st.sampled_from(ODD_NUMBERS) if odd_cell else plain_number))
        lines.append(",".join(cells))
    hostile = draw(st.sampled_from(HOSTILE)) if kind in ("shape", "all") or draw(st.integers(0, 5)) == 0 else "none"
    text = "\n".join([header, *lines]) + "\n"
    if hostile == "ragged_short" and lines:
        text = text.replace("\n", "\n" + lines[-1].rsplit(",", 1)[0] + "\n", 1)
    elif hostile == "ragged_long" and lines:
        text = text.rstrip("\n") + ",7\n"
    elif hostile == "quoted" and lines:
        text = text.replace(",", ',"', 1).replace("\n", '"\n', 1) if "," in text else text
    elif hostile == "blank":
        text = text + "\n" + (lines[0] + "\n" if lines else "")
    elif hostile == "long_line" and lines:
        text = text.rstrip("\n") + "1" * 5000 + "\n"
    elif hostile == "no_final_newline":
        text = text.rstrip("\n")
    elif hostile == "header_only":
        text = header + "\n"
    elif hostile == "empty":
        text = ""
    data = text.encode("utf-8")
    if hostile == "nul":
        at = draw(st.integers(0, len(data)))
        data = data[:at] + b"\x00" + data[at:]
    elif hostile == "bom":
        data = b"\xef\xbb\xbf" + data
    elif hostile == "crlf":
        data = data.replace(b"\n", b"\r\n")
    elif hostile == "lone_cr":
        data = data.replace(b"\n", b"\r", 1)
    elif hostile == "bad_utf8":
        at = draw(st.integers(0, len(data)))
        data = data[:at] + b"\xff" + data[at:]
    return data


@st.composite
def day_files(draw):
    count = draw(st.integers(1, 5))
    plain = draw(day_file(0))
    files = []
    for day in range(count):
        # Mostly files alike (joined reads), now and then a different one between them.
        files.append(draw(day_file(day)) if draw(st.integers(0, 2)) == 0 else _shift(plain, day))
    return files


def _shift(data: bytes, day: int) -> bytes:
    """The same file a few days later: every 2024-03-01 becomes another day of March."""
    later = f"2024-03-{1 + day:02d}"
    return data.replace(b"2024-03-01", later.encode()).replace(b"20240301", later.replace("-", "").encode())


def _outcome(reader):
    try:
        return "ok", read._join(reader())
    except ValueError as exc:
        return "error", str(exc)


# The cells pandas reads as missing.
NA_TEXT = {"", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",
           "NA", "NULL", "NaN", "None", "n/a", "nan", "null"}


def _whole(text: str) -> bool:
    try:
        int(text)
    except ValueError:
        return False
    return True


def _float(text: str) -> float:
    """float() of the text; NaN for one it refuses (a bool word pandas reads as a number): not checked."""
    try:
        return float(text)
    except ValueError:
        return np.nan


def _assert_values_are_the_text(bars, files):
    """Each value of ``bars`` (the rows of ``files`` in order) is the number its cell's text names: int() of it
    in a file's column of whole numbers and gaps (so -0 is 0), else float() of it."""
    texts = {field: [] for field in bars.columns}
    for data in files:
        lines = csv.reader(io.StringIO(data.decode("utf-8-sig"), newline=""))
        header = next(lines)
        source = {}
        for k, name in enumerate(header):
            source.setdefault(fields.VENDOR_BAR_TO_PX.get(name.strip().lower()), k)
        lines = [line + [""] * len(header) for line in lines if line]
        for field in bars.columns:
            cells = [line[source[field]] if field in source else "" for line in lines]
            whole = all(_whole(t) or t.strip() in NA_TEXT for t in cells)
            texts[field].extend((t, whole) for t in cells)
    for field in bars.columns:
        values = bars[field].to_numpy()
        assert len(values) == len(texts[field])
        if values.dtype.kind in "iu":
            assert values.tolist() == [int(t) for t, _ in texts[field]], field
            continue
        want = np.array([np.nan if t.strip() in NA_TEXT else float(int(t)) if whole else _float(t)
                         for t, whole in texts[field]])
        same = (values.view(np.int64) == want.view(np.int64)) | (np.isnan(values) & np.isnan(want))
        same |= np.array([t.strip() not in NA_TEXT and np.isnan(_float(t)) for t, _ in texts[field]], dtype=bool)
        assert same.all(), (field, [(t, v) for (t, _), v, ok in zip(texts[field], values, same) if not ok][:3])


def _exact(paths):
    """Each file by the exact reader, after the byte checks a read makes of every file it takes in
    before it parses any."""
    for path in paths:
        with open(path, "rb") as handle:
            try:
                csvread.read_fd(handle.fileno())
            except csvread.BadBytes as exc:
                raise bad_bytes_error(where_of(path, "T"), exc) from None
    out = []
    for path in paths:
        with open(path, "rb") as handle:
            out.append(bars_from(io.BufferedReader(handle), path, "T", INTRADAY_TIME_COLUMNS, WANTED))
    return out


HEAD = b"datetime,open,high,low,close,volume,turnover,num_trds\n"
ROW = b"2024-03-01 09:31:00,1.5,2,1,1.5,100,150.0,3\n"
LATER = b"2024-03-01 09:32:00,1.5,2,1,1.5,100,150.0,3\n"
# Each of these once wrongly read by a joined parse would give other bars than the exact reader.
CASES = [
    HEAD + ROW + b"2024-03-01 09:32,1.5,2,1,1.5,100,150.0,3\n",  # a second time form in one file
    HEAD + ROW + b"2024-03-01T09:32:00,1.5,2,1,1.5,100,150.0,3\n",
    HEAD + ROW + b"2024-03-01 09:32:00,0.1234567890123456789,2,1,1.5,100,150.0,3\n",  # digits parsers round apart
    HEAD + ROW + b"2024-03-01 09:32:00,99999999999999999999,2,1,1.5,100,150.0,3\n",
    HEAD + ROW + b"2024-03-01 09:32:00,NA,2,1,1.5,100,150.0,3\n",
    HEAD + ROW + b"2024-03-01 09:32:00,1.5,2,1,1.5,0x10,150.0,3\n",  # numbers pyarrow reads and pandas does not
    HEAD + ROW + b"2024-03-01 09:32:00,1.5,2,1,1.5,100,150.0,+3\n",
    HEAD + ROW + b"2024-03-01 09:32:00,NAN,2,1,1.5,100,1e400,3\n",
    HEAD + ROW + b"2024-03-01 09:32:00,1.5,2,1\n",  # ragged
    HEAD + ROW + b"\n" + LATER,  # blank line
    HEAD.replace(b"\n", b"\r\n") + ROW.replace(b"\n", b"\r\n"),
    b"\xef\xbb\xbf" + HEAD + ROW,
    HEAD + ROW.replace(b"1.5", b"1\x005", 1),
    HEAD + ROW.replace(b"1.5", b'"1.5"', 1),
    HEAD + ROW.replace(b"\n", b"\r", 1) + LATER,
    HEAD + ROW.replace(b"1.5", b"1\xff5", 1),
    HEAD + ROW.replace(b",150.0,", b",1\xff50.0,"),  # in a column no field is read from
    HEAD + ROW + b"2024-02-30 09:32:00,1.5,2,1,1.5,100,150.0,3\n",
    HEAD + ROW + b"2024-03-01 09:32:00," + b"1" * 5000 + b",2,1,1.5,100,150.0,3\n",
    # Numbers pandas 2's default float parser rounds off the double they name.
    HEAD + ROW + b"2024-03-01 09:32:00,99.91256123873434,0.1234567890123456789,1,1.5,100,150.0,3\n",
    HEAD + ROW + b"2024-03-01 09:32:00,+1.5,2,1e-06,.5,5.,150.0,3\n",
]


@pytest.mark.parametrize("engine", ["compiled", "pyarrow", "pandas"])
@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(files=day_files())
@example(files=[HEAD + ROW, HEAD + LATER])
@example(files=[HEAD.replace(b",close,", b",Close,") + ROW, HEAD.replace(b",close,", b",Close,") + LATER])
@example(files=[HEAD + ROW, CASES[0], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[1], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[2], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[3], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[4], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[5], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[6], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[7], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[8], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[9], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[10], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[11], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[12], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[13], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[14], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[15], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[16], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[17], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[18], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[19], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[HEAD + ROW, CASES[20], HEAD + LATER.replace(b"01 ", b"03 ")])
@example(files=[CASES[19].replace(b"09:31:00,1.5", b"09:31:00,1.0000000000000002"), CASES[20]])
def test_joined_reads_agree_with_the_exact_reader(monkeypatch, engine, files):
    if engine == "pyarrow":
        pytest.importorskip("pyarrow")
    monkeypatch.setattr(read, "COMPILED", engine == "compiled")
    monkeypatch.setattr(csvread, "USE_ARROW", engine != "pandas")
    with tempfile.TemporaryDirectory() as root:
        folder = os.path.join(root, "T")
        os.mkdir(folder)
        paths = []
        for k, data in enumerate(files):
            path = os.path.join(folder, f"202403{k + 1:02d}.csv")
            with open(path, "wb") as handle:
                handle.write(data)
            paths.append(path)
        root_real = os.path.realpath(root)
        paths = [os.path.join(root_real, "T", os.path.basename(p)) for p in paths]
        fast = _outcome(lambda: read._read_day_files(paths, root_real, "T", WANTED, SCHEMA))
        exact = _outcome(lambda: _exact(paths))
    assert fast[0] == exact[0], (fast, exact)
    if fast[0] == "error":
        assert fast[1] == exact[1]
        return
    got, want = fast[1], exact[1]
    pd.testing.assert_frame_equal(got.bars, want.bars, check_freq=False, check_exact=True)
    _assert_values_are_the_text(got.bars, files)
    assert (got.offsets is None) == (want.offsets is None)
    if got.offsets is not None:
        np.testing.assert_array_equal(got.offsets, want.offsets)
