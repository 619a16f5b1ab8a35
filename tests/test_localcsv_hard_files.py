"""localcsv with hard files: odd headers, odd dates, duplicate times, files without line ends; both read paths."""

import importlib.util
import os
import re

import pandas as pd
import pytest

from pelorin_data.vendors import localcsv
from pelorin_data.vendors.localcsv import csvread as _csvread
from pelorin_data.vendors.localcsv import read as _read

HAVE_ARROW = importlib.util.find_spec("pyarrow") is not None
DAILY_HEADER = "date,open,high,low,close,volume"
MINUTE_HEADER = "datetime,open,high,low,close,volume"


@pytest.fixture(params=["compiled", "pyarrow", "pandas"])
def engine(request, monkeypatch):
    """The reader of day files: the compiled one (files it leaves out go to pyarrow's joined parse), or the
    joined parse by pyarrow or by pandas; daily files always take a joined parse."""
    if request.param == "pyarrow" and not HAVE_ARROW:
        pytest.skip("pyarrow is not installed")
    monkeypatch.setattr(_read, "COMPILED", request.param == "compiled")
    monkeypatch.setattr(_csvread, "USE_ARROW", request.param != "pandas" and HAVE_ARROW)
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


@pytest.mark.parametrize("header", [
    "DateTime,open,high,low,Close,volume",
    " datetime,open,high,low, close ,volume",
    "datetime,open,high,low,Close,Volume",  # the time column as written: only the bar columns to match
])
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


# -- times pandas cannot hold, times that do not exist ---------------------------------------------------------


@pytest.mark.parametrize("far", ["1600-01-01", "2300-01-01", "16000101"])
def test_daily_rows_beyond_the_representable_span_do_not_fail_a_range_within_it(tmp_path, engine, far):
    days = [d.replace("-", "") for d in DAYS] if "-" not in far else DAYS
    rows = [far] + days if far < "2000" else days + [far]
    write(tmp_path, "K_1D/T/ohlcv.csv", daily_rows(rows))
    got = read(tmp_path, "K_1D", start="2024-03-01", end="2024-03-31")
    assert list(got.loc["PX_LAST"].index) == list(pd.to_datetime(DAYS))
    assert list(got.loc["PX_VOLUME", "T"]) == ([200, 300, 400] if far < "2000" else [100, 200, 300])


@pytest.mark.parametrize("far, start, end", [
    ("1600-01-01", "1500-01-01", "2024-12-31"),
    ("2300-01-01", "2024-01-01", "2400-01-01"),
])
def test_a_range_reaching_past_the_representable_span_names_the_row_beyond_it(tmp_path, engine, far, start, end):
    rows = [far] + DAYS if far < "2000" else DAYS + [far]
    write(tmp_path, "K_1D/T/ohlcv.csv", daily_rows(rows))
    row = 1 if far < "2000" else 4
    # Where pandas cannot hold the time the row's text is quoted; where it can (pandas 3), its time.
    message = (rf"ohlcv\.csv'( \(ticker 'T'\))?: (column 'date' )?data row {row} holds '?{far}( 00:00:00)?'?, outside "
               r"the times pandas can hold \(1677-09-21 00:12:43 to 2262-04-11 23:47:16\), and the requested range "
               r"reaches past that edge; ask for a range within it$")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, "K_1D", start=start, end=end)


@pytest.mark.parametrize("folder, name, header, bad, row", [
    ("K_1D", "ohlcv.csv", DAILY_HEADER, "20240230", 2),
    ("K_1D", "ohlcv.csv", DAILY_HEADER, "2024-13-01", 2),
    ("K_1M", "20240304.csv", MINUTE_HEADER, "2024-03-04 24:30", 2),
    ("K_1M", "20240304.csv", MINUTE_HEADER, "2024-02-30 10:00", 2),
])
def test_an_impossible_date_is_named_as_such(tmp_path, engine, folder, name, header, bad, row):
    good = "20240229" if bad.isdigit() else ("2024-03-04 10:00" if ":" in bad else "2024-02-29")
    write(tmp_path, f"{folder}/T/{name}", f"{header}\n{good},1,2,0.5,1.5,100\n{bad},1,2,0.5,1.5,100\n")
    message = (rf"{name}' \(ticker 'T'\): column '{header.split(',')[0]}' data row {row} holds '{bad}', which is "
               r"not a calendar date and time \(no such day, month, hour or minute\)$")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, folder, start="2024-01-01", end="2024-12-31")


