"""The futu channel end to end: run_operation -> futu-api's own client -> OpenD stand-in on loopback."""

import datetime as dt
import importlib
import importlib.util
import logging
import os
import socket
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest

from pelorin_data.api import PelorinData
from pelorin_data.capabilities import run_operation

HK, US, SH, SZ = "HK.00700", "US.AAPL", "SH.600000", "SZ.000001"
PROTO_SNAPSHOT, PROTO_HISTORY_KL = 3203, 3103
CLOSE_WAIT = 10.0


@pytest.fixture(scope="module")
def futu_env(tmp_path_factory):
    """futu-api imported with its log folder in a temporary home and its console log off.

    futu-api opens ``~/.com.futunn.FutuOpenD/Log/py_<date>.log`` when it is first
    imported, under ``$HOME``; its console logger writes to stdout.
    """
    home = tmp_path_factory.mktemp("futu-home")
    saved = os.environ.get("HOME")
    os.environ["HOME"] = str(home)
    try:
        futu = importlib.import_module("futu")
    finally:
        if saved is None:
            del os.environ["HOME"]
        else:
            os.environ["HOME"] = saved
    futu.logger.console_level = logging.CRITICAL
    standin = importlib.import_module("pelorin_data.vendors.futu.standin")
    adapter = importlib.import_module("pelorin_data.vendors.futu")
    return futu, standin, adapter


@pytest.fixture(autouse=True)
def no_opend_env(monkeypatch):
    monkeypatch.delenv("FUTU_OPEND_HOST", raising=False)
    monkeypatch.delenv("FUTU_OPEND_PORT", raising=False)


@pytest.fixture(autouse=True)
def cache_home(tmp_path, monkeypatch):
    """The shared history ledger goes under a temporary cache directory, never the user's."""
    home = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(home))
    for name in ("HISTORY_REQUESTS", "HISTORY_SECONDS", "RETRY_SECONDS", "RETRY_WAIT"):
        monkeypatch.delenv(f"PELORIN_FUTU_{name}", raising=False)
    return home


@pytest.fixture
def opend(futu_env):
    _, standin, _ = futu_env
    with standin.OpenDStandIn() as server:
        yield server
        # Every call closes its quote context, whatever happened: the stand-in sees the hang-up.
        assert server.wait_all_closed(CLOSE_WAIT), f"{server.open_connections} connection(s) left open"


def at(opend):
    return {"host": opend.host, "port": opend.port}


def expected_bars(opend, code, minutes, begin, end, rehab=1, extended=False):
    """The stand-in's own bars for one request: (times, {vendor column: values})."""
    bars = opend.market.klines(code, minutes, dt.datetime.fromisoformat(begin), dt.datetime.fromisoformat(end),
                               rehab, extended)
    times = pd.DatetimeIndex([pd.Timestamp(label) for label, _ in bars])
    return times, {col: [v[col] for _, v in bars] for col in ("open", "high", "low", "close", "volume", "turnover")}


def test_snapshot_through_run_operation(opend):
    flds = ["PX_LAST", "PX_OPEN", "PX_VOLUME", "PX_TURNOVER"]
    frame = run_operation("futu", "get_data", {"tickers": [HK, US], "flds": flds, **at(opend)})
    assert frame.index.name == "ID"
    assert list(frame.index) == [HK, US]
    assert list(frame.columns) == ["PX_LAST", "PX_OPEN", "PX_VOLUME", "PX_TURNOVER"]
    for code in (HK, US):
        snap = opend.market.snapshot(code)
        assert frame.loc[code].tolist() == [snap["close"], snap["open"], snap["volume"], snap["turnover"]]
    assert frame.attrs["pelorin_meta"] == {
        "freq": "1D",
        "index_semantics": "snapshot",
        "output_tz": None,
        "exchange_tz": {HK: "Asia/Hong_Kong", US: "America/New_York"},
        "frame_schema": "snapshot",
    }
    (request,) = opend.requests(PROTO_SNAPSHOT)
    assert [(s.market, s.code) for s in request.c2s.securityList] == [(1, "00700"), (11, "AAPL")]
    # The facade's unified method reaches the same operation.
    facade = PelorinData().get_data("futu", [US], ["PX_HIGH"], **at(opend))
    assert facade.loc[US, "PX_HIGH"] == opend.market.snapshot(US)["high"]


