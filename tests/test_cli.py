import datetime
import json
import pathlib
import subprocess
import sys

import jsonschema
import pytest

from pelorin_data.capabilities import catalog_as_dict, describe_channel, list_channels

REPO = pathlib.Path(__file__).resolve().parents[1]


def cli(*args, check=True):
    proc = subprocess.run(
        [sys.executable, "-m", "pelorin_data", *args], capture_output=True, text=True, encoding="utf-8"
    )
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def test_channels_table_lists_every_channel_in_catalog_order_within_80_columns():
    from pelorin_data.api import channel_statuses

    out = cli("channels").stdout
    lines = out.splitlines()
    assert lines[0].split() == ["source", "status", "description"]
    assert max(len(line) for line in lines) <= 80
    blocks = {}  # source -> its lines joined, wrapped lines included
    for line in lines[2:]:
        if line and not line.startswith(" "):
            source = line.split()[0]
            blocks[source] = line
        elif line:
            blocks[source] += " " + line.strip()
    blocks.pop("Details")
    assert list(blocks) == [c["source"] for c in list_channels()]
    for channel, status in zip(list_channels(), channel_statuses()):
        words = blocks[channel["source"]].split()
        if status["runnable"]:
            assert words[1] == "runnable"
        elif status["reason"] == "no adapter in this release":
            assert words[1:3] == ["no", "adapter"]
        else:
            assert words[1] == "needs"
        flat = " ".join(words)
        assert channel["description"] in flat and "operations: " + ", ".join(channel["operations"]) in flat


def test_channels_table_names_a_missing_package_and_its_install_command():
    env_code = "import sys; sys.modules['redis'] = None; from pelorin_data.cli import main; sys.exit(main(['channels']))"
    out = subprocess.run([sys.executable, "-c", env_code], capture_output=True, text=True, check=True).stdout
    qmt = out[out.index("\nqmt "):].split("\ntushare ")[0]
    assert "needs redis" in qmt and "pip install redis" in " ".join(qmt.split())


def test_describe_prints_the_channel_as_json():
    assert json.loads(cli("describe", "qmt", "--json").stdout) == describe_channel("qmt")


@pytest.mark.parametrize("source", [c["source"] for c in list_channels()])
def test_describe_text_shows_every_operation_and_parameter_within_80_columns(source):
    out = cli("describe", source).stdout
    assert max(len(line) for line in out.splitlines()) <= 80 or "://" in max(out.splitlines(), key=len)
    flat = " ".join(out.split())
    for op in describe_channel(source)["operations"]:
        assert f"Operation {op['name']}:" in flat
        for param in op["params"]:
            assert f"- {param['name']} ({param['type']}, " in flat
    assert f"pelorin-data describe {source} --json" in out


def test_run_help_has_examples_and_explains_the_positionals():
    out = cli("run", "--help").stdout
    assert "examples:" in out and "--tickers HK.00700,US.AAPL" in out
    assert "channel key" in out and "operation of the channel" in out


def test_comma_lists_and_shortcuts_give_the_same_frame_as_json_lists(tmp_path):
    from pelorin_data.api import sample_data_path

    root = sample_data_path() + "/K_1D"
    as_json = ["run", "localcsv", "get_historical_data", "-p", 'tickers=["HK.00700", "US.AAPL"]',
               "-p", 'flds=["PX_LAST", "PX_VOLUME"]', "-p", "start=2024-03-04", "-p", "end=2024-03-08",
               "-p", f"csv_path={root}"]
    commas = ["run", "localcsv", "get_historical_data", "-p", "tickers=HK.00700, US.AAPL",
              "-p", "flds=PX_LAST,PX_VOLUME", "-p", "start=2024-03-04", "-p", "end=2024-03-08",
              "-p", f"csv_path={root}"]
    shortcuts = ["run", "localcsv", "get_historical_data", "--tickers", "HK.00700,US.AAPL",
                 "--fields", "PX_LAST,PX_VOLUME", "--start", "2024-03-04", "--end", "2024-03-08",
                 "-p", f"csv_path={root}"]
    outputs = []
    for args in (as_json, commas, shortcuts):
        target = tmp_path / f"{len(outputs)}.csv"
        cli(*args, "-o", str(target))
        outputs.append(target.read_text())
    assert outputs[0] == outputs[1] == outputs[2]
    assert outputs[0].splitlines()[0] == "FLDS,DATE,HK.00700,US.AAPL"


