"""The qmt channel end to end: run_operation -> QmtQueueWire -> redis-server -> bridge simulator."""

import datetime
import gc
import json
import os
import re
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest
import redis

from pelorin_data.api import PelorinData, sample_data_path
from pelorin_data.capabilities import run_operation
from pelorin_data.from_qmt.queue_wire import QmtQueueWire
from pelorin_data.vendors.qmt import standin as simulator_module
from pelorin_data.vendors import qmt

SH, SZ = "600000.SH", "000001.SZ"
BRIDGE_ENV = (
    "QMT_REDIS_HOST",
    "QMT_REDIS_PORT",
    "QMT_REDIS_PASSWORD",
    "QMT_REDIS_DB",
    "QMT_KEY_PREFIX",
    "QMT_RPC_TIMEOUT",
)


@pytest.fixture(autouse=True)
def no_bridge_env(monkeypatch):
    for name in BRIDGE_ENV:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def bridge(redis_server):
    """A running simulator on its own prefix; yields (simulator, bridge params for the call)."""
    prefix = redis_server.new_prefix("qmt")
    sim = simulator_module.BridgeSimulator(
        host=redis_server.host, port=redis_server.port, db=5, key_prefix=prefix, poll_seconds=0.2
    )
    seen = []
    answer = sim.answer
    sim.answer = lambda text: (seen.append(json.loads(text)), answer(text))[1]
    sim.seen = seen
    with sim:
        yield (
            sim,
            {
                "redis_host": redis_server.host,
                "redis_port": redis_server.port,
                "key_prefix": prefix,
                "rpc_timeout": 5.0,
            },
        )


def daily_sample(ticker):
    return pd.read_csv(os.path.join(sample_data_path(), "K_1D", ticker, "ohlcv.csv"), parse_dates=["date"]).set_index(
        "date"
    )


def test_historical_data_through_run_operation(bridge):
    sim, params = bridge
    frame = run_operation(
        "qmt",
        "get_historical_data",
        {
            "tickers": [SH, SZ],
            "flds": ["PX_OPEN", "PX_LAST", "PX_VOLUME"],
            "start": "2024-03-04",
            "end": "2024-03-08",
            **params,
        },
    )
    assert frame.index.names == ["FLDS", "DATE"]
    assert list(frame.columns) == [SH, SZ]
    for ticker in (SH, SZ):
        raw = daily_sample(ticker).loc["2024-03-04":"2024-03-08"]
        assert list(frame.loc["PX_LAST", ticker].index) == list(raw.index)
        assert list(frame.loc["PX_LAST", ticker]) == list(raw["close"])
        assert list(frame.loc["PX_VOLUME", ticker]) == list(raw["volume"])
    assert frame.attrs["pelorin_meta"] == {
        "freq": "1D",
        "index_semantics": "calendar_date",
        "output_tz": None,
        "exchange_tz": "Asia/Shanghai",
        "frame_schema": "ohlcv_wide",
    }
    (request,) = sim.seen
    assert request["op"] == "get_market_data_ex"
    assert request["params"] == {
        "stock_list": [SH, SZ],
        "field_list": ["open", "close", "volume"],
        "period": "1d",
        "start_time": "20240304",
        "end_time": "20240308",
        "dividend_type": "none",
    }


@pytest.mark.parametrize("start, end, start_time, end_time, rows", [
    ("0001-01-01", "9999-12-31", "00010101", "99991231", slice(None, None)),
    (datetime.date(1, 1, 1), "2024-03-08", "00010101", "20240308", slice(None, "2024-03-08")),
    ("2024-03-04", datetime.datetime(9999, 12, 31, 23, 59), "20240304", "99991231", slice("2024-03-04", None)),
])
def test_wide_bounds_read_everything(bridge, start, end, start_time, end_time, rows):
    # Bounds beyond what pandas holds reach the bridge as asked, not narrowed to pandas' range: every bar is read.
    sim, params = bridge
    frame = qmt.get_historical_data([SH], ["PX_LAST"], start, end, **params)
    (request,) = sim.seen
    assert (request["params"]["start_time"], request["params"]["end_time"]) == (start_time, end_time)
    raw = daily_sample(SH).loc[rows]
    assert len(raw) > 5 and list(frame.loc["PX_LAST", SH].index) == list(raw.index)
    assert list(frame.loc["PX_LAST", SH]) == list(raw["close"])


