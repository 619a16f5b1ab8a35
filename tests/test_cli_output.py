"""Where `run -o TARGET` writes: regular files atomically, devices, fifos and stdout in place; and its formats."""

import json
import os
import signal
import stat
import subprocess
import sys
import threading

import pytest


def _sample_args(*extra, freq="K_1D", start="2024-03-04", end="2024-03-08", flds=("PX_LAST",)):
    from pelorin_data.api import sample_data_path

    return ["run", "localcsv", "get_historical_data", "-p", 'tickers=["HK.00700"]', "-p", f"flds={json.dumps(flds)}",
            "-p", f"start={start}", "-p", f"end={end}", "-p", f"csv_path={sample_data_path()}/{freq}", *extra]


def run_cli(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "pelorin_data", *args], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def expected_csv(tmp_path_factory):
    target = tmp_path_factory.mktemp("expected") / "frame.csv"
    proc = run_cli(*_sample_args("-o", str(target)))
    assert proc.returncode == 0, proc.stderr
    data = target.read_bytes()
    assert data.startswith(b"FLDS,DATE,HK.00700\n") and data.count(b"\n") == 6
    return data


def test_dash_and_a_link_to_stdout_write_standard_output(tmp_path, expected_csv):
    assert run_cli(*_sample_args("-o", "-")).stdout == expected_csv
    link = tmp_path / "stdout"
    link.symlink_to("/proc/self/fd/1")
    proc = run_cli(*_sample_args("-o", str(link)))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == expected_csv
    assert link.is_symlink() and os.readlink(link) == "/proc/self/fd/1"


def test_a_link_to_a_device_writes_through_and_keeps_the_node(tmp_path):
    link = tmp_path / "null"
    link.symlink_to(os.devnull)
    proc = run_cli(*_sample_args("-o", str(link)))
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink() and stat.S_ISCHR(os.stat(os.devnull).st_mode)
    assert [p.name for p in tmp_path.iterdir()] == ["null"]


def test_a_full_device_is_one_error_line_and_exit_1(tmp_path):
    # Through a link of our own: should the target ever be renamed over again, only the link is lost.
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    given = str(tmp_path / "full")
    os.symlink("/dev/full", given)
    proc = run_cli(*_sample_args("-o", given))
    assert proc.returncode == 1
    assert proc.stderr.decode() == f"error: [Errno 28] No space left on device: {given!r}\n"
    assert os.path.islink(given) and stat.S_ISCHR(os.stat("/dev/full").st_mode)


