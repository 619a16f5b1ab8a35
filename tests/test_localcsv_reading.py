"""localcsv at scale: joined, parallel and block reads give the very frames of reading file by file; progress."""

import importlib.util
import threading

import numpy as np
import pandas as pd
import pytest

from pelorin_data.api import sample_data_path
from pelorin_data.vendors import localcsv
from pelorin_data.vendors.localcsv import csvread as _csvread
from pelorin_data.vendors.localcsv import read as _read

HAVE_ARROW = importlib.util.find_spec("pyarrow") is not None
FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]


def minute_tree(root):
    """Three tickers over eight days: two layouts, int and float columns, gaps, an empty day, odd files."""
    rng = np.random.default_rng(11)
    days = pd.bdate_range("2024-03-04", periods=8)
    for t, ticker in enumerate(["HK.00001", "HK.00002", "US.ODD"]):
        folder = root / "K_1M" / ticker
        folder.mkdir(parents=True)
        for k, d in enumerate(days):
            count = "num_ticks" if t == 1 else "num_trds"
            lines = [f"datetime,open,high,low,close,volume,turnover,{count}"]
            for m in range(0 if k == 3 and t == 0 else 40):
                minute = 9 * 60 + 31 + m + (t * 3)
                vol = "" if (t == 2 and m == 7) else str(int(rng.integers(1, 500)) * 100)
                lines.append(f"{d:%Y-%m-%d} {minute // 60:02d}:{minute % 60:02d}:00,{rng.integers(1, 999) / 10},"
                             f"{rng.integers(1, 999) / 10},{rng.integers(1, 999) / 10},{rng.integers(1, 999) / 10},"
                             f"{vol},{rng.integers(1, 9999)},{rng.integers(1, 99)}")
            text = "\n".join(lines) + "\n"
            if t == 2 and k == 5:
                text = text.replace(":00,", ",")  # HH:MM times in one file
            if t == 2 and k == 6:
                text = text.replace("\n", "\r\n", 3).replace("open", '"open"')  # quotes: read file by file
            (folder / f"{d:%Y%m%d}.csv").write_text(text)
    return str(root / "K_1M")


def daily_tree(root):
    rng = np.random.default_rng(5)
    days = pd.date_range("2015-01-01", "2024-12-31")
    close = np.round(rng.uniform(1, 100, len(days)), 2)
    volume = rng.integers(1, 10**6, len(days)).astype(str).astype(object)
    volume[17] = "12.5"  # a decimal far outside the range asked for: the column is float throughout
    text = "date,open,high,low,close,volume,num_trds,turnover\n" + "".join(
        f"{d:%Y-%m-%d},{c},{c},{c},{c},{v},{k % 97},{c * 3}\n" for k, (d, c, v) in enumerate(zip(days, close, volume))
    )
    for ticker in ("A", "B"):
        (root / "K_1D" / ticker).mkdir(parents=True)
        (root / "K_1D" / ticker / "ohlcv.csv").write_text(text)
    return str(root / "K_1D")


def file_by_file(monkeypatch):
    """Every file read on its own by the channel's own file reader."""
    monkeypatch.setattr(
        _csvread, "read_files", lambda blobs, schema: [_csvread.Part(i, 1, None) for i in range(len(blobs))]
    )
    monkeypatch.setattr(_csvread, "read_blocks", lambda fd, schema, keep: None)


def same(a, b):
    pd.testing.assert_frame_equal(a, b)
    assert a.attrs == b.attrs


CASES = [
    dict(start="2024-03-05", end="2024-03-12"),
    dict(start="2024-03-04 09:45", end="2024-03-13 09:50", output_tz="UTC", exchange_tz="Asia/Hong_Kong"),
    dict(start="2024-03-04", end="2024-03-13", return_ohlcv=True, bar_convention="start"),
]


