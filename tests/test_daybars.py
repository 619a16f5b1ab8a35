"""The compiled reader of day files: what it takes, what it leaves to the exact reader, what it refuses."""

import os
import time

import numpy as np
import pytest

from pelorin_data.vendors.localcsv import _daybars, csvread

HEAD = b"datetime,open,close,volume\n"
ROWS = b"2024-03-01 09:31:00,1.5,2,100\n2024-03-01 09:32:00,1.25,3,200\n"


@pytest.fixture
def folder(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    yield tmp_path, fd
    os.close(fd)


def header_of(data):
    """A file's header line as the reader finds it: no byte-order mark, no line end."""
    return data.removeprefix(b"\xef\xbb\xbf").split(b"\n", 1)[0].removesuffix(b"\r")


def read(folder, files, columns=(1, 2, 3)):
    """Writes the files (name -> bytes) and reads them in that order, taking ``columns`` of every header."""
    root, fd = folder
    for name, data in files.items():
        (root / name).write_bytes(data)
    headers = {header_of(data) for data in files.values()}
    return _daybars.read_day_files(fd, list(files), {h: columns for h in headers if h.count(b",") >= max(columns)})


def test_plain_files_are_parsed_into_columns_field_after_field(folder):
    got = read(folder, {"a.csv": HEAD + ROWS, "b.csv": HEAD + ROWS.replace(b"-01 ", b"-04 ")})
    assert got["bad"] is None and got["rows"] == [2, 2] and got["form"] == b"dddd-dd-dd dd:dd:dd"
    times = np.frombuffer(got["times"], dtype="datetime64[ns]")
    assert times.tolist() == np.array(["2024-03-01T09:31", "2024-03-01T09:32", "2024-03-04T09:31",
                                       "2024-03-04T09:32"], dtype="datetime64[ns]").tolist()
    values = np.frombuffer(got["values"], dtype=np.float64).reshape(3, 4)
    np.testing.assert_array_equal(values, [[1.5, 1.25, 1.5, 1.25], [2, 3, 2, 3], [100, 200, 100, 200]])
    assert got["whole"] == (False, True, True) and got["int64"] is False and got["rising"] is True
    # The arrays are the caller's own: writable, viewed without a copy.
    assert isinstance(got["values"], bytearray) and np.frombuffer(got["values"]).flags.writeable


def test_whole_numbers_in_every_column_come_back_int64(folder):
    got = read(folder, {"a.csv": HEAD + b"2024-03-01 09:31:00,1,-2,100\n"}, columns=(3, 2))
    assert got["int64"] is True and got["whole"] == (True, True)
    assert np.frombuffer(got["values"], dtype=np.int64).tolist() == [100, -2]


@pytest.mark.parametrize("data", [
    HEAD + b'"2024-03-01 09:31:00",1,2,3\n',             # quoted
    HEAD + ROWS + b"\n",                                 # blank line
    HEAD + b"2024-03-01 09:31:00,1,2\n",                 # a cell short
    HEAD + b"2024-03-01 09:31:00,1,2,3,4\n",             # a cell over
    HEAD + b"2024-03-01 09:31:00,1,2\r,3\n",             # a carriage return inside a line
    HEAD + b"2024-03-01 09:31:00,1,2,3\r",               # a carriage return ending the file
    HEAD + b"2024-03-01 09:31:00,1,2,3\n2024-03-01 09:32,1,2,3\n",  # another time form
    HEAD + b"2024-02-30 09:31:00,1,2,3\n",               # no such day
    HEAD + b"2024-03-01 24:00:00,1,2,3\n",               # no such hour
    HEAD + b"2300-01-01 00:00:00,1,2,3\n",               # beyond nanosecond timestamps
    HEAD + b"2024-03-01 09:31:00+08:00,1,2,3\n",         # a UTC offset
    HEAD + b"2024-03-01 09:31:00,-0,2,3\n",              # negative zero: 0 or -0.0, by the file's column
    HEAD + b"2024-03-01 09:31:00,1e400,2,3\n",           # too large for a double: the exact reader refuses it
    HEAD + b"2024-03-01 09:31:00,1234567890123456,2,3\n",  # a whole number of 16 digits: int64 or not, by pandas
    HEAD + b"2024-03-01 09:31:00,1e,2,3\n",              # an exponent without digits
    HEAD + b"2024-03-01 09:31:00,.,2,3\n",               # a point alone
    HEAD + b"2024-03-01 09:31:00,1.5.2,2,3\n",
    HEAD + b"2024-03-01 09:31:00, 1,2,3\n",              # a space
    HEAD + b"2024-03-01 09:31:00,1,2,3,\n",              # a trailing comma
    HEAD + b"2024-03-01 09:31:00,1,2,NA\n",              # a word
    b"",                                                 # empty: the exact reader's message
], ids=lambda data: repr(data[len(HEAD):len(HEAD) + 40]))
def test_files_of_any_other_shape_are_left_to_the_exact_reader(folder, data):
    got = read(folder, {"a.csv": HEAD + ROWS, "odd.csv": data, "c.csv": HEAD + ROWS.replace(b"-01 ", b"-04 ")})
    assert got["bad"] is None and got["rows"] == [2, -1, 2]
    # The columns of the files taken close up over the one left out.
    values = np.frombuffer(got["values"], dtype=np.float64).reshape(3, 4)
    np.testing.assert_array_equal(values[2], [100, 200, 100, 200])


@pytest.mark.parametrize("data, rows", [
    (b"\xef\xbb\xbf" + HEAD + ROWS, 2),                  # a byte-order mark
    (HEAD.replace(b"\n", b"\r\n") + ROWS.replace(b"\n", b"\r\n"), 2),
    (HEAD + ROWS.rstrip(b"\n"), 2),                      # no final line end
    (HEAD, 0),                                           # a header alone
    (HEAD + b"2024-03-01 09:31:00,,2,3\n", 1),          # an empty cell is NaN
    (HEAD + b"2024-03-01 09:31:00,1,2,3 T:-.\n", 1),    # a cell not asked for is only checked for its bytes
    (HEAD + b"2024-03-01 09:31:00,1,2,+12345678901234567890.5E-3\n", 1),
], ids=["bom", "crlf", "no-final-newline", "header-only", "empty-cell", "unread-cell", "unread-long-number"])
def test_files_the_reader_takes(folder, data, rows):
    got = read(folder, {"a.csv": data}, columns=(1, 2))
    assert got["rows"] == [rows]


# Numbers as programs write them: each is read as the double float() gives, also past 15 digits or 1e22.
NUMBERS = ["1e5", ".5", "5.", "+1", "-.5e-3", "1234567890.123456", "99.91256123873434", "0.30000000000000004",
           "1.0000000000000002", "0.1234567890123456789", "123456789012345678901234567890.5", "9007199254740993.0",
           "1E-06", "4.9e-324", "2e-400", "1.7976931348623157e308", "1e-0000005", "5.e3", "+.5", "-0.0"]


def test_numbers_of_any_length_and_form_are_the_doubles_float_reads(folder):
    body = b"".join(b"2024-03-01 09:%02d:00,%s,2,3\n" % (k, n.encode()) for k, n in enumerate(NUMBERS))
    got = read(folder, {"a.csv": HEAD + body})
    assert got["rows"] == [len(NUMBERS)] and got["whole"] == (False, True, True)
    values = np.frombuffer(got["values"], dtype=np.float64)[:len(NUMBERS)]
    assert values.view(np.int64).tolist() == np.array([float(n) for n in NUMBERS]).view(np.int64).tolist()


def test_a_header_the_caller_refuses_or_another_header_goes_to_the_exact_reader(folder):
    root, fd = folder
    (root / "a.csv").write_bytes(b"Datetime,open\n2024-03-01 09:31:00,1\n")
    (root / "b.csv").write_bytes(HEAD + ROWS)
    (root / "c.csv").write_bytes(b"datetime,close\n2024-03-01 09:33:00,1\n")
    layouts = {b"Datetime,open": None, b"datetime,open,close,volume": (1,), b"datetime,close": (1,)}
    got = _daybars.read_day_files(fd, ["a.csv", "b.csv", "c.csv"], layouts)
    assert got["rows"] == [-1, 2, -1] and got["layout"] == b"datetime,open,close,volume"


def test_a_header_not_laid_out_before_the_first_taken_comes_back_to_be_laid_out(folder):
    root, fd = folder
    (root / "a.csv").write_bytes(b"Datetime,open\n2024-03-01 09:31:00,1\n")
    (root / "b.csv").write_bytes(HEAD + ROWS)
    (root / "c.csv").write_bytes(b"datetime,close\n2024-03-01 09:33:00,1\n")
    names = ["a.csv", "b.csv", "c.csv"]
    assert _daybars.read_day_files(fd, names, {}) == {"bad": None, "header": b"Datetime,open"}
    assert _daybars.read_day_files(fd, names, {b"Datetime,open": None}) == {
        "bad": None, "header": b"datetime,open,close,volume"}
    # Past the first header taken, another header is only left out.
    got = _daybars.read_day_files(fd, names, {b"Datetime,open": None, b"datetime,open,close,volume": (1,)})
    assert got["rows"] == [-1, 2, -1]
    assert _daybars.read_day_files(fd, ["c.csv"], {})["header"] == b"datetime,close"


def test_links_folders_and_missing_files_are_left_to_the_checked_open(folder):
    root, fd = folder
    (root / "real.csv").write_bytes(HEAD + ROWS)
    os.symlink(root / "real.csv", root / "link.csv")
    os.mkdir(root / "dir.csv")
    os.mkfifo(root / "fifo.csv")
    got = _daybars.read_day_files(fd, ["link.csv", "dir.csv", "fifo.csv", "gone.csv", "../real.csv", "real.csv"],
                                  {header_of(HEAD): (1,)})
    assert got["rows"] == [-1, -1, -1, -1, -1, 2]


@pytest.mark.parametrize("data", [
    HEAD + ROWS + b"2024-03-01 09:33:00,1,2\x00,3\n",
    b"\x00" * 10,
    HEAD + b"1" * (csvread.MAX_LINE_BYTES + 1) + b"\n" + ROWS,
    HEAD + ROWS + b"7" * (csvread.MAX_LINE_BYTES + 1),
    HEAD + (ROWS * 20000) + b"\x00",                    # past the first block
], ids=["nul", "zeros", "long-line", "long-tail", "late-nul"])
def test_bytes_no_bar_file_holds_end_the_call_with_the_block_readers_line(folder, data):
    root, fd = folder
    (root / "a.csv").write_bytes(HEAD + ROWS)
    (root / "b.csv").write_bytes(data)
    got = _daybars.read_day_files(fd, ["a.csv", "b.csv", "c.csv"], {header_of(HEAD): (1,)})
    with pytest.raises(csvread.BadBytes) as want:
        with open(root / "b.csv", "rb") as handle:
            csvread.read_fd(handle.fileno())
    assert got == {"bad": (want.value.kind, 1, want.value.line)}


@pytest.mark.parametrize("layouts, error, message", [
    ({header_of(HEAD): (0,)}, ValueError, "layouts' positions must name distinct data columns of the header"),
    ({header_of(HEAD): (1, 1)}, ValueError, "layouts' positions must name distinct data columns of the header"),
    ({header_of(HEAD): (4,)}, ValueError, "layouts' positions must name distinct data columns of the header"),
    ({header_of(HEAD): [1]}, TypeError, r"layouts must map header lines \(bytes\) to positions or None"),
    ({"datetime": (1,)}, TypeError, r"layouts must map header lines \(bytes\) to positions or None"),
    ([], TypeError, r"Argument 'layouts' has incorrect type \(expected dict, got list\)"),
])
def test_bad_layouts_raise(folder, layouts, error, message):
    root, fd = folder
    (root / "a.csv").write_bytes(HEAD + ROWS)
    with pytest.raises(error, match=message):
        _daybars.read_day_files(fd, ["a.csv"], layouts)


@pytest.mark.parametrize("args, error, message", [
    ((-1, [], {}), ValueError, "folder_fd must be an open descriptor"),
    ((0, ("a.csv",), {}), TypeError, "names"),
    ((0, [1], {}), TypeError, "names must be a list of str"),
])
def test_arguments_are_checked(args, error, message):
    with pytest.raises(error, match=message):
        _daybars.read_day_files(*args)


def test_times_that_fall_back_are_not_rising(folder):
    got = read(folder, {"a.csv": HEAD + ROWS, "b.csv": HEAD + ROWS})
    assert got["rows"] == [2, 2] and got["rising"] is False


def test_the_limits_of_every_reader_are_the_compiled_readers():
    assert (_daybars.BLOCK_BYTES, _daybars.MAX_LINE_BYTES, _daybars.LARGE_FILE_BYTES) == (2 << 20, 64 << 10, 32 << 20)
    assert _daybars.TIME_TEMPLATES == (b"dddd-dd-dd dd:dd:dd", b"dddd-dd-ddTdd:dd:dd", b"dddd-dd-dd dd:dd",
                                       b"dddd-dd-ddTdd:dd", b"dddd-dd-dd", b"dddddddd")
    assert _daybars.YEAR_SPAN == (1678, 2261)
    assert (csvread.BLOCK_BYTES, csvread.MAX_LINE_BYTES, csvread.LARGE_FILE_BYTES, csvread.TIME_TEMPLATES) == (
        _daybars.BLOCK_BYTES, _daybars.MAX_LINE_BYTES, _daybars.LARGE_FILE_BYTES, _daybars.TIME_TEMPLATES)


# ---------------------------------------------------------------- daily files

DAILY_HEAD = b"date,open,close,volume\n"


def read_daily(tmp_path, data, first=20240301, last=20240331, positions=(1, 2, 3), header=None, facts=None):
    """Writes one daily file and reads the days [first, last] of it, as the channel does."""
    path = tmp_path / "ohlcv.csv"
    path.write_bytes(data)
    if header is None:
        header = data.split(b"\n", 1)[0].removeprefix(b"\xef\xbb\xbf").removesuffix(b"\r")
    return _daybars.read_daily_files(str(tmp_path.resolve()), [(str(path), facts)], {header: positions}, first,
                                     last)[0]


def day_rows(*rows):
    return DAILY_HEAD + b"".join(b"%s,%s,%s,%s\n" % tuple(r.encode() for r in row) for row in rows)


@pytest.mark.parametrize("data, days, values, whole, int64", [
    # Rows in any order: each kept by its own day, in file order; the types are those of every row of the file.
    (day_rows(("2024-02-28", "1", "2", "12.5"), ("2024-03-05", "1.5", "2", "100"), ("2024-03-01", "2.5", "3", "7"),
              ("2024-04-02", "1", "2", "3")),
     ["2024-03-05", "2024-03-01"], [[1.5, 2.5], [2, 3], [100, 7]], (False, True, False), False),
    (day_rows(("2024-03-29", "1", "2", "3"), ("2024-04-01", "4", "5", "6"), ("2024-03-01", "7", "8", "9")),
     ["2024-03-29", "2024-03-01"], [[1, 7], [2, 8], [3, 9]], (True, True, True), True),
    # An empty cell outside the range is NaN there: the column is float throughout.
    (day_rows(("2024-01-02", "1", "", "3"), ("2024-03-04", "4", "5", "6")), ["2024-03-04"], [[4], [5], [6]],
     (True, False, True), False),
    # Days of times, a byte-order mark, CRLF line ends, no final line end.
    (b"\xef\xbb\xbfdatetime,open,close,volume\r\n2024-03-01 15:00:00,1,2,3\r\n2024-04-01 15:00:00,1,2,3",
     ["2024-03-01T15:00"], [[1], [2], [3]], (True, True, True), True),
    # No day in range: no rows, the types still those of the file.
    (day_rows(("2024-02-01", "1.5", "2", "3")), [], [[], [], []], (False, True, True), False),
], ids=["any-order", "whole", "empty-cell-outside", "times-bom-crlf", "none-in-range"])
def test_a_daily_file_gives_the_rows_of_the_days_asked_for(tmp_path, data, days, values, whole, int64):
    got = read_daily(tmp_path, data)
    assert got["rows"] == len(days) and got["whole"] == whole and got["int64"] is int64
    assert np.frombuffer(got["times"], dtype="datetime64[ns]").tolist() == np.array(days, "datetime64[ns]").tolist()
    kind = np.int64 if int64 else np.float64
    np.testing.assert_array_equal(np.frombuffer(got["values"], dtype=kind).reshape(3, len(days)), values)
    assert got["rising"] is (days == sorted(days))


IN_RANGE = b"2024-03-04,1,2,3\n"


@pytest.mark.parametrize("data", [
    # After a row in range: a row outside it that the block reader must judge.
    IN_RANGE + b"2024-01-02,1,2,3\x00\n",                      # a NUL byte
    IN_RANGE + b"2024-01-02,1,2,3" + b" " * (64 << 10) + b"\n",  # an overlong line
    IN_RANGE + b"2024-01-02,1,abc,3\n",                        # a cell that is not a number
    IN_RANGE + b"2024-01-02,1,2.5.1,3\n",
    IN_RANGE + b"2024-01-02,1,2,12345678901234567\n",          # a whole number of 17 digits
    IN_RANGE + b"2024-01-02,1,1e400,3\n",                      # too large for a double
    IN_RANGE + b"2024-01-02,-0,2,3\n",                         # negative zero
    IN_RANGE + b'2024-01-02,"1",2,3\n',                        # a quote
    IN_RANGE + b"2024-01-02,1,2\n",                            # a ragged row
    IN_RANGE + b"\n",                                          # a blank line
    IN_RANGE + b"2024-01-02 10:00,1,2,3\n",                    # another time form
    IN_RANGE + b"2024-02-30,1,2,3\n",                          # no such day
    IN_RANGE + b"2300-01-01,1,2,3\n",                          # a year beyond nanosecond timestamps
    IN_RANGE + b"2024-01-02,1,2,3\r",                          # a carriage return ending the file
    b"",                                                       # no rows at all
], ids=lambda data: repr(data[len(IN_RANGE):len(IN_RANGE) + 30]))
def test_a_daily_file_of_any_other_shape_is_left_to_the_block_reader(tmp_path, data):
    assert read_daily(tmp_path, DAILY_HEAD + IN_RANGE)["rows"] == 1
    assert read_daily(tmp_path, DAILY_HEAD + data)["rows"] == -1


@pytest.mark.parametrize("data", [b"", b"date,open,close,volume", b"x" * ((64 << 10) + 1) + b"\n" + IN_RANGE])
def test_a_daily_file_without_a_plain_header_line_is_left_to_the_block_reader(tmp_path, data):
    assert read_daily(tmp_path, data, header=b"date,open,close,volume")["rows"] == -1


def test_a_daily_file_under_a_header_not_laid_out_comes_back_with_that_header(tmp_path):
    data = day_rows(("2024-03-04", "1", "2", "3"))
    assert read_daily(tmp_path, data)["rows"] == 1
    assert read_daily(tmp_path, data, header=b"date,open,volume,close") == {"rows": -1,
                                                                             "header": b"date,open,close,volume"}
    assert read_daily(tmp_path, data, positions=None) == {"rows": -1}  # laid out as one for the block reader


@pytest.mark.parametrize("make", [
    lambda root, outside: root / "missing.csv",
    lambda root, outside: root,                                          # a folder
    lambda root, outside: outside,                                       # a file outside the root
    lambda root, outside: (root / "link.csv").symlink_to(outside) or root / "link.csv",  # a link leading out
], ids=["missing", "folder", "outside", "link-outside"])
def test_a_daily_file_not_opened_inside_the_root_is_left_to_the_callers_open(tmp_path, make):
    root = tmp_path / "root"
    root.mkdir()
    outside = tmp_path / "ohlcv.csv"
    outside.write_bytes(day_rows(("2024-03-04", "1", "2", "3")))
    got = _daybars.read_daily_files(str(root), [(str(make(root, outside)), None)],
                                    {b"date,open,close,volume": (1, 2, 3)}, 20240301, 20240331)
    assert got == [{"rows": -1, "opened": False}]


# A daily file of six years, in order; the facts of a whole read let a later read take only its range's years.
SETTLED_ROWS = [(f"{year}-{month:02d}-{day:02d}", f"{year % 7}.5", str(month), str(day))
                for year in range(2019, 2025) for month in (1, 6, 12) for day in (2, 15)]


@pytest.fixture(scope="module")
def settled(tmp_path_factory):
    """Daily files last changed more than two seconds ago, as the reader asks before it gives facts."""
    root = tmp_path_factory.mktemp("settled").resolve()
    for name in ("ordered.csv", "fresh.csv", "copy.csv", "same-size.csv", "appended.csv"):
        (root / name).write_bytes(day_rows(*SETTLED_ROWS))
    (root / "unordered.csv").write_bytes(day_rows(*SETTLED_ROWS[::-1]))
    time.sleep(2.3)
    return root


def read_settled(root, name, first, last, facts=None, positions=(1, 2, 3)):
    return _daybars.read_daily_files(str(root), [(str(root / name), facts)], {DAILY_HEAD[:-1]: positions}, first,
                                     last)[0]


def same_read(a, b):
    return {k: v for k, v in a.items() if k != "facts"} == {k: v for k, v in b.items() if k != "facts"}


@pytest.mark.parametrize("first, last", [
    (20210101, 20211231), (20190615, 20200102), (20241215, 20300101), (20000101, 20190102), (20000101, 20181231),
    (20250101, 20301231), (20000101, 20301231), (20220616, 20221201),
], ids=["one-year", "across-years", "last-day", "first-day", "before", "after", "all", "none-in-year"])
def test_the_facts_of_a_whole_read_give_another_range_the_same_rows(settled, first, last):
    facts = read_settled(settled, "ordered.csv", 20000101, 20301231)["facts"]
    assert isinstance(facts, bytes)
    fresh = read_settled(settled, "ordered.csv", first, last)
    spanned = read_settled(settled, "ordered.csv", first, last, facts)
    assert same_read(spanned, fresh) and spanned["facts"] is facts
    # The types are still those of every row of the file: the first column is decimal throughout.
    assert spanned["whole"] == (False, True, True)


def test_facts_are_given_only_for_a_file_in_order_of_day_and_changed_a_while_ago(settled, tmp_path):
    assert read_settled(settled, "unordered.csv", 20210101, 20211231)["facts"] is None
    (settled / "fresh.csv").write_bytes(day_rows(*SETTLED_ROWS))  # just rewritten
    assert read_settled(settled, "fresh.csv", 20210101, 20211231)["facts"] is None
    assert read_settled(settled, "ordered.csv", 20210101, 20211231)["facts"] is not None


@pytest.mark.parametrize("change", ["same-size", "appended", "other-positions", "other-file"])
def test_facts_that_no_longer_hold_are_not_used(settled, change):
    name = f"{change}.csv" if change in ("same-size", "appended") else "ordered.csv"
    facts = read_settled(settled, name, 20000101, 20301231)["facts"]
    assert facts is not None
    positions = (1, 2, 3)
    if change == "same-size":
        # Rewritten in place, byte count and modification time as before (the change time still differs), with
        # a cell outside the range that no number reads: the file is now the block reader's.
        stamp = (settled / name).stat()
        (settled / name).write_bytes(day_rows(*SETTLED_ROWS).replace(b"2019-01-02,3.5,1,", b"2019-01-02,3.5,x,"))
        os.utime(settled / name, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    elif change == "appended":
        with open(settled / name, "ab") as handle:
            handle.write(b"2021-12-31,1,2,3\n")
    elif change == "other-positions":
        positions = (3, 2)
    else:
        name = "copy.csv"  # the same bytes in another file
    got = read_settled(settled, name, 20210101, 20251231, facts, positions)
    fresh = read_settled(settled, name, 20210101, 20251231, None, positions)
    assert same_read(got, fresh) and got.get("facts") is not facts
    if change in ("same-size", "appended"):
        assert got["rows"] == {"same-size": -1, "appended": 25}[change]


# The cells after the last one asked for are only checked, many bytes at a time: every place a byte can take.
WIDE_HEAD = b"date,open," + b",".join(b"f%02d" % k for k in range(12)) + b"\n"
WIDE_TAIL = b",".join([b"-0.125", b"1e-06", b"+3", b"", b"2024-03-04 09:31:00", b"7"] * 2)


def plain_tail(tail):
    """Whether cells not asked for hold only the bytes of numbers and times, as many as the header names (a
    carriage return may end the line)."""
    body = tail[:-1] if tail.endswith(b"\r") else tail
    return body.count(b",") == WIDE_TAIL.count(b",") and all(c in b"0123456789.-+eE: T" for c in body.replace(b",", b""))


@pytest.mark.parametrize("at", range(len(WIDE_TAIL) + 1))
@pytest.mark.parametrize("byte", [b"x", b'"', b"\r", b",", b"\xe9", b"5"])
def test_a_byte_anywhere_in_the_cells_not_asked_for_is_checked(tmp_path, at, byte):
    tail = WIDE_TAIL[:at] + byte + WIDE_TAIL[at + 1:]
    data = WIDE_HEAD + b"2024-03-04,1.5," + tail + b"\n2024-03-05,2.5," + WIDE_TAIL + b"\n"
    got = read_daily(tmp_path, data, positions=(1,))
    assert got["rows"] == (2 if plain_tail(tail) else -1)
    if got["rows"] == 2:
        assert np.frombuffer(got["values"], dtype=np.float64).tolist() == [1.5, 2.5]