def test_history_refuses_before_asking_the_bridge(bridge):
    sim, params = bridge
    with pytest.raises(ValueError, match=r"^Unsupported field `PX_TURNOVER`\. Allowed: \['PX_HIGH', 'PX_LAST'"):
        run_operation(
            "qmt",
            "get_historical_data",
            {"tickers": [SH], "flds": ["PX_TURNOVER"], "start": "2024-03-01", "end": "2024-03-08", **params},
        )
    with pytest.raises(ValueError, match="daily history only"):
        qmt.get_historical_data([SH], ["PX_LAST"], "2024-03-01", "2024-03-08", freq="1M", **params)
    assert sim.seen == []


def test_datasets_resolve_names_and_build_fields(bridge):
    sim, params = bridge
    frame = run_operation(
        "qmt",
        "get_datasets",
        {
            "tickers": [SH, SZ],
            "datasets": ["Income", "balance"],
            "fields": ["revenue", "tot_assets"],
            "start": "2023-01-01",
            "end": "2023-12-31",
            **params,
        },
    )
    assert list(frame.columns) == ["ticker", "date", "ASHAREINCOME.revenue", "ASHAREBALANCESHEET.tot_assets"]
    assert list(frame["ticker"]) == [SH] * 4 + [SZ] * 4
    # Announcement dates of the 2022 annual report and the first three 2023 reports.
    assert frame["date"][:4].dt.strftime("%Y-%m-%d").tolist() == [
        "2023-03-26",
        "2023-04-25",
        "2023-08-24",
        "2023-10-28",
    ]
    assert frame["ASHAREINCOME.revenue"].notna().all()
    assert sim.seen[0]["op"] == "get_raw_financial_data"
    assert sim.seen[0]["params"] == {
        "stock_list": [SH, SZ],
        "field_list": ["ASHAREINCOME.revenue", "ASHAREBALANCESHEET.tot_assets"],
        "start_time": "20230101",
        "end_time": "20231231",
        "report_type": "announce_time",
    }


def test_datasets_defaults_and_report_type(bridge):
    sim, params = bridge
    frame = qmt.get_datasets(SH, "Capital", report_type="report_time", **params)
    assert list(frame.columns) == [
        "ticker",
        "date",
        "CAPITALSTRUCTURE.total_capital",
        "CAPITALSTRUCTURE.circulating_capital",
        "CAPITALSTRUCTURE.restrict_circulating_capital",
    ]
    assert frame["date"].dt.strftime("%m-%d").isin(["03-31", "06-30", "09-30", "12-31"]).all()
    sent = sim.seen[0]["params"]
    assert (sent["start_time"], sent["report_type"]) == ("19900101", "report_time")
    assert sent["end_time"] == pd.Timestamp.today().strftime("%Y%m%d")
    # The bridge decides what a report type means: an unknown one comes back as its failure.
    with pytest.raises(RuntimeError, match="report_type must be one of"):
        qmt.get_datasets([SH], ["Capital"], report_type="whenever", **params)


@pytest.mark.parametrize(
    ("datasets", "fields", "message"),
    [
        (["Top10_Holder"], None, "MiniQMT/xtdata-only"),
        (["balancesheet"], None, "Unknown QMT financial dataset `balancesheet`"),
        (["Income"], ["no_such_column"], "None of the fields"),
        (["Income"], ["revenue", "tot_assets", "ASHAREINCOME.tot_profit"], r"Fields \['tot_assets'\] belong to none"),
    ],
)
def test_datasets_refused_locally(bridge, datasets, fields, message):
    sim, params = bridge
    with pytest.raises(ValueError, match=message):
        qmt.get_datasets([SH], datasets, fields=fields, **params)
    assert sim.seen == []


def test_divid_factors_and_instrument_detail(bridge):
    sim, params = bridge
    factors = run_operation("qmt", "get_divid_factors", {"tickers": [SH, SZ], **params})
    assert list(factors.columns[:3]) == ["ticker", "date", "interest"]
    assert "dr" in factors.columns
    assert factors.groupby("ticker").size().to_dict() == {SH: 5, SZ: 5}
    assert pd.api.types.is_datetime64_any_dtype(factors["date"])

    detail = run_operation("qmt", "get_instrumentdetail", {"tickers": [SZ, SH], **params})
    assert list(detail["ticker"]) == [SZ, SH]
    assert detail.set_index("ticker").loc[SH, "PreClose"] == daily_sample(SH)["close"].iloc[-1]
    assert detail.set_index("ticker").loc[SZ, "ExchangeID"] == "SZ"
    assert [r["op"] for r in sim.seen] == ["get_divid_factors", "get_instrumentdetail"]


