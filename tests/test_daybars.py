"""The compiled reader of day files: what it takes, what it leaves to the exact reader, what it refuses."""

import os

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


def read(folder, files, columns=(1, 2, 3)):
    """Writes the files (name -> bytes) and reads them in that order, taking ``columns`` of any header."""
    root, fd = folder
    for name, data in files.items():
        (root / name).write_bytes(data)
    return _daybars.read_day_files(fd, list(files), lambda header: columns)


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
    seen = []
    got = _daybars.read_day_files(fd, ["a.csv", "b.csv", "c.csv"],
                                  lambda header: seen.append(header) or (None if header[0] == ord("D") else (1,)))
    assert got["rows"] == [-1, 2, -1] and seen == [b"Datetime,open", b"datetime,open,close,volume"]


def test_links_folders_and_missing_files_are_left_to_the_checked_open(folder):
    root, fd = folder
    (root / "real.csv").write_bytes(HEAD + ROWS)
    os.symlink(root / "real.csv", root / "link.csv")
    os.mkdir(root / "dir.csv")
    os.mkfifo(root / "fifo.csv")
    got = _daybars.read_day_files(fd, ["link.csv", "dir.csv", "fifo.csv", "gone.csv", "../real.csv", "real.csv"],
                                  lambda header: (1,))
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
    got = _daybars.read_day_files(fd, ["a.csv", "b.csv", "c.csv"], lambda header: (1,))
    with pytest.raises(csvread.BadBytes) as want:
        with open(root / "b.csv", "rb") as handle:
            csvread.read_fd(handle.fileno())
    assert got == {"bad": (want.value.kind, 1, want.value.line)}


@pytest.mark.parametrize("columns_for, error, message", [
    (lambda header: (0,), ValueError, "columns_for must name distinct data columns of the header"),
    (lambda header: (1, 1), ValueError, "columns_for must name distinct data columns of the header"),
    (lambda header: (4,), ValueError, "columns_for must name distinct data columns of the header"),
    (lambda header: [1], TypeError, "columns_for must return a tuple of int or None"),
    (lambda header: 1 / 0, ZeroDivisionError, "division by zero"),
])
def test_a_bad_answer_from_columns_for_raises(folder, columns_for, error, message):
    root, fd = folder
    (root / "a.csv").write_bytes(HEAD + ROWS)
    with pytest.raises(error, match=message):
        _daybars.read_day_files(fd, ["a.csv"], columns_for)


@pytest.mark.parametrize("args, error, message", [
    ((-1, [], None), ValueError, "folder_fd must be an open descriptor"),
    ((0, ("a.csv",), None), TypeError, "names"),
    ((0, [1], None), TypeError, "names must be a list of str"),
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