def test_parse_params_reads_comma_lists_by_the_catalog_type():
    import argparse

    from pelorin_data.cli import parse_params

    types = {"tickers": "list[str]", "datasets": "list[str]|str", "start": "str"}
    params = parse_params(["tickers=A,B,", "datasets=Balance", "start=2024-01-02,x"], None,
                          argparse.ArgumentParser(), types)
    assert params == {"tickers": ["A", "B"], "datasets": "Balance", "start": "2024-01-02,x"}
    assert parse_params(["datasets=Balance, Income"], None, argparse.ArgumentParser(), types) == {
        "datasets": ["Balance", "Income"]}


@pytest.mark.parametrize("args, message", [
    (["--tickers", "A", "-p", "tickers=B"], "--tickers and the parameter 'tickers' are both given"),
    (["--start", "2024-01-02"], "has no parameter 'start'"),
])
def test_shortcut_errors_are_one_line(args, message):
    proc = cli("run", "qmt", "get_divid_factors", *args, check=False)
    assert proc.returncode in (1, 2) and message in proc.stderr and proc.stdout == ""


def test_an_empty_result_is_noted_on_stderr():
    proc = cli(*_sample_daily_args("-p", "start=2023-03-04", "-p", "end=2023-03-08"), check=False)
    if proc.returncode == 0:  # an empty range may also be refused naming the tickers
        assert "note: the result holds no rows" in proc.stderr
    else:
        assert "HK.00700" in proc.stderr


def test_catalog_to_file_and_checked_in_copy(tmp_path):
    out = tmp_path / "catalog.json"
    cli("catalog", "-o", str(out))
    text = out.read_text(encoding="utf-8")
    assert json.loads(text) == catalog_as_dict()
    assert "\\u" not in text  # non-ASCII kept as itself
    checked_in = (REPO / "catalog.json").read_text(encoding="utf-8")
    assert checked_in == text, "catalog.json is stale: regenerate it with `pelorin-data catalog -o catalog.json`"


def test_tools_are_valid_json_schema_function_definitions():
    tools = json.loads(cli("tools").stdout)
    catalog = catalog_as_dict()["channels"]
    expected_names = [f"{s}__{op['name']}" for s, c in catalog.items() for op in c["operations"]]
    assert [t["name"] for t in tools] == expected_names
    by_name = {t["name"]: t for t in tools}
    for tool in tools:
        jsonschema.Draft202012Validator.check_schema(tool["input_schema"])
        assert tool["input_schema"]["type"] == "object"
    hist = by_name["localcsv__get_historical_data"]
    assert hist["description"] == (
        "Daily or intraday bars from local CSV. Tickers: Subdirectory names under csv_path, e.g. FUT.CBOT.ZC."
    )
    schema = hist["input_schema"]
    assert schema["required"] == ["tickers", "flds", "start", "end", "csv_path"]
    props = schema["properties"]
    assert props["tickers"] == {
        "type": "array", "items": {"type": "string"}, "minItems": 1, "description": "List of tickers",
    }
    assert props["return_ohlcv"] == {
        "type": "boolean", "description": "If True, return long OHLCV without pivot", "default": False,
    }
    assert props["bar_convention"]["default"] == "end"
    assert props["exchange_tz"]["anyOf"] == [
        {"type": "string"}, {"type": "object", "additionalProperties": {"type": "string"}}, {"type": "null"},
    ]
    # A valid call validates; a call without a required parameter does not.
    call = {"tickers": ["FUT.CBOT.ZC"], "flds": ["PX_LAST"], "start": "2024-01-02", "end": "2024-01-31",
            "csv_path": "/data/K_1D"}
    jsonschema.validate(call, schema)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate({k: v for k, v in call.items() if k != "csv_path"}, schema)