@pytest.mark.parametrize(
    "operation", ["get_historical_data", "get_datasets", "get_divid_factors", "get_instrumentdetail"]
)
def test_unknown_ticker_is_the_bridge_failure(bridge, operation):
    _, params = bridge
    call = {"tickers": [SH, "999999.SH"], **params}
    if operation == "get_historical_data":
        call.update(flds=["PX_LAST"], start="2024-03-01", end="2024-03-08")
    if operation == "get_datasets":
        call.update(datasets="Income")
    with pytest.raises(RuntimeError, match=r"unknown stock code\(s\) \['999999.SH'\]"):
        run_operation("qmt", operation, call)


def test_simulator_answers_ping_and_refuses_unknown_ops(bridge, redis_server):
    _, params = bridge
    wire = QmtQueueWire(redis_server.host, redis_server.port, db=5, key_prefix=params["key_prefix"], timeout=5.0)
    try:
        assert wire.ping()["agent"] == "qmt_bridge_simulator"
        with pytest.raises(RuntimeError, match="unknown op `no_such_op`"):
            wire.call("no_such_op", {})
    finally:
        wire.close()


def test_bridge_settings_come_from_call_then_environment_then_catalog(bridge, monkeypatch, redis_server):
    assert qmt.bridge_settings("get_divid_factors", {}) == {
        "redis_host": "127.0.0.1",
        "redis_port": 6379,
        "redis_password": "",
        "redis_db": 5,
        "key_prefix": "pelorin:qmt",
        "rpc_timeout": 30.0,
    }
    _, params = bridge
    monkeypatch.setenv("QMT_REDIS_HOST", redis_server.host)
    monkeypatch.setenv("QMT_REDIS_PORT", str(redis_server.port))
    monkeypatch.setenv("QMT_REDIS_DB", "5")
    monkeypatch.setenv("QMT_KEY_PREFIX", params["key_prefix"])
    monkeypatch.setenv("QMT_RPC_TIMEOUT", "5")
    settings = qmt.bridge_settings("get_instrumentdetail", {"redis_db": 7})
    assert settings["redis_port"] == redis_server.port and settings["rpc_timeout"] == 5.0 and settings["redis_db"] == 7
    # Environment only: the simulator answers.
    assert list(run_operation("qmt", "get_instrumentdetail", {"tickers": [SH]})["ticker"]) == [SH]
    # The call wins over the environment.
    monkeypatch.setenv("QMT_KEY_PREFIX", "nobody:listens:here")
    assert list(
        run_operation("qmt", "get_instrumentdetail", {"tickers": [SH], "key_prefix": params["key_prefix"]})["ticker"]
    ) == [SH]
    monkeypatch.setenv("QMT_REDIS_PORT", "not-a-port")
    with pytest.raises(ValueError, match="^Environment variable QMT_REDIS_PORT must be an integer$"):
        run_operation("qmt", "get_instrumentdetail", {"tickers": [SH]})


def test_stopped_bridge_times_out(bridge):
    sim, params = bridge
    sim.stop()
    with pytest.raises(
        TimeoutError, match=r"QMT Redis RPC timeout after 1\.0s \(op=get_divid_factors, id=[0-9a-f]{32}\)"
    ):
        run_operation("qmt", "get_divid_factors", {"tickers": [SH], **params, "rpc_timeout": 1.0})


@pytest.fixture
def bridge_links(redis_server):
    """The bridge clients' connections the server sees (each waits in BRPOP), once that many are there."""
    qmt.close_bridges()
    gc.collect()  # redis-py before 5.0.1 closes a client's connections only when it is collected
    admin = redis.Redis(host=redis_server.host, port=redis_server.port, decode_responses=True)

    def links(expected):
        # A closed connection leaves the server's list a moment later.
        for _ in range(100):
            if (n := sum(c["cmd"] == "brpop" for c in admin.client_list())) == expected:
                return n
            time.sleep(0.05)
        return n

    try:
        yield links
    finally:
        qmt.close_bridges()
        admin.close()