def test_daily_history_is_calendar_dates(opend):
    frame = run_operation(
        "futu",
        "get_historical_data",
        {
            "tickers": [HK, SH],
            "flds": ["PX_OPEN", "PX_LAST", "PX_VOLUME", "PX_TURNOVER"],
            "start": "2024-03-01",
            "end": "2024-03-08",
            **at(opend),
        },
    )
    assert frame.index.names == ["FLDS", "DATE"]
    assert list(frame.columns) == [HK, SH]
    for code in (HK, SH):
        times, values = expected_bars(opend, code, None, "2024-03-01", "2024-03-08 23:59:59")
        assert list(frame.loc["PX_LAST", code].index) == list(times)
        assert [t.strftime("%Y-%m-%d") for t in times] == [
            "2024-03-01", "2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08"
        ]
        assert frame.loc["PX_LAST", code].tolist() == values["close"]
        assert frame.loc["PX_TURNOVER", code].tolist() == values["turnover"]
    assert frame.attrs["pelorin_meta"] == {
        "freq": "1D",
        "index_semantics": "calendar_date",
        "output_tz": None,
        "exchange_tz": {HK: "Asia/Hong_Kong", SH: "Asia/Shanghai"},
        "frame_schema": "ohlcv_wide",
    }
    # One request per ticker; on the pool they go out in no fixed order.
    requests = {r.c2s.security.code: r.c2s for r in opend.requests(PROTO_HISTORY_KL)}
    assert sorted(requests) == ["00700", "600000"] and len(opend.requests(PROTO_HISTORY_KL)) == 2
    first = requests["00700"]
    # Day K-lines, forward-adjusted by default, only the fields asked for (open 2 + close 8 + volume 32 + turnover 64).
    assert (first.klType, first.rehabType, first.needKLFieldsFlag, first.extendedTime) == (2, 1, 106, False)
    assert (first.beginTime[:10], first.endTime[:10]) == ("2024-03-01", "2024-03-08")


@pytest.mark.parametrize(
    ("tickers", "freq", "start", "end", "message"),
    [
        # A weekend: OpenD answers without K-lines.
        ([HK], None, "2024-03-09", "2024-03-10", f"daily bars between 2024-03-09 and 2024-03-10 for {HK!r}"),
        (
            [HK, US],
            None,
            "2024-03-09",
            "2024-03-10",
            f"daily bars between 2024-03-09 and 2024-03-10 for {HK!r}, {US!r}",
        ),
        # The Hong Kong lunch break: New York trades at those wall-clock times, Hong Kong does not.
        (
            [HK, US],
            "5M",
            "2024-03-04 12:05",
            "2024-03-04 12:55",
            f"5M bars between 2024-03-04 12:05:00 and 2024-03-04 12:55:00 for {HK!r}",
        ),
    ],
    ids=["weekend", "weekend, two tickers", "lunch break"],
)
def test_a_ticker_without_klines_in_the_range_is_named(opend, tickers, freq, start, end, message):
    params = {"tickers": tickers, "flds": ["PX_LAST"], "start": start, "end": end, "freq": freq, **at(opend)}
    with pytest.raises(ValueError) as err:
        run_operation("futu", "get_historical_data", params)
    assert str(err.value) == f"Channel `futu` has no {message}"
    # Every ticker was asked for before the error.
    assert len(opend.requests(PROTO_HISTORY_KL)) == len(tickers)


