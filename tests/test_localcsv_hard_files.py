"""localcsv with hard files: odd headers, odd dates, duplicate times, files without line ends; both read paths."""

import importlib.util
import os
import re
import time

import numpy as np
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


def test_a_year_past_the_span_beside_nanoseconds_in_another_file_names_its_file(tmp_path, engine):
    # pandas 3 reads each file's times at the unit they need; joined, nanoseconds cannot hold the year 2300.
    write(tmp_path, "K_1M/T/20240307.csv", f"{MINUTE_HEADER}\n2300-01-01 00:00:00,1,2,0.5,1.5,100\n")
    write(tmp_path, "K_1M/T/20240308.csv", f"{MINUTE_HEADER}\n2024-03-08 09:31:00.123456789,1,2,0.5,2.5,7\n")
    got = read(tmp_path, "K_1M", start="2024-03-07", end="2024-03-08")
    assert got["T"].tolist() == [2.5, 7]
    with pytest.raises(ValueError, match=r"20240307\.csv'.*: (column 'datetime' )?data row 1 holds '?2300-01-01 "
                                         r"00:00:00'?, outside the times pandas can hold"):
        read(tmp_path, "K_1M", start="1500-01-01", end="2400-01-01")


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


@pytest.mark.parametrize("folder, name, header, first, bad", [
    ("K_1M", "20240308.csv", MINUTE_HEADER, "2024-03-08 09:31:00", "2024-3-8 9:32:00"),
    ("K_1M", "20240308.csv", MINUTE_HEADER, "2024-03-08 09:31", "2024-03-08 9:32"),
    ("K_1M", "20240308.csv", MINUTE_HEADER, "2024-03-08 09:31:00+08:00", "2024-03-08 09:32:0+08:00"),
    ("K_1D", "ohlcv.csv", DAILY_HEADER, "2024-03-07", "2024-3-8"),
])
def test_a_time_without_zero_padding_after_the_first_row_is_refused(tmp_path, engine, folder, name, header, first,
                                                                      bad):
    write(tmp_path, f"{folder}/T/{name}", f"{header}\n{first},1,2,0.5,1.5,100\n{bad},1,2,0.5,1.5,100\n")
    message = (rf"{name}' \(ticker 'T'\): column '{header.split(',')[0]}' data row 2 holds '{re.escape(bad)}', not in "
               rf"the form of its first row '{re.escape(first)}'; times are written")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, folder, start="2024-03-07", end="2024-03-08")


@pytest.mark.parametrize("first, bad", [
    ("2024-03-08 09:31:00", "2024-03-08 09:31:60"),
    ("2024-03-08 23:58:00", "2024-03-08 23:59:60"),
    ("2024-03-08 09:31:60", "2024-03-08 09:32:00"),
    ("2024-03-08 09:31:00+08:00", "2024-03-08 09:31:60+08:00"),
    ("2024-03-08T09:31:00.5", "2024-03-08T09:31:60.5"),
])
def test_a_second_of_60_is_no_time(tmp_path, engine, first, bad):
    write(tmp_path, "K_1M/T/20240308.csv", f"{MINUTE_HEADER}\n{first},1,2,0.5,1.5,100\n{bad},1,2,0.5,1.5,100\n")
    row = 1 if first.endswith(":60") else 2
    value = first if row == 1 else bad
    message = (rf"20240308.csv' \(ticker 'T'\): column 'datetime' data row {row} holds '{re.escape(value)}', which "
               r"is not a "
               r"calendar date and time \(no such day, month, hour or minute\)$")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, "K_1M", start="2024-03-08", end="2024-03-09")


CUT = "a row cut short: a file still being written?"
COMMA = "a comma at the end of the line?"
TORN = "2024-03-08 09:32:00,388.53,2,0.5,38"  # the last line of a file being appended to


@pytest.mark.parametrize("folder, name, header, rows, line, cells, why", [
    ("K_1M", "20240308.csv", MINUTE_HEADER, ["2024-03-08 09:31:00,1,2,0.5,1.5,100", TORN], 3, 5, CUT),
    ("K_1M", "20240308.csv", '"datetime",open,high,low,close,volume', ["2024-03-08 09:31:00,1,2,0.5,1.5"], 2, 5, CUT),
    # Lines blank or of blanks, which pandas skips, are no rows cut short.
    ("K_1D", "ohlcv.csv", DAILY_HEADER, ["2024-03-07,1,2,0.5,1.5,100", "", "  ", "\t", "2024-03-08,1,2"], 6, 3, CUT),
    ("K_1M", "20240308.csv", MINUTE_HEADER, ["2024-03-08 09:31:00,1,2,0.5,1.5,100,", "2024-03-08 09:32:00,1,2,0,1,7,"],
     2, 7, COMMA),
    ("K_1D", "ohlcv.csv", DAILY_HEADER, ["2024-03-07,1,2,0.5,1.5,100,", "2024-03-08,1,2,0.5,1.5,100,"], 2, 7, COMMA),
], ids=["torn-last-line", "short-quoted-file", "short-daily-after-blank", "trailing-commas", "daily-trailing-commas"])
def test_a_row_with_another_count_of_cells_than_the_header_names_is_refused(tmp_path, engine, folder, name, header,
                                                                           rows, line, cells, why):
    path = write(tmp_path, f"{folder}/T/{name}", header + "\n" + "\n".join(rows) + "\n")
    message = (f"File {str(path)!r} (ticker 'T') is not a readable CSV file: line {line} holds {cells} cells where "
               f"the header names 6 ({why})")
    with pytest.raises(ValueError) as err:
        read(tmp_path, folder, start="2024-03-07", end="2024-03-08")
    assert str(err.value) == message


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


