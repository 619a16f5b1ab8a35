"""The joined CSV reader: the same rows and values as reading file by file, with either parser; the task runner."""

import importlib.util
import io
import os
import threading
import time

import numpy as np
import pandas as pd
import pytest

from pelorin_data.vendors import _pool
from pelorin_data.vendors.localcsv import csvread as _csvread

HAVE_ARROW = importlib.util.find_spec("pyarrow") is not None
ENGINES = [False, pytest.param(True, marks=pytest.mark.skipif(not HAVE_ARROW, reason="pyarrow is not installed"))]
SCHEMA = _csvread.Schema(time_columns=("datetime", "date"), columns=("open", "close", "volume", "num_trds"))
HEAD = "datetime,open,high,low,close,volume,turnover,num_trds\n"


@pytest.fixture(params=ENGINES, ids=lambda arrow: "pyarrow" if arrow else "pandas")
def engine(request, monkeypatch):
    monkeypatch.setattr(_csvread, "USE_ARROW", request.param)
    return request.param


def day(date, rows, start=0):
    """A well-formed day file: `rows` minute bars from 09:31 on `date`."""
    lines = []
    for k in range(start, start + rows):
        minute = 9 * 60 + 31 + k
        lines.append(f"{date} {minute // 60:02d}:{minute % 60:02d}:00,{10 + k * 0.1:.1f},1,1,{10.5 + k * 0.1:.1f},"
                     f"{100 * (k + 1)},5.5,{k + 3}")
    return (HEAD + "\n".join(lines) + "\n").encode()


def one_by_one(blobs, schema=SCHEMA):
    """What reading the files one at a time with pandas and joining them gives."""
    frames = []
    for blob in blobs:
        raw = pd.read_csv(io.BytesIO(blob), dtype={"datetime": str, "date": str})
        if not len(raw):
            continue
        time_column = next(c for c in schema.time_columns if c in raw.columns)
        picked = raw[[c for c in raw.columns if c in schema.columns]]
        picked.index = pd.DatetimeIndex(pd.to_datetime(raw[time_column], format="ISO8601"), name=time_column)
        frames.append(picked)
    return pd.concat(frames)


def joined(blobs, schema=SCHEMA):
    parts = _csvread.read_files(blobs, schema)
    assert [(p.first, p.count) for p in parts] == _runs(parts)
    return parts


def _runs(parts):
    out, at = [], 0
    for p in parts:
        out.append((at, p.count))
        at += p.count
    return out


@pytest.mark.parametrize(
    "blobs",
    [
        [day("2024-03-08", 5)],
        [day("2024-03-07", 330), day("2024-03-08", 330), day("2024-03-11", 2)],
        # Header-only and missing final newline.
        [day("2024-03-07", 3), HEAD.encode(), day("2024-03-11", 2).rstrip(b"\n")],
        # A float in one file makes the whole column float; an empty cell too.
        [day("2024-03-07", 2), day("2024-03-08", 2).replace(b",100,", b",100.5,"),
         day("2024-03-11", 2).replace(b",200,", b",,")],
        # Windows line ends, a byte-order mark, every column empty.
        [day("2024-03-07", 2).replace(b"\n", b"\r\n"), b"\xef\xbb\xbf" + day("2024-03-08", 2)],
        [(HEAD + "2024-03-08 09:31:00,,,,,,,\n2024-03-08 09:32:00,,,,,,,\n").encode()],
        # Forms that both parsers take, and ones that only pandas takes as numbers.
        [(HEAD + "2024-03-08 09:31:00,-0.5,1,1,.5,007,1,-0\n2024-03-08 09:32:00,1.,1,1,-.25,00,1,12\n").encode()],
        [(HEAD + "2024-03-08 09:31:00,+1,1,1,1e3,inf,1,NaN\n2024-03-08 09:32:00,2,1,1,-inf,NA,1,null\n").encode()],
        # Digits enough that pandas' default float parser and pyarrow's may differ in the last place.
        [(HEAD + "2024-03-08 09:31:00,0.1234567890123457,1,1,125.73022109339331,1,1,1\n").encode()],
        # Other time forms of the first column; date-only files.
        [b"datetime,close\n2024-03-08T10:00,1\n2024-03-08T10:05,2\n"],
        [b"date,close,volume\n2024-03-01,1.5,7\n2024-03-04,2.5,9\n"],
        [b"date,close\n20240305,1\n20240306,2\n"],
        # Two layouts in one list: read as two parts, columns joined as concat joins them.
        [day("2024-03-07", 2), b"datetime,close,num_trds,volume\n2024-03-08 10:00:00,3,4,5\n", day("2024-03-11", 1)],
    ],
    ids=["one", "three-days", "empty-and-unterminated", "int-to-float", "crlf-bom", "empty-rows", "plain-forms",
         "pandas-only-forms", "long-digits", "t-separator", "dates", "compact-dates", "two-layouts"],
)
def test_joined_read_equals_reading_file_by_file(engine, blobs):
    parts = joined(blobs)
    assert all(p.frame is not None for p in parts)
    got = pd.concat([p.frame for p in parts if len(p.frame)])
    pd.testing.assert_frame_equal(got, one_by_one(blobs))