def test_a_time_in_another_form_still_says_so(tmp_path, engine):
    write(tmp_path, "K_1D/T/ohlcv.csv", daily_rows(["2024-03-04", "20240305"]))
    with pytest.raises(ValueError, match=r"data row 2 holds '20240305', not in the form of its first row "
                                         r"'2024-03-04'; times are written"):
        read(tmp_path, "K_1D", start="2024-03-01", end="2024-03-31")


# -- one bar time in two files of a ticker ----------------------------------------------------------------------


def _minutes(day, times):
    return MINUTE_HEADER + "\n" + "".join(f"{day} {t},1,2,0.5,1.5,100\n" for t in times)


@pytest.mark.parametrize("output_tz", [None, "UTC"])
@pytest.mark.parametrize("quoted", [False, True], ids=["joined", "file-by-file"])
def test_a_time_in_two_day_files_names_the_ticker_the_time_and_both_files(tmp_path, engine, output_tz, quoted):
    text = _minutes("2024-03-05", ["10:00", "10:01"])
    if quoted:  # quotes send a file to the exact reader
        text = text.replace("datetime", '"datetime"')
    write(tmp_path, "K_1M/HK.1/20240304.csv", _minutes("2024-03-04", ["10:00"]) + "2024-03-05 10:01,1,2,0.5,1.5,9\n")
    write(tmp_path, "K_1M/HK.1/20240305.csv", text)
    first, second = (str(tmp_path / "K_1M" / "HK.1" / name) for name in ("20240304.csv", "20240305.csv"))
    message = (rf"^Ticker 'HK\.1': bar time 2024-03-05 10:01:00 is written in two files, '{first}' and "
               rf"'{second}'; each bar belongs to one day file$")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, "K_1M", tickers=["HK.1"], start="2024-03-04", end="2024-03-05", output_tz=output_tz,
             exchange_tz="Asia/Hong_Kong")


@pytest.mark.parametrize("ticker, zone, day, time, hinted", [
    ("US.X", "America/New_York", "2024-11-03", "01:30", True),   # the hour New York repeats
    ("US.X", "America/New_York", "2024-11-04", "10:30", False),  # a zone with daylight saving, an ordinary hour
    ("HK.1", "Asia/Hong_Kong", "2024-11-03", "01:30", False),    # a zone without daylight saving
])
def test_the_daylight_saving_hint_only_where_the_zone_repeats_the_hour(tmp_path, engine, ticker, zone, day, time,
                                                                        hinted):
    write(tmp_path, f"K_1M/{ticker}/{day.replace('-', '')}.csv", _minutes(day, [time, time]))
    with pytest.raises(ValueError, match=rf"^Duplicate bar time {day} {time}:00 for ticker '{ticker}'(.*)$") as err:
        read(tmp_path, "K_1M", tickers=[ticker], start=day, end=day, exchange_tz=zone)
    assert err.value.args[0].endswith(" (a daylight-saving hour repeats in exchange-local time: ask for "
                                      "output_tz='UTC')") == hinted


# -- files without line ends, NUL tails: linear time, bounded memory ---------------------------------------------

# The child reads one ticker and reports its error and its peak memory; the parent bounds its time.
_BOUNDED_READ = """
import json, resource, sys
from pelorin_data.vendors import localcsv
from pelorin_data.vendors.localcsv import csvread, read
read.COMPILED = sys.argv[1] == "compiled"
csvread.USE_ARROW = sys.argv[1] != "pandas" and csvread.arrow_csv() is not None
try:
    localcsv.get_historical_data(tickers=["T"], flds=["PX_LAST"], start=sys.argv[3], end=sys.argv[4],
                                 csv_path=sys.argv[2])
    error = None
except ValueError as exc:
    error = str(exc)
try:
    # This process image's own high-water mark: ru_maxrss also counts the parent's resident set from
    # before the exec (a pytest worker far into the suite holds hundreds of MiB).
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
except (OSError, StopIteration):
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"error": error, "peak_kib": peak}))
"""
BIG = 2 << 30  # sparse: no disk is used
# Well below the 2 GiB a read that held the whole file would take; AddressSanitizer's shadow memory and
# its unreleased allocations (the sanitizer run preloads it into the child) raise the floor of any read.
PEAK_KIB = (1536 if "libasan" in os.environ.get("LD_PRELOAD", "") else 600) << 10