@pytest.mark.parametrize("output_tz", [None, "UTC"])
@pytest.mark.parametrize("offset_first", [False, True])
def test_a_time_in_two_day_files_one_with_an_offset_names_both_files(tmp_path, engine, output_tz, offset_first):
    def rows(times, offset):
        return MINUTE_HEADER + "\n" + "".join(f"{t}{offset},1,2,0.5,1.5,100\n" for t in times)

    # The later file repeats a time of the earlier one; one of the two writes its offset.
    write(tmp_path, "K_1M/HK.1/20240304.csv", rows(["2024-03-04 10:00", "2024-03-04 10:01"],
                                                   "+08:00" if offset_first else ""))
    write(tmp_path, "K_1M/HK.1/20240305.csv", rows(["2024-03-04 10:01", "2024-03-05 10:00"],
                                                   "" if offset_first else "+08:00"))
    first, second = (str(tmp_path / "K_1M" / "HK.1" / name) for name in ("20240304.csv", "20240305.csv"))
    message = (rf"^Ticker 'HK\.1': bar time 2024-03-04 10:01:00 is written in two files, '{first}' and '{second}'; "
               r"each bar belongs to one day file$")
    with pytest.raises(ValueError, match=message):
        read(tmp_path, "K_1M", tickers=["HK.1"], start="2024-03-04", end="2024-03-05", output_tz=output_tz,
             exchange_tz="Asia/Hong_Kong")


@pytest.mark.parametrize("output_tz", [None, "UTC"])
def test_a_day_file_two_days_past_the_range_is_not_opened(tmp_path, engine, output_tz):
    write(tmp_path, "K_1M/T/20240307.csv", _minutes("2024-03-07", ["10:00", "10:01"]))
    write(tmp_path, "K_1M/T/20240309.csv", "")
    got = read(tmp_path, "K_1M", start="2024-03-07", end="2024-03-07", output_tz=output_tz,
               exchange_tz="Asia/Hong_Kong")
    assert len(got) == 4  # two fields, two bars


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


# -- numbers as written -----------------------------------------------------------------------------------------

# Shortest round-trip reprs (pandas' to_csv), exponents, signs and bare points: pandas 2's default float parser
# gives another double than the text names for about one 17-digit repr in eight.
WRITTEN = [repr(float(v)) for v in np.random.default_rng(7).uniform(1, 200, 300)] + [
    "1e-06", "1.5E+3", "+1.25", "-.5", ".5", "5.", "0.1234567890123456789", "1e-0000005", "-0.0"]


@pytest.mark.parametrize("folder", ["K_1D", "K_1M"])
def test_numbers_are_the_doubles_their_text_names(tmp_path, engine, folder):
    start = pd.Timestamp("2024-03-04")
    if folder == "K_1D":
        times = [(start + pd.Timedelta(days=k)).strftime("%Y-%m-%d") for k in range(len(WRITTEN))]
        write(tmp_path, "K_1D/T/ohlcv.csv", DAILY_HEADER + "\n" + "".join(
            f"{t},1,2,0.5,{v},100\n" for t, v in zip(times, WRITTEN)))
    else:
        times = [(start + pd.Timedelta(minutes=k + 1)).strftime("%Y-%m-%d %H:%M:%S") for k in range(len(WRITTEN))]
        write(tmp_path, "K_1M/T/20240304.csv", MINUTE_HEADER + "\n" + "".join(
            f"{t},1,2,0.5,{v},100\n" for t, v in zip(times, WRITTEN)))
    got = read(tmp_path, folder, flds=["PX_LAST"], start="2024-03-01", end="2026-12-31")["T"].to_numpy()
    want = np.array([float(v) for v in WRITTEN])
    assert got.view(np.int64).tolist() == want.view(np.int64).tolist()


@pytest.mark.parametrize("cell", [
    "1e-0000005",
    "2.5e0000000000001",
    "1.5e4294967297",   # read as 15.0 by pandas 2.2's to_numeric
    "1e" + "1" * 12,    # a crash of the process in pandas 2.3's
    "1e" + "1" * 12 + "x",
])
def test_a_cell_with_a_long_exponent_is_read_as_float_reads_it_or_refused(tmp_path, engine, cell):
    write(tmp_path, "K_1D/U/ohlcv.csv", f"{DAILY_HEADER}\n2024-03-04,1,2,0.5,{cell},100\n"
                                        f"2024-03-05,1,2,0.5,,100\n")
    try:
        want = float(cell)
    except ValueError:
        want = None
    try:
        got = read(tmp_path, "K_1D", tickers=["U"], flds=["PX_LAST"], start="2024-03-04", end="2024-03-05")
    except ValueError as exc:
        # Too large for a double: pandas 2 refuses it (pandas 3 reads it as inf, as float() does).
        assert want is None or np.isinf(want)
        assert re.search(rf"column 'close' data row 1 holds {re.escape(repr(cell))}, not a number", str(exc))
    else:
        assert got["U"].tolist()[0] == want


