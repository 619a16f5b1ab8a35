"""`pelorin-data mcp` driven as a subprocess by the mcp SDK's own client, over stdio and streamable HTTP."""

import contextlib
import importlib
import inspect
import math
import os
import shutil
import socket
import subprocess
import sys
import time

import anyio
import pandas as pd
import processes
import pytest
from mcp import ClientSession, StdioServerParameters, stdio_client

from pelorin_data.api import channel_statuses, sample_data_path
from pelorin_data.capabilities import catalog_as_dict, describe_channel, run_operation

DAILY = os.path.join(sample_data_path(), "K_1D")
INTRADAY = os.path.join(sample_data_path(), "K_1M")
CALL_TIMEOUT = 60


def server_params(*args, env=None):
    # The SDK starts the server with a minimal environment; keep ours (LD_PRELOAD of the sanitizer run,
    # say) apart from any bridge or token settings, so that the server sees only what a test gives it.
    base = {k: v for k, v in os.environ.items() if not k.startswith(("QMT_", "PELORIN_MCP_"))}
    return StdioServerParameters(command=sys.executable, args=["-m", "pelorin_data", "mcp", *args],
                                 env={**base, **(env or {})})


@contextlib.asynccontextmanager
async def stdio_session(*args, env=None):
    async with stdio_client(server_params(*args, env=env)) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session


def run(async_fn, *args):
    return anyio.run(async_fn, *args)


def expected_rows(frame):
    """The rows a frame should come back as: index values then cells, dates as text, NaN as null."""
    rows = []
    for key, values in zip(frame.index, frame.to_numpy(dtype=object).tolist(), strict=True):
        key = key if isinstance(key, tuple) else (key,)
        out = []
        for name, value in zip(frame.index.names, key, strict=True):
            if isinstance(value, pd.Timestamp):
                value = value.date().isoformat() if name == "DATE" else value.isoformat()
            out.append(value)
        out += [None if isinstance(v, float) and math.isnan(v) else v for v in values]
        rows.append(out)
    return rows


def text_of(result):
    assert len(result.content) >= 1
    return result.content[0].text


# -- tools listed, and results equal to run_operation ------------------------------------------------------------------


def test_tools_listed_are_exactly_the_runnable_channels():
    runnable = [s["source"] for s in channel_statuses() if s["runnable"]]
    channels = catalog_as_dict()["channels"]
    expected = [f"{s}__{op['name']}" for s in runnable for op in channels[s]["operations"]]
    expected += ["list_channels", "describe_channel", "localcsv__list_tickers"]

    async def body():
        async with stdio_session() as session:
            tools = (await session.list_tools()).tools
            assert [t.name for t in tools] == expected
            for tool in tools:
                assert tool.input_schema["additionalProperties"] is False
                # Every tool reads and may be repeated; only the channels that leave this machine are open-world.
                hints = tool.annotations
                assert (hints.read_only_hint, hints.destructive_hint, hints.idempotent_hint) == (True, False, True)
                source = tool.name.partition("__")[0] if "__" in tool.name else None
                assert hints.open_world_hint is (source not in (None, "localcsv")), tool.name
                assert tool.title and hints.title == tool.title
            by_name = {t.name: t for t in tools}
            assert by_name["localcsv__get_historical_data"].title.startswith("localcsv: ")
            listed = (await session.call_tool("list_channels", {})).structured_content["channels"]
            assert [c["source"] for c in listed if c["runnable"]] == runnable
            described = (await session.call_tool("describe_channel", {"source": "qmt"})).structured_content
            assert described["operation_names"] == describe_channel("qmt")["operation_names"]
            assert "redis_password" in described["operator_settings"]
            # Resources: the catalog and one description per channel.
            uris = [str(r.uri) for r in (await session.list_resources()).resources]
            assert uris == ["pelorin://catalog"] + [f"pelorin://channels/{s}" for s in channels]
            import json

            catalog = (await session.read_resource("pelorin://catalog")).contents[0].text
            assert json.loads(catalog) == catalog_as_dict()

    run(body)


QUERIES = [
    ("daily", {"tickers": ["HK.00700", "US.AAPL"], "flds": ["PX_LAST", "PX_VOLUME"], "start": "2024-03-04",
               "end": "2024-03-08", "csv_path": DAILY}),
    ("intraday_utc", {"tickers": ["FUT.CBOT.ZC"], "flds": ["PX_LAST"], "start": "2024-03-08T08:30",
                      "end": "2024-03-11", "csv_path": INTRADAY, "output_tz": "UTC",
                      "exchange_tz": "America/Chicago"}),
]


def test_localcsv_results_equal_run_operation():
    async def body():
        async with stdio_session() as session:
            for label, args in QUERIES:
                frame = run_operation("localcsv", "get_historical_data", dict(args))
                result = await session.call_tool("localcsv__get_historical_data", args)
                assert not result.is_error, text_of(result)
                got = result.structured_content
                assert got["pelorin_meta"] == frame.attrs["pelorin_meta"], label
                assert got["index"] == list(frame.index.names)
                assert got["columns"] == list(frame.columns)
                assert got["rows"] == expected_rows(frame), label
                assert got["row_count"] == len(frame) and got["truncated"] is False
                assert text_of(result).startswith(f"localcsv.get_historical_data: {len(frame)} rows")
            assert frame.attrs["pelorin_meta"]["output_tz"] == "UTC"
            tickers = (await session.call_tool("localcsv__list_tickers", {"csv_path": INTRADAY})).structured_content
            assert tickers["folders"][0]["tickers"][0] == {
                "ticker": "FUT.CBOT.ZC", "first": "2024-03-07", "last": "2024-03-11",
            }

    run(body)


def test_structured_results_follow_the_output_schema_and_the_text_takes_the_asked_format():
    import csv
    import io

    import jsonschema

    args = dict(QUERIES[0][1])
    frame = run_operation("localcsv", "get_historical_data", dict(args))

    async def body():
        async with stdio_session() as session:
            tools = {t.name: t for t in (await session.list_tools()).tools}
            for name in ("localcsv__get_historical_data", "list_channels", "describe_channel",
                         "localcsv__list_tickers"):
                assert tools[name].output_schema["type"] == "object", name
            schema = tools["localcsv__get_historical_data"].output_schema
            texts = {}
            for fmt in ("table", "csv", "markdown"):
                result = await session.call_tool("localcsv__get_historical_data", {**args, "result_format": fmt})
                assert not result.is_error, text_of(result)
                jsonschema.validate(result.structured_content, schema)
                assert result.structured_content["rows"] == expected_rows(frame)
                texts[fmt] = text_of(result).split("\n")
            body_csv = [line for line in texts["csv"][1:] if not line.startswith("pelorin_meta: ")]
            rows = list(csv.reader(io.StringIO("\n".join(body_csv))))
            assert rows[0] == ["FLDS", "DATE", "HK.00700", "US.AAPL"] and len(rows) == len(frame) + 1
            table = [line for line in texts["markdown"] if line.startswith("|")]
            assert table[0] == "| FLDS | DATE | HK.00700 | US.AAPL |" and len(table) == len(frame) + 2
            bad = await session.call_tool("localcsv__get_historical_data", {**args, "result_format": "xml"})
            assert bad.is_error and "result_format" in text_of(bad)
            for name in ("list_channels", "localcsv__list_tickers"):
                jsonschema.validate((await session.call_tool(name, {})).structured_content,
                                    tools[name].output_schema)

    run(body)