def instrument_detail(params, **changes):
    return list(run_operation("qmt", "get_instrumentdetail", {"tickers": [SH], **params, **changes})["ticker"])


def test_one_bridge_client_per_setting_is_kept_and_can_be_closed(bridge, bridge_links):
    _, params = bridge
    assert [instrument_detail(params) for _ in range(3)] == [[SH]] * 3
    assert bridge_links(1) == 1  # one connection kept across the calls
    assert instrument_detail(params, rpc_timeout=6.0) == [SH]
    assert bridge_links(2) == 2  # another setting, another client
    qmt.close_bridges()
    gc.collect()  # redis-py before 5.0.1 closes a client's connections only when it is collected
    assert bridge_links(0) == 0
    qmt.close_bridges()  # twice is harmless
    assert instrument_detail(params) == [SH]
    assert bridge_links(1) == 1


def test_only_the_bridge_clients_of_the_settings_used_last_are_kept(bridge, bridge_links, monkeypatch):
    _, params = bridge
    monkeypatch.setattr(qmt.bridge, "MAX_KEPT_BRIDGES", 3)
    # A caller whose timeout changes on every call (worked out from a deadline, say).
    assert [instrument_detail(params, rpc_timeout=5.0 + k) for k in range(8)] == [[SH]] * 8
    assert len(qmt.bridge._BRIDGES) == 3
    gc.collect()
    assert bridge_links(3) == 3
    # A client let go while a call runs on it is closed when that call ends, not under it.
    settings = qmt.bridge_settings("get_instrumentdetail", params)
    with qmt.bridge._using(qmt.bridge._bridge_key(settings), settings) as wire:
        assert [instrument_detail(params, rpc_timeout=20.0 + k) for k in range(3)] == [[SH]] * 3
        assert wire not in qmt.bridge._BRIDGES.values()
        assert wire.call("get_instrumentdetail", {"stock_list": [SH]})[SH]
        gc.collect()
        assert bridge_links(4) == 4
    del wire
    gc.collect()
    assert bridge_links(3) == 3


class Text(str):
    pass


@pytest.mark.parametrize(
    "given, message",
    [
        ({"redis_host": Text("127.0.0.1")}, "Argument 'host' has incorrect type (expected str, got Text)"),
        ({"redis_host": ["127.0.0.1"]}, "Argument 'host' has incorrect type (expected str, got list)"),
        ({"redis_password": 5}, "Argument 'password' has incorrect type (expected str, got int)"),
    ],
)
def test_a_setting_the_client_refuses_never_borrows_a_kept_client(given, message):
    qmt.close_bridges()
    defaults = qmt.bridge_settings("get_divid_factors", {})
    with qmt.bridge._using(qmt.bridge._bridge_key(defaults), defaults):  # a kept client for the equal, accepted one
        pass
    try:
        with pytest.raises(TypeError) as e:
            qmt.bridge.call("get_divid_factors", "get_divid_factors", {"stock_list": [SH]}, given)
        assert str(e.value) == message
        assert len(qmt.bridge._BRIDGES) == 1
    finally:
        qmt.close_bridges()


@pytest.fixture
def password_server(redis_server):
    """The session server with a password for the duration of one test."""
    secret = "pw-" + os.urandom(8).hex()
    admin = redis.Redis(host=redis_server.host, port=redis_server.port, decode_responses=True)
    admin.config_set("requirepass", secret)
    try:
        yield secret
    finally:
        redis.Redis(host=redis_server.host, port=redis_server.port, password=secret).config_set("requirepass", "")
        admin.close()


def test_password_is_used_but_never_shown(redis_server, password_server, monkeypatch, capsys):
    secret = password_server
    prefix = redis_server.new_prefix("qmt-auth")
    base = {"tickers": [SH], "redis_host": redis_server.host, "redis_port": redis_server.port, "key_prefix": prefix}
    sim = simulator_module.BridgeSimulator(
        redis_server.host, redis_server.port, password=secret, key_prefix=prefix, poll_seconds=0.2
    )
    with sim:
        monkeypatch.setenv("QMT_REDIS_PASSWORD", secret)
        assert list(run_operation("qmt", "get_instrumentdetail", base)["ticker"]) == [SH]
        failures = []
        with pytest.raises(redis.AuthenticationError) as err:
            run_operation("qmt", "get_instrumentdetail", {**base, "redis_password": "wrong-" + secret})
        failures.append(err.value)
        # An explicit empty password beats the environment: no login at all.
        assert qmt.bridge_settings("get_instrumentdetail", {"redis_password": ""})["redis_password"] == ""
    with pytest.raises(TimeoutError) as err:
        run_operation("qmt", "get_divid_factors", {**base, "rpc_timeout": 1.0})
    failures.append(err.value)
    for exc in failures:
        assert secret not in f"{exc!s} {exc!r} {exc.args!r}"
    assert secret not in repr(list(qmt.bridge._BRIDGES))  # kept clients are keyed on a digest
    captured = capsys.readouterr()
    assert secret not in captured.out + captured.err


