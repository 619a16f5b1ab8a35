"""Every vendor stand-in starts the one documented way, ``python -m pelorin_data.vendors.<channel>.standin``:
it prints its address, answers a request made through the vendor's own client, and stops on Ctrl-C (SIGINT).
The old module names still import and run, with a DeprecationWarning."""

import importlib
import os
import queue
import re
import signal
import subprocess
import sys
import threading

import pytest
import yfinance as yf

from pelorin_data.capabilities import run_operation
from pelorin_data.vendors import yahoo
from pelorin_data.vendors.yahoo.standin import session_for

BANNER_WAIT = 60  # seconds a stand-in has to come up, generous for a loaded machine
TOKEN = "standin-test-token-5c1e"
CHANNEL_ENV = ("QMT_REDIS_HOST", "QMT_REDIS_PORT", "QMT_REDIS_PASSWORD", "QMT_REDIS_DB", "QMT_KEY_PREFIX",
               "QMT_RPC_TIMEOUT", "TUSHARE_TOKEN", "TUSHARE_API_URL", "FUTU_OPEND_HOST", "FUTU_OPEND_PORT")


@pytest.fixture(autouse=True)
def no_channel_env(monkeypatch, tmp_path):
    for name in CHANNEL_ENV:
        monkeypatch.delenv(name, raising=False)
    # futu-api writes its log under $HOME when it is first imported, here or in a stand-in.
    monkeypatch.setenv("HOME", str(tmp_path))


class Running:
    """A stand-in started with ``python -m``; every line it writes is collected by a reader thread."""

    def __init__(self, module, args, env):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", module, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=env, text=True,
        )
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def first_line(self):
        try:
            line = self._queue.get(timeout=BANNER_WAIT)
        except queue.Empty:
            line = None
        assert line is not None, "the stand-in printed nothing: " + "".join(self.lines)
        return line

    def interrupt(self):
        """Ctrl-C; returns (exit status, everything it wrote)."""
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._reader.join(timeout=30)
        return status, "".join(self.lines)


def start_qmt(request, port):
    server = request.getfixturevalue("redis_server")
    prefix = server.new_prefix("standin")
    args = ["--host", server.host, "--port", str(server.port), "--prefix", prefix]

    def call(banner):
        assert f"{server.host}:{server.port}" in banner and prefix + ":req" in banner
        params = {"tickers": ["600000.SH"], "redis_host": server.host, "redis_port": server.port,
                  "key_prefix": prefix, "rpc_timeout": 10.0}
        assert list(run_operation("qmt", "get_instrumentdetail", params)["ticker"]) == ["600000.SH"]

    return args, {}, call


def start_futu(request, port):
    def call(banner):
        assert f"127.0.0.1:{port}" in banner
        frame = run_operation("futu", "get_data", {"tickers": ["HK.00700"], "flds": ["PX_LAST"], "port": port})
        assert frame.loc["HK.00700", "PX_LAST"] > 0

    return ["--port", str(port)], {}, call


def start_yahoo(request, port):
    def call(banner):
        url = re.search(r"http://127\.0\.0\.1:\d+", banner).group(0)
        yf.set_tz_cache_location(str(request.getfixturevalue("tmp_path") / "yfinance-cache"))
        request.getfixturevalue("monkeypatch").setattr(yahoo, "SESSION", session_for(url))
        frame = run_operation("yahoo", "get_historical_data",
                              {"tickers": ["AAPL"], "flds": ["PX_LAST"], "start": "2024-03-04", "end": "2024-03-08"})
        assert frame.shape == (5, 1) and (frame["AAPL"] > 0).all()

    return [], {}, call


def start_tushare(request, port):
    def call(banner):
        url = re.search(r"http://127\.0\.0\.1:\d+/dataapi", banner).group(0)
        monkeypatch = request.getfixturevalue("monkeypatch")
        monkeypatch.setenv("TUSHARE_API_URL", url)
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")  # the tushare client posts with requests, which honours proxies
        frame = run_operation("tushare", "get_historical_data", {"tickers": ["600000.SH"], "flds": ["PX_LAST"],
                                                                  "start": "2024-03-04", "end": "2024-03-08",
                                                                  "token": TOKEN})
        assert frame.shape == (5, 1) and (frame["600000.SH"] > 0).all()

    return [], {"TUSHARE_TOKEN": TOKEN}, call