def test_prompts_walk_through_finding_a_channel_and_fetching_history():
    from mcp.shared.exceptions import MCPError

    async def body():
        async with stdio_session() as session:
            prompts = {p.name: p for p in (await session.list_prompts()).prompts}
            assert list(prompts) == ["find_channel", "fetch_history"]
            assert [(a.name, a.required) for a in prompts["fetch_history"].arguments] == [
                ("tickers", True), ("start", True), ("end", True), ("fields", False), ("source", False)]
            got = await session.get_prompt("fetch_history", {"tickers": "HK.00700,US.AAPL", "start": "2024-03-04",
                                                             "end": "2024-03-08", "source": "localcsv"})
            text = got.messages[0].content.text
            assert "HK.00700,US.AAPL" in text and "localcsv" in text and "next_offset" in text
            assert "list_channels" in (await session.get_prompt("find_channel", {"need": "closes"})).messages[0].content.text
            for name, arguments, message in [
                ("fetch_history", {"tickers": "A"}, "needs the argument(s) start, end"),
                ("nope", {}, "Unknown prompt 'nope'. Known: find_channel, fetch_history"),
                ("find_channel", {"need": "x", "extra": "y"}, "takes no argument 'extra'"),
            ]:
                with pytest.raises(MCPError) as err:
                    await session.get_prompt(name, arguments)
                assert message in str(err.value)

    run(body)


def test_long_frames_give_calendar_dates_as_the_wide_ones_do():
    wide_args = dict(QUERIES[0][1])
    long_args = dict(wide_args, return_ohlcv=True)

    async def body():
        async with stdio_session() as session:
            wide = (await session.call_tool("localcsv__get_historical_data", wide_args)).structured_content
            long = (await session.call_tool("localcsv__get_historical_data", long_args)).structured_content
            frame = run_operation("localcsv", "get_historical_data", dict(long_args))
            assert long["columns"] == list(frame.columns) and long["columns"][:2] == ["ticker", "date"]
            assert [r[1] for r in long["rows"]] == [d.date().isoformat() for d in frame["date"]]
            assert {r[1] for r in long["rows"]} == {r[1] for r in wide["rows"]}
            intraday = dict(QUERIES[1][1], return_ohlcv=True)
            stamps = (await session.call_tool("localcsv__get_historical_data", intraday)).structured_content
            frame = run_operation("localcsv", "get_historical_data", dict(intraday))
            assert [r[1] for r in stamps["rows"]] == [t.isoformat() for t in frame["datetime"]]

    run(body)


def test_max_rows_cuts_the_frame_and_says_so():
    args = dict(QUERIES[1][1])

    async def body():
        async with stdio_session("--max-rows", "3") as session:
            got = (await session.call_tool("localcsv__get_historical_data", args)).structured_content
            frame = run_operation("localcsv", "get_historical_data", dict(args))
            assert got["truncated"] is True and got["row_count"] == len(frame) > 3
            assert got["rows"] == expected_rows(frame)[:3]

    run(body)


@pytest.mark.parametrize("label, args, time_at", [
    # Wide: two fields, times in the second index level. Long: two tickers, times in the second column.
    ("wide", dict(QUERIES[1][1], flds=["PX_OPEN", "PX_LAST"]), 1),
    ("long", dict(QUERIES[0][1], return_ohlcv=True), 1),
])
def test_a_result_over_max_rows_comes_in_pages_of_whole_times(label, args, time_at):
    async def body():
        async with stdio_session("--max-rows", "5") as session:
            frame = run_operation("localcsv", "get_historical_data", dict(args))
            everything = expected_rows(frame) if label == "wide" else [
                [None if isinstance(v, float) and math.isnan(v) else v for v in row] for row in (
                    [r[0], r[1].date().isoformat(), *r[2:]] for r in frame.to_numpy(dtype=object).tolist())]
            groups = {}  # each time's rows: every field, or every ticker
            for row in everything:
                groups.setdefault(row[time_at], []).append(row)
            pages, offsets, offset = [], [], 0
            while offset is not None:
                offsets.append(offset)
                got = (await session.call_tool("localcsv__get_historical_data",
                                               dict(args, offset=offset))).structured_content
                assert got["truncated"] is True and got["row_count"] == len(frame), label
                assert 0 < len(got["rows"]) <= 5
                page = got["page"]
                assert (page["offset"], page["unit"], page["total"]) == (offset, "times", len(groups))
                times = list(dict.fromkeys(r[time_at] for r in got["rows"]))
                assert (page["first"], page["last"]) == (times[0], times[-1])
                for time_label in times:  # never a time with only some of its fields or tickers
                    assert sorted(map(str, (r for r in got["rows"] if r[time_at] == time_label))) == sorted(
                        map(str, groups[time_label]))
                pages.append(got["rows"])
                offset = page["next_offset"]
            assert sorted(map(str, sum(pages, []))) == sorted(map(str, everything)) and len(pages) > 1
            spans = [(min(r[time_at] for r in p), max(r[time_at] for r in p)) for p in pages]
            assert all(before[1] < after[0] for before, after in zip(spans, spans[1:]))
            # 2.0 is an integer to JSON Schema: the same page as 2.
            again = (await session.call_tool("localcsv__get_historical_data",
                                             dict(args, offset=float(offsets[1])))).structured_content
            assert again["rows"] == pages[1]
            text = text_of(await session.call_tool("localcsv__get_historical_data", args))
            assert "; the rest: call again with offset=" in text

    run(body)


# -- refusals: one clear line each, and the server keeps serving -------------------------------------------------------


@pytest.fixture
def csv_root(tmp_path):
    """A permitted root holding a copy of the daily sample, a link leading out of it, and a folder outside it."""
    root = tmp_path / "root"
    shutil.copytree(DAILY, root / "K_1D")
    outside = tmp_path / "outside" / "K_1D"
    shutil.copytree(os.path.join(DAILY, "HK.00700"), outside / "HK.00700")
    (root / "K_1D_link").symlink_to(outside, target_is_directory=True)
    (root / "K_1D" / "ESCAPE").symlink_to(outside / "HK.00700", target_is_directory=True)
    return root, outside