def test_simulator_runs_as_a_script(redis_server, password_server):
    secret = password_server
    prefix = redis_server.new_prefix("qmt-script")
    env = {**os.environ, "SIM_PASSWORD": secret}
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "pelorin_data.vendors.qmt.standin",
            "--host",
            redis_server.host,
            "--port",
            str(redis_server.port),
            "--db",
            "5",
            "--prefix",
            prefix,
            "--password-env",
            "SIM_PASSWORD",
        ],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=env,
        text=True,
    )
    try:
        banner = proc.stdout.readline()
        assert prefix + ":req" in banner
        wire = QmtQueueWire(redis_server.host, redis_server.port, password=secret, key_prefix=prefix, timeout=10.0)
        try:
            assert wire.ping()["synthetic"] is True
        finally:
            wire.close()
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=15)
    assert secret not in banner + out


def test_facade_forwards_to_qmt_operations(bridge):
    _, params = bridge
    client = PelorinData()
    wide = client.get_historical_data("qmt", [SH], ["PX_LAST"], "2024-03-01", "2024-03-01", **params)
    assert wide.loc[("PX_LAST", pd.Timestamp("2024-03-01")), SH] == daily_sample(SH).loc["2024-03-01", "close"]
    sets = client.get_datasets(
        "qmt", [SH], "Pershareindex", fields=["s_fa_eps_basic"], start="2024-01-01", end="2024-06-30", **params
    )
    assert list(sets.columns) == ["ticker", "date", "PERSHAREINDEX.s_fa_eps_basic"]
    with pytest.raises(NotImplementedError, match=r"`get_data` is not supported on channel `qmt`"):
        client.get_data("qmt", [SH], ["PX_LAST"])


@pytest.mark.parametrize(
    "reply",
    [
        ["not", "an", "object"],
        {SH: [1, 2]},
        {SH: {"time": ["20240301"], "interest": [0.1, 0.2]}},
        {SH: {"interest": [0.1]}},
        {SH: {"time": ["March 1st"], "interest": [0.1]}},
    ],
)
def test_malformed_bridge_replies_are_bridge_errors(monkeypatch, reply):
    monkeypatch.setattr(qmt.bridge, "call", lambda *args: reply)
    with pytest.raises(RuntimeError, match="Bridge reply to get_divid_factors"):
        qmt.get_divid_factors([SH])


@pytest.fixture
def scripted_agent(redis_server):
    """A bridge agent on its own prefix: ``answer(*replies)`` answers the next requests with those raw payloads."""
    prefix = redis_server.new_prefix("qmt-raw")
    client = redis.Redis(host=redis_server.host, port=redis_server.port, db=5)  # bytes go out as given
    threads = []

    def serve(replies):
        for raw in replies:
            popped = client.blpop([f"{prefix}:req"], timeout=30)
            if popped is None:
                return
            client.rpush(f"{prefix}:res:{json.loads(popped[1])['id']}", raw)

    def answer(*replies):
        threads.append(threading.Thread(target=serve, args=(replies,), daemon=True))
        threads[-1].start()

    yield prefix, answer
    for thread in threads:
        thread.join(40)  # bounds a hang only
    client.close()


NO_BOOLEAN_OK = "has an `ok` that is neither true nor false"