def test_tools_to_file(tmp_path):
    out = tmp_path / "tools.json"
    cli("tools", "-o", str(out))
    assert json.loads(out.read_text(encoding="utf-8")) == json.loads(cli("tools").stdout)


@pytest.mark.parametrize(
    "args, message",
    [
        (["run", "nope", "get_data"],
         "error: Unknown channel `nope`. Known: blpapi, bqia, bql, futu, localcsv, qmt, s3, tushare, xtdata, yahoo"),
        (["describe", "Yahoo"],
         "error: Unknown channel `Yahoo`. Known: blpapi, bqia, bql, futu, localcsv, qmt, s3, tushare, xtdata, yahoo"),
        (["run", "localcsv", "get_datasets"],
         "error: Channel `localcsv` has no operation `get_datasets`. Available: get_historical_data; "
         "see: pelorin-data describe localcsv"),
        (["run", "localcsv", "get_historicaldata"],
         "error: Channel `localcsv` has no operation `get_historicaldata`. Did you mean `get_historical_data`? "
         "Available: get_historical_data; see: pelorin-data describe localcsv"),
        (["run", "localcsv", "get_historical_data", "-p", "tickers=[\"A\"]"],
         "error: Operation `localcsv.get_historical_data` missing required params: "
         "['flds', 'start', 'end', 'csv_path']; see: pelorin-data describe localcsv"),
        (["run", "localcsv", "get_historical_data", "-p", "outputtz=UTC"],
         "error: Operation `localcsv.get_historical_data` has no parameter 'outputtz'. Did you mean `output_tz`? "
         "Parameters: tickers, flds, start, end, csv_path, bar_convention, return_ohlcv, freq, output_tz, "
         "exchange_tz, max_workers"),
        (["run", "localcsv", "get_historical_data", "-p", "progress=1"],
         "error: Operation `localcsv.get_historical_data` has no parameter 'progress'. "
         "Parameters: tickers, flds, start, end, csv_path, bar_convention, return_ohlcv, freq, output_tz, "
         "exchange_tz, max_workers"),
        (["run", "localcsv", "get_historical_data", "-p", "return_ohlcv=no"],
         "error: Parameter `return_ohlcv` takes true or false, got 'no'"),
        (["run", "localcsv", "get_historical_data", "-p", "return_ohlcv=1"],
         "error: Parameter `return_ohlcv` takes true or false, got '1'"),
    ],
)
def test_library_errors_are_one_line_exit_1(args, message):
    proc = cli(*args, check=False)
    assert proc.returncode == 1
    assert proc.stderr == message + "\n"
    assert "Traceback" not in proc.stderr


@pytest.mark.parametrize(
    "args",
    [[], ["bogus"], ["describe"], ["run", "localcsv"], ["run", "localcsv", "get_historical_data", "-p", "noequals"],
     ["run", "localcsv", "get_historical_data", "--params", "[1]"],
     ["run", "localcsv", "get_historical_data", "--params", "{bad"]],
)
def test_usage_errors_exit_2(args):
    proc = cli(*args, check=False)
    assert proc.returncode == 2
    assert proc.stderr.startswith("usage: pelorin-data")
    assert "Traceback" not in proc.stderr