def test_bad_calls_are_tool_errors_and_the_server_keeps_serving(csv_root):
    root, outside = csv_root
    good = {"tickers": ["HK.00700"], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-05",
            "csv_path": str(root / "K_1D")}
    cases = [
        ({"flds": ["close"]}, "`flds[0]`: 'close' is not one of ['PX_OPEN', 'PX_HIGH', 'PX_LOW', 'PX_LAST'"),
        ({"tickers": "HK.00700"}, "`tickers`: 'HK.00700' is not of type 'array'"),
        ({"return_ohlcv": "yes"}, "`return_ohlcv`: 'yes' is not of type 'boolean'"),
        ({"output_tz": "utc"}, "`output_tz`: 'utc' is not one of ['UTC', None]"),
        ({"start": "next week"}, "`start`: 'next week' is not a date; expected YYYY-MM-DD"),
        ({"invented": 1}, "('invented' was unexpected); accepted arguments: tickers, flds, start, end, csv_path"),
        ({"csv_path": None}, "`csv_path`: None is not of type 'string'"),
        ({"csv_path": str(outside)}, "is outside the permitted roots"),
        ({"csv_path": str(root / "K_1D_link")}, "is outside the permitted roots"),
        ({"csv_path": "/etc"}, "is outside the permitted roots"),
        ({"csv_path": "K_1D"}, "csv_path must be an absolute path inside the permitted roots"),
        ({"tickers": ["ESCAPE"]}, "resolves outside csv_path; refusing to read it"),
        ({"tickers": ["NOPE"]}, "No folder for ticker 'NOPE' in csv_path"),
    ]

    async def body():
        async with stdio_session("--csv-root", str(root)) as session:
            for change, message in cases:
                result = await session.call_tool("localcsv__get_historical_data", {**good, **change})
                assert result.is_error, change
                text = text_of(result)
                assert message in text, (change, text)
                assert "\n" not in text and "Traceback" not in text
            missing = await session.call_tool("localcsv__get_historical_data",
                                              {k: v for k, v in good.items() if k != "csv_path"})
            assert missing.is_error
            assert text_of(missing) == ("Invalid arguments for localcsv__get_historical_data: "
                                        "'csv_path' is a required property")
            unknown = await session.call_tool("bogus", {})
            assert unknown.is_error and text_of(unknown).startswith("Unknown tool `bogus`. Available: ")
            forged = await session.call_tool("bogus\nlocalcsv__get_historical_data: 99 rows", {})
            assert forged.is_error and "\n" not in text_of(forged)
            assert text_of(forged).startswith("Unknown tool `bogus\\nlocalcsv__get_historical_data: 99 rows`.")
            listing = (await session.call_tool("localcsv__list_tickers", {})).structured_content["folders"]
            assert [f["csv_path"] for f in listing] == [str(root / "K_1D")]
            assert "ESCAPE" not in [t["ticker"] for t in listing[0]["tickers"]]
            outside_listing = await session.call_tool("localcsv__list_tickers", {"csv_path": str(outside)})
            assert outside_listing.is_error
            # Still serving after all of that.
            result = await session.call_tool("localcsv__get_historical_data", good)
            assert not result.is_error, text_of(result)
            assert result.structured_content["rows"] == [["PX_LAST", "2024-03-04", 288.2],
                                                         ["PX_LAST", "2024-03-05", 286.0]]

    run(body)


def test_error_lines_are_capped_whatever_the_input():
    from pelorin_data._errors import ELLIPSIS, MAX_CHARS

    good = {"tickers": ["HK.00700"], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-05",
            "csv_path": DAILY}
    huge = "A" * 1_000_000
    calls = [
        ("localcsv__get_historical_data", {**good, "tickers": [huge]}),
        ("localcsv__get_historical_data", {**good, "tickers": ["HK.00700\n" + huge]}),
        ("localcsv__get_historical_data", {**good, "csv_path": "/" + "p" * 100_000}),
        ("localcsv__get_historical_data", {**good, "start": huge}),
        ("localcsv__get_historical_data", {**good, huge[:100_000]: 1}),
        ("localcsv__list_tickers", {"csv_path": DAILY + "/" + "q" * 100_000}),
        ("t" * 100_000, {}),
    ]

    async def body():
        async with stdio_session() as session:
            for name, args in calls:
                result = await session.call_tool(name, args)
                text = text_of(result)
                assert result.is_error and len(text) <= MAX_CHARS and ELLIPSIS in text, (name[:40], text)
                assert text.isprintable()
            result = await session.call_tool("localcsv__get_historical_data", good)
            assert not result.is_error, text_of(result)

    run(body)


def test_bad_server_options_exit_with_one_line(tmp_path):
    busy = socket.create_server(("127.0.0.1", 0))
    busy_port = busy.getsockname()[1]
    cases = [
        (["--http", "0.0.0.0:8765"], "needs a bearer token: set PELORIN_MCP_TOKEN or pass --token"),
        (["--csv-root", str(tmp_path / "missing")], "is not a folder"),
        (["--setting", "qmt.redis_password=x"], "is a secret; set it in the environment (QMT_REDIS_PASSWORD)"),
        (["--setting", "qmt.redis_port=abc"], "must be an integer"),
        (["--setting", "qmt.bogus=1"], "is not an operator setting"),
        (["--http", "127.0.0.1:http"], "--http expects HOST:PORT"),
        (["--max-loads", "0"], "--max-loads must be at least 1, got 0"),
        (["--max-load-files", "-1"], "--max-load-files must be at least 1, got -1"),
        (["--max-page-bytes", "0"], "--max-page-bytes must be at least 1, got 0"),
        (["--max-sessions-per-client", "0"], "--max-sessions-per-client must be at least 1, got 0"),
        (["--header-timeout", "nan"], "--header-timeout must be a number of seconds above 0, got nan"),
        (["--unused-session-idle", "-1"], "--unused-session-idle must be a number of seconds above 0, got -1.0"),
        # Nothing claims to be serving when the address cannot be had.
        (["--http", f"127.0.0.1:{busy_port}"], f"--http cannot listen on 127.0.0.1:{busy_port}: "),
        (["--http", "192.0.2.1:8765", "--token", "t"], "--http cannot listen on 192.0.2.1:8765: "),
    ]
    env = {k: v for k, v in os.environ.items() if k != "PELORIN_MCP_TOKEN"}
    with busy:
        for args, message in cases:
            proc = subprocess.run([sys.executable, "-m", "pelorin_data", "mcp", *args], capture_output=True,
                                  text=True, env=env, stdin=subprocess.DEVNULL, timeout=CALL_TIMEOUT)
            assert proc.returncode == 1, (args, proc.stderr)
            assert proc.stderr.startswith("error: ") and message in proc.stderr, (args, proc.stderr)
            assert proc.stderr.count("\n") == 1
    proc = subprocess.run([sys.executable, "-m", "pelorin_data", "mcp"], capture_output=True, text=True,
                          env=dict(env, PELORIN_MCP_MAX_CONNECTIONS="many"), stdin=subprocess.DEVNULL,
                          timeout=CALL_TIMEOUT)
    assert (proc.returncode, proc.stderr) == (1, "error: PELORIN_MCP_MAX_CONNECTIONS must be an integer, got 'many'\n")


def test_without_the_mcp_package_the_command_says_what_to_install():
    code = "import sys; sys.modules['mcp'] = None; from pelorin_data.cli import main; sys.exit(main(['mcp']))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=CALL_TIMEOUT, check=False)
    assert proc.returncode == 1
    assert proc.stderr == ("error: The MCP server needs the mcp package. "
                           "Install with: pip install 'pelorin-data[mcp]'  or  pip install mcp\n")


@pytest.mark.parametrize("text, endpoint, loopback", [
    ("8765", ("127.0.0.1", 8765), True),
    (":8765", ("127.0.0.1", 8765), True),
    ("localhost:1", ("localhost", 1), True),
    ("[::1]:8765", ("::1", 8765), True),
    ("0.0.0.0:8765", ("0.0.0.0", 8765), False),
    ("192.168.1.5:65535", ("192.168.1.5", 65535), False),
])
def test_http_endpoints(text, endpoint, loopback):
    from pelorin_data.mcp_server import is_loopback, parse_http

    assert parse_http(text) == endpoint
    assert is_loopback(endpoint[0]) is loopback


def test_operator_settings_on_the_command_line_are_typed_by_the_catalog():
    from pelorin_data.mcp_server import parse_settings

    assert parse_settings(["qmt.redis_host=10.0.0.5", "qmt.redis_port=6380", "qmt.rpc_timeout=2.5",
                           "futu.port=11112"]) == {
        "qmt": {"redis_host": "10.0.0.5", "redis_port": 6380, "rpc_timeout": 2.5}, "futu": {"port": 11112},
    }


# -- qmt through the bridge simulator, settings from the server's environment only -------------------------------------


def _load_simulator():
    return importlib.import_module("pelorin_data.vendors.qmt.standin")