@pytest.mark.parametrize(
    "odd",
    [
        b'datetime,close\n"2024-03-08 10:00:00",1\n',  # quotes
        b"datetime,close\n2024-03-08 10:00:00,1\n\n2024-03-08 10:01:00,2\n",  # blank line
        b"datetime,close\n2024-03-08 10:00:00,1\n   \n",  # a line of blanks
        b"datetime,close\n2024-03-08 10:00:00,1,9\n",  # more fields than the header
        b"datetime,close,volume\n2024-03-08 10:00:00,1\n",  # fewer: a torn line
        b"datetime,close\n2024-03-08 10:00:00,1\r2024-03-08 10:01:00,2\n",  # a lone carriage return
        b"datetime,close\n2024-03-08 10:00:00,1\x00\n",  # NUL
        b"datetime,close,close\n2024-03-08 10:00:00,1,2\n",  # repeated column name
        b"datetime, close\n2024-03-08 10:00:00,1\n",  # a name with a blank
        b"close,datetime\n1,2024-03-08 10:00:00\n",  # time column not first
        b"datetime,close\n2024-03-08 10:00:00+08:00,1\n",  # offset
        b"datetime,close\n2024-03-08 10:00:00.5,1\n",  # fraction
        b"datetime,close\n 2024-03-08 10:00:00,1\n",  # padded time
        b"datetime,close\n2024-02-30 10:00:00,1\n",  # no such day
        b"datetime,close\n2024-03-08 24:00:00,1\n",  # no such hour
        b"datetime,close\n1600-03-08 10:00:00,1\n",  # outside nanosecond timestamps
        b"datetime,close\n2024-03-08 10:00:00,1\n2024-03-08 10:01,2\n",  # a second form
        b"datetime,close\n2024-03-08 10:00:00,abc\n",  # text
        b"datetime,close\n2024-03-08 10:00:00,True\n",  # a bool
        b"datetime,close\n2024-03-08 10:00:00,0x10\n",  # hex, which pyarrow would read
        b"datetime,close\n2024-03-08 10:00:00,9223372036854775808\n",  # beyond int64
        b"datetime,close\n2024-03-08 10:00:00,\xff\n",  # not UTF-8 text
        b"",  # empty
        b"datetime,close\n",  # header only, alone: nothing to tell the columns' types
    ],
)
def test_odd_files_are_left_to_the_file_by_file_reader(engine, odd):
    good = day("2024-03-07", 2)
    parts = joined([good, odd, good])
    declined = [p for p in parts if p.frame is None]
    assert declined, "an odd file must never be read by the joined path"
    assert all(p.frame is None or len(p.frame) == 2 * p.count for p in parts)


def test_files_holding_minus_zero_are_not_read_together(engine):
    # -0 is 0 in the first file's column of whole numbers, but -0.0 in a column joined with the second's decimals.
    blobs = [b"datetime,close\n2024-03-08 10:00:00,-0\n", b"datetime,close\n2024-03-11 10:00:00,0.5\n"]
    assert [p.frame for p in joined(blobs)] == [None]
    assert [p.frame is not None for p in joined(blobs[:1])] == [True]