@pytest.mark.parametrize("workers", [2, 4])
def test_a_pool_gives_the_frame_of_one_ticker_after_another(opend, futu_env, workers):
    _, _, adapter = futu_env
    tickers = [HK, US, SH, SZ]
    args = (tickers, ["PX_LAST", "PX_VOLUME"], "2024-03-04", "2024-03-05")
    calls = []
    one_by_one = adapter.get_historical_data(*args, freq="5M", max_count=20, max_workers=1, **at(opend))
    # One worker: each ticker's pages in turn, in the requested order.
    codes = [r.c2s.security.code for r in opend.requests(PROTO_HISTORY_KL)]
    assert list(dict.fromkeys(codes)) == ["00700", "AAPL", "600000", "000001"]
    assert codes == sorted(codes, key=["00700", "AAPL", "600000", "000001"].index)
    pooled = adapter.get_historical_data(
        *args, freq="5M", max_count=20, max_workers=workers, progress=lambda *done: calls.append(done), **at(opend)
    )
    pd.testing.assert_frame_equal(pooled, one_by_one)
    assert pooled.attrs == one_by_one.attrs
    assert calls == [(k, 4) for k in range(5)]


def test_history_requests_keep_under_the_limit_per_window(futu_env):
    _, _, adapter = futu_env
    now = [100.0]
    slept = []

    def sleep(seconds):
        slept.append(seconds)
        now[0] += seconds

    window = adapter.RequestWindow(3, 30.0, clock=lambda: now[0], sleep=sleep)
    for _ in range(3):
        window.enter()
    assert slept == []
    now[0] += 10.0
    window.enter()  # the fourth waits until the first is 30 s old
    assert slept == [20.0] and now[0] == 130.0
    now[0] += 30.0
    for _ in range(3):
        window.enter()
    assert slept == [20.0]


class Cancelled(Exception):
    pass


@pytest.mark.parametrize("workers", [1, 2])
def test_a_cancelled_call_stops_a_ticker_waiting_for_the_request_window(opend, futu_env, monkeypatch, workers):
    # One request per minute: the first ticker goes out at once, the second waits for the window. The caller
    # gives up on the repeated progress report that comes while it waits, as a cancelled MCP call does.
    _, _, adapter = futu_env
    monkeypatch.setattr(adapter, "_windows", {})
    monkeypatch.setattr(adapter, "HISTORY_REQUEST_LIMIT", 1)
    monkeypatch.setattr(adapter, "HISTORY_REQUEST_SECONDS", 60.0)
    reports = []

    def progress(done, total):
        if (done, total) in reports:
            raise Cancelled
        reports.append((done, total))

    with pytest.raises(Cancelled):
        adapter.get_historical_data(
            [HK, US], ["PX_LAST"], "2024-03-04", "2024-03-05", max_workers=workers, progress=progress, **at(opend)
        )
    assert reports[0] == (0, 2)
    # The waiting ticker never asked: no request after the call stopped, none counted against the quota.
    assert len(opend.requests(PROTO_HISTORY_KL)) == 1
    assert not any(t.name.startswith("pelorin-futu") for t in threading.enumerate())


@pytest.mark.parametrize("start, end, first, last", [
    ("2024-03-04 09:35:00.5", "2024-03-04 09:50", "09:40", "09:50"),  # the 09:35 bar is before the start
    ("2024-03-04 09:35", "2024-03-04 09:49:59.9", "09:35", "09:45"),
])
def test_bounds_with_a_fraction_of_a_second_keep_the_bars_within_them(opend, start, end, first, last):
    frame = run_operation("futu", "get_historical_data", {"tickers": [HK], "flds": ["PX_LAST"], "start": start,
                                                          "end": end, "freq": "5m", **at(opend)})
    labels = frame.loc["PX_LAST"].index
    assert (labels[0], labels[-1]) == (pd.Timestamp(f"2024-03-04 {first}"), pd.Timestamp(f"2024-03-04 {last}"))
    times, values = expected_bars(opend, HK, 5, f"2024-03-04 {first}:00", f"2024-03-04 {last}:00")
    assert list(labels) == list(times) and frame.loc["PX_LAST", HK].tolist() == values["close"]