def test_run_prints_the_frame_and_its_meta(tmp_path):
    from pelorin_data.api import sample_data_path

    args = ["run", "localcsv", "get_historical_data", "-p", 'tickers=["HK.00700"]', "-p", 'flds=["PX_LAST"]',
            "-p", "start=2024-03-04", "-p", "end=2024-03-05", "--params",
            json.dumps({"csv_path": sample_data_path() + "/K_1D"})]
    # Not a terminal: the whole frame as CSV, its meta record on stderr, never inside the CSV.
    proc = cli(*args)
    assert proc.stdout.splitlines() == ["FLDS,DATE,HK.00700", "PX_LAST,2024-03-04,288.2", "PX_LAST,2024-03-05,286.0"]
    assert proc.stderr.startswith("pelorin_meta: ") and proc.stderr.count("\n") == 1
    assert json.loads(proc.stderr[len("pelorin_meta: "):])["index_semantics"] == "calendar_date"
    out = cli(*args, "--format", "table").stdout
    assert "HK.00700" in out and "2024-03-04" in out and "2024-03-05" in out
    meta_line = [line for line in out.splitlines() if line.startswith("pelorin_meta: ")]
    assert json.loads(meta_line[0][len("pelorin_meta: "):])["index_semantics"] == "calendar_date"
    csv = tmp_path / "frame.csv"
    cli(*args, "-o", str(csv))
    lines = csv.read_text().splitlines()
    assert lines[0] == "FLDS,DATE,HK.00700" and len(lines) == 3


def test_parse_params_reads_json_else_text():
    import argparse

    from pelorin_data.cli import parse_params

    parser = argparse.ArgumentParser()
    params = parse_params(
        ["tickers=[\"A\", \"B\"]", "return_ohlcv=true", "start=2024-01-02", "n=3", "csv_path=/x=y", "empty="],
        '{"flds": ["PX_LAST"], "n": 1}', parser,
    )
    assert params == {"flds": ["PX_LAST"], "n": 3, "tickers": ["A", "B"], "return_ohlcv": True,
                      "start": "2024-01-02", "csv_path": "/x=y", "empty": ""}


def _sample_daily_args(*extra):
    from pelorin_data.api import sample_data_path

    return ["run", "localcsv", "get_historical_data", "-p", 'tickers=["HK.00700"]', "-p", 'flds=["PX_LAST"]',
            "-p", "csv_path=" + sample_data_path() + "/K_1D", *extra]


def test_a_number_given_to_a_text_parameter_stays_text():
    # 20240304 parses as JSON, but start is a str parameter: it is the date, not a number.
    out = cli(*_sample_daily_args("-p", "start=20240304", "-p", "end=20240305")).stdout
    assert "2024-03-04" in out and "2024-03-05" in out


def test_parse_params_follows_the_catalog_types():
    import argparse

    from pelorin_data.cli import parse_params

    types = {"start": "str", "tickers": "list[str]|str", "exchange_tz": "str|dict", "return_ohlcv": "bool",
             "redis_port": "int"}
    params = parse_params(
        ["start=20240304", "tickers=600000", "exchange_tz=1", "return_ohlcv=false", "redis_port=6380"],
        None, argparse.ArgumentParser(), types,
    )
    assert params == {"start": "20240304", "tickers": "600000", "exchange_tz": "1", "return_ohlcv": False,
                      "redis_port": 6380}
    params = parse_params(['tickers=["A"]', 'exchange_tz={"A": "Asia/Tokyo"}'], None, argparse.ArgumentParser(),
                          types)
    assert params == {"tickers": ["A"], "exchange_tz": {"A": "Asia/Tokyo"}}


def test_error_with_control_characters_stays_one_line():
    proc = cli(*_sample_daily_args("-p", "tickers=[\"X\\nerror: fake\"]", "-p", "start=2024-03-04",
                                   "-p", "end=2024-03-05"), check=False)
    assert proc.returncode == 1
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("error: ")
    assert "\\n" in proc.stderr


def test_dependency_errors_are_one_line_and_debug_shows_the_traceback(unused_port):
    args = ["run", "qmt", "get_instrumentdetail", "-p", 'tickers=["600000.SH"]', "-p", "redis_host=127.0.0.1",
            "-p", f"redis_port={unused_port}", "-p", "rpc_timeout=1"]
    proc = cli(*args, check=False)
    assert proc.returncode == 1
    assert proc.stderr.startswith("error: ConnectionError: ") and proc.stderr.count("\n") == 1
    proc = cli("--debug", *args, check=False)
    assert proc.returncode == 1 and "Traceback (most recent call last)" in proc.stderr
    proc = cli(*args, "--debug", check=False)
    assert "Traceback (most recent call last)" in proc.stderr