def test_qmt_from_the_environment_and_two_calls_at_once(redis_server):
    simulator = _load_simulator()
    prefix = redis_server.new_prefix("mcp")
    env = {"QMT_REDIS_HOST": redis_server.host, "QMT_REDIS_PORT": str(redis_server.port),
           "QMT_KEY_PREFIX": prefix, "QMT_RPC_TIMEOUT": "30"}
    qmt_args = {"tickers": ["600000.SH"], "flds": ["PX_LAST", "PX_OPEN"], "start": "2024-03-01", "end": "2024-03-08"}
    local_args = dict(QUERIES[0][1])

    async def body():
        async with stdio_session(env=env) as session:
            tools = {t.name: t for t in (await session.list_tools()).tools}
            assert not {"redis_host", "redis_port", "redis_password", "key_prefix", "rpc_timeout"} & set(
                tools["qmt__get_historical_data"].input_schema["properties"])
            refused = await session.call_tool("qmt__get_historical_data", {**qmt_args, "redis_host": "10.0.0.1"})
            assert refused.is_error and "'redis_host' was unexpected" in text_of(refused)

            results = {}

            async def call(name, args):
                results[name] = await session.call_tool(name, args)

            async with anyio.create_task_group() as tg:
                # No bridge answers yet: the qmt call waits on Redis, off the event loop,
                # while the localcsv call runs and completes.
                tg.start_soon(call, "qmt__get_historical_data", qmt_args)
                with anyio.fail_after(CALL_TIMEOUT):
                    await call("localcsv__get_historical_data", local_args)
                assert "qmt__get_historical_data" not in results
                sim = simulator.BridgeSimulator(host=redis_server.host, port=redis_server.port, db=5,
                                                key_prefix=prefix, poll_seconds=0.2)
                with sim:
                    with anyio.fail_after(CALL_TIMEOUT):
                        while "qmt__get_historical_data" not in results:
                            await anyio.sleep(0.05)
                    detail = await session.call_tool("qmt__get_instrumentdetail", {"tickers": ["600000.SH"]})
            for result in (*results.values(), detail):
                assert not result.is_error, text_of(result)
            bridge = {"redis_host": redis_server.host, "redis_port": redis_server.port, "key_prefix": prefix,
                      "rpc_timeout": 30.0}
            with simulator.BridgeSimulator(host=redis_server.host, port=redis_server.port, db=5, key_prefix=prefix,
                                           poll_seconds=0.2):
                frame = run_operation("qmt", "get_historical_data", {**qmt_args, **bridge})
            got = results["qmt__get_historical_data"].structured_content
            assert got["rows"] == expected_rows(frame) and got["pelorin_meta"] == frame.attrs["pelorin_meta"]
            local = run_operation("localcsv", "get_historical_data", dict(local_args))
            assert results["localcsv__get_historical_data"].structured_content["rows"] == expected_rows(local)
            assert detail.structured_content["columns"][0] == "ticker"

    run(body)


# -- a call its vendor throttles: one line, the server keeps serving ---------------------------------------------------


def test_a_throttled_call_is_one_line_naming_vendor_tickers_and_wait():
    from pelorin_data.vendors.tushare.standin import TushareStandin

    args = {"tickers": ["600000.SH", "000001.SZ"], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-08"}
    with TushareStandin() as standin:
        standin.quota(0)  # every request past none a minute: each is refused as Tushare's quota refuses
        env = {"TUSHARE_API_URL": standin.url, "TUSHARE_TOKEN": "standin-token", "NO_PROXY": "127.0.0.1",
               "PELORIN_TUSHARE_RETRY_SECONDS": "0", "PELORIN_TUSHARE_RETRY_WAIT": "3",
               "PELORIN_TUSHARE_DAILY_PER_MINUTE": "1000000"}

        async def body():
            async with stdio_session(env=env) as session:
                throttled = await session.call_tool("tushare__get_historical_data", args)
                listed = await session.call_tool("list_channels", {})
                return throttled, listed

        throttled, listed = run(body)
    assert throttled.is_error and len(throttled.content) == 1
    assert text_of(throttled) == (
        "tushare is rate limiting requests: '600000.SH', '000001.SZ' still unanswered when the retry budget "
        "(PELORIN_TUSHARE_RETRY_SECONDS) ran out; try again in 3 s")
    assert not listed.is_error


# -- progress ----------------------------------------------------------------------------------------------------------


def test_long_loads_report_progress():
    from pelorin_data.vendors import localcsv

    if "progress" not in inspect.signature(localcsv.get_historical_data).parameters:
        pytest.skip("this localcsv adapter reports no progress")
    seen = []

    async def on_progress(progress, total, message):
        seen.append((progress, total))

    async def body():
        async with stdio_session() as session:
            result = await session.call_tool("localcsv__get_historical_data", QUERIES[1][1],
                                             progress_callback=on_progress)
            assert not result.is_error, text_of(result)

    run(body)
    assert seen and seen[-1][0] == seen[-1][1]


# -- streamable HTTP ---------------------------------------------------------------------------------------------------


def _wait_for_port(port, proc, deadline, address="127.0.0.1"):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(proc.stderr.read())
        with contextlib.suppress(OSError), socket.create_connection((address, port), timeout=0.5):
            return
        time.sleep(0.1)
    raise AssertionError("the HTTP server did not start")


@pytest.fixture
def http_server(unused_port):
    port = unused_port
    env = dict(os.environ, PELORIN_MCP_TOKEN="s3cret-token")
    proc = subprocess.Popen([sys.executable, "-m", "pelorin_data", "mcp", "--http", f"127.0.0.1:{port}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=env)
    try:
        _wait_for_port(port, proc, time.monotonic() + CALL_TIMEOUT)
        yield f"http://127.0.0.1:{port}/mcp", "s3cret-token"
    finally:
        processes.stop(proc)


def test_http_needs_the_bearer_token(http_server):
    import httpx2
    from mcp.client.streamable_http import streamable_http_client
    from mcp.shared._httpx_utils import create_mcp_http_client

    url, token = http_server
    initialize = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "0"}}}
    headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
    for auth in (None, "Bearer wrong-token", f"Basic {token}", f"Bearer {token[:-1]}", f"Bearer {token}x"):
        sent = dict(headers, **({"Authorization": auth} if auth else {}))
        response = httpx2.post(url, json=initialize, headers=sent, timeout=CALL_TIMEOUT)
        assert response.status_code == 401, auth
        assert response.headers["www-authenticate"].startswith("Bearer")
    # The token does not switch off the loopback server's Host check (DNS rebinding).
    rebound = httpx2.post(url, json=initialize, timeout=CALL_TIMEOUT,
                          headers=dict(headers, Authorization=f"Bearer {token}", Host="attacker.example"))
    assert rebound.status_code == 421

    async def body():
        client = create_mcp_http_client(headers={"Authorization": f"Bearer {token}"})
        async with client, streamable_http_client(url, http_client=client) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                names = [t.name for t in (await session.list_tools()).tools]
                assert "localcsv__get_historical_data" in names
                args = dict(QUERIES[0][1])
                result = await session.call_tool("localcsv__get_historical_data", args)
                assert not result.is_error, text_of(result)
                frame = run_operation("localcsv", "get_historical_data", dict(args))
                assert result.structured_content["rows"] == expected_rows(frame)
                bad = await session.call_tool("localcsv__get_historical_data", {**args, "flds": ["close"]})
                assert bad.is_error and "'close' is not one of" in text_of(bad)

    run(body)


# -- what localcsv__list_tickers shows is what localcsv reads ----------------------------------------------------------