def bounded_read(csv_path, engine, start, end):
    import json
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", _BOUNDED_READ, engine, str(csv_path), start, end],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report["peak_kib"] < PEAK_KIB, report
    return report["error"]


@pytest.mark.parametrize("folder, name, header, head_rows", [
    ("K_1D", "ohlcv.csv", DAILY_HEADER, ["2024-03-04", "2024-03-05"]),
    ("K_1D", "ohlcv.csv", DAILY_HEADER, []),
    ("K_1M", "20240304.csv", MINUTE_HEADER, ["2024-03-04 10:00", "2024-03-04 10:01"]),
])
def test_a_nul_tail_is_refused_from_the_first_block_that_shows_it(tmp_path, engine, folder, name, header, head_rows):
    path = write(tmp_path, f"{folder}/T/{name}", header + "\n" + "".join(f"{t},1,2,0.5,1.5,100\n" for t in head_rows))
    os.truncate(path, BIG)
    error = bounded_read(tmp_path / folder, engine, "2024-03-04", "2024-03-04")
    assert error == (f"File {str(path)!r} (ticker 'T') is not UTF-8 text: it holds NUL bytes from line "
                     f"{len(head_rows) + 2} (UTF-16, or a binary file?)")


@pytest.mark.parametrize("folder, name, header, times", [
    ("K_1D", "ohlcv.csv", DAILY_HEADER, ["2024-03-04", "2024-03-05"]),
    ("K_1M", "20240304.csv", MINUTE_HEADER, ["2024-03-04 10:00", "2024-03-04 10:01"]),
])
def test_a_byte_that_is_not_utf8_in_a_column_not_asked_for_is_refused(tmp_path, engine, folder, name, header, times):
    # Only PX_LAST is asked for; the bad byte is in the volume column, which no parse of the asked fields converts.
    rows = "".join(f"{t},1,2,0.5,1.5,100\n" for t in times).encode()
    path = tmp_path / folder / "T" / name
    path.parent.mkdir(parents=True)
    path.write_bytes(header.encode() + b"\n" + rows.replace(b",100\n", b",1\xff00\n", 1))
    # The offset is the CSV parser's own (pandas 2 counts from the file's start, pandas 3 from the cell's).
    message = (rf"^File {re.escape(repr(str(path)))} \(ticker 'T'\) is not UTF-8 text \(bad byte at offset \d+\); "
               r"save it as UTF-8 CSV$")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, folder, flds=["PX_LAST"], start="2024-03-04", end="2024-03-05")


@pytest.mark.parametrize("quoted", [False, True], ids=["block-reader", "exact-reader"])
def test_a_daily_file_whose_tail_has_no_line_end_is_refused_naming_the_line(tmp_path, engine, quoted):
    head = DAILY_HEADER.replace("close", '"close"') if quoted else DAILY_HEADER
    path = write(tmp_path, "K_1D/T/ohlcv.csv", head + "\n2024-03-04,1,2,0.5,1.5,100\n")
    with open(path, "ab") as fh:
        for _ in range(64):
            fh.write(b"9" * (1 << 20))  # 64 MiB of one line
    error = bounded_read(tmp_path / "K_1D", engine, "2024-03-04", "2024-03-04")
    assert error == (f"File {str(path)!r} (ticker 'T'): line 3 is longer than 64 KiB, far beyond any bar line "
                     "(a file without line ends: binary, truncated or filled with zeros?)")


@pytest.mark.parametrize("length, refused", [(64 << 10, False), ((64 << 10) + 1, True)])
def test_the_line_limit_is_64_kib(tmp_path, engine, length, refused):
    # A last field padded with spaces to the given length: a sane value, an insane line.
    line = "2024-03-05,1,2,0.5,1.5,100"
    path = write(tmp_path, "K_1D/T/ohlcv.csv", f"{DAILY_HEADER}\n{line.ljust(length)}\n2024-03-06,1,2,0.5,2.5,7\n")
    if refused:
        with pytest.raises(ValueError, match=rf"^File '{re.escape(str(path))}' \(ticker 'T'\): line 2 is longer "
                                             r"than 64 KiB"):
            read(tmp_path, "K_1D", start="2024-03-01", end="2024-03-31")
    else:
        assert list(read(tmp_path, "K_1D", start="2024-03-01", end="2024-03-31")["T"]) == [1.5, 2.5, 100, 7]