@pytest.mark.parametrize("args", [["describe", "nope"], ["mcp", "--http", "127.0.0.1:http"]])
def test_debug_after_the_subcommand_shows_the_traceback(args):
    proc = cli(*args, "--debug", check=False)
    assert proc.returncode == 1 and "Traceback (most recent call last)" in proc.stderr, proc.stderr


def _dependency_errors():
    import zoneinfo

    import pandas as pd
    import redis

    errors = [
        redis.ConnectionError("Error 111 connecting to 127.0.0.1:1. Connection refused."),
        redis.AuthenticationError("invalid username-password pair or user is disabled."),
        redis.ResponseError("WRONGTYPE Operation against a key holding the wrong kind of value"),
        redis.TimeoutError("Timeout reading from socket"),
        zoneinfo.ZoneInfoNotFoundError("No time zone found with key Mars/Base"),
        pd.errors.OutOfBoundsDatetime("Out of bounds nanosecond timestamp: 1-01-01 00:00:00"),
        OverflowError("Python int too large to convert to C long"),
        NotImplementedError(),
        KeyError("Mars/Base"),
    ]
    try:
        import pytz

        errors.append(pytz.AmbiguousTimeError("Cannot infer dst time from 2024-11-03 01:30:00"))
    except ImportError:
        pass
    return errors


@pytest.mark.parametrize("exc", _dependency_errors(), ids=lambda e: type(e).__name__)
def test_every_error_reaches_the_user_as_one_line(monkeypatch, capsys, exc):
    from pelorin_data import capabilities, cli as cli_module

    def fail(*args, **kwargs):
        raise exc

    monkeypatch.setattr(capabilities, "run_operation", fail)
    assert cli_module.main(_sample_daily_args("-p", "start=2024-03-04", "-p", "end=2024-03-05")) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1 and "Traceback" not in err
    assert cli_module.error_line(exc) == err.rstrip("\n")


@pytest.mark.parametrize("command", ["catalog", "tools"])
def test_output_file_is_replaced_whole_or_left_alone(tmp_path, monkeypatch, capsys, command):
    from pelorin_data import cli as cli_module

    target = tmp_path / "out.json"
    target.write_text("previous contents\n")
    target.chmod(0o640)
    assert cli_module.main([command, "-o", str(target)]) == 0
    assert json.loads(target.read_text(encoding="utf-8"))
    assert target.stat().st_mode & 0o777 == 0o640
    target.write_text("previous contents\n")
    # Text that cannot be encoded fails in the middle of writing.
    monkeypatch.setattr(cli_module, "_dump_json", lambda obj: '{"a": "\ud800"}\n')
    assert cli_module.main([command, "-o", str(target)]) == 1
    assert capsys.readouterr().err.startswith("error: ")
    assert target.read_text() == "previous contents\n"
    assert [p.name for p in tmp_path.iterdir()] == ["out.json"]


@pytest.mark.parametrize("target, message", [
    ("missing/out.json", "No such file or directory"),
    (".", "Is a directory"),
])
def test_output_file_errors_name_the_given_path(tmp_path, target, message):
    given = str(tmp_path / target)
    proc = cli("tools", "-o", given, check=False)
    assert proc.returncode == 1
    assert proc.stderr.startswith("error: ") and proc.stderr.count("\n") == 1
    assert f"{message}: {given!r}" in proc.stderr, proc.stderr
    assert [p.name for p in tmp_path.iterdir()] == []


def test_run_output_csv_failing_part_way_leaves_the_file(tmp_path, monkeypatch):
    import pandas as pd

    target = tmp_path / "frame.csv"
    target.write_text("previous,contents\n")

    def broken_to_csv(self, path, *args, **kwargs):
        with open(path, "w") as fh:
            fh.write("FLDS,DATE")
        raise OSError(28, "No space left on device")

    from pelorin_data import cli as cli_module

    monkeypatch.setattr(pd.DataFrame, "to_csv", broken_to_csv)
    rc = cli_module.main(_sample_daily_args("-p", "start=2024-03-04", "-p", "end=2024-03-05", "-o", str(target)))
    assert rc == 1
    assert target.read_text() == "previous,contents\n"
    assert [p.name for p in tmp_path.iterdir()] == ["frame.csv"]