def test_list_tickers_shows_only_what_localcsv_reads(tmp_path):
    root = tmp_path / "root"
    shutil.copytree(os.path.join(DAILY, "HK.00700"), root / "K_1D" / "HK.00700")
    shutil.copytree(os.path.join(INTRADAY, "FUT.CBOT.ZC"), root / "K_1M" / "FUT.CBOT.ZC")
    outside = tmp_path / "outside"
    shutil.copytree(os.path.join(DAILY, "US.AAPL"), outside / "US.AAPL")
    shutil.copytree(os.path.join(INTRADAY, "HK.00700"), outside / "HK.00700")
    # A data file linked out of the roots, a ticker linked to another permitted folder (outside its csv_path),
    # a day file linked out, and a whole layout folder linked out.
    (root / "K_1D" / "FILE_OUT").mkdir()
    (root / "K_1D" / "FILE_OUT" / "ohlcv.csv").symlink_to(outside / "US.AAPL" / "ohlcv.csv")
    shutil.copytree(os.path.join(DAILY, "US.AAPL"), root / "spare" / "US.AAPL")
    (root / "K_1D" / "SIDEWAYS").symlink_to(root / "spare" / "US.AAPL", target_is_directory=True)
    (root / "K_1M" / "DAY_OUT").mkdir()
    outside_day = sorted((outside / "HK.00700").iterdir())[0]
    (root / "K_1M" / "DAY_OUT" / outside_day.name).symlink_to(outside_day)
    (root / "K_1M_out").symlink_to(outside, target_is_directory=True)

    async def body():
        async with stdio_session("--csv-root", str(root)) as session:
            folders = (await session.call_tool("localcsv__list_tickers", {})).structured_content["folders"]
            listed = {f["csv_path"]: [t["ticker"] for t in f["tickers"]] for f in folders}
            assert listed == {str(root / "K_1D"): ["HK.00700"], str(root / "K_1M"): ["FUT.CBOT.ZC"]}
            for folder in folders:
                for ticker in folder["tickers"]:
                    result = await session.call_tool("localcsv__get_historical_data", {
                        "tickers": [ticker["ticker"]], "flds": ["PX_LAST"], "start": ticker["first"],
                        "end": ticker["last"], "csv_path": folder["csv_path"]})
                    assert not result.is_error, text_of(result)
            for name in ("FILE_OUT", "SIDEWAYS"):
                refused = await session.call_tool("localcsv__get_historical_data", {
                    "tickers": [name], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-05",
                    "csv_path": str(root / "K_1D")})
                assert refused.is_error and "outside csv_path" in text_of(refused), text_of(refused)

    run(body)


def test_a_vendor_package_that_exits_on_import_leaves_the_server_serving(tmp_path):
    # futu-api prints a line and calls sys.exit(1) on import when one of its dependencies is missing.
    (tmp_path / "simplejson.py").write_text("raise ImportError('simulated broken install')\n")
    pythonpath = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))

    async def body():
        async with stdio_session(env={"PYTHONPATH": pythonpath}) as session:
            names = [t.name for t in (await session.list_tools()).tools]
            assert "localcsv__get_historical_data" in names and not [n for n in names if n.startswith("futu__")]
            listed = (await session.call_tool("list_channels", {})).structured_content["channels"]
            futu = next(c for c in listed if c["source"] == "futu")
            assert futu["runnable"] is False and "futu is required" in futu["reason"]
            result = await session.call_tool("localcsv__get_historical_data", dict(QUERIES[0][1]))
            assert not result.is_error, text_of(result)

    run(body)


# -- the Host/Origin guard on every address served without a token -----------------------------------------------------


def _can_bind(address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    try:
        with socket.socket(family) as sock:
            sock.bind((address, 0))
    except OSError:
        return False
    return True


@pytest.mark.parametrize("host, address", [
    ("127.0.0.1", "127.0.0.1"),
    ("127.0.0.2", "127.0.0.2"),  # the SDK's own guard knows only 127.0.0.1, localhost and ::1
    ("::1", "::1"),
    ("localhost", "127.0.0.1"),
])
def test_a_loopback_server_without_a_token_answers_only_its_own_host_and_origin(host, address, unused_port):
    import httpx2
    from mcp.client.streamable_http import streamable_http_client

    if not _can_bind(address):
        pytest.skip(f"this machine cannot bind {address}")
    port = unused_port
    shown = f"[{host}]" if ":" in host else host
    env = {k: v for k, v in os.environ.items() if k != "PELORIN_MCP_TOKEN"}
    proc = subprocess.Popen([sys.executable, "-m", "pelorin_data", "mcp", "--http", f"{shown}:{port}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=env)
    url = f"http://{shown}:{port}/mcp"
    initialize = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "0"}}}
    headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
    try:
        _wait_for_port(port, proc, time.monotonic() + CALL_TIMEOUT, address)
        refused = [
            ({"Host": "evil.example"}, 421),
            ({"Host": f"evil.example:{port}"}, 421),
            ({"Host": f"{shown}:{port + 1 if port < 65535 else port - 1}"}, 421),  # another port: another server
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": f"http://evil.example:{port}"}, 403),
        ]
        for extra, status in refused:
            response = httpx2.post(url, json=initialize, headers={**headers, **extra}, timeout=CALL_TIMEOUT)
            assert response.status_code == status, (extra, response.status_code, response.text)
        same_origin = httpx2.post(url, json=initialize, timeout=CALL_TIMEOUT,
                                  headers={**headers, "Origin": f"http://{shown}:{port}"})
        assert same_origin.status_code == 200, same_origin.text

        async def body():
            async with streamable_http_client(url) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    result = await session.call_tool("list_channels", {})
                    assert not result.is_error, text_of(result)

        run(body)
    finally:
        processes.stop(proc)


# -- dates: what is advertised is what is checked, under ECMA rules ----------------------------------------------------


DATE_CASES = [
    ("2024-03-01", True),
    ("20240301", True),
    ("2024-03-01T09:30", True),
    ("2024-03-01 09:30:00.123456789", True),
    ("2024-03-01\n", False),  # Python's $ also matches before a final newline; ECMA's does not
    ("2024-03-01\n\n", False),
    ("\n2024-03-01", False),
    ("\u0662\u0660\u0662\u0664-\u0660\u0663-\u0660\u0661", False),  # Arabic-Indic digits: \d under Python rules
    ("\uff12\uff10\uff12\uff14-\uff10\uff13-\uff10\uff11", False),  # fullwidth digits
    ("2024-0301", False),
    ("2024-03-01T", False),
]


def test_dates_are_checked_as_the_schema_advertises_them():
    import json

    from pelorin_data import agent_tools

    node = shutil.which("node")

    async def body():
        async with stdio_session() as session:
            tools = {t.name: t for t in (await session.list_tools()).tools}
            pattern = tools["localcsv__get_historical_data"].input_schema["properties"]["start"]["pattern"]
            assert pattern == agent_tools.DATE_PATTERN and "\\d" not in pattern
            for text, valid in DATE_CASES:
                result = await session.call_tool("localcsv__get_historical_data", {
                    "tickers": ["HK.00700"], "flds": ["PX_LAST"], "start": text, "end": "2024-03-08",
                    "csv_path": DAILY})
                refused = result.is_error and "is not a date; expected YYYY-MM-DD" in text_of(result)
                assert refused is not valid, (text, text_of(result))
            return pattern

    pattern = run(body)
    if node is not None:
        # The consumers' reading of the same pattern, by an ECMA engine.
        script = ("const [p, cases] = JSON.parse(process.argv[1]);"
                  "console.log(JSON.stringify(cases.map(c => new RegExp(p, 'u').test(c))));")
        done = subprocess.run([node, "-e", script, json.dumps([pattern, [t for t, _ in DATE_CASES]])],
                              capture_output=True, text=True, timeout=CALL_TIMEOUT, check=True)
        assert json.loads(done.stdout) == [valid for _, valid in DATE_CASES]