@pytest.mark.parametrize("params", CASES, ids=["range", "utc", "long-start"])
def test_minute_frames_equal_reading_file_by_file(tmp_path, monkeypatch, params):
    root = minute_tree(tmp_path)
    args = dict(tickers=["HK.00001", "HK.00002", "US.ODD"], flds=FIELDS, csv_path=root, **params)
    fast = localcsv.get_historical_data(**args)
    narrow = localcsv.get_historical_data(**args, max_workers=1)
    monkeypatch.setattr(_csvread, "MIN_FILES_PER_READ", 1)
    monkeypatch.setattr(_csvread, "MAX_FILES_PER_READ", 3)
    chunked = localcsv.get_historical_data(**args, max_workers=4)
    file_by_file(monkeypatch)
    slow = localcsv.get_historical_data(**args)
    for frame in (fast, narrow, chunked):
        same(frame, slow)
    assert fast.shape[0] > 0


@pytest.mark.parametrize(("start", "end"), [("2020-02-01", "2020-02-29"), ("2010-01-01", "2030-01-01"),
                                            ("1990-01-01", "1990-12-31")])
def test_daily_frames_read_block_by_block_equal_reading_whole_files(tmp_path, monkeypatch, start, end):
    root = daily_tree(tmp_path)
    args = dict(tickers=["A", "B"], flds=FIELDS, start=start, end=end, csv_path=root)
    monkeypatch.setattr(_csvread, "BLOCK_BYTES", 4096)
    blocks = frame_or_refusal(args)
    file_by_file(monkeypatch)
    whole = frame_or_refusal(args)
    if start == "1990-01-01":
        # Before every file's first day: both readers refuse alike, naming both tickers.
        assert blocks == whole == f"Channel `localcsv` has no daily bars between {start} and {end} for 'A', 'B'"
        return
    same(blocks, whole)
    assert blocks.loc["PX_VOLUME"].dtypes.tolist() == [np.float64, np.float64]


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
@pytest.mark.parametrize(("start", "end"), [("2020-02-01", "2020-02-29"), ("2015-01-01", "2024-12-31")])
def test_the_compiled_reader_reads_a_daily_files_days_in_any_row_order(tmp_path, monkeypatch, order, start, end):
    root = daily_tree(tmp_path)
    if order == "shuffled":  # each row is kept by its own day: none is dropped, none read twice
        for ticker in ("A", "B"):
            path = tmp_path / "K_1D" / ticker / "ohlcv.csv"
            head, *rows = path.read_text().splitlines(keepends=True)
            np.random.default_rng(3).shuffle(rows)
            path.write_text(head + "".join(rows))
    args = dict(tickers=["A", "B"], flds=FIELDS, start=start, end=end, csv_path=root)
    monkeypatch.setattr(_csvread, "read_blocks", lambda fd, schema, keep: pytest.fail("the block reader read it"))
    wide = localcsv.get_historical_data(**args)
    long = localcsv.get_historical_data(**args, return_ohlcv=True)
    one = localcsv.get_historical_data(**args, max_workers=1)
    file_by_file(monkeypatch)
    monkeypatch.setattr(_read, "COMPILED", False)
    same(wide, localcsv.get_historical_data(**args))
    same(one, wide)
    same(long, localcsv.get_historical_data(**args, return_ohlcv=True))
    # The decimal far outside the range makes volume float throughout; the trade count stays whole.
    assert long["volume"].dtype == np.float64 and long["num_trds"].dtype == np.int64


def frame_or_refusal(args):
    try:
        return localcsv.get_historical_data(**args)
    except ValueError as exc:
        return str(exc)


@pytest.mark.skipif(not HAVE_ARROW, reason="pyarrow is not installed")
@pytest.mark.parametrize("layout", ["sample-minutes", "sample-daily", "synthetic-minutes", "synthetic-minutes-cut",
                                    "synthetic-daily"])