def test_only_the_wanted_columns_are_converted(engine):
    schema = _csvread.Schema(time_columns=("datetime",), columns=("close",))
    # A bad cell in a column nobody asked for is not looked at.
    blob = b"datetime,close,turnover\n2024-03-08 10:00:00,1.5,n/a!\n"
    (part,) = joined([blob], schema)
    assert list(part.frame.columns) == ["close"]
    assert part.frame["close"].tolist() == [1.5]
    (none,) = joined([b"datetime,open\n2024-03-08 10:00:00,1\n"], schema)
    assert none.frame.shape == (1, 0)
    assert list(none.frame.index) == [pd.Timestamp("2024-03-08 10:00")]


@pytest.mark.skipif(not HAVE_ARROW, reason="pyarrow is not installed")
def test_both_parsers_give_identical_frames(monkeypatch):
    rng = np.random.default_rng(3)
    blobs = []
    for d in range(1, 20):
        text = HEAD + "".join(
            f"2024-03-{d:02d} 10:{m:02d}:00,{rng.integers(1, 10**6) / 100:.2f},1,1,"
            f"{'' if rng.random() < 0.05 else round(rng.standard_normal() * 1000, 4)},{rng.integers(0, 10**9)},"
            f"1,{rng.integers(0, 500)}\n"
            for m in range(60)
        )
        blobs.append(text.encode())
    frames = {}
    for arrow in (True, False):
        monkeypatch.setattr(_csvread, "USE_ARROW", arrow)
        frames[arrow] = pd.concat([p.frame for p in _csvread.read_files(blobs, SCHEMA)])
    pd.testing.assert_frame_equal(frames[True], frames[False])
    pd.testing.assert_frame_equal(frames[False], one_by_one(blobs))


# -- large files, block by block -------------------------------------------------------------------------------------


def daily_text(days, volume=lambda k: str(k)):
    lines = ["date,open,close,volume"]
    for k, d in enumerate(days):
        lines.append(f"{d:%Y-%m-%d},{k / 4},{k / 8},{volume(k)}")
    return ("\n".join(lines) + "\n").encode()


def read_blocks(tmp_path, data, first, last, block=64):
    path = tmp_path / "ohlcv.csv"
    path.write_bytes(data)
    schema = _csvread.Schema(time_columns=("date",), columns=("open", "close", "volume"))
    fd = os.open(path, os.O_RDONLY)
    try:
        old, _csvread.BLOCK_BYTES = _csvread.BLOCK_BYTES, block
        try:
            return _csvread.read_blocks(
                fd, schema, lambda t: np.asarray((t >= pd.Timestamp(first)) & (t <= pd.Timestamp(last)))
            )
        finally:
            _csvread.BLOCK_BYTES = old
    finally:
        os.close(fd)


@pytest.mark.parametrize("block", [64, 1000, 1 << 20])
def test_blocks_keep_the_rows_in_range_with_the_whole_files_dtypes(engine, tmp_path, block):
    days = pd.date_range("2020-01-01", periods=400)
    # One volume written as a decimal, far outside the range: the whole file's column is float.
    data = daily_text(days, volume=lambda k: "5.5" if k == 399 else str(k * 10))
    part = read_blocks(tmp_path, data, "2020-02-01", "2020-02-10", block)
    whole = pd.read_csv(io.BytesIO(data), dtype={"date": str})
    whole.index = pd.DatetimeIndex(pd.to_datetime(whole.pop("date")), name="date")
    expected = whole.loc["2020-02-01":"2020-02-10"]
    pd.testing.assert_frame_equal(part.frame, expected)
    assert part.frame["volume"].dtype == np.float64
    # Nothing in range: no rows, the same columns and dtypes.
    empty = read_blocks(tmp_path, data, "2030-01-01", "2030-01-02", block)
    assert empty.frame.shape == (0, 3)
    assert list(empty.frame.dtypes) == list(whole.dtypes)