# -- resource templates ------------------------------------------------------------------------------------------------


def test_the_channel_description_is_served_as_a_template_too():
    import json

    async def body():
        async with stdio_session() as session:
            templates = (await session.list_resource_templates()).resource_templates
            assert [(t.uri_template, t.mime_type) for t in templates] == [
                ("pelorin://channels/{source}", "application/json"),
                ("pelorin://results/{tool}.{format}{?arguments}", None)]
            for source in ("localcsv", "qmt"):
                text = (await session.read_resource(templates[0].uri_template.format(source=source))).contents[0].text
                assert json.loads(text) == describe_channel(source)

    run(body)


# -- cancellation reaches the load; the server ends with its client ----------------------------------------------------


@pytest.fixture(scope="module")
def many_day_files(tmp_path_factory):
    """An intraday folder of 4 tickers x 500 day files: a load that takes a while to read to the end.

    The header is quoted, which sends every file to the exact reader, one at a time: the compiled reader
    reads the whole folder in about 0.1 s, within a client's time-out of 0.05 s plus its way to the server.
    """
    import datetime as dt

    root = tmp_path_factory.mktemp("many") / "K_1M"
    tickers = ["HK.00700", "HK.00005", "HK.00001", "HK.00002"]
    first = dt.date(2015, 1, 1)
    for ticker in tickers:
        folder = root / ticker
        folder.mkdir(parents=True)
        for k in range(500):
            day = (first + dt.timedelta(days=k)).isoformat()
            (folder / f"{day.replace('-', '')}.csv").write_text(
                '"datetime","open","high","low","close","volume"\n'
                f"{day} 09:31:00,1.0,1.0,1.0,1.0,100\n{day} 09:32:00,1.0,1.0,1.0,1.0,100\n")
    return root, tickers


def _log_lines(errlog, tool, outcome="stopped"):
    errlog.flush()
    errlog.seek(0)
    return [line for line in errlog.read().splitlines() if line.startswith(f"pelorin-data mcp: {tool} {outcome} ")]


@pytest.mark.parametrize("how", ["cancel", "timeout"])
def test_a_cancelled_load_stops_between_file_groups(many_day_files, tmp_path, how):
    from mcp.shared.exceptions import MCPError

    root, tickers = many_day_files
    args = {"tickers": tickers, "flds": ["PX_LAST"], "start": "2015-01-01", "end": "2020-12-31",
            "csv_path": str(root)}
    tool = "localcsv__get_historical_data"

    async def body(errlog):
        # One load at a time: the next call starts only once the cancelled load's thread has ended.
        params = server_params("--csv-root", str(root.parent), "--max-loads", "1")
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                with anyio.CancelScope() as scope:

                    async def on_progress(progress, total, message):
                        scope.cancel()  # as soon as the load has started

                    if how == "cancel":
                        await session.call_tool(tool, args, progress_callback=on_progress)
                    else:
                        with pytest.raises(MCPError, match="timed out"):
                            await session.call_tool(tool, args, read_timeout_seconds=0.05)
                if how == "cancel":
                    # The load had reported progress: it logs "stopped" as soon as it looks again.
                    with anyio.fail_after(CALL_TIMEOUT):
                        while not _log_lines(errlog, tool):
                            await anyio.sleep(0.05)
                # Still serving, and the next call runs whole.
                small = dict(args, tickers=tickers[:1], end="2015-01-10")
                result = await session.call_tool(tool, small)
                assert not result.is_error and result.structured_content["row_count"] == 20, text_of(result)

    with open(tmp_path / "stderr.txt", "w+", encoding="utf-8") as errlog:
        run(body, errlog)
        stopped = _log_lines(errlog, tool)
        # Only the small call ran to its end.
        assert len(_log_lines(errlog, tool, "ok")) == 1, _log_lines(errlog, tool, "ok")
        if how == "timeout" and not stopped:
            # The time-out came before the load began: its handler logged "cancelled", or, when the
            # cancellation reached the server before the handler ran at all, nothing was logged.
            return
    (stopped,) = stopped
    done, total = stopped.rpartition(" at progress=")[2].split("/")
    assert total == str(4 * 500) and int(done) < int(total), stopped


def test_the_server_ends_when_its_client_goes_away(redis_server):
    # A qmt call that no bridge answers would wait its whole RPC timeout; the server must not.
    import json

    env = {k: v for k, v in os.environ.items() if not k.startswith(("QMT_", "PELORIN_MCP_"))}
    env.update(QMT_REDIS_HOST=redis_server.host, QMT_REDIS_PORT=str(redis_server.port),
               QMT_KEY_PREFIX=redis_server.new_prefix("gone"), QMT_RPC_TIMEOUT="600")
    proc = subprocess.Popen([sys.executable, "-m", "pelorin_data", "mcp"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        def send(message):
            proc.stdin.write(json.dumps(message) + "\n")
            proc.stdin.flush()

        send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "0"}}})
        assert json.loads(proc.stdout.readline())["id"] == 1
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
            "name": "qmt__get_historical_data",
            "arguments": {"tickers": ["600000.SH"], "flds": ["PX_LAST"], "start": "2024-03-01", "end": "2024-03-08"}}})
        # The call is waiting on Redis when the client goes.
        deadline = time.monotonic() + CALL_TIMEOUT
        while not any(c.get("cmd") == "brpop" for c in _redis_clients(redis_server)):
            assert time.monotonic() < deadline, "the qmt call never reached Redis"
            time.sleep(0.05)
        proc.stdin.close()
        assert proc.wait(timeout=CALL_TIMEOUT) == 0
        assert "Traceback" not in proc.stderr.read()
    finally:
        if proc.poll() is None:
            processes.stop(proc)


def _redis_clients(redis_server):
    import redis

    client = redis.Redis(host=redis_server.host, port=redis_server.port)
    try:
        return [{k: str(v) for k, v in c.items()} for c in client.client_list()]
    finally:
        client.close()


# -- bounded loads: a per-call size limit, and a bounded number at once ------------------------------------------------


def _log_of(errlog, tool, outcome):
    errlog.flush()
    errlog.seek(0)
    return [line for line in errlog.read().splitlines() if line.startswith(f"pelorin-data mcp: {tool} {outcome} ")]


def test_a_load_over_the_size_limit_is_refused_before_it_reads(many_day_files, tmp_path):
    root, tickers = many_day_files
    tool = "localcsv__get_historical_data"
    args = {"tickers": tickers, "flds": ["PX_LAST"], "start": "2015-01-01", "end": "2020-12-31", "csv_path": str(root)}

    async def body(errlog):
        params = server_params("--csv-root", str(root.parent), "--max-load-files", "100")
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                refused = await session.call_tool(tool, args)
                assert refused.is_error and text_of(refused) == (
                    f"{tool} would read 2000 files, more than this server's limit of 100 (--max-load-files): "
                    "ask for fewer tickers or a shorter range")
                assert _log_of(errlog, tool, "failed")[0].endswith(" error=LoadTooLarge")
                smaller = await session.call_tool(tool, dict(args, end="2015-01-20"))
                assert not smaller.is_error and smaller.structured_content["row_count"] == 20 * 2  # one field, 20 days

    with open(tmp_path / "stderr.txt", "w+", encoding="utf-8") as errlog:
        run(body, errlog)


