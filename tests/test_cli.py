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


def test_channels_table_lists_every_channel_in_catalog_order():
    from pelorin_data.api import channel_statuses

    lines = cli("channels").stdout.splitlines()
    assert lines[0].split() == ["source", "operations", "description", "status"]
    rows = lines[1:]
    assert [row.split()[0] for row in rows] == [c["source"] for c in list_channels()]
    ops_column = lines[0].index("operations")
    desc_column = lines[0].index("description")
    status_column = lines[0].index("status")
    for row, channel, status in zip(rows, list_channels(), channel_statuses()):
        assert row[ops_column:desc_column].strip() == ", ".join(channel["operations"])
        assert row[desc_column:status_column].strip() == channel["description"]
        if status["runnable"]:
            assert row[status_column:] == "runnable"
        else:
            assert row[status_column:].startswith(f"not runnable: {status['reason']}")


def test_describe_prints_the_channel_as_json():
    assert json.loads(cli("describe", "qmt").stdout) == describe_channel("qmt")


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
         "error: Channel `localcsv` has no operation `get_datasets`. Available: get_historical_data. "
         "Call describe_channel('localcsv') for params."),
        (["run", "localcsv", "get_historical_data", "-p", "tickers=[\"A\"]"],
         "error: Operation `localcsv.get_historical_data` missing required params: "
         "['flds', 'start', 'end', 'csv_path']. See describe_channel('localcsv')."),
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
    out = cli(*args).stdout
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