# -- a large day file -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("spoiled", [False, True], ids=["plain", "quoted"])
def test_a_large_day_file_is_read_block_by_block_with_the_bars_of_the_whole_file(tmp_path, engine, monkeypatch,
                                                                                 spoiled):
    minutes = [f"{9 + m // 60:02d}:{m % 60:02d}" for m in range(31, 331)]
    text = _minutes("2024-03-05", minutes).replace("1.5,100\n", "1.25,100\n", 1)
    if spoiled:  # quotes: the exact reader's, still from the descriptor
        text = text.replace("datetime", '"datetime"')
    write(tmp_path, "K_1M/T/20240304.csv", _minutes("2024-03-04", ["10:00"]))
    write(tmp_path, "K_1M/T/20240305.csv", text)
    whole = read(tmp_path, "K_1M", start="2024-03-04", end="2024-03-05")
    blocks = []
    real = _csvread.read_blocks
    monkeypatch.setattr(_csvread, "read_blocks", lambda fd, *args: blocks.append(fd) or real(fd, *args))
    monkeypatch.setattr(_csvread, "BLOCK_BYTES", 1 << 10)
    monkeypatch.setattr(_csvread, "LARGE_FILE_BYTES", 4 << 10)
    if engine == "compiled":  # the compiled reader leaves out a file of 32 MiB or more: here, every file
        compiled = _read._daybars.read_day_files
        monkeypatch.setattr(_read, "_daybars", type("LeavesAllOut", (), {"read_day_files": staticmethod(
            lambda fd, names, layouts: compiled(fd, names, dict.fromkeys(layouts)))}))
    got = read(tmp_path, "K_1M", start="2024-03-04", end="2024-03-05")
    assert len(blocks) == 1
    pd.testing.assert_frame_equal(got, whole)


# -- a daily file changed between reads ---------------------------------------------------------------------------


@pytest.mark.parametrize("old, new, outcome", [
    ("2022-03-01,1,2,0.5,", "2022-03-01,1,2,7.5,", 7.5),  # a value of the range, in place
    ("2021-03-01,1,2,0.5,", "2021-03-01,1,2,0.x,", "holds '0.x'"),  # a cell outside the range, no number now
], ids=["value-in-range", "bad-cell-outside"])
def test_a_daily_file_changed_after_a_read_is_read_as_it_now_stands(tmp_path, old, new, outcome):
    # A whole read of a file last changed a while ago lets a later read of this process take only its
    # range's years; the file then rewritten in place, of the same size and with its modification time put
    # back, must still be read as it now stands.
    days = [d.strftime("%Y-%m-%d") for d in pd.bdate_range("2021-01-01", "2023-12-31")]
    path = write(tmp_path, "K_1D/T/ohlcv.csv", daily_rows(days))
    time.sleep(2.1)
    read(tmp_path, "K_1D", start=days[0], end=days[-1])
    assert _read.DAILY_FACTS.get(os.path.realpath(path)) is not None
    stamp = path.stat()
    text = path.read_text()
    assert text.count(old) == 1 and len(old) == len(new)
    path.write_text(text.replace(old, new))
    os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=re.escape(outcome)):
            read(tmp_path, "K_1D", start="2022-01-01", end="2022-12-31", flds=["PX_LOW"])
    else:
        got = read(tmp_path, "K_1D", start="2022-01-01", end="2022-12-31", flds=["PX_LOW"])
        assert got.loc[("PX_LOW", pd.Timestamp("2022-03-01")), "T"] == outcome


def test_daily_files_of_a_header_met_for_the_first_time_are_all_read_by_the_compiled_reader(tmp_path, monkeypatch):
    # The first call of a process meets every file's header unlaid-out: each of those files is read again, none
    # left to the block reader (whose whole-number columns would come back with another dtype).
    tickers = [f"T{k}" for k in range(12)]  # on one worker, three files to a compiled call
    for ticker in tickers:
        write(tmp_path, f"K_1D/{ticker}/ohlcv.csv", daily_rows(DAYS))
    monkeypatch.setattr(_read, "_LAYOUTS", {})
    blocks = []
    real = _csvread.read_blocks
    monkeypatch.setattr(_csvread, "read_blocks", lambda fd, *args: blocks.append(fd) or real(fd, *args))
    got = read(tmp_path, "K_1D", tickers=tickers, start=DAYS[0], end=DAYS[-1], max_workers=1)
    assert blocks == [] and got.shape == (6, 12)