def test_loads_beyond_max_loads_wait_their_turn(redis_server, tmp_path):
    simulator = _load_simulator()
    prefix = redis_server.new_prefix("slots")
    env = {"QMT_REDIS_HOST": redis_server.host, "QMT_REDIS_PORT": str(redis_server.port),
           "QMT_KEY_PREFIX": prefix, "QMT_RPC_TIMEOUT": "30"}
    qmt_args = {"tickers": ["600000.SH"], "flds": ["PX_LAST"], "start": "2024-03-01", "end": "2024-03-08"}
    local = "localcsv__get_historical_data"

    async def body(errlog):
        async with stdio_client(server_params("--max-loads", "1", env=env), errlog=errlog) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                finished = []

                async def call(name, args):
                    result = await session.call_tool(name, args)
                    assert not result.is_error, text_of(result)
                    finished.append(name)

                async with anyio.create_task_group() as tg:
                    tg.start_soon(call, "qmt__get_historical_data", qmt_args)  # waits on Redis: no bridge yet
                    with anyio.fail_after(CALL_TIMEOUT):
                        while not any(c.get("cmd") == "brpop" for c in _redis_clients(redis_server)):
                            await anyio.sleep(0.05)
                    tg.start_soon(call, local, dict(QUERIES[0][1]))
                    with anyio.fail_after(CALL_TIMEOUT):
                        while not _log_of(errlog, local, "queued"):
                            await anyio.sleep(0.05)
                    # A call that loads nothing does not wait.
                    assert not (await session.call_tool("list_channels", {})).is_error
                    assert finished == []
                    with simulator.BridgeSimulator(host=redis_server.host, port=redis_server.port, db=5,
                                                   key_prefix=prefix, poll_seconds=0.2):
                        with anyio.fail_after(CALL_TIMEOUT):
                            while len(finished) < 2:
                                await anyio.sleep(0.05)
                assert finished == ["qmt__get_historical_data", local]

    with open(tmp_path / "stderr.txt", "w+", encoding="utf-8") as errlog:
        run(body, errlog)


# -- pages bounded in bytes; the whole frame as a resource -------------------------------------------------------------


@pytest.fixture(scope="module")
def wide_root(tmp_path_factory):
    """120 tickers x 1000 days of closes with many digits: 1000 rows x 120 columns, over 1 MiB as markdown."""
    import numpy as np

    root = tmp_path_factory.mktemp("wide") / "K_1D"
    days = pd.bdate_range("2000-01-03", periods=1000)
    rng = np.random.default_rng(7)
    tickers = [f"T{k:03d}" for k in range(120)]
    for ticker in tickers:
        (root / ticker).mkdir(parents=True)
        closes = rng.uniform(10, 1000, len(days))
        pd.DataFrame({"date": days.strftime("%Y-%m-%d"), "open": closes, "high": closes, "low": closes,
                      "close": closes, "volume": 100}).to_csv(root / ticker / "ohlcv.csv", index=False)
    args = {"tickers": tickers, "flds": ["PX_LAST"], "start": "2000-01-01", "end": "2004-12-31",
            "csv_path": str(root)}
    return root, args


@contextlib.contextmanager
def http_mcp(port, *args, stderr=subprocess.PIPE, env=None, open_files=None):
    """`pelorin-data mcp --http` on a loopback port without a token; yields the server process once it listens.
    ``open_files``: the server's open-file limit."""
    # The limit is set by the server's own interpreter: a preexec_fn is not safe in a process with threads.
    start = [sys.executable, "-c", "import resource, runpy, sys; resource.setrlimit(resource.RLIMIT_NOFILE, "
             "(int(sys.argv.pop(1)), resource.getrlimit(resource.RLIMIT_NOFILE)[1])); "
             "runpy.run_module('pelorin_data', run_name='__main__', alter_sys=True)", str(open_files)]
    base = {k: v for k, v in os.environ.items() if not k.startswith("PELORIN_MCP_")}
    proc = subprocess.Popen([*(start if open_files else [sys.executable, "-m", "pelorin_data"]), "mcp", "--http",
                             f"127.0.0.1:{port}", *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr, text=True,
                            env={**base, **(env or {})})
    try:
        _wait_for_port(port, proc, time.monotonic() + CALL_TIMEOUT)
        yield proc
    finally:
        processes.stop(proc)


def test_pages_fit_the_http_clients_event_limit_and_link_the_whole_frame(wide_root, unused_port):
    import base64
    import io

    import pyarrow.parquet as pq
    from mcp.client.streamable_http import streamable_http_client

    root, args = wide_root
    tool = "localcsv__get_historical_data"
    frame = run_operation("localcsv", "get_historical_data", dict(args))
    assert frame.shape == (1000, 120)

    async def body():
        url = f"http://127.0.0.1:{unused_port}/mcp"
        async with streamable_http_client(url) as (read, write):  # the SDK's own limit: 1 MiB per event
            async with ClientSession(read, write) as session:
                await session.initialize()
                rows, offset, links = [], 0, None
                while offset is not None:
                    result = await session.call_tool(tool, dict(args, offset=offset, result_format="markdown"))
                    assert not result.is_error, text_of(result)
                    got = result.structured_content
                    assert got["truncated"] is True and len(got["rows"]) < 1000
                    assert offset or "(--max-page-bytes); the rest: call again with offset=" in text_of(result)
                    links = {c.mime_type: str(c.uri) for c in result.content if c.type == "resource_link"}
                    rows += got["rows"]
                    offset = got["page"]["next_offset"]
                assert rows == expected_rows(frame)
        # The whole frame is one message: a client reading it over HTTP allows an event of its size.
        async with streamable_http_client(url, max_sse_event_size=None) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                assert set(links) == {"text/csv", "application/vnd.apache.parquet"}
                csv_text = (await session.read_resource(links["text/csv"])).contents[0].text
                blob = (await session.read_resource(links["application/vnd.apache.parquet"])).contents[0].blob
        return csv_text, base64.b64decode(blob)

    with http_mcp(unused_port, "--csv-root", str(root.parent)):
        csv_text, parquet = run(body)
    from_csv = pd.read_csv(io.StringIO(csv_text), index_col=[0, 1], parse_dates=["DATE"])
    pd.testing.assert_frame_equal(from_csv, frame, check_names=False, check_freq=False, check_index_type=False)
    pd.testing.assert_frame_equal(pq.read_table(io.BytesIO(parquet)).to_pandas(), frame, check_freq=False)


def test_a_time_too_big_for_a_page_is_one_error_with_the_links(wide_root):
    from mcp.shared.exceptions import MCPError

    root, args = wide_root
    tool = "localcsv__get_historical_data"

    async def body():
        async with stdio_session("--csv-root", str(root.parent), "--max-page-bytes", "3000") as session:
            result = await session.call_tool(tool, args)
            assert result.is_error and text_of(result).startswith(
                "localcsv.get_historical_data: one time of the result takes ")
            assert "more than a page may hold (3000 bytes, --max-page-bytes)" in text_of(result)
            links = [str(c.uri) for c in result.content if c.type == "resource_link"]
            csv_text = (await session.read_resource(links[0])).contents[0].text
            assert csv_text.count("\n") == 1001
            for uri, message in [
                ("pelorin://results/bogus.csv?arguments=%7B%7D", "Unknown resource pelorin://results/bogus.csv"),
                (f"pelorin://results/{tool}.xlsx?arguments=%7B%7D", "Unknown resource"),
                (f"pelorin://results/{tool}.csv?arguments=%5B%5D", "arguments must be a JSON object"),
                (f"pelorin://results/{tool}.csv?arguments=%7B%7D", "'tickers' is a required property"),
                (links[0].replace("csv_path%22%3A%22", "csv_path%22%3A%22%2Fetc"), "is outside the permitted roots"),
            ]:
                with pytest.raises(MCPError) as err:
                    await session.read_resource(uri)
                assert message in str(err.value) and "\n" not in str(err.value), uri

    run(body)


# -- HTTP sessions: a cap per client address, and a short life for unused ones -----------------------------------------

INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "0"}}}
POST_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}