@pytest.mark.parametrize(
    ("reply", "what"),
    [
        (b'\xff\xfe{"ok": true, "data": {}}', "is not UTF-8 text"),
        ("<html>bad gateway</html>", "is not JSON"),
        ("[1, 2]", "is not a JSON object"),
        ('"ok"', "is not a JSON object"),
        ('{"ok": "false", "error": "unknown code 600000.XX"}', NO_BOOLEAN_OK),
        ('{"ok": 1, "data": {}}', NO_BOOLEAN_OK),
        ('{"ok": null, "error": "unknown code 600000.XX"}', NO_BOOLEAN_OK),
        ('{"data": {}}', "has no `ok`"),
    ],
    ids=["not-utf8", "not-json", "array", "string", "ok-text", "ok-one", "ok-null", "no-ok"],
)
def test_a_malformed_reply_is_one_error_naming_the_bridge_and_the_reply(scripted_agent, redis_server, reply, what):
    prefix, answer = scripted_agent
    answer(reply, '{"ok": false, "error": "agent says no"}', '{"ok": true, "data": [7]}')
    settings = {"redis_host": redis_server.host, "redis_port": redis_server.port, "key_prefix": prefix}
    with pytest.raises(RuntimeError) as caught:
        qmt.get_divid_factors([SH], rpc_timeout=10.0, **settings)
    agent = "; the agent's error: 'unknown code 600000.XX'" if "error" in str(reply) else ""
    assert str(caught.value) == (
        f"Bridge reply to get_divid_factors from the QMT bridge at {redis_server.host}:{redis_server.port} "
        f"(db 5, key prefix {prefix!r}) {what}: {reply!r}{agent}"
    )
    # The same kept client reads the next replies: a failure keeps the agent's text, only a true `ok` succeeds.
    given = qmt.bridge.given(redis_server.host, redis_server.port, None, None, prefix, 10.0)
    with pytest.raises(RuntimeError, match="^agent says no$"):
        qmt.bridge.call("get_divid_factors", "get_divid_factors", {"stock_list": [SH]}, given)
    assert qmt.bridge.call("get_divid_factors", "get_divid_factors", {"stock_list": [SH]}, given) == [7]


def test_a_long_malformed_reply_shows_only_its_start(scripted_agent, redis_server):
    prefix, answer = scripted_agent
    reply = json.dumps({"ok": "yes", "data": {SH: {"time": ["20240301"] * 1000}}})
    answer(reply)
    with pytest.raises(RuntimeError) as caught:
        qmt.get_divid_factors([SH], redis_host=redis_server.host, redis_port=redis_server.port, key_prefix=prefix)
    shown = f"{reply[:qmt.bridge.REPLY_EXCERPT_CHARS]!r}... ({len(reply)} characters in all)"
    assert str(caught.value).endswith(f"{NO_BOOLEAN_OK}: {shown}")


def test_simulator_survives_a_request_it_cannot_answer(bridge, redis_server):
    sim, params = bridge
    admin = redis.Redis(host=redis_server.host, port=redis_server.port, db=5, decode_responses=True)
    try:
        # A request whose reply key already holds a string: RPUSH there fails with WRONGTYPE.
        admin.set(f"{sim.key_prefix}:res:blocked", "not a list")
        admin.rpush(sim.req_key, json.dumps({"id": "blocked", "op": "ping", "params": {}, "ts": 0}))
        wire = QmtQueueWire(redis_server.host, redis_server.port, db=5, key_prefix=sim.key_prefix, timeout=5.0)
        try:
            assert wire.ping()["agent"] == "qmt_bridge_simulator"
        finally:
            wire.close()
        assert sim.unanswerable == 1
        assert admin.get(f"{sim.key_prefix}:res:blocked") == "not a list"
    finally:
        admin.delete(f"{sim.key_prefix}:res:blocked")
        admin.close()