@pytest.mark.parametrize(
    "spoil",
    [
        lambda text: text.replace(b"2020-12-01", b"2020-12-01 00:00:00"),  # another form further down
        lambda text: text.replace(b"2020-12-01,", b"2020-12-01,x"),  # a bad cell far from the range
        lambda text: text + b'2021-06-01,"1",1,1\n',  # quotes at the end
        # -0: 0 in its block of whole numbers, -0.0 in the file's column, made decimal far from it.
        lambda text: text.replace(b",0\n", b",-0\n", 1).replace(b",399\n", b",399.5\n"),
    ],
)
def test_blocks_decline_files_the_whole_file_reader_must_judge(engine, tmp_path, spoil):
    data = spoil(daily_text(pd.date_range("2020-01-01", periods=400)))
    assert read_blocks(tmp_path, data, "2020-02-01", "2020-02-10") is None


# -- tasks -----------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("workers", [1, 4])
def test_tasks_keep_their_order_and_report_progress_on_the_callers_thread(workers):
    calls = []
    caller = threading.get_ident()

    def progress(done, total):
        calls.append((done, total, threading.get_ident()))

    def task(k):
        time.sleep(0.01 * (5 - k))  # later tasks finish first
        return k

    results = _pool.run_tasks([lambda k=k: task(k) for k in range(5)], [1, 2, 3, 4, 5],
                                 progress=progress, workers=workers)
    assert results == [0, 1, 2, 3, 4]
    assert calls[0][:2] == (0, 15) and calls[-1][:2] == (15, 15)
    assert [c[0] for c in calls] == sorted(c[0] for c in calls)
    assert {c[2] for c in calls} == {caller}


@pytest.mark.parametrize("workers", [1, 4])
def test_the_first_failing_task_in_order_decides_the_error(workers):
    started = []

    def task(k):
        started.append(k)
        if k == 1:
            time.sleep(0.05)
            raise ValueError("task 1")
        if k == 2:
            raise KeyError("task 2")
        return k

    with pytest.raises(ValueError, match="task 1"):
        _pool.run_tasks([lambda k=k: task(k) for k in range(4)], [1] * 4, workers=workers)
    if workers == 1:
        assert started == [0, 1]


@pytest.mark.parametrize("progress", [None, lambda done, total: None], ids=["no-progress", "progress"])
def test_tasks_after_a_failing_one_are_not_started(progress):
    started = []

    def task(k):
        started.append(k)
        if k == 0:
            raise ValueError("task 0")
        time.sleep(0.05)
        return k

    with pytest.raises(ValueError, match="task 0"):
        _pool.run_tasks([lambda k=k: task(k) for k in range(10)], [1] * 10, progress=progress, workers=2)
    assert set(started) <= {0, 1}  # task 1 may have been running beside task 0 already


def test_a_failing_progress_callback_stops_the_work():
    def progress(done, total):
        if done:
            raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        _pool.run_tasks([lambda: 1, lambda: 2], [1, 1], progress=progress, workers=2)


@pytest.mark.parametrize("progress", [None, lambda done, total: None], ids=["no-progress", "progress"])
@pytest.mark.parametrize("step", ["take", "end"])
def test_a_workers_failure_outside_its_task_ends_the_call_with_that_error(monkeypatch, step, progress):
    def out_of_memory(*args):
        raise MemoryError("worker bookkeeping")

    monkeypatch.setattr(_pool._Workers, step, out_of_memory)
    outcome = []

    def call():
        try:
            _pool.run_tasks([lambda: 1, lambda: 2, lambda: 3], [1] * 3, progress=progress, workers=2,
                            name="pelorin-dying")
        except BaseException as exc:
            outcome.append(exc)

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    caller.join(60)  # bounds a hang only
    assert not caller.is_alive(), "run_tasks kept waiting for a dead worker"
    assert len(outcome) == 1 and type(outcome[0]) is MemoryError and str(outcome[0]) == "worker bookkeeping"
    assert not [t for t in threading.enumerate() if t.name.startswith("pelorin-dying")]


@pytest.mark.parametrize(("value", "error"), [(0, ValueError), (-1, ValueError), (True, TypeError),
                                              (2.0, TypeError), ("4", TypeError)])
def test_worker_counts_are_checked(value, error):
    with pytest.raises(error, match="max_workers must be None or a positive int"):
        _pool.check_workers(value, _csvread.default_workers())
    assert _pool.check_workers(None, _csvread.default_workers()) == _csvread.default_workers() >= 1
    assert _pool.check_workers(3, 1) == 3