def test_the_compiled_reader_pyarrow_and_pandas_give_identical_frames(tmp_path, monkeypatch, layout):
    if layout == "sample-minutes":
        args = dict(tickers=["FUT.CBOT.ZC", "HK.00700"], start="2024-03-07", end="2024-03-11",
                    csv_path=f"{sample_data_path()}/K_1M", output_tz="UTC")
    elif layout == "sample-daily":
        args = dict(tickers=["000001.SZ", "600000.SH", "FUT.CBOT.ZC", "HK.00700", "US.AAPL"], start="2024-01-01",
                    end="2024-12-31", csv_path=f"{sample_data_path()}/K_1D")
    elif layout == "synthetic-minutes":
        args = dict(tickers=["HK.00001", "HK.00002", "US.ODD"], start="2024-03-01", end="2024-03-31",
                    csv_path=minute_tree(tmp_path))
    elif layout == "synthetic-minutes-cut":  # the range keeps part of each ticker's rows
        args = dict(tickers=["HK.00001", "HK.00002", "US.ODD"], start="2024-03-04 09:45", end="2024-03-12 09:50",
                    csv_path=minute_tree(tmp_path))
    else:
        monkeypatch.setattr(_csvread, "BLOCK_BYTES", 4096)
        args = dict(tickers=["A", "B"], start="2019-06-01", end="2021-06-01", csv_path=daily_tree(tmp_path))
    monkeypatch.setattr(_csvread, "USE_ARROW", True)
    compiled = localcsv.get_historical_data(flds=FIELDS, **args)
    long = localcsv.get_historical_data(flds=FIELDS, return_ohlcv=True, **args)
    monkeypatch.setattr(_read, "COMPILED", False)
    arrow = localcsv.get_historical_data(flds=FIELDS, **args)
    monkeypatch.setattr(_csvread, "USE_ARROW", False)
    plain = localcsv.get_historical_data(flds=FIELDS, **args)
    same(arrow, plain)
    same(compiled, plain)
    pd.testing.assert_frame_equal(long, localcsv.get_historical_data(flds=FIELDS, return_ohlcv=True, **args))
    assert arrow.shape[0] > 0


@pytest.mark.parametrize("workers", [None, 1, 3])
def test_progress_counts_files_on_the_callers_thread(tmp_path, monkeypatch, workers):
    root = minute_tree(tmp_path)
    monkeypatch.setattr(_csvread, "MIN_FILES_PER_READ", 2)
    calls = []
    localcsv.get_historical_data(
        ["HK.00001", "HK.00002"], ["PX_LAST"], "2024-03-05", "2024-03-07", root, max_workers=workers,
        progress=lambda done, total: calls.append((done, total, threading.get_ident())),
    )
    # Two tickers, three days each plus a spare day on either side.
    assert calls[0][:2] == (0, 10) and calls[-1][:2] == (10, 10)
    assert [c[0] for c in calls] == sorted(c[0] for c in calls)
    assert {c[2] for c in calls} == {threading.get_ident()}
    daily = []
    localcsv.get_historical_data(["A", "B"], ["PX_LAST"], "2020-01-01", "2020-01-31", daily_tree(tmp_path),
                                 progress=lambda done, total: daily.append((done, total)))
    assert daily[0] == (0, 2) and daily[-1] == (2, 2)


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        (dict(progress="yes"), TypeError, "progress must be None or a callable"),
        (dict(max_workers=0), ValueError, "max_workers must be None or a positive int"),
        (dict(max_workers=2.5), TypeError, "max_workers must be None or a positive int"),
    ],
)
def test_bad_progress_and_worker_arguments_are_refused_before_reading(tmp_path, kwargs, error, text):
    with pytest.raises(error, match=text):
        localcsv.get_historical_data(["A"], ["PX_LAST"], "2024-03-01", "2024-03-02", str(tmp_path / "K_1M"), **kwargs)


def test_an_error_in_progress_propagates(tmp_path):
    root = minute_tree(tmp_path)

    def progress(done, total):
        if done:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        localcsv.get_historical_data(["HK.00001"], ["PX_LAST"], "2024-03-05", "2024-03-07", root, progress=progress)