def test_simulator_script_refuses_a_bad_port_variable_without_showing_it(monkeypatch):
    monkeypatch.setenv("QMT_REDIS_PORT", "hunter2-secret")
    proc = subprocess.run(
        [sys.executable, "-m", "pelorin_data.vendors.qmt.standin"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode != 0
    assert "QMT_REDIS_PORT" in proc.stderr
    assert "hunter2" not in proc.stderr + proc.stdout


# ---------------------------------------------------------------- the peer itself: batches, limits, kept requests


def envelopes(prefix, n, op="echo"):
    return [json.dumps({"id": f"{prefix}-{k}", "op": op, "params": {"n": k}, "ts": 0}) for k in range(n)]


@pytest.fixture
def queued(redis_server):
    """A fresh prefix and an admin client; each test queues its requests before the peer starts."""
    prefix = redis_server.new_prefix("peer")
    admin = redis.Redis(host=redis_server.host, port=redis_server.port, db=5, decode_responses=True)
    yield prefix, admin
    admin.close()


def peer(redis_server, prefix, **options):
    return simulator_module.BridgeSimulator(redis_server.host, redis_server.port, key_prefix=prefix,
                                            poll_seconds=0.1, **options)


def test_waiting_requests_are_answered_in_reverse_order_and_kept_in_the_order_taken(redis_server, queued):
    prefix, admin = queued
    texts = envelopes(prefix, 5)
    admin.rpush(prefix + ":req", *texts)
    order = []

    def handler(op, params):
        order.append(params["n"])
        return simulator_module.echo_handler(op, params)

    sim = peer(redis_server, prefix, handler=handler, keep_requests=3)
    sim.serve_forever(max_requests=5)
    assert order == [4, 3, 2, 1, 0]
    assert list(sim.received) == texts[2:]  # the last three, as taken
    for k in range(5):
        assert 0 < admin.ttl(f"{prefix}:res:{prefix}-{k}") <= sim.reply_ttl
        assert json.loads(admin.lpop(f"{prefix}:res:{prefix}-{k}")) == {"ok": True, "data": {"n": k}}


@pytest.mark.parametrize("batch, limit, first", [(64, 2, 2), (2, 5, 2), (1, 5, 1)])
def test_a_batch_takes_no_more_than_its_limit_or_batch_size(redis_server, queued, batch, limit, first):
    prefix, admin = queued
    admin.rpush(prefix + ":req", *envelopes(prefix, 5, op="ping"))
    sim = peer(redis_server, prefix, handler=simulator_module.echo_handler, batch=batch)
    assert sim.serve_one(limit=limit) == first
    assert admin.llen(prefix + ":req") == 5 - first
    sim.serve_forever(max_requests=5 - first)
    assert admin.llen(prefix + ":req") == 0 and sim.handled == 5
    sim.serve_forever(max_seconds=0.3)  # nothing left: ends when the time is up
    assert sim.handled == 5


def test_the_data_ops_and_the_wire_ops_answer_ping_each_their_own_way(redis_server, queued):
    prefix, admin = queued
    admin.rpush(prefix + ":req", *envelopes(prefix, 1, op="ping"), *envelopes(prefix + "x", 1, op="echo"))
    data = peer(redis_server, prefix)
    data.serve_forever(max_requests=2)
    assert json.loads(admin.lpop(f"{prefix}:res:{prefix}-0"))["data"]["agent"] == "qmt_bridge_simulator"
    assert json.loads(admin.lpop(f"{prefix}:res:{prefix}x-0")) == {"ok": False, "error": "unknown op `echo`"}
    admin.rpush(prefix + ":req", *envelopes(prefix, 1, op="ping"), *envelopes(prefix + "y", 1, op="fail"))
    peer(redis_server, prefix, handler=simulator_module.echo_handler).serve_forever(max_requests=2)
    assert json.loads(admin.lpop(f"{prefix}:res:{prefix}-0")) == {"ok": True, "data": {"pong": True}}
    assert json.loads(admin.lpop(f"{prefix}:res:{prefix}y-0")) == {"ok": False, "error": ""}


def test_a_handler_that_trips_answers_with_a_failure(redis_server, queued):
    prefix, admin = queued
    admin.rpush(prefix + ":req", *envelopes(prefix, 1))
    peer(redis_server, prefix, handler=lambda op, params: 1 / 0).serve_forever(max_requests=1)
    reply = json.loads(admin.lpop(f"{prefix}:res:{prefix}-0"))
    assert reply == {"ok": False, "error": "op echo: internal error: ZeroDivisionError: division by zero"}


def test_what_ends_the_serving_thread_is_raised_by_stop(redis_server, queued):
    prefix, admin = queued
    admin.set(prefix + ":req", "not a list")
    sim = peer(redis_server, prefix).start()
    deadline = time.monotonic() + 30
    while sim.error is None and time.monotonic() < deadline:
        time.sleep(0.05)
    with pytest.raises(redis.ResponseError, match="WRONGTYPE"):
        sim.stop()
    sim.stop()  # raised once; a second stop is quiet


@pytest.mark.parametrize(
    "option, value, message",
    [
        ("batch", 0, "batch must be a positive integer, got 0"),
        ("batch", 2.0, "batch must be a positive integer, got 2.0"),
        ("keep_requests", -1, "keep_requests must be a non-negative integer, got -1"),
        ("reply_ttl", 0, "reply_ttl must be a positive integer of seconds, got 0"),
        ("poll_seconds", 0, "poll_seconds must be a positive number, got 0"),
        ("poll_seconds", "1", "poll_seconds must be a positive number, got '1'"),
    ],
)
def test_bad_peer_options_are_refused(option, value, message):
    with pytest.raises(ValueError) as err:
        simulator_module.BridgeSimulator(**{option: value})
    assert str(err.value) == message


def test_the_script_serves_the_wire_ops_and_stops_after_max_requests(redis_server):
    prefix = redis_server.new_prefix("qmt-echo")
    proc = subprocess.Popen(
        [sys.executable, "-m", "pelorin_data.vendors.qmt.standin", "--host", redis_server.host, "--port",
         str(redis_server.port), "--prefix", prefix, "--ops", "echo", "--max-requests", "2"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    wire = QmtQueueWire(redis_server.host, redis_server.port, key_prefix=prefix, timeout=30.0)
    try:
        banner = proc.stdout.readline()
        assert "ops ping, echo, fail" in banner and "Stops after 2 requests" in banner
        assert wire.ping() == {"pong": True}
        assert wire.call("echo", {"a": [1, "二"]}) == {"a": [1, "二"]}
        assert proc.wait(timeout=30) == 0
    finally:
        wire.close()
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=15)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--batch", "0"], "argument --batch: must be a positive int, got '0'"),
        (["--max-seconds", "-1"], "argument --max-seconds: must be a positive float, got '-1'"),
        (["--max-requests", "many"], "argument --max-requests: must be a positive int, got 'many'"),
        (["--ops", "all"], "argument --ops: invalid choice: 'all' (choose from 'data', 'echo')"),
        (["--data", "/nonexistent/K_1D"], "--data: '/nonexistent/K_1D' is not a folder"),
    ],
)
def test_bad_script_options_are_one_clear_error(args, message):
    done = subprocess.run([sys.executable, "-m", "pelorin_data.vendors.qmt.standin", *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.strip().splitlines()[-1].endswith("error: " + message)


@pytest.mark.parametrize("timeout", [0, -1, 0.0, float("nan"), float("inf"), float("-inf"), 1e300, True, "5"],
                         ids=repr)
def test_an_unusable_rpc_timeout_is_refused_before_any_connection(timeout):
    import socket

    # A listener that counts connections: the refusal must come before the first one.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.setblocking(False)
        port = listener.getsockname()[1]
        message = (r"^rpc_timeout must be a number of seconds greater than 0 and at most 86400, got "
                   + re.escape(repr(timeout)) + "$")
        with pytest.raises(ValueError, match=message):
            run_operation("qmt", "get_divid_factors", {"tickers": [SH], "redis_host": "127.0.0.1",
                                                       "redis_port": port, "rpc_timeout": timeout})
        with pytest.raises(BlockingIOError):
            listener.accept()


@pytest.mark.parametrize("text", ["0", "-1", "nan", "inf"])
def test_an_unusable_rpc_timeout_from_the_environment_names_its_variable(monkeypatch, text):
    monkeypatch.setenv("QMT_RPC_TIMEOUT", text)
    with pytest.raises(ValueError, match=r"^rpc_timeout \(from QMT_RPC_TIMEOUT\) must be a number of seconds "
                                         r"greater than 0 and at most 86400, got "):
        qmt.bridge_settings("get_divid_factors", {})


def test_history_through_the_store_asks_the_bridge_once(bridge, tmp_path):
    sim, params = bridge
    request = dict(tickers=[SH, SZ], flds=["PX_OPEN", "PX_LAST", "PX_VOLUME"], start="2024-03-04", end="2024-03-08",
                   **params)
    plain = qmt.get_historical_data(**request)
    first = qmt.get_historical_data(**request, store=str(tmp_path / "bars"))
    asked = len(sim.seen)
    again = qmt.get_historical_data(**request, store=str(tmp_path / "bars"))
    assert len(sim.seen) == asked  # the bridge's daily bars are unadjusted: kept, and served again
    for got in (first, again):
        pd.testing.assert_frame_equal(got, plain, check_exact=True)
        assert got.attrs == plain.attrs