def test_a_flood_of_bare_initializes_from_one_address_locks_no_one_else_out(unused_port, tmp_path):
    import httpx2
    from mcp.client.streamable_http import streamable_http_client

    if not _can_bind("127.0.0.2"):
        pytest.skip("this machine cannot bind 127.0.0.2")
    url = f"http://127.0.0.1:{unused_port}/mcp"

    async def other_client():
        http = httpx2.AsyncClient(transport=httpx2.AsyncHTTPTransport(local_address="127.0.0.2"),
                                  timeout=CALL_TIMEOUT)
        async with http, streamable_http_client(url, http_client=http) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                assert not (await session.call_tool("list_channels", {})).is_error

    with open(tmp_path / "stderr.txt", "w+", encoding="utf-8") as errlog:
        with http_mcp(unused_port, "--max-sessions-per-client", "4", "--unused-session-idle", "1", stderr=errlog), \
                httpx2.Client(timeout=CALL_TIMEOUT) as flood:
            answers = [flood.post(url, json=INITIALIZE, headers=POST_HEADERS) for _ in range(20)]
            assert [a.status_code for a in answers] == [200] * 4 + [429] * 16
            assert answers[-1].json()["error"]["message"] == (
                "Too many open sessions from 127.0.0.1: at most 4 (--max-sessions-per-client); "
                "end one (DELETE) or wait until an unused one expires")
            run(other_client)
            # The flood's sessions never called a tool: they end once idle, and the address is served again.
            deadline = time.monotonic() + CALL_TIMEOUT
            while (opened := flood.post(url, json=INITIALIZE, headers=POST_HEADERS)).status_code != 200:
                assert time.monotonic() < deadline, "the unused sessions never expired"
                time.sleep(0.2)
            # A session that has called a tool keeps the long idle time.
            session = dict(POST_HEADERS, **{"mcp-session-id": opened.headers["mcp-session-id"],
                                            "mcp-protocol-version": "2025-06-18"})
            flood.post(url, json={"jsonrpc": "2.0", "method": "notifications/initialized"}, headers=session)
            call = {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "list_channels"}}
            assert flood.post(url, json=call, headers=session).status_code == 200
            time.sleep(2)
            assert flood.post(url, json=dict(call, id=3), headers=session).status_code == 200
        errlog.seek(0)
        refusals = [line for line in errlog.read().splitlines() if "refused a new session from 127.0.0.1" in line]
    assert 1 <= len(refusals) < 16


# -- connections: a time limit on headers, a cap below the open-file limit ---------------------------------------------


def test_connections_that_never_finish_their_headers_cannot_stop_the_server(unused_port, tmp_path):
    from mcp.client.streamable_http import streamable_http_client

    port = unused_port
    head = f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()  # and never the blank line
    answers = {}
    with open(tmp_path / "stderr.txt", "w+", encoding="utf-8") as errlog:
        # 128 files: at most 64 connections; the other 86 come at once, more than the files left.
        with http_mcp(port, "--header-timeout", "2", stderr=errlog, open_files=128):
            slow = [socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT) for _ in range(150)]
            for sock in slow:
                sock.sendall(head)
            for sock in slow:
                with sock:
                    try:
                        status = sock.recv(64).partition(b"\r\n")[0].decode() or "closed"
                    except ConnectionResetError:
                        status = "reset"  # refused at once, before its head was read
                    answers[status] = answers.get(status, 0) + 1

            async def body():
                async with streamable_http_client(f"http://127.0.0.1:{port}/mcp") as (read, write):
                    async with ClientSession(read, write) as session:
                        await session.initialize()
                        assert not (await session.call_tool("list_channels", {})).is_error

            run(body)
        errlog.seek(0)
        log = errlog.read()
    assert set(answers) <= {"HTTP/1.1 408 Request Timeout", "HTTP/1.1 503 Service Unavailable", "reset", "closed"}
    assert answers.get("HTTP/1.1 408 Request Timeout", 0) >= 1, answers
    assert "Traceback" not in log and log.count("\n") < 10, log[:2000]


# -- memory: a long-running server comes back near its idle size after each load --------------------------------------


@pytest.fixture(scope="module")
def minute_bars(tmp_path_factory):
    """8 tickers x 60 days of whole-day minute bars: a long frame of 690,000 rows, some 140 MB at its peak."""
    import datetime as dt

    root = tmp_path_factory.mktemp("minutes") / "K_1M"
    clock = [f"{h:02d}:{m:02d}:00" for h in range(24) for m in range(60)]
    tickers = [f"HK.{k:05d}" for k in range(8)]
    for ticker in tickers:
        (root / ticker).mkdir(parents=True)
        for k in range(60):
            day = (dt.date(2020, 1, 1) + dt.timedelta(days=k)).isoformat()
            lines = [f"{day} {t},1.5,2.5,0.5,1.25,100" for t in clock]
            (root / ticker / f"{day.replace('-', '')}.csv").write_text(
                "datetime,open,high,low,close,volume\n" + "\n".join(lines) + "\n")
    return root, tickers


def _memory_of(pid):
    """Resident and peak resident size of process ``pid``, in kB."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def _server_child():
    """The pid of this process's `pelorin_data mcp` child."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                    parent = int(stat.read().rpartition(")")[2].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if parent == os.getpid() and b"pelorin_data\0mcp" in cmdline.read():
                        return int(entry)
    raise AssertionError("no server child")


@pytest.mark.skipif(not sys.platform.startswith("linux") or __import__("platform").libc_ver()[0] != "glibc",
                    reason="resident sizes read from /proc; the allocator returns memory through glibc")
def test_memory_freed_by_a_load_is_returned_to_the_system(minute_bars):
    root, tickers = minute_bars
    tool = "localcsv__get_historical_data"
    args = {"tickers": tickers, "flds": ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"],
            "start": "2020-01-01", "end": "2020-12-31", "csv_path": str(root), "return_ohlcv": True}

    async def body():
        async with stdio_session("--csv-root", str(root.parent)) as session:
            pid = _server_child()
            assert not (await session.call_tool(tool, dict(args, tickers=tickers[:1], end="2020-01-01"))).is_error
            idle, _ = _memory_of(pid)
            result = await session.call_tool(tool, args)
            assert not result.is_error and result.structured_content["row_count"] == 8 * 60 * 1440
            # Most of what the load took comes back (without: more than half of it stays), once its thread is done.
            deadline = time.monotonic() + CALL_TIMEOUT / 6
            while True:
                resident, peak = _memory_of(pid)
                if resident - idle < 0.45 * (peak - idle) or time.monotonic() > deadline:
                    break
                await anyio.sleep(0.1)
            assert peak - idle > 50_000, (idle, peak)  # the load did take memory
            assert resident - idle < 0.45 * (peak - idle), (idle, resident, peak)

    run(body)