def test_stdout_full_is_one_error_line_and_exit_1():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([sys.executable, "-m", "pelorin_data", *_sample_args()], stdout=full,
                              stderr=subprocess.PIPE, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.decode() == "error: [Errno 28] No space left on device: '<stdout>'\n"


def test_a_fifo_is_written_through(tmp_path, expected_csv):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []

    def read():
        with open(fifo, "rb") as fh:
            received.append(fh.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    proc = run_cli(*_sample_args("-o", str(fifo)))
    reader.join(60)
    assert proc.returncode == 0, proc.stderr
    assert received == [expected_csv]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_a_link_to_a_regular_file_replaces_the_file_and_keeps_the_link(tmp_path, expected_csv):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = real_dir / "frame.csv"
    real.write_text("previous\n")
    real.chmod(0o640)
    link = tmp_path / "frame.csv"
    link.symlink_to(real)
    proc = run_cli(*_sample_args("-o", str(link)))
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_bytes() == expected_csv and real.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.csv", "real"]
    assert [p.name for p in real_dir.iterdir()] == ["frame.csv"]


# The child fills the temporary file part way, then gets the signal while it is still writing.
_SIGNALLED_WRITE = """
import os, signal, sys, time
import pandas as pd
from pelorin_data.cli import main

# The signal's usual disposition, not the one inherited: nohup ignores SIGHUP, a shell's & ignores SIGINT.
signum = getattr(signal, sys.argv[1])
signal.signal(signum, signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL)

def interrupted_to_csv(self, path, *args, **kwargs):
    with open(path, "w") as fh:
        fh.write("FLDS,DATE")
        fh.flush()
        os.kill(os.getpid(), signum)
        time.sleep(30)
        fh.write(",more")

pd.DataFrame.to_csv = interrupted_to_csv
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("signame", ["SIGTERM", "SIGHUP", "SIGINT"])
def test_a_signal_while_writing_removes_the_temporary_file(tmp_path, signame):
    target = tmp_path / "frame.csv"
    target.write_text("previous,contents\n")
    proc = subprocess.run([sys.executable, "-c", _SIGNALLED_WRITE, signame, *_sample_args("-o", str(target))],
                          capture_output=True, text=True, timeout=120)
    signum = getattr(signal, signame)
    assert proc.returncode == 128 + signum, proc.stderr
    assert proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1, proc.stderr
    assert target.read_text() == "previous,contents\n"
    assert [p.name for p in tmp_path.iterdir()] == ["frame.csv"]


# -- formats ---------------------------------------------------------------------------------------------------

FRAMES = {
    "daily": dict(freq="K_1D", start="2024-01-01", end="2024-12-31",
                  flds=["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]),
    "minutes-utc": dict(freq="K_1M", start="2024-03-07", end="2024-03-11", flds=["PX_LAST"]),
}


def _frame_args(case):
    args = _sample_args(**FRAMES[case])
    if case == "minutes-utc":
        args += ["-p", "output_tz=UTC"]
    return args


def _expected(case):
    from pelorin_data.api import sample_data_path
    from pelorin_data.capabilities import run_operation

    wanted = FRAMES[case]
    params = dict(tickers=["HK.00700"], flds=wanted["flds"], start=wanted["start"], end=wanted["end"],
                  csv_path=f"{sample_data_path()}/{wanted['freq']}")
    if case == "minutes-utc":
        params["output_tz"] = "UTC"
    return run_operation("localcsv", "get_historical_data", params)


def _read_back(fmt, data, expected):
    import io

    import pandas as pd

    names = list(expected.index.names)
    if fmt == "csv":
        got = pd.read_csv(io.BytesIO(data), index_col=list(range(len(names))))
        return got.set_axis(got.index.set_levels(pd.to_datetime(got.index.levels[1]), level=1)), None
    if fmt == "json":
        obj = json.loads(data)
        assert obj["index"] == names and obj["columns"] == list(expected.columns)
        got = pd.DataFrame(obj["records"]).set_index(obj["index"])
        return got.set_axis(got.index.set_levels(pd.to_datetime(got.index.levels[1]), level=1)), obj["pelorin_meta"]
    if fmt == "parquet":
        import pyarrow.parquet as pq

        got = pq.read_table(io.BytesIO(data)).to_pandas()
        return got, json.loads(pq.read_schema(io.BytesIO(data)).metadata[b"pelorin_meta"])
    text = data.decode()
    body, meta = text.rsplit("pelorin_meta: ", 1)
    lines = body.splitlines()[2:]  # the column header, then the index names
    rows = [line.split() for line in lines]
    width = len(names) + len(expected.columns)
    stamps = [" ".join(r[1:len(r) - len(expected.columns)]) for r in rows]
    assert all(len(r) >= width for r in rows)
    index = pd.MultiIndex.from_arrays([[r[0] for r in rows], pd.to_datetime(stamps)], names=names)
    values = [[float(v) for v in r[len(r) - len(expected.columns):]] for r in rows]
    return pd.DataFrame(values, index=index, columns=expected.columns), json.loads(meta)


@pytest.mark.parametrize("case", list(FRAMES))
@pytest.mark.parametrize("fmt, how", [
    ("csv", "extension"), ("json", "extension"), ("parquet", "extension"), ("table", "extension"),
    ("csv", "stdout"), ("json", "stdout"), ("parquet", "stdout"), ("table", "stdout"),
])
def test_every_format_reads_back_to_the_same_values(tmp_path, case, fmt, how):
    import pandas as pd

    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    expected = _expected(case)
    assert len(expected) > 60  # more rows than pandas shows in its abbreviated display
    if how == "extension":
        target = tmp_path / ("frame." + {"table": "txt"}.get(fmt, fmt))
        proc = run_cli(*_frame_args(case), "-o", str(target))
        data = target.read_bytes()
    else:
        proc = run_cli(*_frame_args(case), "--format", fmt)
        data = proc.stdout
    assert proc.returncode == 0, proc.stderr
    got, meta = _read_back(fmt, data, expected)
    pd.testing.assert_frame_equal(got, expected, check_names=True, check_freq=False, check_index_type=False,
                                  check_column_type=False, check_dtype=False)
    if meta is None:  # CSV has no place for it: the record is on stderr, and not in the data
        assert proc.stderr.decode().startswith("pelorin_meta: ") and b"pelorin_meta" not in data
        meta = json.loads(proc.stderr.decode()[len("pelorin_meta: "):])
    else:
        assert proc.stderr == b""
    assert meta == json.loads(json.dumps(expected.attrs["pelorin_meta"]))


def test_parquet_without_pyarrow_says_how_to_install_it_and_writes_nothing(tmp_path):
    target = tmp_path / "frame.parquet"
    blocked = ("import sys; sys.modules['pyarrow'] = None; "
               "from pelorin_data.cli import main; sys.exit(main(sys.argv[1:]))")
    proc = subprocess.run([sys.executable, "-c", blocked, *_sample_args("-o", str(target))], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr == ("error: Writing Parquet needs pyarrow. Install with: pip install 'pelorin-data[arrow]'  or  "
                           "pip install pyarrow\n")
    assert list(tmp_path.iterdir()) == []


def test_an_unknown_format_is_a_usage_error():
    proc = run_cli(*_sample_args("--format", "xml"))
    assert proc.returncode == 2 and b"--format: invalid choice: 'xml'" in proc.stderr


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_a_series_result_is_written_in_every_text_format(fmt):
    import io

    import pandas as pd

    from pelorin_data import frame_output

    index = pd.MultiIndex.from_product([["PX_LAST"], pd.to_datetime(["2024-03-04", "2024-03-05"])],
                                       names=["FLDS", "DATE"])
    series = pd.Series([1.5, 2.5], index=index, name="HK.00700")
    out = io.BytesIO() if fmt != "csv" else io.StringIO()
    frame_output.render(series, fmt, True)(out)
    text = out.getvalue() if fmt == "csv" else out.getvalue().decode("utf-8")
    assert "2024-03-05" in text and "2.5" in text


def test_infinite_values_are_written_to_json_as_numbers_that_read_back_infinite():
    import io
    import json

    import numpy as np
    import pandas as pd

    from pelorin_data import frame_output

    frame = pd.DataFrame({"A": [np.inf, -np.inf, np.nan, 1.5], "B": ["inf", "x", "1e999", "y"]},
                         index=pd.Index(pd.to_datetime(["2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"]),
                                        name="DATE"))
    out = io.BytesIO()
    frame_output.render(frame, "json", True)(out)
    text = out.getvalue().decode("utf-8")
    assert '"A": 1e999' in text and '"A": -1e999' in text and "Infinity" not in text
    obj = json.loads(text)
    back = pd.DataFrame(obj["records"]).set_index(obj["index"])
    assert back["A"].tolist()[:2] == [np.inf, -np.inf] and np.isnan(back["A"].iloc[2])
    assert back["B"].tolist() == ["inf", "x", "1e999", "y"]  # text stays text


def test_run_writes_infinite_bars_to_json_and_exits_0(tmp_path):
    folder = tmp_path / "K_1D" / "AAA"
    folder.mkdir(parents=True)
    (folder / "ohlcv.csv").write_text("date,close\n2024-03-04,inf\n2024-03-05,-inf\n2024-03-06,1.5\n")
    proc = run_cli("run", "localcsv", "get_historical_data", "-p", 'tickers=["AAA"]', "-p", 'flds=["PX_LAST"]',
                   "-p", "start=2024-03-04", "-p", "end=2024-03-06", "-p", f"csv_path={tmp_path / 'K_1D'}",
                   "--format", "json")
    assert proc.returncode == 0, proc.stderr
    assert [r["AAA"] for r in json.loads(proc.stdout)["records"]] == [float("inf"), float("-inf"), 1.5]


# -- readers that go away, fifos without one, terminals ----------------------------------------------------------


def _closed_pipe_run(argv):
    """``argv`` run with its standard output on a pipe whose reader has already gone (| head, done reading)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run([sys.executable, *argv], stdout=write_end, stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(write_end)


@pytest.mark.parametrize("argv", [
    ["-m", "pelorin_data", *_sample_args()],
    ["-m", "pelorin_data", *_sample_args("--format", "json")],
    ["-m", "pelorin_data", "describe", "qmt"],
    ["-m", "pelorin_data.samples.localcsv_example"],
], ids=["run-csv", "run-json", "describe", "sample"])
def test_a_reader_that_went_away_ends_the_command_quietly(argv):
    proc = _closed_pipe_run(argv)
    assert proc.stderr == b""
    assert proc.returncode == 128 + signal.SIGPIPE


def test_parquet_to_a_terminal_is_refused_before_the_load(tmp_path):
    import pty

    master, slave = pty.openpty()
    try:
        # A folder that is not there: the load would fail in its own words, were it started.
        args = [a.replace(a.partition("=")[2], str(tmp_path / "none")) if a.startswith("csv_path=") else a
                for a in _sample_args("--format", "parquet")]
        proc = subprocess.run([sys.executable, "-m", "pelorin_data", *args], stdout=slave, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    finally:
        os.close(slave)
        os.close(master)
    assert proc.returncode == 1
    assert proc.stderr == "error: --format parquet is binary: give -o FILE.parquet or redirect standard output\n"


# Ctrl-C's usual disposition, whatever the test runner's shell left the child.
_INTERRUPTIBLE = ("import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
                  "from pelorin_data.cli import main; sys.exit(main(sys.argv[1:]))")


def test_a_fifo_without_a_reader_says_it_waits_and_ctrl_c_stops_it(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    proc = subprocess.Popen([sys.executable, "-c", _INTERRUPTIBLE, *_sample_args("-o", str(fifo))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    reading = threading.Thread(target=lambda: lines.append(proc.stderr.readline()), daemon=True)
    try:
        reading.start()
        reading.join(120)  # bounds the wait only: the line comes once the load is done
        assert lines == [f"note: waiting for a reader of the fifo {str(fifo)!r} (Ctrl-C stops)\n"]
        proc.send_signal(signal.SIGINT)
        assert proc.wait(60) == 130
        assert proc.stderr.read() == "error: interrupted\n"
    finally:
        proc.kill()
        proc.wait()
        proc.stderr.close()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.parametrize("index_kind", ["named-levels", "unnamed-with-named-columns"])
def test_a_big_table_is_written_in_blocks_of_columns_to_the_same_text(monkeypatch, index_kind):
    import io

    import numpy as np
    import pandas as pd

    from pelorin_data import frame_output

    times = pd.date_range("2024-03-04 09:31", periods=3, freq="min")
    if index_kind == "named-levels":
        index = pd.MultiIndex.from_product([["PX_LAST", "PX_VOLUME"], times], names=["FLDS", "DATETIME"])
    else:
        index = times.append(times + pd.Timedelta(days=1))
    frame = pd.DataFrame({"A": [1.5, np.nan, 2.25, 3.0, 4.0, 5.0], "BBBBBBBBBB": [1, 2, 3, 4, 5, 600000],
                          "C": [1e-9, 2.0, 3.0, 4.0, 5.0, 6.0], "D": ["x", "yy", None, "zzz", "w", "v"],
                          "E": [1e12, 2.0, 3.0, -4.0, 5.0, 6.0]}, index=index)
    if index_kind != "named-levels":
        frame.columns.name = "ticker"
    frame.attrs["pelorin_meta"] = {"freq": "1M"}

    def text(progress=None):
        out = io.BytesIO()
        frame_output.render(frame, "table", True, progress=progress)(out)
        return out.getvalue().decode()

    whole = text()
    monkeypatch.setattr(frame_output, "TABLE_BLOCK_CELLS", 12)  # two columns of six rows a block
    seen = []
    assert text(lambda done, total: seen.append((done, total))) == whole
    assert seen == [(2, 5), (4, 5), (5, 5)]


def test_a_slow_table_is_announced_on_stderr(monkeypatch, capsys, tmp_path):
    from pelorin_data import cli, frame_output

    monkeypatch.setattr(frame_output, "TABLE_BLOCK_CELLS", 4)
    target = tmp_path / "frame.txt"
    assert cli.main(_sample_args("-o", str(target))) == 0
    assert capsys.readouterr().err == ("note: a table of 5 rows and 1 column is slow to write; --format csv is many "
                                       "times faster\n")
    assert "PX_LAST 2024-03-08     " in target.read_text()


# -- a call its vendor throttles ---------------------------------------------------------------------------------------

# The command line's main with the yahoo channel's requests sent to the stand-in at argv[1].
_YAHOO_AT = ("import sys; from pelorin_data.vendors import yahoo; from pelorin_data.vendors.yahoo.standin import "
             "session_for; yahoo.SESSION = session_for(sys.argv[1]); from pelorin_data.cli import main; "
             "sys.exit(main(sys.argv[2:]))")
_TUSHARE_CODES = ["600000.SH", "000001.SZ", "600519.SH", "000858.SZ", "601318.SH", "600036.SH", "000333.SZ"]


def _throttled_run(channel, tickers):
    """``pelorin-data run CHANNEL get_historical_data`` against a stand-in of the channel that answers every
    request with its throttle, the retry budget set to 0 s and the first back-off to 3 s: what it prints and
    ends with."""
    args = ["run", channel, "get_historical_data", "--tickers", ",".join(tickers), "--fields", "PX_LAST",
            "--start", "2024-03-04", "--end", "2024-03-08"]
    env = {**os.environ, "NO_PROXY": "127.0.0.1"}
    if channel == "yahoo":
        from pelorin_data.vendors.yahoo.standin import YahooStandin

        env.update(PELORIN_YAHOO_RETRY_SECONDS="0", PELORIN_YAHOO_RETRY_WAIT="3")
        with YahooStandin() as standin:
            standin.throttle(1.0)
            return subprocess.run([sys.executable, "-c", _YAHOO_AT, standin.url, *args], capture_output=True,
                                  text=True, env=env, timeout=120)
    from pelorin_data.vendors.tushare.standin import TushareStandin

    env.update(PELORIN_TUSHARE_RETRY_SECONDS="0", PELORIN_TUSHARE_RETRY_WAIT="3", TUSHARE_TOKEN="standin-token",
               PELORIN_TUSHARE_DAILY_PER_MINUTE="1000000")
    with TushareStandin() as standin:
        standin.quota(0)
        env["TUSHARE_API_URL"] = standin.url
        return subprocess.run([sys.executable, "-m", "pelorin_data", *args], capture_output=True, text=True,
                              env=env, timeout=120)


@pytest.mark.parametrize("channel, tickers, named", [
    ("tushare", _TUSHARE_CODES[:2], "'600000.SH', '000001.SZ'"),
    ("tushare", _TUSHARE_CODES, "'600000.SH', '000001.SZ', '600519.SH', '000858.SZ', '601318.SH' and 2 more tickers"),
    ("yahoo", ["AAPL", "MSFT"], "'AAPL', 'MSFT'"),
])
def test_a_throttled_call_is_one_line_naming_vendor_tickers_and_wait_and_exit_75(channel, tickers, named):
    proc = _throttled_run(channel, tickers)
    budget = f"PELORIN_{channel.upper()}_RETRY_SECONDS"
    assert (proc.returncode, proc.stdout) == (75, "")
    assert proc.stderr == (f"error: {channel} is rate limiting requests: {named} still unanswered when the retry "
                           f"budget ({budget}) ran out; try again in 3 s\n")


def test_a_partial_history_prints_what_arrived_and_one_warning_line(tmp_path):
    from pelorin_data.vendors.yahoo.standin import YahooStandin, synthetic_bars

    args = ["run", "yahoo", "get_historical_data", "--tickers", "AAPL,MSFT", "--fields", "PX_LAST", "--start",
            "2024-03-04", "--end", "2024-03-08", "-p", "on_error=partial", "--format", "csv", "--store",
            str(tmp_path / "bars")]
    env = {**os.environ, "NO_PROXY": "127.0.0.1", "PELORIN_YAHOO_RETRY_SECONDS": "0",
           "XDG_CACHE_HOME": str(tmp_path / "cache")}  # yfinance keeps its zone cache there
    with YahooStandin() as standin:
        for i, symbol in enumerate(("AAPL", "MSFT")):
            standin.add_symbol(symbol, "America/New_York", {"1d": synthetic_bars(["2024-03-04", "2024-03-05"], seed=i)})
        for _ in range(2):  # MSFT's chart requests, the zone's included
            standin.fail_next("truncate", "MSFT")
        proc = subprocess.run([sys.executable, "-c", _YAHOO_AT, standin.url, *args], capture_output=True, text=True,
                              env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == "FLDS,DATE,AAPL"
    assert len(proc.stdout.splitlines()) == 3
    (line,) = [ln for ln in proc.stderr.splitlines() if ln.startswith("warning: ")]
    assert line.startswith("warning: Channel `yahoo` got no usable reply for 'MSFT' (")