def test_progress_line_only_when_stderr_is_a_terminal():
    import os
    import pty

    from pelorin_data.api import sample_data_path

    args = [sys.executable, "-m", "pelorin_data", "run", "localcsv", "get_historical_data",
            "-p", 'tickers=["FUT.CBOT.ZC", "HK.00700"]', "-p", 'flds=["PX_LAST"]',
            "-p", "start=2024-03-07", "-p", "end=2024-03-11", "-p", "csv_path=" + sample_data_path() + "/K_1M"]
    master, slave = pty.openpty()
    try:
        proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=slave, text=True, timeout=120)
        os.close(slave)
        slave = None
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the terminal's other side is closed and drained
                break
            if not chunk:
                break
            seen += chunk
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert proc.returncode == 0
    progress, meta = seen.decode().split("\r\n", 1)
    assert progress.endswith("files") and "\r6/6 files" in progress
    assert meta.startswith("pelorin_meta: ") and meta.count("\r\n") == 1
    assert "FUT.CBOT.ZC" in proc.stdout
    piped = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert piped.returncode == 0 and piped.stderr.startswith("pelorin_meta: ") and piped.stderr.count("\n") == 1


def test_tickers_lists_the_localcsv_tickers_with_their_dates(tmp_path):
    from pelorin_data.api import sample_data_path

    out = cli("tickers").stdout.splitlines()
    assert out[0].endswith("(daily, 5 tickers)") and "  HK.00700     2024-02-26 .. 2024-03-29" in out
    assert any(line.endswith("(intraday, 2 tickers)") for line in out)
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    root = tmp_path / "K_1M"
    (root / "A").mkdir(parents=True)
    (root / "A" / "20240301.csv").write_text("datetime,close\n2024-03-01 09:31,1\n")
    (root / "B").symlink_to(outside)  # a folder linked in from outside is not offered
    assert cli("tickers", str(root)).stdout.splitlines()[1:] == ["  A  2024-03-01 .. 2024-03-01"]
    proc = cli("tickers", str(tmp_path / "none"), check=False)
    assert proc.returncode == 1 and proc.stderr.startswith("error: ") and "csv_path is not a folder" in proc.stderr
    assert sample_data_path() in out[0]


