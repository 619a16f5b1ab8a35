"""localcsv with hard files: odd headers, odd dates, duplicate times, files without line ends; both read paths."""

import importlib.util

import pandas as pd
import pytest

from pelorin_data.vendors import localcsv
from pelorin_data.vendors.localcsv import csvread as _csvread

HAVE_ARROW = importlib.util.find_spec("pyarrow") is not None
DAILY_HEADER = "date,open,high,low,close,volume"
MINUTE_HEADER = "datetime,open,high,low,close,volume"


@pytest.fixture(params=[True, False], ids=["pyarrow", "pandas"])
def engine(request, monkeypatch):
    if request.param and not HAVE_ARROW:
        pytest.skip("pyarrow is not installed")
    monkeypatch.setattr(_csvread, "USE_ARROW", request.param)
    return request.param


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def read(root, folder, tickers=("T",), flds=("PX_LAST", "PX_VOLUME"), **params):
    return localcsv.get_historical_data(tickers=list(tickers), flds=list(flds), csv_path=str(root / folder), **params)


def daily_rows(days, header=DAILY_HEADER):
    return header + "\n" + "".join(f"{d},1,2,0.5,{k + 1}.5,{100 * (k + 1)}\n" for k, d in enumerate(days))


DAYS = ["2024-03-04", "2024-03-05", "2024-03-06"]


# -- headers in another case or padded --------------------------------------------------------------------------


@pytest.mark.parametrize("header", [
    "date,open,high,low,Close,Volume",
    "Date, open , high,low, close,VOLUME",
    " DATE ,open,high,low,close ,volume",
])
def test_a_daily_header_in_another_case_or_padded_reads_as_written(tmp_path, engine, header):
    write(tmp_path, "K_1D/T/ohlcv.csv", daily_rows(DAYS))
    write(tmp_path, "odd/K_1D/T/ohlcv.csv", daily_rows(DAYS, header))
    expected = read(tmp_path, "K_1D", start=DAYS[0], end=DAYS[-1])
    got = read(tmp_path, "odd/K_1D", start=DAYS[0], end=DAYS[-1])
    pd.testing.assert_frame_equal(got, expected)
    assert got.notna().all().all()


@pytest.mark.parametrize("header", ["DateTime,open,high,low,Close,volume", " datetime,open,high,low, close ,volume"])
def test_an_intraday_header_in_another_case_or_padded_reads_as_written(tmp_path, engine, header):
    rows = "".join(f"2024-03-0{d} 10:0{m},1,2,0.5,{d}.{m},{m}00\n" for d in (4, 5) for m in (1, 2))
    for folder, head in (("K_1M", MINUTE_HEADER), ("odd/K_1M", header)):
        for d in (4, 5):
            day_rows = "".join(line + "\n" for line in rows.splitlines() if line.startswith(f"2024-03-0{d}"))
            write(tmp_path, f"{folder}/T/2024030{d}.csv", head + "\n" + day_rows)
    expected = read(tmp_path, "K_1M", start="2024-03-04", end="2024-03-05")
    got = read(tmp_path, "odd/K_1M", start="2024-03-04", end="2024-03-05")
    pd.testing.assert_frame_equal(got, expected)
    assert got.shape == (8, 1) and got.notna().all().all()


@pytest.mark.parametrize("header, first, second", [
    ("date,open,high,low,close,Close,volume", "close", "Close"),
    ("date,open,high,low,close,volume, volume", "volume", " volume"),
    ("date,Date,open,high,low,close,volume", "date", "Date"),
])
def test_a_header_with_two_spellings_of_one_column_is_refused_naming_both(tmp_path, engine, header, first, second):
    width = header.count(",") + 1
    write(tmp_path, "K_1D/T/ohlcv.csv", header + "\n" + "2024-03-04" + ",1" * (width - 1) + "\n")
    message = (rf"ohlcv\.csv' \(ticker 'T'\) has columns '{first}' and '{second}', which both spell "
               rf"'{first.strip().lower()}' \(names are matched ignoring case and surrounding spaces\); keep one$")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, "K_1D", start="2024-03-04", end="2024-03-04")