@pytest.mark.parametrize(
    "channel, start, printed",
    [
        ("qmt", start_qmt, "Ctrl-C to stop"),
        ("futu", start_futu, "Ctrl-C stops"),
        ("yahoo", start_yahoo, "yahoo.SESSION = session_for(\"http://127.0.0.1:"),
        ("tushare", start_tushare, "# and TUSHARE_TOKEN: the token this stand-in was given in $TUSHARE_TOKEN"),
    ],
)
def test_a_standin_started_with_python_m_answers_the_vendors_client_and_stops_on_ctrl_c(
    request, unused_port, channel, start, printed
):
    args, env, call = start(request, unused_port)
    running = Running(f"pelorin_data.vendors.{channel}.standin", args, {**os.environ, **env})
    try:
        call(running.first_line())
    finally:
        status, out = running.interrupt()
    assert status == 0, out
    assert printed in out and "Traceback" not in out
    assert TOKEN not in out  # a token handed to the tushare stand-in is never printed


def test_the_tushare_standin_makes_a_token_of_its_own_and_says_it(monkeypatch, unused_port):
    running = Running("pelorin_data.vendors.tushare.standin", ["--port", str(unused_port)], dict(os.environ))
    try:
        assert f"http://127.0.0.1:{unused_port}/dataapi" in running.first_line()
        while not any("TUSHARE_TOKEN=" in line for line in running.lines):
            running.first_line()
    finally:
        status, out = running.interrupt()
    assert status == 0
    (token,) = re.findall(r"export TUSHARE_TOKEN=([0-9a-f]{24})\n", out)
    url = re.search(r"export TUSHARE_API_URL=(\S+)", out).group(1)
    assert url == f"http://127.0.0.1:{unused_port}/dataapi"
    assert out.count(token) == 1  # said once, where it is to be set


@pytest.mark.parametrize(
    "args, message",
    [
        (["--port", "70000"], "--port must be from 0 to 65535, got 70000"),
        (["--port", "x"], "argument --port: invalid int value: 'x'"),
    ],
)
@pytest.mark.parametrize("channel", ["yahoo", "tushare"])
def test_a_bad_port_is_one_clear_error(channel, args, message):
    done = subprocess.run([sys.executable, "-m", f"pelorin_data.vendors.{channel}.standin", *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.strip().splitlines()[-1].endswith("error: " + message)


def test_a_taken_port_is_one_clear_error(unused_port):
    first = Running("pelorin_data.vendors.yahoo.standin", ["--port", str(unused_port)], dict(os.environ))
    try:
        first.first_line()
        done = subprocess.run([sys.executable, "-m", "pelorin_data.vendors.tushare.standin", "--port",
                               str(unused_port)], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    finally:
        first.interrupt()
    assert done.returncode == 1
    assert done.stderr.startswith(f"error: cannot listen on 127.0.0.1:{unused_port}: ")
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("url", ["https://127.0.0.1:8000", "http://example.com:80", "http://127.0.0.1:8000/x", None])
def test_session_for_takes_only_a_standin_address(url):
    with pytest.raises(ValueError, match=r"url must be the stand-in's address http://127\.0\.0\.1:PORT, got "):
        session_for(url)


# ---------------------------------------------------------------- the old names

MOVED = [
    ("pelorin_data.samples.qmt_bridge_simulator", "pelorin_data.vendors.qmt.standin", "BridgeSimulator"),
    ("pelorin_data.samples.futu_opend_standin", "pelorin_data.vendors.futu.standin", "OpenDStandIn"),
    ("pelorin_data.testing.yahoo_standin", "pelorin_data.vendors.yahoo.standin", "YahooStandin"),
    ("pelorin_data.testing.tushare_standin", "pelorin_data.vendors.tushare.standin", "TushareStandin"),
]


@pytest.mark.parametrize("old, new, name", MOVED)
def test_an_old_name_still_imports_with_a_deprecation_warning(monkeypatch, old, new, name):
    monkeypatch.delitem(sys.modules, old, raising=False)
    with pytest.warns(DeprecationWarning, match=f"^{re.escape(old)} has moved to {re.escape(new)}; import it from"):
        module = importlib.import_module(old)
    assert module is importlib.import_module(new)
    assert getattr(module, name) is getattr(importlib.import_module(new), name)


@pytest.mark.parametrize("old, new, name", MOVED)
def test_an_old_name_still_runs_with_python_m_and_says_where_it_moved(old, new, name):
    done = subprocess.run([sys.executable, "-m", old, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: python -m {new} ")
    assert f"DeprecationWarning: {old} has moved to {new}; run python -m {new}" in done.stderr