@pytest.fixture
def qmt_bridge(redis_server, monkeypatch):
    """The qmt bridge's stand-in on its own key prefix; yields the -p settings that reach it."""
    from pelorin_data.vendors.qmt.standin import BridgeSimulator

    for name in ("QMT_REDIS_HOST", "QMT_REDIS_PORT", "QMT_REDIS_PASSWORD", "QMT_REDIS_DB", "QMT_KEY_PREFIX",
                 "QMT_RPC_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    prefix = redis_server.new_prefix("cli")
    with BridgeSimulator(host=redis_server.host, port=redis_server.port, db=5, key_prefix=prefix, poll_seconds=0.2):
        yield ["-p", f"redis_host={redis_server.host}", "-p", f"redis_port={redis_server.port}",
               "-p", f"key_prefix={prefix}", "-p", "rpc_timeout=10"]


@pytest.mark.parametrize("fmt", ["csv", "table"])
def test_a_frame_without_a_record_has_a_named_index_and_no_meta_line(qmt_bridge, fmt):
    proc = cli("run", "qmt", "get_divid_factors", "--tickers", "600000.SH", *qmt_bridge, "--format", fmt)
    assert "pelorin_meta" not in proc.stderr + proc.stdout
    lines = proc.stdout.splitlines()
    if fmt == "csv":
        assert lines[0].split(",")[:3] == ["row", "ticker", "date"]
    else:
        assert lines[0].split()[:2] == ["ticker", "date"] and lines[1].split() == ["row"]
        assert lines[2].split()[:2] == ["0", "600000.SH"]


def test_fields_in_any_case_and_an_omitted_end_read_to_today(tmp_path):
    from pelorin_data.api import sample_data_path

    root = sample_data_path() + "/K_1D"
    given = ["run", "localcsv", "get_historical_data", "--tickers", "HK.00700,US.AAPL", "-p", f"csv_path={root}"]
    typed = cli(*given, "--fields", "px_last,Px_Volume", "--start", "2024-03-25").stdout
    canonical = cli(*given, "--fields", "PX_LAST,PX_VOLUME", "--start", "2024-03-25", "--end", "2024-03-29").stdout
    assert typed == canonical  # the sample's last bars are on 2024-03-29, long before today
    assert canonical.splitlines()[-1].startswith("PX_VOLUME,2024-03-29,")
    assert cli(*given, "-p", 'flds=["num_trds"]', "--start", "2024-03-29").stdout.startswith("FLDS,DATE,")


NOW = datetime.datetime(2024, 3, 4, 20, 0, tzinfo=datetime.timezone.utc)  # 04:00 on the 5th in Hong Kong


@pytest.mark.parametrize("tickers, exchange_tz, end", [
    (["US.AAPL"], None, "2024-03-04"),
    (["HK.00700"], None, "2024-03-05"),
    ("HK.00700", None, "2024-03-05"),
    (["US.AAPL", "FUT.CBOT.ZC"], None, "2024-03-04"),
    (["US.AAPL", "HK.00700"], None, "2024-03-05"),  # the latest of their todays
    (["AAPL"], None, "2024-03-05"),  # no zone in the name: the latest date on Earth
    (["AAPL"], "America/New_York", "2024-03-04"),
    (["AAPL", "X"], {"AAPL": "America/New_York", "X": "America/Chicago"}, "2024-03-04"),
    (["AAPL"], "Mars/Base", "2024-03-05"),  # the operation refuses the zone in its own words
])
def test_an_omitted_end_is_today_in_the_exchange_zone(tickers, exchange_tz, end):
    from pelorin_data.cli import default_end

    assert default_end(tickers, exchange_tz, now=NOW) == end



def test_what_a_vendor_client_prints_while_loading_goes_to_stderr(monkeypatch, capsys):
    import pandas as pd

    from pelorin_data import capabilities, cli as cli_module

    def chatty(*args, **kwargs):
        print("connected to the vendor")
        return pd.DataFrame({"A": [1.5]}, index=pd.Index(["x"], name="ID"))

    monkeypatch.setattr(capabilities, "run_operation", chatty)
    assert cli_module.main(_sample_daily_args("-p", "start=2024-03-04", "-p", "end=2024-03-05")) == 0
    out = capsys.readouterr()
    assert out.out == "ID,A\nx,1.5\n" and out.err == "connected to the vendor\n"


def test_index_page_names_every_shipped_channel_and_extra_and_only_stand_ins_that_exist():
    import importlib.util
    import re

    from pelorin_data.vendors import registry

    page = " ".join((REPO / "docs" / "index-page.md").read_text(encoding="utf-8").split())
    shipped = [c["source"] for c in list_channels() if registry.has_adapter(c["source"])]
    assert all(f"(`{source}`)" in page for source in shipped)
    block = (REPO / "pyproject.toml").read_text(encoding="utf-8").split("[project.optional-dependencies]")[1]
    extras = re.findall(r"^(\w+) = \[", block.split("\n[")[0], re.M)
    install = page[page.index("pip install 'pelorin-data[yahoo]'"):page.index("pelorin-data channels")]
    assert all(re.search(rf"\b{extra}\b", install) for extra in extras if extra != "test")
    with_stand_in = re.search(r"standin` for ([\w, ]+?);", page).group(1).replace(" and ", ", ").split(", ")
    assert sorted(with_stand_in) == sorted(s for s in shipped if importlib.util.find_spec(f"pelorin_data.vendors.{s}")
                                           and importlib.util.find_spec(f"pelorin_data.vendors.{s}.standin"))
    assert "`localcsv` reads files, and its stand-in is the bundled sample data" in page