@pytest.mark.parametrize("max_count", [7, 65, 66, 1000])
def test_intraday_history_joins_every_page(opend, max_count):
    # HK has 30 + 36 five-minute bars a day: 66 in all.
    frame = run_operation(
        "futu",
        "get_historical_data",
        {
            "tickers": [HK],
            "flds": ["PX_HIGH", "PX_LOW", "PX_LAST"],
            "start": "2024-03-04",
            "end": "2024-03-04",
            "freq": "5m",
            "max_count": max_count,
            **at(opend),
        },
    )
    times, values = expected_bars(opend, HK, 5, "2024-03-04 00:00:00", "2024-03-04 23:59:59")
    assert len(times) == 66
    assert frame.index.names == ["FLDS", "DATETIME"]
    got = frame.loc["PX_LAST", HK]
    assert list(got.index) == list(times)
    assert got.tolist() == values["close"]
    assert frame.loc["PX_HIGH", HK].tolist() == values["high"]
    assert (got.index[0], got.index[-1]) == (pd.Timestamp("2024-03-04 09:35"), pd.Timestamp("2024-03-04 16:00"))
    requests = opend.requests(PROTO_HISTORY_KL)
    assert len(requests) == -(-66 // max_count)
    assert all(r.c2s.maxAckKLNum == min(max_count, 1000) for r in requests)
    assert [r.c2s.HasField("nextReqKey") for r in requests] == [False] + [True] * (len(requests) - 1)
    assert frame.attrs["pelorin_meta"]["freq"] == "5M"
    assert frame.attrs["pelorin_meta"]["index_semantics"] == "timestamp"


def test_utc_output_follows_each_market_zone(opend):
    params = {
        "tickers": [US, HK],
        "flds": ["PX_LAST"],
        "start": "2024-03-08",
        "end": "2024-03-11",
        "freq": "30M",
        **at(opend),
    }
    local = run_operation("futu", "get_historical_data", params)
    utc = run_operation("futu", "get_historical_data", {**params, "output_tz": "UTC"})
    us_local = local.loc["PX_LAST", US].dropna().index
    us_utc = utc.loc["PX_LAST", US].dropna().index
    # New York moved to daylight time on 2024-03-10: 10:00 is 15:00 UTC before, 14:00 UTC after.
    assert us_local[0] == pd.Timestamp("2024-03-08 10:00")
    assert us_utc[0] == pd.Timestamp("2024-03-08 15:00")
    monday = [t for t in us_utc if t.date() == dt.date(2024, 3, 11)]
    assert monday[0] == pd.Timestamp("2024-03-11 14:00")
    assert list(utc.loc["PX_LAST", US].dropna()) == list(local.loc["PX_LAST", US].dropna())
    hk_utc = utc.loc["PX_LAST", HK].dropna().index
    assert hk_utc[0] == pd.Timestamp("2024-03-08 02:00")  # 10:00 in Hong Kong
    assert utc.attrs["pelorin_meta"]["output_tz"] == "UTC"
    assert local.attrs["pelorin_meta"]["output_tz"] is None
    assert utc.attrs["pelorin_meta"]["exchange_tz"] == {US: "America/New_York", HK: "Asia/Hong_Kong"}
    assert utc.index.get_level_values("DATETIME").tz is None


@pytest.mark.parametrize(("autype", "rehab"), [("NONE", 0), ("QFQ", 1), ("HFQ", 2)])
def test_autype_reaches_opend(opend, autype, rehab):
    frame = run_operation(
        "futu",
        "get_historical_data",
        {"tickers": [SZ], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-05", "autype": autype,
         **at(opend)},
    )
    _, values = expected_bars(opend, SZ, None, "2024-03-04", "2024-03-05 23:59:59", rehab=rehab)
    assert frame.loc["PX_LAST", SZ].tolist() == values["close"]
    assert opend.requests(PROTO_HISTORY_KL)[0].c2s.rehabType == rehab


@pytest.mark.parametrize("extended", [False, True])
def test_extended_time_adds_us_pre_and_post_market(opend, extended):
    frame = run_operation(
        "futu",
        "get_historical_data",
        {"tickers": [US], "flds": ["PX_VOLUME"], "start": "2024-03-04", "end": "2024-03-04", "freq": "1H",
         "extended_time": extended, **at(opend)},
    )
    times = frame.loc["PX_VOLUME", US].index
    assert (times[0], times[-1]) == (
        (pd.Timestamp("2024-03-04 05:00"), pd.Timestamp("2024-03-04 20:00"))
        if extended
        else (pd.Timestamp("2024-03-04 10:30"), pd.Timestamp("2024-03-04 15:30"))
    )
    assert opend.requests(PROTO_HISTORY_KL)[0].c2s.extendedTime is extended


@pytest.mark.parametrize(
    ("operation", "extra"),
    [("get_data", {}), ("get_historical_data", {"start": "2024-03-04", "end": "2024-03-05"})],
)
def test_unknown_ticker_names_it_and_closes_the_context(opend, operation, extra):
    with pytest.raises(RuntimeError) as err:
        run_operation("futu", operation, {"tickers": [HK, "HK.99999"], "flds": ["PX_LAST"], **extra, **at(opend)})
    assert "'HK.99999'" in str(err.value)
    assert "Unknown stock HK.99999" in str(err.value)
    assert opend.accepted == 1
    assert opend.wait_all_closed(CLOSE_WAIT)


def _futu_threads():
    return {t for t in threading.enumerate() if not t.daemon and t is not threading.main_thread()}


def test_unreachable_opend_fails_within_bounds(futu_env, unused_port, monkeypatch):
    _, _, adapter = futu_env
    monkeypatch.setattr(adapter, "CONNECT_TIMEOUT", 2.0)
    before = _futu_threads()
    t0 = time.monotonic()
    with pytest.raises(ConnectionError) as err:
        run_operation("futu", "get_historical_data",
                      {"tickers": [HK], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-05",
                       "port": unused_port})
    assert time.monotonic() - t0 < 30
    assert f"127.0.0.1:{unused_port}" in str(err.value)
    assert "FUTU_OPEND_HOST" in str(err.value)
    # No reconnecting thread of the closed context is left behind.
    deadline = time.monotonic() + CLOSE_WAIT
    while _futu_threads() - before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not _futu_threads() - before


def test_silent_peer_is_bounded_and_hung_up_on(futu_env, monkeypatch):
    """A peer that accepts but never answers the handshake."""
    _, _, adapter = futu_env
    monkeypatch.setattr(adapter, "CONNECT_TIMEOUT", 2.0)
    listener = socket.create_server(("127.0.0.1", 0))
    peers = []
    accepting = threading.Thread(target=lambda: peers.append(listener.accept()[0]), daemon=True)
    accepting.start()
    try:
        t0 = time.monotonic()
        with pytest.raises(ConnectionError):
            run_operation("futu", "get_data", {"tickers": [HK], "flds": ["PX_LAST"],
                                               "port": listener.getsockname()[1]})
        assert time.monotonic() - t0 < 30
        accepting.join(CLOSE_WAIT)
        (peer,) = peers
        peer.settimeout(CLOSE_WAIT)
        while peer.recv(65536):  # the handshake request, then end of stream
            pass
    finally:
        for peer in peers:
            peer.close()
        listener.close()


def test_address_from_environment(opend, monkeypatch, futu_env):
    _, _, adapter = futu_env
    assert adapter.opend_address() == ("127.0.0.1", 11111)
    monkeypatch.setenv("FUTU_OPEND_HOST", opend.host)
    monkeypatch.setenv("FUTU_OPEND_PORT", str(opend.port))
    frame = run_operation("futu", "get_data", {"tickers": [SH], "flds": ["PX_LOW"]})
    assert frame.loc[SH, "PX_LOW"] == opend.market.snapshot(SH)["low"]
    assert adapter.opend_address(port=1) == (opend.host, 1)
    monkeypatch.setenv("FUTU_OPEND_PORT", "eleven")
    with pytest.raises(ValueError, match="^Environment variable FUTU_OPEND_PORT must be an integer$"):
        adapter.opend_address()
    monkeypatch.setenv("FUTU_OPEND_PORT", "70000")
    out_of_range = r"^Environment variable FUTU_OPEND_PORT must be a port 1\.\.65535, got 70000$"
    with pytest.raises(ValueError, match=out_of_range):
        adapter.opend_address()


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        ({"tickers": ["AAPL"]}, ValueError, r"Ticker 'AAPL' is not a Futu code"),
        ({"tickers": []}, ValueError, r"tickers must name at least one"),
        ({"flds": []}, ValueError, r"flds must name at least one"),
        ({"flds": ["NUM_TRDS"]}, ValueError, r"^Unsupported field `NUM_TRDS`\. Allowed: \['PX_HIGH', 'PX_LAST'"),
        ({"freq": "1W"}, ValueError, r"Unsupported freq '1W' for Futu K-lines\. Allowed: 1D, 1M, 3M"),
        ({"autype": "qfq"}, ValueError, r"autype must be one of \['QFQ', 'HFQ', 'NONE'\]"),
        ({"extended_time": "false"}, TypeError, r"extended_time must be a bool"),
        ({"output_tz": "utc"}, ValueError, r"output_tz must be None"),
        ({"max_count": 0}, ValueError, r"max_count must be a positive int"),
        ({"max_count": True}, ValueError, r"max_count must be a positive int"),
        ({"start": "2024-03-06", "end": "2024-03-05"}, ValueError, r"^start '2024-03-06' is after end '2024-03-05'$"),
        ({"start": 20240304}, TypeError, r"^start must be a date as text"),
        ({"port": "11111"}, TypeError, r"port must be an int"),
        ({"tickers": ["HK_FUTURE.999010"], "freq": "1M", "output_tz": "UTC"}, ValueError, r"exchange zone of ticker"),
    ],
)
def test_bad_input_is_refused_before_connecting(opend, change, error, message):
    params = {"tickers": [HK], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-05", **at(opend)}
    with pytest.raises(error, match=message):
        run_operation("futu", "get_historical_data", {**params, **change})
    assert opend.accepted == 0


def test_standin_runs_as_a_script(futu_env, unused_port, tmp_path):
    env = {**os.environ, "HOME": str(tmp_path)}
    proc = subprocess.Popen(
        [sys.executable, "-m", "pelorin_data.vendors.futu.standin", "--port", str(unused_port)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
    )
    try:
        banner = proc.stdout.readline()
        assert f"127.0.0.1:{unused_port}" in banner
        frame = run_operation("futu", "get_data", {"tickers": [HK], "flds": ["PX_LAST"], "port": unused_port})
        assert frame.loc[HK, "PX_LAST"] > 0
    finally:
        proc.terminate()
        proc.communicate(timeout=15)


@pytest.mark.parametrize("fmt", ["csv", "json", "parquet"])
def test_command_line_output_holds_the_frame_and_nothing_else(opend, tmp_path, fmt):
    """futu-api logs each connect and disconnect on its console: those lines go to stderr, never into the data."""
    import io
    import json

    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    args = ["run", "futu", "get_historical_data", "--tickers", HK, "--fields", "PX_LAST", "--start", "2024-03-04",
            "--end", "2024-03-06", "-p", f"host={opend.host}", "-p", f"port={opend.port}", "--format", fmt]
    proc = subprocess.run([sys.executable, "-m", "pelorin_data", *args], capture_output=True, timeout=120,
                          env={**os.environ, "HOME": str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    if fmt == "csv":
        got = pd.read_csv(io.BytesIO(proc.stdout), index_col=[0, 1])
    elif fmt == "json":
        got = pd.DataFrame(json.loads(proc.stdout)["records"]).set_index(["FLDS", "DATE"])
    else:
        got = pd.read_parquet(io.BytesIO(proc.stdout))
    assert list(got.columns) == [HK] and len(got) == 3
    assert b"New connect ready" in proc.stderr


def _history_command(opend, tickers):
    return [sys.executable, "-m", "pelorin_data", "run", "futu", "get_historical_data", "--tickers", ",".join(tickers),
            "--fields", "PX_LAST", "--start", "2024-03-04", "--end", "2024-03-06", "-p", f"host={opend.host}",
            "-p", f"port={opend.port}", "--format", "csv"]


def test_two_processes_back_to_back_on_one_opend_share_its_window(futu_env, cache_home, tmp_path):
    # OpenD allows 4 first pages in 3 s for the account; each process asks for 3. The second one starts while the
    # first one's requests are still inside OpenD's window, and must hold back rather than be refused (no retries).
    _, standin, _ = futu_env
    env = {**os.environ, "HOME": str(tmp_path), "PELORIN_FUTU_HISTORY_REQUESTS": "4",
           "PELORIN_FUTU_HISTORY_SECONDS": "3", "PELORIN_FUTU_RETRY_SECONDS": "0"}
    with standin.OpenDStandIn(history_limit=(4, 3.0)) as opend:
        for tickers in ([HK, US, SH], [SZ, HK, US]):
            proc = subprocess.run(_history_command(opend, tickers), capture_output=True, timeout=120, env=env)
            assert proc.returncode == 0, proc.stderr.decode()[-2000:]
            assert proc.stdout.decode().splitlines()[0].split(",")[2:] == tickers
        assert opend.too_frequent == 0
        assert len(opend.requests(PROTO_HISTORY_KL)) == 6
    (ledger,) = (cache_home / "pelorin_data").iterdir()
    assert len(ledger.read_text().split()) <= 4


def test_a_too_frequent_answer_is_waited_out(futu_env, monkeypatch):
    # Our own window lets everything through; OpenD refuses the third first page within 1 s.
    _, standin, adapter = futu_env
    monkeypatch.setenv("PELORIN_FUTU_HISTORY_REQUESTS", "100")
    monkeypatch.setenv("PELORIN_FUTU_HISTORY_SECONDS", "0.2")
    monkeypatch.setenv("PELORIN_FUTU_RETRY_WAIT", "0.05")
    with standin.OpenDStandIn(history_limit=(2, 1.0)) as opend:
        frame = adapter.get_historical_data([HK, US, SH, SZ], ["PX_LAST"], "2024-03-04", "2024-03-05",
                                            max_workers=1, **at(opend))
        assert opend.too_frequent >= 1
        for code in (HK, US, SH, SZ):
            _, values = expected_bars(opend, code, None, "2024-03-04", "2024-03-05 23:59:59")
            assert frame.loc["PX_LAST", code].tolist() == values["close"]
        assert opend.wait_all_closed(CLOSE_WAIT)


def test_too_frequent_past_the_retry_budget_names_the_ticker(futu_env, monkeypatch):
    from pelorin_data._errors import VendorThrottled

    _, standin, adapter = futu_env
    monkeypatch.setenv("PELORIN_FUTU_HISTORY_REQUESTS", "100")
    monkeypatch.setenv("PELORIN_FUTU_RETRY_SECONDS", "0.5")
    with standin.OpenDStandIn(history_limit=(1, 60.0)) as opend:
        t0 = time.monotonic()
        with pytest.raises(VendorThrottled) as err:
            adapter.get_historical_data([HK, US], ["PX_LAST"], "2024-03-04", "2024-03-05", max_workers=1,
                                        **at(opend))
        assert time.monotonic() - t0 < 30
        assert f"{US!r} (throttled)" in str(err.value) and HK not in str(err.value)
        assert opend.wait_all_closed(CLOSE_WAIT)


@pytest.mark.parametrize("autype, kept", [("NONE", True), (None, False), ("QFQ", False)])
def test_the_store_keeps_unadjusted_bars_only(opend, tmp_path, autype, kept):
    from pelorin_data.vendors import futu

    where = tmp_path / "bars"
    params = dict(tickers=[HK, SH], flds=["PX_OPEN", "PX_LAST"], start="2024-03-01", end="2024-03-08", **at(opend))
    if autype is not None:
        params["autype"] = autype
    first = futu.get_historical_data(**params, store=str(where))
    asked = len(opend.requests(PROTO_HISTORY_KL))
    again = futu.get_historical_data(**params, store=str(where))
    # QFQ/HFQ prices move with every later dividend or split: such a series is asked for every time.
    assert len(opend.requests(PROTO_HISTORY_KL)) == asked + (0 if kept else 2)
    assert where.exists() == kept
    pd.testing.assert_frame_equal(first, again, check_exact=True)
    assert first.attrs == again.attrs
